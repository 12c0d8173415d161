// A stand-in for the application module, for the host program's tests: it calls the host's
// methods, answers "trayAction", and asks the host to exit when the tray's Exit arrives. What it
// saw goes to the JSON file named by "--report <path>". "--fail-start" makes the entry point fail.
#include "channel/app_module.h"

#include <QAction>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMainWindow>
#include <QTimer>

#include <memory>

using pelmar::channel::MethodChannel;
using pelmar::channel::MethodReply;

namespace {

QJsonObject describe(const MethodReply& reply) {
    switch (reply.kind()) {
        case MethodReply::Kind::Success:
            return {{"kind", "success"}, {"value", QJsonValue::fromVariant(reply.value())}};
        case MethodReply::Kind::Error:
            return {{"kind", "error"}, {"code", reply.errorCode()}, {"message", reply.errorMessage()}};
        case MethodReply::Kind::NotImplemented:
            break;
    }
    return {{"kind", "notImplemented"}};
}

struct Fixture {
    QString reportPath;
    QJsonObject report;
    QJsonArray trayActions;
    pelmar::channel::HandlerRegistration registration;
};

// Lives until the process ends, like a real module's state.
std::unique_ptr<Fixture> fixture;

void writeReport() {
    fixture->report.insert("trayActions", fixture->trayActions);
    QFile file(fixture->reportPath);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QJsonDocument(fixture->report).toJson());
    }
}

}  // namespace

extern "C" Q_DECL_EXPORT bool pelmar_app_main(QMainWindow& window, const MethodChannel& channel,
                                              const QStringList& arguments) {
    if (arguments.contains(QStringLiteral("--fail-start"))) {
        return false;
    }
    fixture = std::make_unique<Fixture>();
    const qsizetype reportAt = arguments.indexOf(QStringLiteral("--report"));
    fixture->reportPath = reportAt >= 0 ? arguments.value(reportAt + 1) : QString();
    fixture->report.insert("arguments", QJsonArray::fromStringList(arguments));
    window.setCentralWidget(new QLabel(QStringLiteral("Application module loaded"), &window));

    fixture->registration =
        channel.setApplicationHandler([channel, &window](const pelmar::channel::MethodCall& call) {
            if (call.method != QLatin1String("trayAction")) {
                return MethodReply::notImplemented();
            }
            fixture->trayActions.append(call.arguments.toString());
            if (call.arguments.toString() == QLatin1String("exit")) {
                fixture->report.insert("windowAtExit", QJsonObject{{"visible", window.isVisible()},
                                                                   {"title", window.windowTitle()},
                                                                   {"x", window.x()},
                                                                   {"y", window.y()},
                                                                   {"width", window.width()},
                                                                   {"height", window.height()}});
                writeReport();
                channel.invokeHost(QStringLiteral("exitApplication"));
            }
            return MethodReply::success();
        });

    QJsonObject calls;
    const auto call = [&](const char* label, const QString& method, const QVariant& argument = {}) {
        calls.insert(QLatin1String(label), describe(channel.invokeHost(method, argument)));
    };
    call("getAutoStartBefore", QStringLiteral("getAutoStart"));
    call("setAutoStart", QStringLiteral("setAutoStart"), true);
    call("getAutoStartAfter", QStringLiteral("getAutoStart"));
    call("setTrayStatus", QStringLiteral("setTrayStatus"),
         QVariantMap{{"state", "running"}, {"uploads", 3}, {"downloads", 0}, {"locale", "en"}});
    call("secureWrite", QStringLiteral("secureWrite"),
         QVariantMap{{"key", "fixture.secret"}, {"value", QStringLiteral("비밀 fixture value")}});
    call("secureRead", QStringLiteral("secureRead"), QStringLiteral("fixture_secret"));
    call("getPowerState", QStringLiteral("getPowerState"));
    call("wrongCase", QStringLiteral("GETAUTOSTART"));
    fixture->report.insert("calls", calls);

    // Runs after the host's own first pass (queued before this entry point was called), when
    // the window is shown unless the program started in the background. Then the user chooses
    // Exit in the tray menu.
    // "--stay" leaves the program running until it is stopped from outside.
    if (arguments.contains(QStringLiteral("--stay"))) {
        return true;
    }
    QTimer::singleShot(0, &window, [&window] {
        if (QAction* exit = window.findChild<QAction*>(QStringLiteral("trayExit"))) {
            fixture->report.insert("trayExitText", exit->text());
            exit->trigger();
        } else {
            fixture->report.insert("trayExitText", QJsonValue());
            writeReport();
        }
    });
    return true;
}
