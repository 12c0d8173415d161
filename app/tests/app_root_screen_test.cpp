// The window without a session, driven like a user would with the real widgets against the
// stand-in account server over loopback HTTP: signing in and registering, the question whether to
// add this PC, the password reset, the browser sign-in, and the root screen's restore, language
// change and return to the foreground.
#include <QCheckBox>
#include <QDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include "home/desktop_home_screen.h"
#include "home/settings_pages.h"
#include "l10n/app_locale_controller.h"
#include "platform/url_launcher.h"
#include "session/auth_screen.h"
#include "app_root_screen.h"
#include "session/tests/session_fixture.h"
#include "settings/app_settings_screen.h"
#include "settings/tests/page_queries.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

using testing::waitUntil;

// Each test builds its own root screen with `openWindow`. Requests made to the fixture's `server`
// are checked through `requestsTo(method, path)`, whose result is used here as the list of
// requests recorded for that endpoint.
class AppRootScreenTest : public testing::SessionFixture {
  protected:
    // The screen is destroyed before the fixture's members, and the events that destruction queued
    // are processed while the fixture still exists.
    void TearDown() override {
        root.reset();
        QCoreApplication::processEvents();
    }

    // A new root screen over the fixture's server and storage, shown, after its restore ended.
    void openWindow() {
        // `options()` comes from the fixture, so every window in a test shares its server and
        // storage; the restore test relies on that.
        root = std::make_unique<AppRootScreen>(options());
        root->resize(1280, 720);
        root->show();
        // The restore counts as done once the progress indicator is gone. A timeout fails the test
        // and returns from this helper.
        ASSERT_TRUE(waitUntil([&] { return !root->showsProgress(); }));
    }

    // Looks up any descendant of the root by object name and takes the first match. When none is
    // found it records a failure naming the object and returns nullptr.
    template <typename T>
    T* widget(const char* name) const {
        T* found = root->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLineEdit* field(const char* name) const { return widget<QLineEdit>(name); }
    QPushButton* button(const char* name) const { return widget<QPushButton>(name); }

    // The message bar shown last, or an empty text when there is none.
    QString message() const {
        const QList<SnackBar*> bars = root->findChildren<SnackBar*>();
        for (auto it = bars.rbegin(); it != bars.rend(); ++it) {
            if (!(*it)->isHidden()) {
                return (*it)->text();
            }
        }
        return {};
    }
    // Polls with `waitUntil`'s default of 10 seconds.
    bool waitForMessage(const QString& text) {
        return waitUntil([&] { return message() == text; });
    }

    // Clears the field and then sends one key click per character, so the handlers that react to
    // each edit, such as the password rule label, run as they do for a user. `setText` would
    // change the text in one step.
    void type(const char* fieldName, const QString& text) {
        QLineEdit* edit = field(fieldName);
        edit->clear();
        QTest::keyClicks(edit, text);
    }

    // Answers the question whether to add this PC.
    void answerPrompt(bool add) {
        QDialog* prompt = nullptr;
        ASSERT_TRUE(waitUntil([&] {
            prompt = root->findChild<QDialog*>(QStringLiteral("deviceRegistrationPrompt"));
            return prompt != nullptr && prompt->isVisible();
        }));
        const QList<QLabel*> labels = prompt->findChildren<QLabel*>();
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                                [](QLabel* l) { return l->text() == QStringLiteral("Add this device?"); }));
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
            return l->text() ==
                   QStringLiteral("Add myhost to the device list and connect it to this account.");
        }));
        prompt->findChild<QPushButton*>(QString::fromLatin1(add ? "registrationAdd" : "registrationCancel"))
            ->click();
    }

    // Fills the sign-in fields and submits without touching the mode switch, so the screen must
    // already be in sign-in mode. `automatically` sets the auto-login box, which the restore test
    // needs set.
    void signIn(const QString& password, bool automatically = false) {
        type("emailField", kEmail);
        type("passwordField", password);
        widget<QCheckBox>("autoLoginCheck")->setChecked(automatically);
        button("submitButton")->click();
    }

    // Owned by the test and released in `TearDown`, or earlier by a test that reopens the window.
    std::unique_ptr<AppRootScreen> root;
};

// Registration mode checks the password length on each keystroke and disables the submit button
// while the rule fails. Return still submits, and is refused locally before any request is sent.
TEST_F(AppRootScreenTest, PasswordRuleGatesRegistrationBeforeAnyRequest) {
    openWindow();
    ASSERT_NE(root->authScreen(), nullptr);
    EXPECT_EQ(widget<QLabel>("authHeading")->text(), QStringLiteral("Sign in"));
    EXPECT_EQ(button("googleButton")->text(), QStringLiteral("Continue with Google"));
    // In sign-in mode the server decides: the button works with empty fields.
    EXPECT_TRUE(button("submitButton")->isEnabled());

    // One click switches from sign-in to registration, as the heading confirms.
    button("modeSwitchButton")->click();
    EXPECT_EQ(widget<QLabel>("authHeading")->text(), QStringLiteral("Create account"));
    struct Case {
        int length;
        const char* rule;
        bool enabled;
    };
    // The cases sit on both sides of the 15 and 128 character limits: 14 and 129 are refused, 15
    // and 128 accepted.
    for (const Case& c :
         {Case{14, "Password must be at least 15 characters. (Currently 14)", false},
          Case{15, "This password can be used.", true}, Case{128, "This password can be used.", true},
          Case{129, "Password must be at least 15 characters. (Currently 129)", false}}) {
        SCOPED_TRACE(c.length);
        type("passwordField", QString(c.length, QLatin1Char('p')));
        EXPECT_EQ(widget<QLabel>("passwordRule")->text(), QString::fromLatin1(c.rule));
        EXPECT_EQ(button("submitButton")->isEnabled(), c.enabled);
    }

    type("emailField", kEmail);
    type("passwordField", QStringLiteral("0123456789"));
    // Return in the password field submits a 10-character password. That brings the shorter form
    // of the rule message, and no register request goes out.
    QTest::keyClick(field("passwordField"), Qt::Key_Return);
    EXPECT_TRUE(waitForMessage(QStringLiteral("Enter a password with at least 15 characters.")));
    EXPECT_TRUE(requestsTo("POST", "/auth/register").isEmpty());

    // "Create account" with a good password and no address says what is missing.
    type("passwordField", QString(15, QLatin1Char('p')));
    // An address of only spaces counts as missing, so the check works on the trimmed text.
    type("emailField", QStringLiteral("   "));
    button("submitButton")->click();
    EXPECT_TRUE(waitForMessage(QStringLiteral("Enter your email address.")));
    EXPECT_TRUE(requestsTo("POST", "/auth/register").isEmpty());
}

// Registering goes through the add-this-PC prompt. Answering yes leads to exactly one register
// request and one device request, and then the home screen.
TEST_F(AppRootScreenTest, RegisteringAddsThisDeviceAndOpensTheHomeWindow) {
    openWindow();
    button("modeSwitchButton")->click();
    type("nameField", QStringLiteral("Ada"));
    type("emailField", kEmail);
    // The fields keep their contents across a mode switch.
    button("modeSwitchButton")->click();
    button("modeSwitchButton")->click();
    EXPECT_EQ(field("nameField")->text(), QStringLiteral("Ada"));
    type("passwordField", kPassword);
    button("submitButton")->click();

    answerPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return root->homeScreen() != nullptr; }));
    const auto registered = requestsTo("POST", "/auth/register");
    // The register body carries the typed address, password and display name unchanged.
    ASSERT_EQ(registered.size(), 1);
    const QJsonObject body = QJsonDocument::fromJson(registered.first().body).object();
    EXPECT_EQ(body.value("email").toString(), kEmail);
    EXPECT_EQ(body.value("password").toString(), kPassword);
    EXPECT_EQ(body.value("displayName").toString(), QStringLiteral("Ada"));
    const auto devices = requestsTo("POST", "/devices");
    ASSERT_EQ(devices.size(), 1);
    // The device's public id is checked only for its "windows-" prefix.
    EXPECT_TRUE(QJsonDocument::fromJson(devices.first().body)
                    .object()
                    .value("devicePublicId")
                    .toString()
                    .startsWith(QStringLiteral("windows-")));
}

// A wrong password keeps the typed address for correction. Declining the prompt after a correct
// password leaves no session, shows no home screen and sends no device request.
TEST_F(AppRootScreenTest, DecliningThePromptOrAWrongPasswordKeepsTheSignInScreen) {
    createAccount();
    openWindow();
    signIn(QStringLiteral("not the right password"));
    EXPECT_TRUE(waitForMessage(QStringLiteral("The email or password is incorrect.")));
    ASSERT_NE(root->authScreen(), nullptr);
    // What was typed is still there to correct.
    EXPECT_EQ(field("emailField")->text(), kEmail);

    signIn(kPassword);
    answerPrompt(false);
    // The controller goes back to not busy once the declined sign-in has been handled, so the
    // checks below see its final state.
    ASSERT_TRUE(waitUntil([&] { return !root->controller().busy(); }));
    EXPECT_NE(root->authScreen(), nullptr);
    EXPECT_EQ(root->homeScreen(), nullptr);
    EXPECT_FALSE(root->controller().session());
    EXPECT_TRUE(requestsTo("POST", "/devices").isEmpty());
}

TEST_F(AppRootScreenTest, PasswordResetChecksTheCodeAndSendsItTrimmed) {
    createAccount();
    openWindow();
    // Spaces around the address in the sign-in field are trimmed when the reset dialog takes it
    // over.
    type("emailField", QStringLiteral("  ") + kEmail + QStringLiteral(" "));
    type("passwordField", QStringLiteral("old text"));
    button("forgotPasswordButton")->click();
    auto* dialog = root->findChild<PasswordResetDialog*>(QStringLiteral("passwordResetDialog"));
    ASSERT_NE(dialog, nullptr);
    const auto dialogField = [&](const char* name) {
        return dialog->findChild<QLineEdit*>(QString::fromLatin1(name));
    };
    EXPECT_EQ(dialogField("resetEmailField")->text(), kEmail);
    auto* primary = dialog->findChild<QPushButton*>(QStringLiteral("resetPrimaryButton"));
    EXPECT_EQ(primary->text(), QStringLiteral("Send code"));

    // An address without "@" is refused in the dialog, and no reset request is sent.
    dialogField("resetEmailField")->setText(QStringLiteral("no-at-sign"));
    primary->click();
    EXPECT_EQ(dialog->errorText(), QStringLiteral("Check the information you entered."));
    EXPECT_TRUE(requestsTo("POST", "/auth/password-reset/request").isEmpty());

    dialogField("resetEmailField")->setText(kEmail);
    primary->click();
    // After the code is sent, the primary button turns into "Reset password". The code the server
    // issued is read back from it and must be 6 characters.
    ASSERT_TRUE(waitUntil([&] { return dialog->codeSent() && !dialog->working(); }));
    EXPECT_EQ(primary->text(), QStringLiteral("Reset password"));
    const QString code = server->lastResetCode(kEmail);
    ASSERT_EQ(code.size(), 6);

    const QString newPassword = QStringLiteral("a new long password");
    struct Refused {
        QString code;
        QString confirmation;
        const char* error;
    };
    // Three local refusals: a 5-character code, a code with a letter, and a confirmation that
    // differs. None of them sends the completion request, as checked after the loop.
    for (const Refused& c :
         {Refused{QStringLiteral("12345"), newPassword, "The verification code is invalid or expired."},
          Refused{QStringLiteral("12a456"), newPassword, "The verification code is invalid or expired."},
          Refused{code, QStringLiteral("something else"), "The new passwords do not match."}}) {
        SCOPED_TRACE(c.error);
        dialogField("resetCodeField")->setText(c.code);
        dialogField("resetNewPasswordField")->setText(newPassword);
        dialogField("resetConfirmField")->setText(c.confirmation);
        primary->click();
        EXPECT_EQ(dialog->errorText(), QString::fromLatin1(c.error));
    }
    EXPECT_TRUE(requestsTo("POST", "/auth/password-reset/complete").isEmpty());

    // The dialog may be deleted once the reset succeeds, so it is watched through a `QPointer`
    // rather than the raw pointer.
    QPointer<PasswordResetDialog> open(dialog);
    // The code is entered with spaces around it, and the completion body must carry it trimmed.
    dialogField("resetCodeField")->setText(QStringLiteral(" ") + code + QStringLiteral(" "));
    dialogField("resetConfirmField")->setText(newPassword);
    // Return in the confirmation field submits like the primary button.
    QTest::keyClick(dialogField("resetConfirmField"), Qt::Key_Return);
    EXPECT_TRUE(waitForMessage(QStringLiteral("Password reset completed. Sign in with your new password.")));
    EXPECT_TRUE(waitUntil([&] { return open.isNull() || !open->isVisible(); }));
    const auto completes = requestsTo("POST", "/auth/password-reset/complete");
    ASSERT_EQ(completes.size(), 1);
    EXPECT_EQ(QJsonDocument::fromJson(completes.first().body).object().value("code").toString(), code);
    // After a completed reset the sign-in password field is emptied, while the address stays.
    EXPECT_TRUE(field("passwordField")->text().isEmpty());
}

// The launcher replaces the browser: it records each address and finishes the flow at once for
// `kEmail`, which already has an account. The app therefore answers with the link message, stays
// in sign-in mode, and links the identity on the next password sign-in.
TEST_F(AppRootScreenTest, GoogleSignInOpensOnlySafePagesAndLinksAnExistingAccount) {
    createAccount();
    openWindow();
    QList<QUrl> opened;
    // The person finishes at the provider as soon as the page opens.
    ScopedUrlLauncher browser([&](const QUrl& url) {
        opened.append(url);
        server->finishBrowserFlow(server->lastBrowserFlowId(), kEmail);
        return true;
    });
    button("googleButton")->click();
    EXPECT_TRUE(waitForMessage(QStringLiteral(
        "An account with this email already exists. Sign in with its password to link the account safely.")));
    // Exactly one page was opened for the flow.
    EXPECT_EQ(opened.size(), 1);
    EXPECT_FALSE(root->authScreen()->registerMode());
    const QJsonObject start =
        QJsonDocument::fromJson(requestsTo("POST", "/auth/oauth/browser/start").first().body).object();
    // The start request must carry a code challenge exactly 43 characters long.
    EXPECT_EQ(start.value("codeChallenge").toString().size(), 43);

    // The next password sign-in links the Google identity to this account.
    signIn(kPassword);
    answerPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return root->homeScreen() != nullptr; }));
    EXPECT_EQ(requestsTo("POST", "/auth/oauth/browser/link").size(), 1);
}

// The browser flow finishes for an address with no account. The session that results is for that
// address, one device request is sent and no link request is made.
TEST_F(AppRootScreenTest, GoogleSignInOfANewAddressReachesHome) {
    openWindow();
    ScopedUrlLauncher browser([&](const QUrl&) {
        return server->finishBrowserFlow(server->lastBrowserFlowId(), QStringLiteral("new@example.test"));
    });
    button("googleButton")->click();
    answerPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return root->homeScreen() != nullptr; }));
    EXPECT_EQ(root->controller().session()->account.email, QStringLiteral("new@example.test"));
    EXPECT_EQ(requestsTo("POST", "/devices").size(), 1);
    EXPECT_TRUE(requestsTo("POST", "/auth/oauth/browser/link").isEmpty());
}

// Only the start endpoint is answered here: every other target returns false. The reply offers an
// http page, which the app refuses, so the launcher is never called and no completion request is
// sent.
TEST_F(AppRootScreenTest, UnsafeSignInPageIsNotOpened) {
    openWindow();
    server->setInterceptor([](const devserver::RecordedRequest& request,
                              std::shared_ptr<devserver::HttpResponder> responder) {
        if (request.target != QLatin1String("/auth/oauth/browser/start")) {
            return false;
        }
        responder->send(devserver::AccountServer::jsonResponse(
            200,
            QJsonObject{
                {"flowId", "f"}, {"authorizationUrl", "http://example.com/authorize"}, {"expiresIn", 600}}));
        return true;
    });
    QList<QUrl> opened;
    ScopedUrlLauncher browser([&](const QUrl& url) {
        opened.append(url);
        return true;
    });
    button("googleButton")->click();
    EXPECT_TRUE(waitForMessage(QStringLiteral("The server sent a sign-in page address that is not secure.")));
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_TRUE(requestsTo("POST", "/auth/oauth/browser/complete").isEmpty());
}

// Auto-login stores the session, so a second window over the same storage shows progress and then
// goes straight home. A language change then relabels the same home screen and keeps the same
// session.
TEST_F(AppRootScreenTest, StoredSessionRestoresToHomeAndSurvivesALanguageChange) {
    createAccount();
    openWindow();
    signIn(kPassword, true);
    answerPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return root->homeScreen() != nullptr; }));

    // A new window over the same storage goes from the progress indicator straight home.
    root.reset();
    root = std::make_unique<AppRootScreen>(options());
    // Checked right after construction, before the restore has had events to run.
    EXPECT_TRUE(root->showsProgress());
    ASSERT_TRUE(waitUntil([&] { return !root->showsProgress(); }));
    ASSERT_NE(root->homeScreen(), nullptr);
    EXPECT_EQ(root->authScreen(), nullptr);
    EXPECT_EQ(widget<QPushButton>("sidebar_myFolders")->text(), QStringLiteral("My folders"));

    PelmarApp app;
    // The `QPointer` and the session copy allow comparing identity afterwards: the language change
    // must not rebuild the home screen or replace the session.
    QPointer<DesktopHomeScreen> home = root->homeScreen();
    const auto session = root->controller().session();
    // Runs the language change to completion, then waits for the sidebar label to show the Korean
    // text.
    testing::run(AppLocaleController::instance().setLanguage(QStringLiteral("ko")));
    EXPECT_TRUE(waitUntil(
        [&] { return widget<QPushButton>("sidebar_myFolders")->text() == QStringLiteral("내 폴더"); }));
    EXPECT_EQ(root->homeScreen(), home.data());
    EXPECT_EQ(root->controller().session(), session);
    // The locale controller is one shared instance, so English is put back for the tests that run
    // after this one.
    testing::run(AppLocaleController::instance().setLanguage(QStringLiteral("en")));
    EXPECT_TRUE(waitUntil(
        [&] { return widget<QPushButton>("sidebar_myFolders")->text() == QStringLiteral("My folders"); }));
}

// Each state change is emitted by hand. Inactive and hidden must not add a "p2p.close" entry to
// the journal; active must add exactly one.
TEST_F(AppRootScreenTest, ReturningToTheForegroundResumesOncePerChange) {
    createAccount();
    openWindow();
    signIn(kPassword);
    answerPrompt(true);
    // Waiting for the controller to go idle first keeps connection work from the sign-in out of
    // the count.
    ASSERT_TRUE(waitUntil([&] { return root->homeScreen() != nullptr && !root->controller().busy(); }));
    const qsizetype before = journal->count(QStringLiteral("p2p.close"));

    // Qt reports each change of the application's state once; only the return to the
    // foreground rebuilds the connections.
    emit qApp->applicationStateChanged(Qt::ApplicationInactive);
    emit qApp->applicationStateChanged(Qt::ApplicationHidden);
    // Gives a wrongly triggered rebuild time to show up before the count is checked.
    QTest::qWait(100);
    EXPECT_EQ(journal->count(QStringLiteral("p2p.close")), before);
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_TRUE(waitUntil([&] { return journal->count(QStringLiteral("p2p.close")) == before + 1; }));
    // Waits a further 200 ms, so a second rebuild from the one change would raise the count past
    // `before + 1`.
    QTest::qWait(200);
    EXPECT_EQ(journal->count(QStringLiteral("p2p.close")), before + 1);
}

// Signing out from Settings while the server is gone still ends the session: the sign-in screen
// comes back and tells that the server could not be told.
TEST_F(AppRootScreenTest, SigningOutFromSettingsWithTheServerGoneReturnsToSignInWithTheError) {
    registerSettingsPages();
    createAccount();
    openWindow();
    signIn(kPassword);
    answerPrompt(true);
    ASSERT_TRUE(waitUntil([&] { return root->homeScreen() != nullptr; }));
    // The first-folder prompt is waited for up to 3000 ms and, if it appears, dismissed with its
    // later button before Settings is opened.
    if (QDialog* prompt = testing::openDialog(QStringLiteral("firstFolderPrompt"), 3000)) {
        prompt->findChild<QPushButton*>(QStringLiteral("firstFolderLater"))->click();
    }
    root->homeScreen()->findChild<QPushButton*>(QStringLiteral("sidebar_settings"))->click();
    AppSettingsScreen* settings = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        settings = root->findChild<AppSettingsScreen*>();
        return settings != nullptr && settings->isVisible();
    }));

    // The server is destroyed while signed in, so the sign-out request cannot reach it.
    server.reset();
    settings->findChild<QPushButton*>(QStringLiteral("signOut"))->click();
    // Confirms the sign-out question by answering "yes" in `signOutDialog`.
    ASSERT_NO_FATAL_FAILURE(testing::answer(QStringLiteral("signOutDialog"), QStringLiteral("yes")));
    ASSERT_TRUE(waitUntil([&] { return root->authScreen() != nullptr && root->homeScreen() == nullptr; }));
    EXPECT_FALSE(root->controller().session());
    // The message starts with a fixed text followed by the error, so only the prefix is compared.
    // The full text is printed if the wait fails.
    EXPECT_TRUE(waitUntil([&] {
        return message().startsWith(QStringLiteral("Signed out on this PC, but the server could not be told: "));
    })) << message().toStdString();
}

}  // namespace
}  // namespace pelmar
