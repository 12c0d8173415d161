/*
 * Converts the network sync policy and its schedule windows between server JSON and the ordered
 * form written back out. Reading fills defaults for missing policy fields, while a window requires
 * its days, start, end and allowSync. Writing emits every field, optional limits included, with
 * the windows nested in list order through each window's own toJson.
 */
#include "api/network_sync_policy.h"

#include "common/json_reader.h"

namespace pelmar {

NetworkScheduleWindow NetworkScheduleWindow::fromJson(const QJsonObject& object) {
    NetworkScheduleWindow window;
    const QJsonValue days = object.value(QStringLiteral("days"));
    // A missing or non-array days fails, and so does any element that is not a number.
    if (!days.isArray()) {
        throw JsonTypeError(QStringLiteral("Expected a list of integers at \"days\"."));
    }
    for (const QJsonValue& day : days.toArray()) {
        if (!day.isDouble()) {
            throw JsonTypeError(QStringLiteral("Expected a list of integers at \"days\"."));
        }
        // The cast truncates toward zero, so 2.7 becomes 2; no range check is applied to the day.
        window.days.append(static_cast<qint64>(day.toDouble()));
    }
    // Both minutes are truncated to integers by the helper, and nothing checks that the start
    // comes before the end.
    window.startMinute = json::requireTruncatedNumber(object, QStringLiteral("startMinute"));
    window.endMinute = json::requireTruncatedNumber(object, QStringLiteral("endMinute"));
    window.allowSync = json::requireBool(object, QStringLiteral("allowSync"));
    // An absent limit stays empty, and toJson writes it back as null.
    window.uploadLimitBps = json::optionalTruncatedNumber(object, QStringLiteral("uploadLimitBps"));
    window.downloadLimitBps = json::optionalTruncatedNumber(object, QStringLiteral("downloadLimitBps"));
    return window;
}

OrderedJson NetworkScheduleWindow::toJson() const {
    OrderedJson dayList = OrderedJson::array();
    for (qint64 day : days) {
        dayList.append(day);
    }
    return OrderedJson::object({
        {QStringLiteral("days"), dayList},
        {QStringLiteral("startMinute"), startMinute},
        {QStringLiteral("endMinute"), endMinute},
        {QStringLiteral("allowSync"), allowSync},
        {QStringLiteral("uploadLimitBps"), uploadLimitBps},
        {QStringLiteral("downloadLimitBps"), downloadLimitBps},
    });
}

NetworkSyncPolicy NetworkSyncPolicy::fromJson(const QJsonObject& object) {
    NetworkSyncPolicy policy;
    // Defaults when a field is missing: revision 1, minimumBatteryPercent 15,
    // defaultScheduleAction "allow" and source "administrator"; the flags default to false.
    policy.revision = json::optionalTruncatedNumber(object, QStringLiteral("revision")).value_or(1);
    policy.uploadLimitBps = json::optionalTruncatedNumber(object, QStringLiteral("uploadLimitBps"));
    policy.downloadLimitBps = json::optionalTruncatedNumber(object, QStringLiteral("downloadLimitBps"));
    policy.wifiOnly = json::optionalBool(object, QStringLiteral("wifiOnly"), false);
    policy.excludedNetworks = json::optionalStringList(object, QStringLiteral("excludedNetworks"));
    policy.minimumBatteryPercent =
        json::optionalTruncatedNumber(object, QStringLiteral("minimumBatteryPercent")).value_or(15);
    policy.pauseOnBattery = json::optionalBool(object, QStringLiteral("pauseOnBattery"), false);
    policy.scheduleEnabled = json::optionalBool(object, QStringLiteral("scheduleEnabled"), false);
    policy.defaultScheduleAction = json::optionalString(object, QStringLiteral("defaultScheduleAction"))
                                       .value_or(QStringLiteral("allow"));
    policy.globallyPaused = json::optionalBool(object, QStringLiteral("globallyPaused"), false);
    // Missing windows give an empty list, and each entry must pass the stricter checks of
    // NetworkScheduleWindow::fromJson.
    policy.windows = json::readList(json::optionalObjectList(object, QStringLiteral("windows")),
                                    NetworkScheduleWindow::fromJson);
    policy.source =
        json::optionalString(object, QStringLiteral("source")).value_or(QStringLiteral("administrator"));
    return policy;
}

OrderedJson NetworkSyncPolicy::toJson() const {
    // Defaults are written out explicitly, so a policy read from an empty object comes back with
    // revision 1 and all twelve keys.
    OrderedJson windowList = OrderedJson::array();
    for (const NetworkScheduleWindow& window : windows) {
        windowList.append(window.toJson());
    }
    return OrderedJson::object({
        {QStringLiteral("revision"), revision},
        {QStringLiteral("uploadLimitBps"), uploadLimitBps},
        {QStringLiteral("downloadLimitBps"), downloadLimitBps},
        {QStringLiteral("wifiOnly"), wifiOnly},
        {QStringLiteral("excludedNetworks"), OrderedJson::stringArray(excludedNetworks)},
        {QStringLiteral("minimumBatteryPercent"), minimumBatteryPercent},
        {QStringLiteral("pauseOnBattery"), pauseOnBattery},
        {QStringLiteral("scheduleEnabled"), scheduleEnabled},
        {QStringLiteral("defaultScheduleAction"), defaultScheduleAction},
        {QStringLiteral("globallyPaused"), globallyPaused},
        {QStringLiteral("windows"), windowList},
        {QStringLiteral("source"), source},
    });
}

}  // namespace pelmar
