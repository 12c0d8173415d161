// The application's client classes against the host window's real handler: secure storage in a
// temporary folder, free space, and document checks, end to end over the channel.
#include "host_window.h"
#include "platform/desktop_secure_storage.h"
#include "platform/document_external_actions.h"
#include "platform/platform_secure_key_store.h"
#include "support/host_fixture.h"
#include "test_support/task_outcome.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

namespace pelmar::host {
namespace {

using channel::ChannelCallError;
using pelmar::testing::finishTask;

// Drives the task to its end and returns its result; a host error thrown by `get()` propagates out
// of the test body, and gtest reports it as a failure.
template <typename T>
T valueOf(QCoro::Task<T> task) {
    return finishTask(std::move(task)).get();
}

// For tasks without a result: passes only when the task finishes without throwing.
void complete(QCoro::Task<> task) {
    finishTask(std::move(task)).get();
}

// The host's error for a task, as the application's caller sees it.
template <typename T>
std::pair<QString, QString> errorOf(QCoro::Task<T> task) {
    // Only a ChannelCallError is caught; any other exception still propagates.
    try {
        finishTask(std::move(task)).get();
    } catch (const ChannelCallError& error) {
        return {error.code(), error.message()};
    }
    // A task that succeeds yields an empty pair, which never equals an expected code and message,
    // so an unexpected success fails the comparison.
    return {};
}

// Members are built in declaration order, and each depends on the one before: the window needs
// `home.services()`, storage and actions need the window's channel, and `keys` needs `actions`.
class HostChannelRoundTripTest : public ::testing::Test {
  protected:
    // Where the host keeps one stored value, under the temporary home's data folder; used to watch
    // files appear and vanish.
    QString secureFile(const char* name) const {
        return home.path(QStringLiteral("data/Pelmar/Secure/") + QLatin1String(name));
    }

    testing::HostHome home;
    HostWindow window{true, home.services(), testing::uniqueChannelName()};
    DesktopSecureStorage storage{window.hostChannel()};
    DocumentExternalActions actions{window.hostChannel()};
    PlatformSecureKeyStore keys{actions};
};

TEST_F(HostChannelRoundTripTest, SignOutDeletesTheSessionAndKeepsTheDeviceIdentity) {
    const QString session = QStringLiteral("{\"accessToken\":\"a\",\"refreshToken\":\"r\"}");
    // The constants are read back through literal keys, so this also checks that the constants
    // spell "pelmar.session" and "pelmar.deviceId".
    complete(storage.write(QString::fromLatin1(DesktopSecureStorage::kSessionKey), session));
    complete(storage.write(QString::fromLatin1(DesktopSecureStorage::kDeviceIdKey),
                           QStringLiteral("windows-k3x9")));
    EXPECT_EQ(valueOf(storage.read(QStringLiteral("pelmar.session"))), session);
    // Dots in a key become underscores and ".bin" is appended: "pelmar.session" is stored as
    // "pelmar_session.bin".
    EXPECT_TRUE(QFileInfo::exists(secureFile("pelmar_session.bin")));

    // `remove()` without a key deletes the session only; the device identity must survive
    // sign-out.
    complete(storage.remove());
    EXPECT_EQ(valueOf(storage.read(QStringLiteral("pelmar.session"))), std::nullopt);
    EXPECT_EQ(valueOf(storage.read(QStringLiteral("pelmar.deviceId"))), QStringLiteral("windows-k3x9"));
    EXPECT_FALSE(QFileInfo::exists(secureFile("pelmar_session.bin")));
    // A second sign-out finds no session file and still succeeds.
    complete(storage.remove());  // nothing left to delete is no failure
}

TEST_F(HostChannelRoundTripTest, KeyStoreAndDocumentActionsShareTheStore) {
    const QString identity = QStringLiteral("{\"privateKey\":\"비밀\"}");
    // Written through the key store and read back through document actions, so both clients reach
    // one host store.
    complete(keys.write(QStringLiteral("pelmar.e2ee.identity.v1.windows-k3x9"), identity));
    EXPECT_EQ(valueOf(actions.secureRead(QStringLiteral("pelmar.e2ee.identity.v1.windows-k3x9"))), identity);
    // A key never written reads as no value rather than as an error.
    EXPECT_EQ(valueOf(keys.read(QString::fromLatin1(PlatformSecureKeyStore::kFolderRegistryKey))),
              std::nullopt);
    // The hyphen in "windows-k3x9" is kept; only the dots change.
    EXPECT_TRUE(QFileInfo::exists(secureFile("pelmar_e2ee_identity_v1_windows-k3x9.bin")));
}

TEST_F(HostChannelRoundTripTest, TheHostsFailuresReachTheApplication) {
    // A missing path is a query failure. The home folder itself exists, so its free space is
    // positive.
    EXPECT_EQ(errorOf(actions.availableStorageBytes(home.path(QStringLiteral("missing")))),
              std::make_pair(QStringLiteral("storage_query_failed"),
                             QStringLiteral("The system could not query available storage.")));
    EXPECT_GT(valueOf(actions.availableStorageBytes(home.path(QString()))), 0);

    // A shell script is refused before it reaches the desktop, so the shell records no request for
    // it.
    const QString script = home.write(QStringLiteral("docs/run.sh"), "#!/bin/sh\nrm -rf ~\n");
    EXPECT_EQ(errorOf(actions.openForEdit(script, true)),
              std::make_pair(QStringLiteral("open_failed"),
                             QStringLiteral("The system could not find an application for this document.")));
    const QString pdf = home.write(QStringLiteral("docs/report.pdf"), "%PDF-1.4\n");
    complete(actions.openForEdit(pdf, true));
    complete(actions.printPdf(pdf));
    // Two requests come from the PDF only; `openForEdit(..., true)` maps to OpenWith.
    ASSERT_EQ(home.shell->requests.size(), 2u);
    EXPECT_EQ(home.shell->requests[0].verb, platform::DocumentVerb::OpenWith);

    // A key file that cannot be used: writing fails rather than sealing under a new key.
    QFile key(secureFile("secure-storage.key"));
    // This first write makes sure the key file exists before it is emptied.
    complete(storage.write(QStringLiteral("pelmar.deviceId"), QStringLiteral("first")));
    // Truncating leaves an empty key file, which the next write must reject.
    ASSERT_TRUE(key.open(QIODevice::WriteOnly | QIODevice::Truncate));
    key.close();
    EXPECT_EQ(errorOf(storage.write(QStringLiteral("pelmar.deviceId"), QStringLiteral("second"))),
              std::make_pair(QStringLiteral("secure_write_failed"),
                             QStringLiteral("Secure storage could not store the value.")));
}

}  // namespace
}  // namespace pelmar::host
