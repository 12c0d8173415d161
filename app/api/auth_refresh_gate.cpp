#include "api/auth_refresh_gate.h"
#include "common/signal_wait.h"

#include <QCoroSignal>

namespace pelmar {
namespace {

QCoro::Task<> drive(std::function<QCoro::Task<>()> action, std::shared_ptr<detail::PendingRefresh> pending,
                    std::function<void()> forget) {
    try {
        QCoro::Task<> running = action();
        co_await std::move(running);
    } catch (...) {
        pending->error = std::current_exception();
    }
    pending->done = true;
    forget();
    emit pending->finished();
}

}  // namespace

QCoro::Task<> AuthRefreshGate::run(std::function<QCoro::Task<>()> action) {
    std::shared_ptr<detail::PendingRefresh> pending = m_inFlight;
    if (!pending) {
        pending = std::make_shared<detail::PendingRefresh>();
        m_inFlight = pending;
        // Forget the result only if it is still the remembered one. The gate lives as long as its
        // client's state, which the running refresh keeps alive.
        std::weak_ptr<detail::PendingRefresh> weak = pending;
        drive(std::move(action), pending, [this, weak] {
            if (m_inFlight == weak.lock()) {
                m_inFlight.reset();
            }
        });
    }
    if (!pending->done) {
        auto finished = nextSignal(pending.get(), &detail::PendingRefresh::finished);
        co_await finished;
    }
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
}

}  // namespace pelmar
