// What the route handlers of the stand-in server share across their source files: the request
// context of one route and the error that a handler raises to answer in the error envelope.
// Internal to the server.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrlQuery>
#include <optional>

#include "account_server.h"

namespace pelmar::devserver {

// A failed request, answered in the error envelope.
struct ApiError {
    int status;
    QString code;
    QString message;
    QJsonObject details;
};

[[noreturn]] inline void fail(int status, const char* code, const QString& message,
                              const QJsonObject& details = {}) {
    throw ApiError{status, QString::fromLatin1(code), message, details};
}

struct AccountServer::Context {
    const HttpRequest& request;
    QStringList params;  // the values of the route's slots, percent-decoded
    QUrlQuery query;
    QUrlQuery form;
    QJsonObject body;
    QString accountId;  // set for authenticated routes
    QString sessionId;

    QString text(const char* key) const {
        const QJsonValue value = body.value(QLatin1String(key));
        if (!value.isString()) {
            fail(400, "invalid_request", QStringLiteral("\"%1\" must be a text.").arg(QLatin1String(key)));
        }
        return value.toString();
    }
    std::optional<QString> optionalText(const char* key) const {
        const QJsonValue value = body.value(QLatin1String(key));
        if (value.isUndefined() || value.isNull()) {
            return std::nullopt;
        }
        return text(key);
    }
};

struct AccountServer::Route {
    QString method;
    QStringList pattern;  // literal segments, or "*" for a slot
    bool authenticated;
    HttpResponse (AccountServer::*handler)(Context&);
};

}  // namespace pelmar::devserver
