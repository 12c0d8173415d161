// The display wake lock against a stand-in screen saver on a private session bus: the first owner
// inhibits once, the last one to leave lifts it once, and repeated or unknown owners change nothing.
#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QObject>
#include <QProcess>
#include <QTemporaryDir>

#include "test_support/qt_application.h"
#include "test_support/wait_until.h"
#include "viewers/playback_wake_lock.h"

namespace pelmar {
namespace {

// Answers the screen saver's Inhibit and UnInhibit calls on the bus and records each one. Inhibit
// always returns cookie 42, so the test can check that the same cookie comes back in UnInhibit.
class ScreenSaverStub : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

  public slots:
    uint Inhibit(const QString& application, const QString& reason) {
        inhibits.append(application + u'|' + reason);
        return 42;
    }
    void UnInhibit(uint cookie) { unInhibits.append(cookie); }

  public:
    QStringList inhibits;
    QList<uint> unInhibits;
};

TEST(PlaybackWakeLockTest, TheFirstOwnerInhibitsTheScreenSaverAndTheLastOneLiftsIt) {
    QTemporaryDir folder;
    QProcess daemon;
    // Starts a session bus daemon of its own, with a socket in the temporary folder.
    // --print-address=1 writes its address to stdout, which is read as the first line.
    daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1", "--address=unix:dir=" + folder.path()});
    ASSERT_TRUE(daemon.waitForStarted(5000) && daemon.waitForReadyRead(5000)) << "dbus-daemon did not start";
    const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
    {
        // Two connections under different names, so the stub and the lock talk to each other over
        // the bus like two separate clients.
        QDBusConnection server = QDBusConnection::connectToBus(address, "screen-saver");
        QDBusConnection client = QDBusConnection::connectToBus(address, "pelmar");
        ScreenSaverStub stub;
        ASSERT_TRUE(server.registerObject("/org/freedesktop/ScreenSaver", &stub, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server.registerService("org.freedesktop.ScreenSaver"));
        // Points the lock at the client connection. The matching useBus(std::nullopt) at the end
        // of the block detaches it before the connections are dropped.
        PlaybackWakeLock::useBus(client);

        // The addresses of these two ints serve as the two owners' identities.
        int video = 0;
        int music = 0;
        // The second acquire by the same owner changes nothing, and only the first owner causes an
        // Inhibit call. The call is sent asynchronously, hence the wait that follows.
        PlaybackWakeLock::acquire(&video);
        PlaybackWakeLock::acquire(&video);
        PlaybackWakeLock::acquire(&music);
        ASSERT_TRUE(pelmar::testing::waitUntil([&] { return !stub.inhibits.isEmpty(); }));
        EXPECT_TRUE(PlaybackWakeLock::isEnabled());
        // Releasing video twice still leaves music holding the lock, so the lock stays enabled.
        PlaybackWakeLock::release(&video);
        PlaybackWakeLock::release(&video);
        EXPECT_TRUE(PlaybackWakeLock::isEnabled());
        PlaybackWakeLock::release(&music);
        ASSERT_TRUE(pelmar::testing::waitUntil([&] { return !stub.unInhibits.isEmpty(); }));
        EXPECT_FALSE(PlaybackWakeLock::isEnabled());
        // Releasing an owner that was already released must send nothing. processEvents lets any
        // such stray call arrive before the lists are compared.
        PlaybackWakeLock::release(&music);
        QCoreApplication::processEvents();
        EXPECT_EQ(stub.inhibits, QStringList{"Pelmar|Playing media"});
        EXPECT_EQ(stub.unInhibits, QList<uint>{42});
        PlaybackWakeLock::useBus(std::nullopt);
    }
    // The connections are dropped only after the block has destroyed the stub and the connection
    // objects.
    QDBusConnection::disconnectFromBus("screen-saver");
    QDBusConnection::disconnectFromBus("pelmar");
    daemon.kill();
    daemon.waitForFinished(3000);
}

}  // namespace
}  // namespace pelmar

#include "playback_wake_lock_test.moc"
