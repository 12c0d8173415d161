// The administrator network policy that the server hands out and the sync core applies.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "common/ordered_json.h"

namespace pelmar {

struct NetworkScheduleWindow {
    QList<qint64> days;
    qint64 startMinute = 0;
    qint64 endMinute = 0;
    bool allowSync = false;
    std::optional<qint64> uploadLimitBps;
    std::optional<qint64> downloadLimitBps;

    static NetworkScheduleWindow fromJson(const QJsonObject& object);
    OrderedJson toJson() const;

    bool operator==(const NetworkScheduleWindow&) const = default;
};

struct NetworkSyncPolicy {
    qint64 revision = 1;
    std::optional<qint64> uploadLimitBps;
    std::optional<qint64> downloadLimitBps;
    bool wifiOnly = false;
    QStringList excludedNetworks;
    qint64 minimumBatteryPercent = 15;
    bool pauseOnBattery = false;
    bool scheduleEnabled = false;
    QString defaultScheduleAction = QStringLiteral("allow");
    bool globallyPaused = false;
    QList<NetworkScheduleWindow> windows;
    QString source = QStringLiteral("administrator");

    // Every key is optional; a missing or null key takes its default.
    static NetworkSyncPolicy fromJson(const QJsonObject& object);
    // Every key, in the order above.
    OrderedJson toJson() const;

    bool operator==(const NetworkSyncPolicy&) const = default;
};

}  // namespace pelmar
