// A host window whose services work in a temporary folder, for the host's tests.
#pragma once

#include "host_window.h"

#include <QTemporaryDir>
#include <QVariant>

#include <memory>
#include <vector>

namespace pelmar::host::testing {

// Records what would have gone to the desktop instead of starting applications.
class RecordingShell : public platform::DesktopShell {
  public:
    struct Request {
        platform::DocumentVerb verb;
        QString path;
    };
    bool open(const QString& path) override { return record(platform::DocumentVerb::Open, path); }
    bool openWith(const QString& path) override { return record(platform::DocumentVerb::OpenWith, path); }
    bool print(const QString& path) override { return record(platform::DocumentVerb::Print, path); }

    std::vector<Request> requests;
    bool succeeds = true;

  private:
    bool record(platform::DocumentVerb verb, const QString& path) {
        requests.push_back({verb, path});
        return succeeds;
    }
};

// A temporary home: local data, configuration and a power-supply folder of its own.
class HostHome {
  public:
    HostHome();
    QString path(const QString& relative) const;
    QString dataFolder() const { return path(QStringLiteral("data")); }
    QString configFolder() const { return path(QStringLiteral("config")); }
    QString powerFolder() const { return path(QStringLiteral("power_supply")); }
    // Writes a file (and its folders) under the home.
    QString write(const QString& relative, const QByteArray& content) const;

    HostServices services(const QString& programPath = QStringLiteral("/opt/pelmar/pelmar")) const;

    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    bool metered = false;
    // The offscreen desktop of the tests has no notification area; a test may pretend it has one.
    bool trayAvailable = false;

  private:
    QTemporaryDir m_dir;
};

// A channel name of its own for every window a test makes, so that windows never share handlers.
QString uniqueChannelName();

}  // namespace pelmar::host::testing
