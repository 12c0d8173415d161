// Account, session and device records: the stored session form, the device readers with their
// fallbacks, catalogue events, NAS reports, the device order and instants with microseconds.
#include <gtest/gtest.h>

#include <QJsonDocument>

#include "common/json_reader.h"
#include "api/account.h"
#include "api/cloud_device.h"
#include "api/device_repository.h"

namespace pelmar {
namespace {

// Reads a JSON text into an object; a text that is not a JSON object gives an empty object here,
// so a bad case surfaces as a failure in the reader under test, not in this helper.
QJsonObject parse(const char* json) {
    return QJsonDocument::fromJson(json).object();
}

// Runs each test in Asia/Seoul, nine hours ahead of UTC with no daylight saving, so any text read
// or written as local time lands nine hours away from its UTC form and a swapped conversion shows
// up in the expected strings. The timestamp and session tests share it through the two aliases
// below.
class LocalTimeZone : public ::testing::Test {
  protected:
    // A zone with an offset makes a local/UTC mix-up visible.
    void SetUp() override {
        // Keeps the previous TZ so TearDown can put it back and later tests in the same process
        // run in the zone they started with.
        m_oldTz = qgetenv("TZ");
        qputenv("TZ", "Asia/Seoul");
        // The C library rereads TZ only when told to; without tzset the local-time conversions
        // could keep using the previous zone.
        tzset();
    }
    // gtest runs TearDown whenever SetUp ran, so the zone is restored after failing tests too.
    void TearDown() override {
        qputenv("TZ", m_oldTz);
        tzset();
    }

  private:
    QByteArray m_oldTz;
};

using TimestampTest = LocalTimeZone;
using AuthSessionTest = LocalTimeZone;

// Each text is parsed and written back in UTC. A zone offset is undone (18:30 at +09:00 is 09:30Z;
// 18:30:27.5 at -01:30 is 20:00:27.500Z). A text with no zone is local time, so a bare date is
// local midnight and becomes 15:00Z the day before. Fractions are kept to the microsecond, a
// seventh digit being dropped rather than rounded (.1234567 gives .123456). The written form shows
// three fraction digits unless the instant has microseconds past the millisecond, then six.
TEST_F(TimestampTest, ParsesIso8601FormsAndWritesUtcAndLocalTexts) {
    struct Case {
        const char* text;
        const char* utc;  // nullptr: not a date-time
    };
    // The rejected texts cover an empty string, a word, an impossible day (30 February), an
    // impossible hour and trailing text after the zone designator, so the parser checks calendar
    // ranges and must consume the whole text.
    const Case cases[] = {
        {"2026-12-13T18:30:27.123Z", "2026-12-13T18:30:27.123Z"},
        {"2026-12-13T18:30:27.123456Z", "2026-12-13T18:30:27.123456Z"},
        {"2026-12-13T18:30:27.1234567Z", "2026-12-13T18:30:27.123456Z"},
        {"2026-12-13T18:30:27+09:00", "2026-12-13T09:30:27.000Z"},
        {"2026-12-13T18:30:27.5-0130", "2026-12-13T20:00:27.500Z"},
        {"2026-12-13T18:30:27", "2026-12-13T09:30:27.000Z"},  // local time (UTC+9)
        {"2026-12-13 18:30", "2026-12-13T09:30:00.000Z"},
        {"2026-12-13", "2026-12-12T15:00:00.000Z"},
        {"20261213T183027Z", "2026-12-13T18:30:27.000Z"},
        {"", nullptr},
        {"yesterday", nullptr},
        {"2026-02-30T00:00:00Z", nullptr},
        {"2026-12-13T25:00:00Z", nullptr},
        {"2026-12-13T18:30:27Zjunk", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // fromLatin1 is enough because every case text is ASCII.
        const std::optional<Timestamp> parsed = Timestamp::parseIso8601(QString::fromLatin1(c.text));
        if (c.utc == nullptr) {
            EXPECT_FALSE(parsed);
            continue;
        }
        // ASSERT stops the whole test before parsed is dereferenced on the next line.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->toUtcIsoString(), QString::fromLatin1(c.utc));
    }
    const Timestamp instant = *Timestamp::parseIso8601(QStringLiteral("2026-12-13T09:30:27.123456Z"));
    // The local form has no zone designator and keeps all six fraction digits; reading it back as
    // local time gives the same instant, so the local text is a lossless round trip.
    EXPECT_EQ(instant.toLocalIsoString(), QStringLiteral("2026-12-13T18:30:27.123456"));
    EXPECT_EQ(Timestamp::parseIso8601(instant.toLocalIsoString()), instant);
    // Before the epoch the microseconds still count forward from the millisecond.
    const Timestamp early = *Timestamp::parseIso8601(QStringLiteral("1969-12-31T23:59:59.999001Z"));
    // 23:59:59.999001Z is one second before the epoch plus 999001 microseconds, so -1000000 +
    // 999001 = -999; the written text must still show .999001 rather than a negative fraction.
    EXPECT_EQ(early.microsecondsSinceEpoch(), -999);
    EXPECT_EQ(early.toUtcIsoString(), QStringLiteral("1969-12-31T23:59:59.999001Z"));
}

// The stored session is compared byte for byte: keys in the order account, accessToken,
// refreshToken, expiresAt, an absent display name written as null, and the expiry written as local
// time without a zone, here 09:30:27.123456Z plus nine hours, 18:30:27.123456.
TEST_F(AuthSessionTest, StoredFormKeepsKeyOrderLocalTimeAndMicroseconds) {
    const AuthSession session{
        Account{QStringLiteral("u1"), QStringLiteral("a@b.c"), std::nullopt, QStringLiteral("active")},
        QStringLiteral("access"), QStringLiteral("refresh"),
        *Timestamp::parseIso8601(QStringLiteral("2026-12-13T09:30:27.123456Z"))};
    // The expected key order is not alphabetical (accessToken would sort before account), so the
    // writer has to keep insertion order rather than produce a sorted object.
    const QByteArray stored = session.toJson().toJson();
    EXPECT_EQ(stored,
              R"({"account":{"id":"u1","email":"a@b.c","displayName":null,"accountStatus":"active"},)"
              R"("accessToken":"access","refreshToken":"refresh","expiresAt":"2026-12-13T18:30:27.123456"})");
    // Reading the stored bytes back yields an equal session, microseconds included.
    EXPECT_EQ(AuthSession::fromJson(QJsonDocument::fromJson(stored).object()), session);

    AuthSession whole = session;
    // With nothing past the millisecond, the expiry is written with three fraction digits,
    // 18:30:27.123.
    whole.expiresAt = *Timestamp::parseIso8601(QStringLiteral("2026-12-13T09:30:27.123Z"));
    EXPECT_TRUE(whole.toJson().toJson().endsWith(R"("expiresAt":"2026-12-13T18:30:27.123"})"));

    // A zone designator is honoured; a text that is no date-time fails the read.
    QJsonObject zoned = QJsonDocument::fromJson(stored).object();
    // A UTC text for the same instant reads equal to the stored local one.
    zoned["expiresAt"] = "2026-12-13T09:30:27.123456Z";
    EXPECT_EQ(AuthSession::fromJson(zoned).expiresAt, session.expiresAt);
    // A string that is not a date-time raises FormatError, while a value of the wrong JSON type
    // raises JsonTypeError, so callers can tell malformed text from a malformed shape.
    zoned["expiresAt"] = "soon";
    EXPECT_THROW(AuthSession::fromJson(zoned), FormatError);
    zoned["expiresAt"] = 5;
    EXPECT_THROW(AuthSession::fromJson(zoned), JsonTypeError);
    // A missing account object fails as a type error even with every other key present.
    zoned.remove("account");
    EXPECT_THROW(AuthSession::fromJson(zoned), JsonTypeError);
}

// Each row gives the expected reading: the id comes from devicePublicId, or deviceId when that is
// absent or null; the name from displayName or deviceName; the type, when absent or null, from the
// platform (windows and linux give computer, ios and android mobile); the status from
// onlineStatus, else online when online is true and offline otherwise; linked defaults to false,
// also when null.
TEST(CloudDeviceTest, ReadsWithFallbacksAndDefaults) {
    struct Case {
        const char* json;
        const char* id;  // nullptr: the read fails
        const char* name;
        const char* type;
        const char* status;
        bool linked;
    };
    // The failing rows lack the id, the name or the platform, or carry a lastSeenAt that is no
    // date-time or a linked that is not a bool; by contrast a non-bool online ("yes") is tolerated
    // and read as offline.
    const Case cases[] = {
        {R"({"devicePublicId":"d1","displayName":"PC","platform":"windows"})", "d1", "PC", "computer",
         "offline", false},
        {R"({"deviceId":"d2","deviceName":"Phone","platform":"ios"})", "d2", "Phone", "mobile", "offline",
         false},
        {R"({"devicePublicId":null,"deviceId":"d3","displayName":"Tab","platform":"android","linked":null})",
         "d3", "Tab", "mobile", "offline", false},
        {R"({"deviceId":"d4","deviceName":"L","platform":"linux","deviceType":null,"online":true})", "d4",
         "L", "computer", "online", false},
        {R"({"deviceId":"d5","deviceName":"L","platform":"linux","online":"yes"})", "d5", "L", "computer",
         "offline", false},
        {R"({"deviceId":"d6","deviceName":"L","platform":"linux","online":true,"onlineStatus":"away","linked":true})",
         "d6", "L", "computer", "away", true},
        {R"({"deviceName":"L","platform":"linux"})", nullptr, nullptr, nullptr, nullptr, false},
        {R"({"deviceId":"d","platform":"linux"})", nullptr, nullptr, nullptr, nullptr, false},
        {R"({"deviceId":"d","deviceName":"L"})", nullptr, nullptr, nullptr, nullptr, false},
        {R"({"deviceId":"d","deviceName":"L","platform":"linux","lastSeenAt":"never"})", nullptr, nullptr,
         nullptr, nullptr, false},
        {R"({"deviceId":"d","deviceName":"L","platform":"linux","linked":"no"})", nullptr, nullptr, nullptr,
         nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.id == nullptr) {
            // EXPECT_ANY_THROW because the failing rows raise different error types, a missing key
            // versus a bad date text.
            EXPECT_ANY_THROW(CloudDevice::fromJson(parse(c.json)));
            continue;
        }
        const CloudDevice device = CloudDevice::fromJson(parse(c.json));
        EXPECT_EQ(device.devicePublicId, QLatin1String(c.id));
        EXPECT_EQ(device.displayName, QLatin1String(c.name));
        EXPECT_EQ(device.deviceType, QLatin1String(c.type));
        EXPECT_EQ(device.onlineStatus, QLatin1String(c.status));
        EXPECT_EQ(device.linked, c.linked);
    }
}

// copyWith sets the status; "lan" counts as online, and lastSeenAt is kept from the original
// unless a new instant is passed, here one minute later.
TEST(CloudDeviceTest, CopyWithKeepsTheLastSeenTimeUnlessOneIsGiven) {
    const CloudDevice device = CloudDevice::fromJson(
        parse(R"({"deviceId":"d","deviceName":"L","platform":"linux","lastSeenAt":"2026-01-01T00:00:00Z"})"));
    const CloudDevice lan = device.copyWith(QStringLiteral("lan"));
    EXPECT_TRUE(lan.isOnline());
    EXPECT_EQ(lan.lastSeenAt, device.lastSeenAt);
    const Timestamp later = device.lastSeenAt->addSeconds(60);
    const CloudDevice offline = device.copyWith(QStringLiteral("offline"), later);
    EXPECT_FALSE(offline.isOnline());
    EXPECT_EQ(offline.lastSeenAt, later);
}

// Catalogue events map DEVICE_ADDED, DEVICE_REMOVED and DEVICE_ONLINE to their types; an added
// event carries the full device and takes its lastSeenAt from it, while removed and online events
// carry only the id and their own time.
TEST(DeviceCatalogEventTest, ReadsTypesDevicesAndLenientTimes) {
    const auto event = [](const char* json) { return DeviceCatalogEvent::fromSignal(parse(json)); };
    const DeviceCatalogEvent added = event(
        R"({"type":"DEVICE_ADDED","device":{"deviceId":"d1","deviceName":"A","platform":"ios","lastSeenAt":"2026-01-01T00:00:00Z"}})");
    EXPECT_EQ(added.type, DeviceCatalogEventType::added);
    EXPECT_EQ(added.deviceId, QStringLiteral("d1"));
    ASSERT_TRUE(added.device);
    EXPECT_EQ(added.lastSeenAt, added.device->lastSeenAt);

    const DeviceCatalogEvent removed =
        event(R"({"type":"DEVICE_REMOVED","deviceId":"d2","lastSeenAt":"garbage"})");
    EXPECT_EQ(removed.type, DeviceCatalogEventType::removed);
    EXPECT_EQ(removed.deviceId, QStringLiteral("d2"));
    EXPECT_FALSE(removed.device);
    EXPECT_FALSE(removed.lastSeenAt);

    const DeviceCatalogEvent online =
        event(R"({"type":"DEVICE_ONLINE","deviceId":"d3","lastSeenAt":"2026-02-01T00:00:00Z"})");
    EXPECT_EQ(online.lastSeenAt, Timestamp::parseIso8601(QStringLiteral("2026-02-01T00:00:00Z")));

    // Caught by type so the exact message can be checked; an exception of another type escapes and
    // errors the test.
    try {
        event(R"({"type":"DEVICE_RENAMED","deviceId":"d"})");
        ADD_FAILURE() << "an unknown type was read";
    } catch (const FormatError& error) {
        EXPECT_STREQ(error.what(), "Unknown device catalog event.");
    }
    // A known type without deviceId still fails on the shape.
    EXPECT_THROW(event(R"({"type":"DEVICE_OFFLINE"})"), JsonTypeError);
}

// The used fraction is (total - available) / total, here (1000 - 750) / 1000 = 0.25.
TEST(NasDeviceStatusTest, RequiresTheReportKeysAndClampsTheUsedFraction) {
    QJsonObject report = parse(R"({"devicePublicId":"nas","agentVersion":"1","architecture":"arm64",
        "operatingSystem":"linux","rootCount":2,"indexedBytes":10,"storageTotalBytes":1000,
        "storageAvailableBytes":750,"online":true,"permanentStorage":true,"autoUpdate":false,
        "updateChannel":"stable","reportedAt":"2026-01-01T00:00:00Z","lastBackupAt":null})");
    EXPECT_DOUBLE_EQ(NasDeviceStatus::fromJson(report).usedFraction(), 0.25);

    struct Case {
        qint64 total;
        qint64 available;
        double fraction;
    };
    // Clamping: a zero total gives 0 rather than a division by zero, more available than total
    // gives 0 rather than -0.5, and nothing available gives 1.
    for (const Case& c : {Case{0, 0, 0.0}, Case{1000, 1500, 0.0}, Case{1000, 0, 1.0}}) {
        NasDeviceStatus status;
        status.storageTotalBytes = c.total;
        status.storageAvailableBytes = c.available;
        EXPECT_DOUBLE_EQ(status.usedFraction(), c.fraction);
    }
    // Each of these keys is required: dropping any one of them fails the read.
    for (const char* key : {"permanentStorage", "updateChannel", "reportedAt"}) {
        QJsonObject missing = report;
        missing.remove(QLatin1String(key));
        EXPECT_THROW(NasDeviceStatus::fromJson(missing), JsonTypeError) << key;
    }
    QJsonObject fractional = report;
    // rootCount must be a whole number; 2.5 is valid JSON but fails as a type error.
    fractional["rootCount"] = 2.5;
    EXPECT_THROW(NasDeviceStatus::fromJson(fractional), JsonTypeError);
    QJsonObject badDate = report;
    // lastBackupAt may be null in the report, but a string that is no date-time fails with
    // FormatError.
    badDate["lastBackupAt"] = "not a date";
    EXPECT_THROW(NasDeviceStatus::fromJson(badDate), FormatError);
}

// normalizeDevices drops the current device ("me"), keeps one entry per id and orders online
// devices first, then by lower-cased display name.
TEST(DeviceRepositoryTest, NormalisesExcludesDeduplicatesAndSorts) {
    const auto device = [](const char* id, const char* name, bool online) {
        return CloudDevice::fromJson(QJsonObject{{"deviceId", id},
                                                 {"deviceName", name},
                                                 {"platform", "windows"},
                                                 {"onlineStatus", online ? "online" : "offline"}});
    };
    // Two entries share id "a"; the expected names show the later one, "alpha 2", surviving and
    // "Alpha" gone.
    const QList<CloudDevice> listed = {device("a", "Alpha", false),   device("me", "This PC", true),
                                       device("z", "zeta", true),     device("b", "beta", false),
                                       device("a", "alpha 2", false), device("e", "Émile", false)};
    QStringList names;
    for (const CloudDevice& d : DeviceRepository::normalizeDevices(listed, QStringLiteral("me"))) {
        names.append(d.displayName);
    }
    // Online first; then lower-case UTF-16 order (no locale collation, so "é" sorts after "z").
    EXPECT_EQ(names, (QStringList{"zeta", "alpha 2", "beta", "Émile"}));
}

}  // namespace
}  // namespace pelmar
