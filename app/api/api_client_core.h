// The shared state behind `PelmarApiClient`; see pelmar_api_client.h. Internal to the client.
#pragma once

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "common/ordered_json.h"
#include "api/account.h"
#include "api/auth_refresh_gate.h"
#include "api/pelmar_api_client.h"

namespace pelmar::detail {

// Deriving from enable_shared_from_this means the core must be owned by a shared_ptr;
// shared_from_this then lets a suspended coroutine keep the core alive.
class ApiClientCore : public std::enable_shared_from_this<ApiClientCore> {
  public:
    ApiClientCore(QUrl baseUrl, std::chrono::milliseconds transferTimeout);

    QCoro::Task<QJsonObject> request(QString method, QString path, std::optional<OrderedJson> body,
                                     ApiRequestOptions options);
    QCoro::Task<> refresh(std::optional<QString> staleAccessToken);
    QCoro::Task<> performRefresh();
    AuthSession parseSession(const QJsonObject& reply);
    void close();

    const QUrl baseUrl;
    // baseUrl and transferTimeout are const and fixed at construction, which also makes the core
    // not copy-assignable, as the unique network manager does.
    const std::chrono::milliseconds transferTimeout;
    std::optional<AuthSession> session;
    std::function<QCoro::Task<>(AuthSession)> onSessionRefreshed;
    std::function<QCoro::Task<>()> onSessionInvalidated;

  private:
    // Sends one HTTP exchange and returns the decoded object with the answer's status.
    QCoro::Task<std::pair<int, QJsonObject>> exchange(const QString& method, const QString& path,
                                                      const std::optional<QString>& bearer,
                                                      const std::optional<OrderedJson>& body);

    std::unique_ptr<QNetworkAccessManager> m_network;
    // Concurrent refresh callers share one run through this gate and all get the same success or
    // failure.
    AuthRefreshGate m_refreshGate;
    // A QPointer entry turns null once its reply object is destroyed, so an entry can outlive the
    // reply it tracked.
    QList<QPointer<QNetworkReply>> m_inFlight;
    bool m_closed = false;
};

}  // namespace pelmar::detail
