// The main window and the tray: start-up, close-to-hide, exit, status texts and menu actions.
#include "host_window.h"
#include "support/host_fixture.h"
#include "tray_texts.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <optional>

namespace pelmar::host {
namespace {

using channel::MethodCall;
using channel::MethodReply;
using testing::HostHome;

// Upper bound for every wait in these tests, and for the guard timer that ends a loop that should
// have ended on its own. A hang therefore fails within ten seconds.
constexpr int kDeadlineMs = 10000;

// Stands in for the application: records the tray actions the host sends.
struct ApplicationSide {
    // The registration is held as a member, so the application side listens only while this object
    // lives. Each call is stored as "method=argument", e.g. "trayAction=pause", and answered with
    // success.
    explicit ApplicationSide(const channel::MethodChannel& channel)
        : registration(channel.setApplicationHandler([this](const MethodCall& call) {
              calls.push_back(call.method + u'=' + call.arguments.toString());
              return MethodReply::success();
          })) {}
    std::vector<QString> calls;
    channel::HandlerRegistration registration;
};

// Finds an action by its object name among the window's children. The tests rely on names such as
// "trayOpen" and "windowExit".
QAction* action(HostWindow& window, const char* name) {
    return window.findChild<QAction*>(QString::fromLatin1(name));
}

// Each start mode gets a fresh home and its own channel name, so the two windows share nothing.
// SCOPED_TRACE tells which mode failed.
TEST(HostWindowStart, TheWindowIsTitledPlacedAndShownOnlyOutsideABackgroundStart) {
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "foreground");
        HostHome home;
        HostWindow window(background, home.services(), testing::uniqueChannelName());
        EXPECT_EQ(window.windowTitle(), QStringLiteral("pelmar"));
        EXPECT_EQ(window.pos(), QPoint(10, 10));
        EXPECT_EQ(window.size(), QSize(1280, 720));
        EXPECT_FALSE(window.isVisible());  // created hidden

        window.showOnFirstFrame();
        bool firstFramePassed = false;
        // qWaitFor spins the event loop until this zero-delay timer fires. That lets whatever
        // showOnFirstFrame left to the loop run before visibility is checked.
        QTimer::singleShot(0, [&] { firstFramePassed = true; });
        ASSERT_TRUE(QTest::qWaitFor([&] { return firstFramePassed; }, kDeadlineMs));
        EXPECT_EQ(window.isVisible(), !background);
        EXPECT_EQ(window.startedInBackground(), background);
    }
}

TEST(HostWindowClose, ClosingHidesAndEverythingKeepsRunning) {
    HostHome home;
    // Without a tray, closing ends the program (see the next test), so a tray is pretended to
    // reach the hide-only path.
    home.trayAvailable = true;
    HostWindow window(false, home.services(), testing::uniqueChannelName());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kDeadlineMs));

    EXPECT_FALSE(window.close());  // refused: the window only hides
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.exitRequested());
    // The host channel still answers after the close, so the window's services keep working while
    // it is hidden.
    EXPECT_TRUE(window.hostChannel().invokeHost(QStringLiteral("getAutoStart")).isSuccess());

    // "Open Pelmar" brings it back, restored from minimised.
    window.showMinimized();
    action(window, "trayOpen")->trigger();
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.windowState() & Qt::WindowMinimized);
}

// Where the desktop has no notification area, a hidden window could never come back: closing it
// ends the program, as the window's Exit does, with or without an application to ask.
TEST(HostWindowClose, WithoutATrayClosingOrTheWindowMenusExitEndsTheProgram) {
    // Each case sets whether a tray exists, whether Exit comes from the window menu or from
    // close(), and whether an application listens. It also gives whether the loop ends on its own,
    // and what the application should receive.
    const struct {
        const char* name;
        bool trayAvailable;
        bool useMenu;
        bool applicationListens;
        bool ends;
        std::vector<QString> applicationCalls;
    } cases[] = {
        {"close, no tray", false, false, true, true, {}},
        {"close, tray", true, false, true, false, {}},
        {"menu Exit asks the application", true, true, true, false, {"trayAction=exit"}},
        {"menu Exit, no application", false, true, false, true, {}},
        {"menu Exit, no application, tray", true, true, false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HostHome home;
        home.trayAvailable = c.trayAvailable;
        HostWindow window(false, home.services(), testing::uniqueChannelName());
        window.setQuitOnClose(true);
        // The application side exists only where it listens. Without it the window menu's Exit has
        // nobody to ask and ends the program itself.
        std::optional<ApplicationSide> application;
        if (c.applicationListens) {
            application.emplace(window.hostChannel());
        }
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, kDeadlineMs));
        ASSERT_NE(window.windowMenu(), nullptr);
        EXPECT_EQ(window.windowMenu()->actions().last()->text(), QStringLiteral("Exit"));
        // What did not end the loop leaves it to the guard.
        QTimer guard;
        guard.setSingleShot(true);
        // The guard exits with 7, which differs from the 0 expected of an exit started by the
        // window. exec() returning 7 means nothing ended the loop within 300 ms of the action.
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        // The action runs inside the loop that exec() starts below, so its ending of the loop
        // takes effect. The guard starts only afterwards, so its 300 ms count from the action.
        QTimer::singleShot(0, &window, [&] {
            if (c.useMenu) {
                action(window, "windowExit")->trigger();
            } else {
                window.close();
            }
            guard.start(300);
        });
        EXPECT_EQ(QCoreApplication::exec(), c.ends ? 0 : 7);
        EXPECT_EQ(window.exitRequested(), c.ends);
        // The window stays visible only when the loop kept running and the menu was used. close()
        // hides the window even with a tray, while a menu Exit handed to the application leaves it
        // shown.
        EXPECT_EQ(window.isVisible(), !c.ends && c.useMenu);
        // Cases without a listener compare against an empty list.
        EXPECT_EQ(application ? application->calls : std::vector<QString>{}, c.applicationCalls);
    }
}

TEST(HostWindowExit, ExitApplicationEndsTheEventLoopWithZero) {
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "window shown" : "never shown");
        HostHome home;
        // The start mode is the inverse of shown. The background case checks that exitApplication
        // also ends the loop for a window that was never visible.
        HostWindow window(!shown, home.services(), testing::uniqueChannelName());
        window.setQuitOnClose(true);
        window.showOnFirstFrame();
        QTimer::singleShot(0, &window, [&] {
            // The request is sent from within the running loop. Its reply is a success with an
            // empty value.
            const MethodReply reply = window.hostChannel().invokeHost(QStringLiteral("exitApplication"));
            EXPECT_TRUE(reply.isSuccess());
            EXPECT_EQ(reply.value(), QVariant());
        });
        QTimer guard;
        guard.setSingleShot(true);
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        // If exitApplication did not end the loop, the guard does so with 99, and the exec()
        // expectation fails.
        guard.start(kDeadlineMs);
        EXPECT_EQ(QCoreApplication::exec(), 0);
        EXPECT_TRUE(window.exitRequested());
        EXPECT_FALSE(window.isVisible());
    }
}

TEST(HostWindowExit, AnExitRequestedBeforeTheLoopRunsStillEndsIt) {
    HostHome home;
    HostWindow window(true, home.services(), testing::uniqueChannelName());
    window.setQuitOnClose(true);
    // The request is made before any loop runs. exec() is still expected to return 0, not the
    // guard's 99.
    ASSERT_TRUE(window.hostChannel().invokeHost(QStringLiteral("exitApplication")).isSuccess());
    QTimer::singleShot(kDeadlineMs, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
}

// Locales match exactly, so "ko-KR", "KO" and "" get English. States match exactly too, so
// "Paused" and "" read as unavailable. Counts are printed as given, negative values and the int32
// maximum included.
TEST(TrayTexts, StatusLinesInEveryLanguage) {
    const struct {
        const char* state;
        int uploads;
        int downloads;
        const char* locale;
        const char* line;
    } cases[] = {
        {"running", 3, 0, "en", "Syncing | Upload 3 | Download 0"},
        {"running", 2, 1, "ko", "동기화 중 | 업로드 2 | 다운로드 1"},
        {"running", 2, 1, "ja", "同期中 | アップロード 2 | ダウンロード 1"},
        {"paused", 0, 0, "ko", "일시정지 | 업로드 0 | 다운로드 0"},
        {"paused", 0, 0, "ja", "一時停止 | アップロード 0 | ダウンロード 0"},
        {"stopped", 0, 0, "ko", "백그라운드 동기화 사용 불가 | 업로드 0 | 다운로드 0"},
        {"", 1, 1, "ja", "バックグラウンド同期を利用できません | アップロード 1 | ダウンロード 1"},
        {"Paused", 0, 0, "en", "Background sync unavailable | Upload 0 | Download 0"},
        {"running", 2, 1, "ko-KR", "Syncing | Upload 2 | Download 1"},
        {"running", 2, 1, "KO", "Syncing | Upload 2 | Download 1"},
        {"running", 2, 1, "", "Syncing | Upload 2 | Download 1"},
        {"running", -4, 2147483647, "en", "Syncing | Upload -4 | Download 2147483647"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(
            trayStatusLine(QString::fromUtf8(c.state), c.uploads, c.downloads, QString::fromUtf8(c.locale)),
            QString::fromUtf8(c.line))
            << c.state << " " << c.locale;
    }
}

TEST(TrayTexts, TheTooltipIsCutTo127Units) {
    EXPECT_EQ(trayTooltip(QString::fromLatin1(kTrayStartStatus)),
              QStringLiteral("Pelmar - Starting background sync"));
    const QString longLine(119, u'x');  // 9 + 119 = 128 units
    const QString tooltip = trayTooltip(longLine);
    // 128 units exceed 127, so one x goes: 9 + 118 = 127.
    EXPECT_EQ(tooltip.size(), 127);
    EXPECT_EQ(tooltip, QStringLiteral("Pelmar - ") + QString(118, u'x'));
    // 9 + 118 is exactly 127, so nothing is cut.
    EXPECT_EQ(trayTooltip(QString(118, u'x')).size(), 127);

    // A character outside the basic plane is never cut in half.
    const QString emoji = QString(117, u'x') + QString::fromUtf8("😀😀");
    // 9 + 117 = 126 units, and the first emoji takes units 127 and 128. Cutting at 127 would end
    // on its high surrogate, so that unit is dropped too.
    EXPECT_EQ(trayTooltip(emoji), QStringLiteral("Pelmar - ") + QString(117, u'x'));
}

// The window starts in the background with an application listening. setStatus always reports 2
// uploads and 1 download, so only state and locale vary.
class TrayTest : public ::testing::Test {
  protected:
    MethodReply setStatus(const char* state, const char* locale) {
        return window.hostChannel().invokeHost(
            QStringLiteral("setTrayStatus"),
            QVariantMap{{"state", state}, {"uploads", 2}, {"downloads", 1}, {"locale", locale}});
    }
    QStringList menuTexts() {
        QStringList texts;
        for (QAction* item : window.trayMenu()->actions()) {
            // Separators become "---", so the whole menu compares as one list of strings.
            texts << (item->isSeparator() ? QStringLiteral("---") : item->text());
        }
        return texts;
    }

    HostHome home;
    HostWindow window{true, home.services(), testing::uniqueChannelName()};
    // Member order matters: the window uses the home's services, and the application registers on
    // the window's channel. Destruction runs in reverse.
    ApplicationSide application{window.hostChannel()};
};

TEST_F(TrayTest, BeforeAnyReportTheMenuIsEnglishAndOffersToPause) {
    EXPECT_EQ(menuTexts(),
              (QStringList{"Starting background sync", "---", "Open Pelmar", "Pause sync", "---", "Exit"}));
    EXPECT_FALSE(action(window, "trayStatus")->isEnabled());
    EXPECT_EQ(window.trayTooltipText(), QStringLiteral("Pelmar - Starting background sync"));
}

TEST_F(TrayTest, TheMenuFollowsTheReportedStateAndLanguage) {
    const struct {
        const char* state;
        const char* locale;
        QStringList menu;
    } cases[] = {
        {"running",
         "ko",
         {"동기화 중 | 업로드 2 | 다운로드 1", "---", "Pelmar 열기", "동기화 일시정지", "---", "종료"}},
        {"paused",
         "ko",
         {"일시정지 | 업로드 2 | 다운로드 1", "---", "Pelmar 열기", "동기화 계속", "---", "종료"}},
        {"paused",
         "ja",
         {"一時停止 | アップロード 2 | ダウンロード 1", "---", "Pelmarを開く", "同期を再開", "---", "終了"}},
        {"running",
         "ja",
         {"同期中 | アップロード 2 | ダウンロード 1", "---", "Pelmarを開く", "同期を一時停止", "---",
          "終了"}},
        {"paused",
         "en",
         {"Paused | Upload 2 | Download 1", "---", "Open Pelmar", "Resume sync", "---", "Exit"}},
        {"Paused",
         "ko-KR",
         {"Background sync unavailable | Upload 2 | Download 1", "---", "Open Pelmar", "Pause sync", "---",
          "Exit"}},
    };
    // The cases run in turn on one window, each report replacing the menu. The last shows that an
    // unknown state with an inexact locale falls back to English "unavailable" and offers Pause.
    for (const auto& c : cases) {
        ASSERT_TRUE(setStatus(c.state, c.locale).isSuccess());
        EXPECT_EQ(menuTexts(), c.menu) << c.state << " " << c.locale;
        // The tooltip is "Pelmar - " plus the status line. These lines are short enough to stay
        // uncut.
        EXPECT_EQ(window.trayTooltipText(), QStringLiteral("Pelmar - ") + c.menu.front());
    }
}

TEST_F(TrayTest, MenuChoicesGoToTheApplicationAndChangeNothingHere) {
    // Before any report the toggle offers pause, so this first trigger sends "pause".
    action(window, "trayToggleSync")->trigger();
    ASSERT_TRUE(setStatus("paused", "en").isSuccess());
    action(window, "trayToggleSync")->trigger();
    // Both triggers after the paused report send "resume", because the window's paused state
    // changes only with a report.
    action(window, "trayToggleSync")->trigger();  // still paused until the application reports otherwise
    action(window, "trayExit")->trigger();

    EXPECT_EQ(application.calls, (std::vector<QString>{"trayAction=pause", "trayAction=resume",
                                                       "trayAction=resume", "trayAction=exit"}));
    EXPECT_TRUE(window.syncPaused());
    EXPECT_FALSE(window.exitRequested());  // Exit only asks; the application decides
}

TEST(Tray, WithoutANotificationAreaTheIconIsNotAddedAndNothingFails) {
    HostHome home;
    HostWindow window(true, home.services(), testing::uniqueChannelName());
    // This asserts the real platform's state, unlike home.trayAvailable, which only tells the
    // window what to believe.
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()) << "the offscreen platform has no tray";
    EXPECT_FALSE(window.trayIconAdded());

    // Title and message are longer than kBalloonTitleUnits and kBalloonMessageUnits. The call
    // still succeeds and adds no icon.
    EXPECT_TRUE(window.hostChannel()
                    .invokeHost(QStringLiteral("showSystemNotification"),
                                QVariantMap{{"title", QString(100, u't')}, {"message", QString(400, u'm')}})
                    .isSuccess());
    EXPECT_FALSE(window.trayIconAdded());
    EXPECT_TRUE(window.hostChannel()
                    .invokeHost(QStringLiteral("setTrayStatus"), QVariantMap{{"state", "running"}})
                    .isSuccess());
    // Counts and locale missing from the report read as 0 and English.
    EXPECT_EQ(window.trayStatus(), QStringLiteral("Syncing | Upload 0 | Download 0"));
}

TEST(Tray, ATrayActionWithNoApplicationListeningIsDropped) {
    HostHome home;
    HostWindow window(true, home.services(), testing::uniqueChannelName());
    // With no handler registered the tray's Exit goes nowhere, and the window does not end by
    // itself. The window menu's Exit, by contrast, ends the program when no application listens.
    action(window, "trayExit")->trigger();
    EXPECT_FALSE(window.exitRequested());
}

}  // namespace
}  // namespace pelmar::host
