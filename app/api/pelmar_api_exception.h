// The errors of the account server's client.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QNetworkReply>
#include <QString>
#include <exception>
#include <optional>
#include <stdexcept>

namespace pelmar {

// A failure that the server reported, or one that the client assigns a server-like status to.
class PelmarApiException : public std::exception {
  public:
    PelmarApiException(QString code, QString message, int statusCode,
                       std::optional<QJsonObject> details = std::nullopt);

    const QString& code() const { return m_code; }
    const QString& message() const { return m_message; }
    int statusCode() const { return m_statusCode; }
    const std::optional<QJsonObject>& details() const { return m_details; }

    const char* what() const noexcept override { return m_what.constData(); }

  private:
    QString m_code;
    QString m_message;
    int m_statusCode;
    std::optional<QJsonObject> m_details;
    QByteArray m_what;
};

// The server could not be reached: refused or reset connections, name resolution, TLS. These are
// passed on as they are and never turned into a `PelmarApiException`.
class NetworkConnectionError : public std::runtime_error {
  public:
    NetworkConnectionError(QNetworkReply::NetworkError error, const QString& message)
        : std::runtime_error(message.toStdString()), m_error(error) {}
    QNetworkReply::NetworkError error() const { return m_error; }

  private:
    QNetworkReply::NetworkError m_error;
};

// Client-side codes and texts.
namespace api_errors {
inline const QString kInvalidServerResponse = QStringLiteral("invalid_server_response");
inline const QString kRequestFailed = QStringLiteral("request_failed");
inline const QString kUnauthorized = QStringLiteral("unauthorized");
inline const QString kServerUpdateRequired = QStringLiteral("server_update_required");
inline const QString kInvalidShareCode = QStringLiteral("invalid_share_code");
inline const QString kOauthTimeout = QStringLiteral("oauth_timeout");
// A request that received nothing for the whole transfer time-out.
inline const QString kRequestTimeout = QStringLiteral("request_timeout");

QString htmlResponseMessage(int status);
QString malformedResponseMessage(int status);
inline const QString kRequestFailedMessage = QStringLiteral("요청을 처리하지 못했습니다.");
inline const QString kUnauthorizedMessage = QStringLiteral("로그인이 필요합니다.");
inline const QString kServerUpdateRequiredMessage = QStringLiteral(
    "서버 업데이트가 필요합니다. Pelmar 서버 protocolVersion 2 이상을 배포한 뒤 다시 로그인하세요.");
inline const QString kInvalidShareCodeMessage = QStringLiteral("Share code or link is invalid.");
inline const QString kOauthTimeoutMessage = QStringLiteral("Browser authentication timed out.");
inline const QString kRequestTimeoutMessage = QStringLiteral("The server did not answer in time.");
}  // namespace api_errors

}  // namespace pelmar
