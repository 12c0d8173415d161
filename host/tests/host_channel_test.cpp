// The host channel's methods as the application sees them: argument checks, replies, error codes
// and messages, and the small services that live in the handler itself.
#include "channel_arguments.h"
#include "host_window.h"
#include "platform/storage_space.h"
#include "support/host_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStorageInfo>

#include <gtest/gtest.h>

#include <sys/statvfs.h>

#include <climits>
#include <optional>

namespace pelmar::host {
namespace {

using channel::MethodReply;
using testing::HostHome;

// Each test gets its own home and window; `call` returns the handler's reply directly, with no
// event loop in between.
class HostChannelTest : public ::testing::Test {
  protected:
    MethodReply call(const QString& method, const QVariant& argument = {}) {
        return window.hostChannel().invokeHost(method, argument);
    }

    HostHome home;
    HostWindow window{false, home.services(), testing::uniqueChannelName()};
};

// The defaults (empty code and message, invalid value) describe a success that carries no value;
// every field is compared, so an unexpected value fails too.
struct ReplyCase {
    const char* method;
    QVariant argument;
    MethodReply::Kind kind;
    const char* code = "";
    const char* message = "";
    QVariant value = {};
};

// gtest prints a failing parameter with this; a map argument prints as an empty string, so only
// the method name helps there.
void PrintTo(const ReplyCase& c, std::ostream* os) {
    *os << c.method << "(" << c.argument.toString().toStdString() << ")";
}

class HostChannelReplyTest : public HostChannelTest, public ::testing::WithParamInterface<ReplyCase> {};

constexpr auto kSuccess = MethodReply::Kind::Success;
constexpr auto kError = MethodReply::Kind::Error;
constexpr auto kNotImplemented = MethodReply::Kind::NotImplemented;

// An empty map is not the same as no argument: for "setTrayStatus" a non-map says "Tray status is
// required", while a map without a state says "Tray state is required".
const QVariantMap kNoMap{};
// An absolute path that does not exist on the test machine.
const char kMissing[] = "/no/such/folder/file.pdf";

TEST_P(HostChannelReplyTest, AnswersAsTheContractSays) {
    const ReplyCase& expected = GetParam();
    const MethodReply reply = call(QString::fromLatin1(expected.method), expected.argument);
    // Asserted first, because code, message and value mean nothing once the kind is wrong.
    ASSERT_EQ(reply.kind(), expected.kind);
    EXPECT_EQ(reply.errorCode(), QString::fromUtf8(expected.code));
    EXPECT_EQ(reply.errorMessage(), QString::fromUtf8(expected.message));
    EXPECT_EQ(reply.value(), expected.value);
    // Compared separately because QVariant equality can convert between types; a value that is
    // equal after conversion but of another type must fail here.
    EXPECT_EQ(reply.value().typeId(), expected.value.typeId());
}

// Worth noticing: "setAutoStart" with a string or an int fails as "auto_start_failed" rather than
// as "invalid_argument", and false succeeds when no entry exists. A missing key or value in
// "secureWrite" is "invalid_argument", but a non-string one is "secure_write_failed".
// "openFileWith" takes only a QString, so a QByteArray path is refused. "printFile" shares the
// open message under its own code. Names are case-sensitive, "trayAction" belongs to the
// application rather than the host, and an empty name is not implemented.
INSTANTIATE_TEST_SUITE_P(
    EveryMethod, HostChannelReplyTest,
    ::testing::Values(
        ReplyCase{"getAutoStart", {}, kSuccess, "", "", false},
        ReplyCase{"setAutoStart", QStringLiteral("true"), kError, "auto_start_failed",
                  "The system could not update the user startup entry."},
        ReplyCase{"setAutoStart", 1, kError, "auto_start_failed",
                  "The system could not update the user startup entry."},
        ReplyCase{"setAutoStart", false, kSuccess},
        ReplyCase{"setTrayStatus", QStringLiteral("running"), kError, "invalid_argument",
                  "Tray status is required."},
        ReplyCase{"setTrayStatus", kNoMap, kError, "invalid_argument", "Tray state is required."},
        ReplyCase{"setTrayStatus", QVariantMap{{"state", 1}}, kError, "invalid_argument",
                  "Tray state is required."},
        ReplyCase{"setTrayStatus", QVariantMap{{"state", "running"}}, kSuccess},
        ReplyCase{"showSystemNotification",
                  {},
                  kError,
                  "invalid_argument",
                  "Notification title and message are required."},
        ReplyCase{"showSystemNotification", QVariantMap{{"title", "t"}}, kError, "invalid_argument",
                  "Notification title and message are required."},
        ReplyCase{"showSystemNotification", QVariantMap{{"title", "t"}, {"message", 3}}, kError,
                  "invalid_argument", "Notification title and message are required."},
        ReplyCase{"showSystemNotification", QVariantMap{{"title", "t"}, {"message", "m"}}, kSuccess},
        ReplyCase{"secureRead", {}, kError, "invalid_argument", "A storage key is required."},
        ReplyCase{"secureRead", 7, kError, "invalid_argument", "A storage key is required."},
        ReplyCase{"secureRead", QStringLiteral("never.written"), kSuccess},
        ReplyCase{"secureWrite", QStringLiteral("k"), kError, "invalid_argument",
                  "Storage arguments are required."},
        ReplyCase{"secureWrite", QVariantMap{{"key", "k"}}, kError, "invalid_argument",
                  "Key and value are required."},
        ReplyCase{"secureWrite", QVariantMap{{"value", "v"}}, kError, "invalid_argument",
                  "Key and value are required."},
        ReplyCase{"secureWrite", QVariantMap{{"key", "k"}, {"value", 5}}, kError, "secure_write_failed",
                  "Secure storage could not store the value."},
        ReplyCase{"secureWrite", QVariantMap{{"key", 5}, {"value", "v"}}, kError, "secure_write_failed",
                  "Secure storage could not store the value."},
        ReplyCase{"secureWrite", QVariantMap{{"key", "k"}, {"value", "v"}}, kSuccess},
        ReplyCase{"secureDelete", {}, kError, "invalid_argument", "A storage key is required."},
        ReplyCase{"secureDelete", QStringLiteral("never.written"), kSuccess},
        ReplyCase{"decodeImageWithWic", QStringLiteral("/a.heic"), kError, "invalid_argument",
                  "Image arguments are required."},
        ReplyCase{"decodeImageWithWic", QVariantMap{{"inputPath", "/a.heic"}, {"width", 10}}, kError,
                  "wic_decode_failed",
                  "The system could not decode the image. Install HEIF image support or configure FFmpeg."},
        ReplyCase{"decodeImageWithWic",
                  QVariantMap{{"inputPath", "/no/such.heic"}, {"outputPath", "/tmp/x.jpg"}}, kError,
                  "wic_decode_failed",
                  "The system could not decode the image. Install HEIF image support or configure FFmpeg."},
        ReplyCase{"availableStorageBytes", 5, kError, "invalid_argument", "A cache path is required."},
        ReplyCase{"availableStorageBytes", QString::fromLatin1(kMissing), kError, "storage_query_failed",
                  "The system could not query available storage."},
        ReplyCase{"openFile", {}, kError, "invalid_argument", "A document path is required."},
        ReplyCase{"openFile", QString::fromLatin1(kMissing), kError, "open_failed",
                  "The system could not find an application for this document."},
        ReplyCase{"openFileWith", QByteArray("/tmp"), kError, "invalid_argument",
                  "A document path is required."},
        ReplyCase{"openFileWith", QString::fromLatin1(kMissing), kError, "open_failed",
                  "The system could not find an application for this document."},
        ReplyCase{"printFile", {}, kError, "invalid_argument", "A document path is required."},
        ReplyCase{"printFile", QString::fromLatin1(kMissing), kError, "print_failed",
                  "The system could not find an application for this document."},
        ReplyCase{"GETAUTOSTART", {}, kNotImplemented}, ReplyCase{"getpowerstate", {}, kNotImplemented},
        ReplyCase{"trayAction", QStringLiteral("exit"), kNotImplemented},
        ReplyCase{"", {}, kNotImplemented}));

// Traced: 2^32+5 keeps its low word, 5; 2^31 is 0x80000000, which read as signed is INT_MIN; 2^32
// leaves 0; -1 stays -1. A string "5", the double 5.0, a bool and an invalid variant are not
// integers, so each reads as 0.
TEST(ReadIntValue, KeepsTheLow32BitsOfIntegersAndReadsEverythingElseAsZero) {
    const struct {
        QVariant value;
        std::int32_t expected;
    } cases[] = {
        {QVariant(7), 7},
        {QVariant(-7), -7},
        {QVariant::fromValue<qint64>((qint64{1} << 32) + 5), 5},
        {QVariant::fromValue<qint64>(-1), -1},
        {QVariant::fromValue<qint64>(qint64{1} << 31), INT_MIN},
        {QVariant::fromValue<qint64>(qint64{1} << 32), 0},
        {QVariant(QStringLiteral("5")), 0},
        {QVariant(5.0), 0},
        {QVariant(true), 0},
        {QVariant(), 0},
    };
    for (const auto& c : cases) {
        // The type name in the message tells apart cases whose printed values look alike, such as
        // 5 and "5".
        EXPECT_EQ(ReadIntValue(c.value), c.expected)
            << c.value.typeName() << " " << c.value.toString().toStdString();
    }
}

// "running" is shown as "Syncing". A 64-bit upload count of 2^32+5 shows as 5, the string "3" as
// 0, and -2 stays negative. A non-string locale falls back to "en", and missing counts read as 0.
TEST_F(HostChannelTest, TrayStatusReadsItsArgumentsLeniently) {
    const struct {
        QVariantMap arguments;
        const char* status;
        const char* locale;
    } cases[] = {
        {{{"state", "running"},
          {"uploads", QVariant::fromValue<qint64>((qint64{1} << 32) + 5)},
          {"downloads", 1}},
         "Syncing | Upload 5 | Download 1",
         "en"},
        {{{"state", "running"}, {"uploads", "3"}, {"downloads", -2}, {"locale", 7}},
         "Syncing | Upload 0 | Download -2",
         "en"},
        {{{"state", "paused"}, {"locale", "ja"}}, "一時停止 | アップロード 0 | ダウンロード 0", "ja"},
    };
    // The cases share one window, and each call replaces the whole status: the third case shows
    // downloads 0, not the -2 left by the second.
    for (const auto& c : cases) {
        ASSERT_TRUE(call(QStringLiteral("setTrayStatus"), c.arguments).isSuccess());
        EXPECT_EQ(window.trayStatus(), QString::fromUtf8(c.status));
        EXPECT_EQ(window.trayLocale(), QString::fromLatin1(c.locale));
    }
}

// Each supply is a folder of one-value files, named after the attributes the kernel's power_supply
// class uses. The cases trace these rules: no machine battery means charging with no percent; an
// adapter's "online" decides charging; without an adapter the battery's "status" decides;
// batteries with scope "Device" or "present" 0 are skipped; and several batteries are weighed by
// energy, (30000000+0)/(30000000+10000000) = 75, not the mean of their capacities, 50.
TEST_F(HostChannelTest, PowerStateFollowsThePowerSupplies) {
    struct Supply {
        const char* name;
        std::vector<std::pair<const char*, const char*>> attributes;
    };
    const struct {
        const char* label;
        std::vector<Supply> supplies;
        std::optional<int> percent;
        bool charging;
    } cases[] = {
        {"desktop without battery", {}, std::nullopt, true},
        {"desktop whose adapter is listed",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}}},
         std::nullopt,
         true},
        {"laptop on battery",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0", {{"type", "Battery"}, {"capacity", "57"}, {"status", "Discharging"}}}},
         57,
         false},
        {"laptop on the adapter",
         {{"ADP1", {{"type", "Mains"}, {"online", "1"}}},
          {"BAT0", {{"type", "Battery"}, {"capacity", "80"}, {"status", "Charging"}}}},
         80,
         true},
        {"no adapter listed, battery charging",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "99"}, {"status", "Charging"}}}},
         99,
         true},
        {"no adapter listed, battery discharging",
         {{"BAT0", {{"type", "Battery"}, {"capacity", "12"}, {"status", "Discharging"}}}},
         12,
         false},
        {"two batteries weigh by energy",
         {{"AC", {{"type", "Mains"}, {"online", "0"}}},
          {"BAT0",
           {{"type", "Battery"},
            {"capacity", "100"},
            {"energy_now", "30000000"},
            {"energy_full", "30000000"}}},
          {"BAT1",
           {{"type", "Battery"}, {"capacity", "0"}, {"energy_now", "0"}, {"energy_full", "10000000"}}}},
         75,
         false},
        {"a mouse battery is not the machine's",
         {{"hidpp_battery_0",
           {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "5"}, {"status", "Discharging"}}}},
         std::nullopt,
         true},
        {"an absent battery does not count",
         {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT1", {{"type", "Battery"}, {"present", "0"}}}},
         std::nullopt,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rebuilt empty for each case so no earlier case's files remain; the folder still exists
        // when a case has no supplies, which differs from a missing folder.
        QDir(home.powerFolder()).removeRecursively();
        QDir().mkpath(home.powerFolder());
        for (const Supply& supply : c.supplies) {
            for (const auto& [name, value] : supply.attributes) {
                home.write(
                    QStringLiteral("power_supply/%1/%2").arg(QLatin1String(supply.name), QLatin1String(name)),
                    QByteArray(value) + "\n");
            }
        }
        const MethodReply reply = call(QStringLiteral("getPowerState"));
        ASSERT_TRUE(reply.isSuccess());
        // "metered" comes from the home's setting, false by default here.
        QVariantMap expected{{"metered", false}, {"charging", c.charging}};
        if (c.percent) {
            expected.insert(QStringLiteral("batteryPercent"), *c.percent);
        }
        EXPECT_EQ(reply.value().toMap(), expected);
        if (c.percent) {
            // The percent must be an Int even when it is computed from energies.
            EXPECT_EQ(reply.value().toMap().value("batteryPercent").typeId(), QMetaType::Int);
        }
    }
}

// With no readable folder the reply leaves out "charging" as well, unlike an empty folder, which
// reports charging.
TEST(HostChannel, PowerStateWithoutAReadableSupplyFolderHasOnlyTheMeteredFlag) {
    HostHome home;
    home.metered = true;
    HostServices services = home.services();
    services.powerSupplyFolder = home.path(QStringLiteral("missing"));
    HostWindow window(false, services, testing::uniqueChannelName());
    const MethodReply reply = window.hostChannel().invokeHost(QStringLiteral("getPowerState"));
    EXPECT_EQ(reply.value().toMap(), (QVariantMap{{"metered", true}}));
}

// The program path holds a space, quotes, a dollar sign and a percent sign. Under the Desktop
// Entry rules the path is quoted, `"` and `$` get a backslash that is itself doubled in the file
// (`\\"`, `\\$`), and `%` becomes `%%`; the C++ literal below spells those doubled backslashes.
TEST(HostChannel, AutoStartWritesAnEntryThatStartsTheProgramInTheBackground) {
    HostHome home;
    HostWindow window(false, home.services(QStringLiteral("/opt/My \"Apps\"/pel$mar 100%/pelmar")),
                      testing::uniqueChannelName());
    const auto& channel = window.hostChannel();
    // The autostart folder inside the test home's config folder.
    const QString entryPath = home.path(QStringLiteral("config/autostart/pelmar.desktop"));

    ASSERT_TRUE(channel.invokeHost(QStringLiteral("setAutoStart"), true).isSuccess());
    QFile entry(entryPath);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString content = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(content.startsWith(QStringLiteral("[Desktop Entry]\n"))) << content.toStdString();
    EXPECT_TRUE(content.contains(QStringLiteral("\nName=Pelmar\n")));
    EXPECT_TRUE(content.contains(
        QStringLiteral("\nExec=\"/opt/My \\\\\"Apps\\\\\"/pel\\\\$mar 100%%/pelmar\" --background\n")))
        << content.toStdString();
    EXPECT_EQ(channel.invokeHost(QStringLiteral("getAutoStart")).value(), QVariant(true));

    // Turning auto-start off deletes the entry rather than rewriting it.
    ASSERT_TRUE(channel.invokeHost(QStringLiteral("setAutoStart"), false).isSuccess());
    EXPECT_FALSE(QFileInfo::exists(entryPath));
    EXPECT_EQ(channel.invokeHost(QStringLiteral("getAutoStart")).value(), QVariant(false));
}

// Only keys in the [Desktop Entry] group count: "Hidden=true" or "X-GNOME-Autostart-enabled=false"
// there turn auto-start off, while "Hidden=true" in another group is ignored.
TEST(HostChannel, AutoStartEntryThatTheDesktopWasToldToSkipIsOff) {
    HostHome home;
    HostWindow window(false, home.services(), testing::uniqueChannelName());
    const struct {
        const char* content;
        bool enabled;
    } cases[] = {
        {"[Desktop Entry]\nExec=pelmar --background\n", true},
        {"[Desktop Entry]\nExec=pelmar --background\nHidden=true\n", false},
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=pelmar\n", true},
    };
    for (const auto& c : cases) {
        // The same window answers after each rewrite, so the entry is read on every call.
        home.write(QStringLiteral("config/autostart/pelmar.desktop"), c.content);
        EXPECT_EQ(window.hostChannel().invokeHost(QStringLiteral("getAutoStart")).value(),
                  QVariant(c.enabled))
            << c.content;
    }
}

// What the file system itself reports as free for this user, the figure every space query must match.
double statvfsAvailableBytes(const QString& path) {
    // Blocks free to unprivileged users times the fragment size, as a double for EXPECT_NEAR.
    struct statvfs info {};
    // EXPECT rather than ASSERT because the function returns a value; on failure `info` stays
    // zeroed and the figure is 0.
    EXPECT_EQ(::statvfs(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    return double(info.f_bavail) * double(info.f_frsize);
}

// Another writer may change the free space between two looks; they stay close.
constexpr double kFreeSpaceDrift = 64.0 * 1024 * 1024;

// A folder and a file on the same volume both answer, as a LongLong.
TEST_F(HostChannelTest, AvailableStorageBytesAnswersForAnyExistingPathOnTheVolume) {
    const QString file = home.write(QStringLiteral("cache/f.bin"), "x");
    for (const QString& path : {home.path(QStringLiteral("cache")), file}) {
        const MethodReply reply = call(QStringLiteral("availableStorageBytes"), path);
        ASSERT_TRUE(reply.isSuccess()) << path.toStdString();
        EXPECT_EQ(reply.value().typeId(), QMetaType::LongLong);
        EXPECT_GT(reply.value().toLongLong(), 0);
        EXPECT_NEAR(double(reply.value().toLongLong()), statvfsAvailableBytes(path), kFreeSpaceDrift);
    }
}

// Inside a chroot or build sandbox whose root is no mount point, the mount table names no volume for
// any path; the query then asks the file system about the path itself.
TEST(StorageSpaceTest, PathWithoutAKnownMountAnswersWithTheFileSystemFigure) {
    HostHome home;
    const QString file = home.write(QStringLiteral("cache/f.bin"), "x");
    const QStorageInfo noMount;
    ASSERT_FALSE(noMount.isValid());
    for (const QString& path : {home.path(QStringLiteral("cache")), file}) {
        const auto bytes = platform::availableStorageBytes(path, noMount);
        ASSERT_TRUE(bytes.has_value()) << path.toStdString();
        EXPECT_GT(*bytes, 0);
        EXPECT_NEAR(double(*bytes), statvfsAvailableBytes(path), kFreeSpaceDrift);
    }
    // A missing path and an empty one give no value instead of a parent folder's figure.
    EXPECT_FALSE(platform::availableStorageBytes(home.path(QStringLiteral("missing")), noMount).has_value());
    EXPECT_FALSE(platform::availableStorageBytes(QString(), noMount).has_value());
}

}  // namespace
}  // namespace pelmar::host
