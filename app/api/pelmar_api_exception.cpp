/*
 * Implements the client exception's constructor and the two message builders that put an HTTP
 * status into their text.
 */
#include "api/pelmar_api_exception.h"

namespace pelmar {

// Members initialise in declaration order, so m_message already holds the moved text when m_what
// is built from it; what() returns these UTF-8 bytes, which live as long as the exception.
PelmarApiException::PelmarApiException(QString code, QString message, int statusCode,
                                       std::optional<QJsonObject> details)
    : m_code(std::move(code)),
      m_message(std::move(message)),
      m_statusCode(statusCode),
      m_details(std::move(details)),
      m_what(m_message.toUtf8()) {}

namespace api_errors {

// The status fills %1; a 502 reply gives text containing "HTTP 502".
QString htmlResponseMessage(int status) {
    return QStringLiteral(
               "서버가 JSON 대신 HTML 응답을 반환했습니다(HTTP %1). 서버 프로세스와 /pelmar/ 프록시 설정을 "
               "확인하세요.")
        .arg(status);
}

QString malformedResponseMessage(int status) {
    return QStringLiteral("서버 응답 형식이 올바르지 않습니다(HTTP %1).").arg(status);
}

}  // namespace api_errors
}  // namespace pelmar
