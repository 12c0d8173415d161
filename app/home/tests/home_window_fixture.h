// What the home window's tests share: a signed-in session against the stand-in account server, the
// sync core library on a temporary support folder, and the real window with a folder picker that the
// test answers. `ScriptedSyncCore` reaches the recording stand-in library where a test loads it.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLibrary>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <deque>

#include "home/desktop_home_screen.h"
#include "session/tests/session_fixture.h"
#include "bridge/sync_core_library.h"
#include "bridge/tests/fake_sync_core/scripted_sync_core.h"

namespace pelmar::testing {

class HomeWindowFixture : public SessionFixture {
  protected:
    void SetUp() override {
        SessionFixture::SetUp();
        ASSERT_TRUE(folders.isValid());
        // The account must exist on the server before the login below can succeed; the ASSERT_TRUE
        // on session() stops the test at once if login gave no session.
        createAccount();
        run(makeController().login(kEmail, kPassword, false));
        ASSERT_TRUE(controller->session());
    }
    void TearDown() override {
        // Dialogs are top-level widgets that QApplication still lists after a test, so the visible
        // ones are closed before the window that opened them is destroyed.
        for (QDialog* dialog : allDialogs()) {
            dialog->close();
        }
        home.reset();
    }

    void openHome() {
        DesktopHomeScreen::Options options;
        const QString supportFolder = support.path();
        options.supportFolder = [supportFolder] { return supportFolder; };
        // The picker records every title it is asked with and answers from pickerAnswers in order;
        // once the queue is empty it answers nullopt, meaning no folder was chosen.
        options.pickFolder = [this](QWidget*, QString title) -> QCoro::Task<std::optional<QString>> {
            pickerTitles.append(title);
            std::optional<QString> answer;
            if (!pickerAnswers.empty()) {
                answer = pickerAnswers.front();
                pickerAnswers.pop_front();
            }
            co_return answer;
        };
        options.documents = DocumentExternalActions(channel);
        home = std::make_unique<DesktopHomeScreen>(*controller, std::move(options));
        // A window narrower than 1000 px is resized to 1400 × 900; a wider one keeps its size.
        if (home->width() < 1000) {
            home->resize(1400, 900);
        }
        home->show();
        // openHome returns only once the roots have loaded, so tests can read them right away; a
        // timeout fails the test here.
        ASSERT_TRUE(waitUntil([&] { return !home->rootsLoading(); }));
    }

    // Only visible QDialogs among the top-level widgets count, so a prompt that has closed or been
    // hidden is no longer found.
    static QList<QDialog*> allDialogs() {
        QList<QDialog*> dialogs;
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* dialog = qobject_cast<QDialog*>(widget); dialog && dialog->isVisible()) {
                dialogs.append(dialog);
            }
        }
        return dialogs;
    }
    // Returns nullptr when no visible dialog has the objectName "firstFolderPrompt".
    QDialog* prompt() const {
        for (QDialog* dialog : allDialogs()) {
            if (dialog->objectName() == QLatin1String("firstFolderPrompt")) {
                return dialog;
            }
        }
        return nullptr;
    }
    // A failed ASSERT returns from this helper only, so callers need ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    void dismissPrompt() {
        ASSERT_TRUE(waitUntil([&] { return prompt() != nullptr; }));
        QTest::mouseClick(prompt()->findChild<QPushButton*>(QStringLiteral("firstFolderLater")),
                          Qt::LeftButton);
        ASSERT_TRUE(waitUntil([&] { return prompt() == nullptr; }));
    }
    // Reads the base fixture's `home`, which this class's own `home` member hides.
    host::testing::RecordingShell& shell() { return *SessionFixture::home.shell; }

    QTemporaryDir folders;
    std::deque<QString> pickerAnswers;
    QStringList pickerTitles;
    std::unique_ptr<DesktopHomeScreen> home;
};

}  // namespace pelmar::testing
