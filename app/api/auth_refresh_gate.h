// Lets concurrent callers share one token refresh.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <exception>
#include <functional>
#include <memory>

namespace pelmar {

namespace detail {
// The outcome of one refresh, awaited by every caller that joined it.
class PendingRefresh : public QObject {
    Q_OBJECT
  public:
    bool done = false;
    std::exception_ptr error;
  signals:
    void finished();
};
}  // namespace detail

class AuthRefreshGate {
  public:
    // Runs `action` unless a refresh is in flight, in which case the caller joins that one; every
    // caller gets the same outcome, success or failure.
    QCoro::Task<> run(std::function<QCoro::Task<>()> action);
    bool inFlight() const { return m_inFlight != nullptr; }

  private:
    std::shared_ptr<detail::PendingRefresh> m_inFlight;
};

}  // namespace pelmar
