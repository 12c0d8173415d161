/*
 * Builds the sign-in screen, which offers email sign-in or registration, sign-in through a social
 * provider, and a password reset dialog, all backed by the session controller. Each widget keeps a
 * few flags, such as register mode, password hidden and social running, or code sent and working.
 * refresh rebuilds every text, visibility and enabled state from those flags after each change and
 * on language change; the screen also runs it on every controller change. Each action checks its
 * input first, then starts a coroutine that awaits the controller and, only if the widget still
 * exists, turns a failure into an English message shown through the literal lookup.
 */
#include "session/auth_screen.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "l10n/app_strings.h"
#include "session/desktop_session_controller.h"
#include "api/pelmar_api_exception.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// The form never grows wider than this; the stretches on either side keep it centred.
constexpr int kFormMaximumWidth = 440;
constexpr int kResetDialogWidth = 420;

// Messages are kept in English and shown through the literal lookup, so a message already on screen
// and one that came from the server appear in the interface language alike.
QString english(const char* key) {
    return AppStrings(QStringLiteral("en")).text(QString::fromLatin1(key));
}

QString localized(const char* key) {
    return AppStrings::current().text(QString::fromLatin1(key));
}

// The label has no parent until a layout adds it.
QLabel* fieldLabel() {
    auto* label = new QLabel;
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    return label;
}

// Only WindowText changes, which covers label text and the lines of plain frames.
void colour(QWidget* widget, const QColor& colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

const QColor kValidColour(0x1E, 0x8E, 0x3E);
const QColor kNeutralColour(0x6B, 0x72, 0x80);
const QColor kErrorColour(0xC6, 0x28, 0x28);

// An eye, struck through while the password is shown (the button then hides it).
QIcon eyeIcon(bool hidden) {
    // Drawn at 40 px so the icon still looks sharp when scaled down in the field.
    QPixmap pixmap(40, 40);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kNeutralColour, 3));
    QPainterPath eye;
    eye.moveTo(4, 20);
    eye.quadTo(20, 4, 36, 20);
    eye.quadTo(20, 36, 4, 20);
    painter.drawPath(eye);
    painter.setBrush(kNeutralColour);
    painter.drawEllipse(QPointF(20, 20), 5, 5);
    if (!hidden) {
        painter.drawLine(QPointF(8, 34), QPointF(32, 6));
    }
    painter.end();
    return QIcon(pixmap);
}

}  // namespace

bool isValidAccountPassword(const QString& password) {
    // The length counts UTF-16 units: 14 characters fail, 15 pass, 128 pass and 129 fail.
    return password.size() >= 15 && password.size() <= 128;
}

// failure must hold an exception, and every caller passes one caught in a catch block. Known API
// codes map to English texts, any other API code shows the server's own message, any other
// standard exception shows what(), and anything else shows a fixed text.
QString authFailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PelmarApiException& error) {
        if (error.code() == QLatin1String("validation_error")) {
            return english("inputInvalid");
        }
        if (error.code() == QLatin1String("unauthorized")) {
            return english("credentialsInvalid");
        }
        if (error.code() == QLatin1String("conflict")) {
            return english("emailConflict");
        }
        if (error.code() == QLatin1String("rate_limited")) {
            return english("rateLimited");
        }
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// Unlike the sign-in mapping, rate_limited here means too many code attempts, and bad_request is
// treated like a validation error.
QString passwordResetFailureMessage(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const PelmarApiException& error) {
        if (error.code() == QLatin1String("invalid_reset_code")) {
            return english("verificationCodeInvalid");
        }
        if (error.code() == QLatin1String("rate_limited")) {
            return english("verificationCodeAttemptsExceeded");
        }
        if (error.code() == QLatin1String("password_reset_unavailable")) {
            return english("passwordResetUnavailable");
        }
        if (error.code() == QLatin1String("validation_error") ||
            error.code() == QLatin1String("bad_request")) {
            return english("inputInvalid");
        }
        return error.message();
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

// ---------------------------------------------------------------- sign-in screen

AuthScreen::AuthScreen(DesktopSessionController& controller, QWidget* parent)
    : QWidget(parent), m_controller(controller) {
    setObjectName(QStringLiteral("authScreen"));
    auto* page = new QVBoxLayout(this);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    auto* topBar = new QWidget;
    auto* topRow = new QHBoxLayout(topBar);
    topRow->setContentsMargins(24, 14, 24, 14);
    topRow->addWidget(new PelmarBrandTitle(28));
    topRow->addStretch(1);
    page->addWidget(topBar);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Stretch 1 gives the scroll area all the height left under the top bar.
    page->addWidget(scroll, 1);
    auto* viewport = new QWidget;
    scroll->setWidget(viewport);
    auto* centring = new QHBoxLayout(viewport);
    auto* form = new QWidget;
    form->setMaximumWidth(kFormMaximumWidth);
    centring->addStretch(1);
    // The form's weight of 100 against 1 on each side lets it take nearly all the width up to its
    // maximum, and the sides take whatever is left beyond that.
    centring->addWidget(form, 100);
    centring->addStretch(1);
    auto* column = new QVBoxLayout(form);
    column->setContentsMargins(0, 32, 0, 32);
    column->setSpacing(10);

    m_heading = new QLabel;
    m_heading->setObjectName(QStringLiteral("authHeading"));
    QFont headingFont = m_heading->font();
    headingFont.setPixelSize(26);
    headingFont.setWeight(QFont::ExtraBold);
    m_heading->setFont(headingFont);
    column->addWidget(m_heading);

    // The buddy link lets the label's mnemonic move focus to its field.
    const auto addField = [&](QLabel*& label, QLineEdit*& field, const char* name) {
        label = fieldLabel();
        field = new QLineEdit;
        field->setObjectName(QString::fromLatin1(name));
        field->setMinimumHeight(36);
        label->setBuddy(field);
        column->addWidget(label);
        column->addWidget(field);
    };
    addField(m_nameLabel, m_name, "nameField");
    addField(m_emailLabel, m_email, "emailField");
    m_email->setInputMethodHints(Qt::ImhEmailCharactersOnly);
    addField(m_passwordLabel, m_password, "passwordField");
    m_password->setEchoMode(QLineEdit::Password);
    // refresh replaces this icon straight away from m_passwordHidden.
    m_passwordToggle = m_password->addAction(eyeIcon(true), QLineEdit::TrailingPosition);
    m_passwordToggle->setObjectName(QStringLiteral("passwordToggle"));
    connect(m_passwordToggle, &QAction::triggered, this, &AuthScreen::togglePasswordHidden);
    // Each keystroke re-runs refresh, so the rule line and the submit button follow the typed
    // length.
    connect(m_password, &QLineEdit::textChanged, this, &AuthScreen::refresh);
    connect(m_password, &QLineEdit::returnPressed, this, &AuthScreen::submitEmail);

    m_forgot = new QPushButton;
    m_forgot->setObjectName(QStringLiteral("forgotPasswordButton"));
    m_forgot->setFlat(true);
    connect(m_forgot, &QPushButton::clicked, this, &AuthScreen::openPasswordReset);
    column->addWidget(m_forgot, 0, Qt::AlignRight);

    m_ruleLine = new QWidget;
    auto* ruleRow = new QHBoxLayout(m_ruleLine);
    ruleRow->setContentsMargins(0, 0, 0, 0);
    m_ruleIcon = new QLabel;
    m_ruleText = new QLabel;
    m_ruleText->setObjectName(QStringLiteral("passwordRule"));
    m_ruleText->setWordWrap(true);
    ruleRow->addWidget(m_ruleIcon);
    ruleRow->addWidget(m_ruleText, 1);
    column->addWidget(m_ruleLine);

    m_submit = new QPushButton;
    m_submit->setObjectName(QStringLiteral("submitButton"));
    m_submit->setMinimumHeight(42);
    m_submit->setDefault(true);
    // A layout placed on the button itself puts the spinner inside the button at its left edge.
    auto* submitRow = new QHBoxLayout(m_submit);
    submitRow->setContentsMargins(14, 0, 14, 0);
    m_submitSpinner = new ProgressSpinner(16);
    submitRow->addWidget(m_submitSpinner);
    submitRow->addStretch(1);
    connect(m_submit, &QPushButton::clicked, this, &AuthScreen::submitEmail);
    column->addWidget(m_submit);

    m_autoLoginRow = new QWidget;
    auto* autoLoginColumn = new QVBoxLayout(m_autoLoginRow);
    autoLoginColumn->setContentsMargins(0, 0, 0, 0);
    m_autoLogin = new QCheckBox;
    m_autoLogin->setObjectName(QStringLiteral("autoLoginCheck"));
    m_autoLoginDescription = new QLabel;
    m_autoLoginDescription->setWordWrap(true);
    colour(m_autoLoginDescription, kNeutralColour);
    m_autoLoginDescription->setIndent(24);
    autoLoginColumn->addWidget(m_autoLogin);
    autoLoginColumn->addWidget(m_autoLoginDescription);
    column->addWidget(m_autoLoginRow);

    m_modeSwitch = new QPushButton;
    m_modeSwitch->setObjectName(QStringLiteral("modeSwitchButton"));
    m_modeSwitch->setFlat(true);
    // The same button switches the form both ways.
    connect(m_modeSwitch, &QPushButton::clicked, this, [this] { setRegisterMode(!m_registerMode); });
    column->addWidget(m_modeSwitch);

    auto* divider = new QWidget;
    auto* dividerRow = new QHBoxLayout(divider);
    dividerRow->setContentsMargins(0, 8, 0, 8);
    const auto line = [] {
        auto* rule = new QFrame;
        rule->setFrameShape(QFrame::HLine);
        rule->setFrameShadow(QFrame::Plain);
        colour(rule, kNeutralColour);
        return rule;
    };
    m_or = new QLabel;
    colour(m_or, kNeutralColour);
    dividerRow->addWidget(line(), 1);
    dividerRow->addWidget(m_or);
    dividerRow->addWidget(line(), 1);
    column->addWidget(divider);

    m_google = new QPushButton;
    m_google->setObjectName(QStringLiteral("googleButton"));
    m_google->setMinimumHeight(40);
    connect(m_google, &QPushButton::clicked, this, [this] { submitSocial(SocialProvider::google); });
    column->addWidget(m_google);
    m_apple = new QPushButton;
    m_apple->setObjectName(QStringLiteral("appleButton"));
    m_apple->setMinimumHeight(40);
    connect(m_apple, &QPushButton::clicked, this, [this] { submitSocial(SocialProvider::apple); });
    column->addWidget(m_apple);
    m_cancelSocial = new QPushButton;
    m_cancelSocial->setObjectName(QStringLiteral("cancelSocialButton"));
    connect(m_cancelSocial, &QPushButton::clicked, this, [this] { m_controller.socialAuth().cancel(); });
    column->addWidget(m_cancelSocial);
    column->addStretch(1);

    // Busy changes on the controller reach the screen through this connection.
    connect(&m_controller, &DesktopSessionController::changed, this, &AuthScreen::refresh);
    // Runs only after every widget exists, because refresh touches all of them.
    refresh();
}

void AuthScreen::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QWidget::changeEvent(event);
}

void AuthScreen::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Typing starts in the email field.
    if (focusWidget() == nullptr || !isAncestorOf(focusWidget())) {
        m_email->setFocus();
    }
}

void AuthScreen::refresh() {
    // Read once here so every state below agrees on busy and on the password's validity.
    const bool busy = m_controller.busy();
    const QString password = m_password->text();
    const bool passwordValid = isValidAccountPassword(password);

    m_heading->setText(localized(m_registerMode ? "createAccount" : "login"));
    m_nameLabel->setText(localized("name"));
    m_nameLabel->setVisible(m_registerMode);
    m_name->setVisible(m_registerMode);
    m_emailLabel->setText(localized("email"));
    m_passwordLabel->setText(localized("password"));
    m_password->setEchoMode(m_passwordHidden ? QLineEdit::Password : QLineEdit::Normal);
    m_passwordToggle->setIcon(eyeIcon(m_passwordHidden));
    m_passwordToggle->setToolTip(localized(m_passwordHidden ? "showPassword" : "hidePassword"));
    // The action's text mirrors the tooltip so it also has a name for assistive tools.
    m_passwordToggle->setText(m_passwordToggle->toolTip());

    m_forgot->setText(localized("forgotPassword"));
    m_forgot->setVisible(!m_registerMode);
    m_forgot->setEnabled(!busy);

    m_ruleLine->setVisible(m_registerMode);
    // The rule is worked out in both modes but only shown while registering.
    if (passwordValid) {
        m_ruleIcon->setPixmap(
            QApplication::style()->standardIcon(QStyle::SP_DialogApplyButton).pixmap(16, 16));
        m_ruleText->setText(localized("passwordValid"));
        colour(m_ruleText, kValidColour);
    } else {
        m_ruleIcon->setPixmap(
            QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(16, 16));
        // The count is the current length, e.g. nine typed characters show 9.
        m_ruleText->setText(
            AppStrings::current().text(QStringLiteral("passwordMinimumWithCount"),
                                       {{QStringLiteral("count"), QString::number(password.size())}}));
        // An empty field stays neutral so an untouched form does not show red.
        colour(m_ruleText, password.isEmpty() ? kNeutralColour : kErrorColour);
    }
    // Screen readers announce the rule as it changes.
    if (m_ruleText->accessibleName() != m_ruleText->text()) {
        // The stored name is updated in both modes, which keeps this comparison in step; the
        // announcement itself is made only while registering and while accessibility is active.
        m_ruleText->setAccessibleName(m_ruleText->text());
        if (m_registerMode && QAccessible::isActive()) {
            QAccessibleEvent changed(m_ruleText, QAccessible::NameChanged);
            QAccessible::updateAccessibility(&changed);
        }
    }

    m_submit->setText(localized(m_registerMode ? "createAccount" : "login"));
    // In sign-in mode the button ignores the password length; only registration requires a valid
    // one.
    m_submit->setEnabled(!busy && (!m_registerMode || passwordValid));
    m_submitSpinner->setVisible(busy);

    // Asked on both forms and for the browser sign-in too: the session outlives the program only
    // with the user's consent.
    m_autoLoginRow->setVisible(true);
    m_autoLogin->setText(localized("automaticLogin"));
    m_autoLogin->setEnabled(!busy);
    m_autoLoginDescription->setText(localized("automaticLoginDescription"));

    m_modeSwitch->setText(localized(m_registerMode ? "existingAccount" : "newAccount"));
    m_modeSwitch->setEnabled(!busy);
    m_or->setText(localized("or"));
    m_google->setText(localized("continueGoogle"));
    m_google->setEnabled(!busy);
    m_apple->setText(localized("continueApple"));
    m_apple->setEnabled(!busy);
    m_cancelSocial->setText(localized("cancel"));
    // The cancel button exists only while a social sign-in is running.
    m_cancelSocial->setVisible(m_socialRunning);
}

void AuthScreen::setRegisterMode(bool registerMode) {
    m_registerMode = registerMode;
    refresh();
}

void AuthScreen::togglePasswordHidden() {
    m_passwordHidden = !m_passwordHidden;
    refresh();
}

void AuthScreen::showMessage(const QString& text) {
    SnackBar::show(this, AppStrings::current().literal(text));
}

void AuthScreen::submitEmail() {
    if (QWidget* focused = QApplication::focusWidget()) {
        focused->clearFocus();
    }
    // Enter in the password field arrives here even while the button is disabled.
    if (m_controller.busy()) {
        return;
    }
    // The password is checked before the address, so a form that lacks both reports the password
    // first.
    if (m_registerMode && !isValidAccountPassword(m_password->text())) {
        showMessage(english("passwordTooShort"));
        return;
    }
    // A new account needs an address (the name may stay empty); said here rather than left to the
    // server's refusal.
    if (m_registerMode && m_email->text().trimmed().isEmpty()) {
        showMessage(english("enterEmailFirst"));
        m_email->setFocus();
        return;
    }
    // The values are passed as copies, so edits made while the request runs do not change it.
    runEmail(m_registerMode, m_email->text(), m_password->text(), m_name->text(), m_autoLogin->isChecked());
}

QCoro::Task<> AuthScreen::runEmail(bool registering, QString email, QString password, QString name,
                                   bool automaticLogin) {
    // The screen may be destroyed during the await; the guarded pointer turns null in that case,
    // and nothing is touched afterwards.
    QPointer<AuthScreen> self(this);
    std::exception_ptr failure;
    try {
        if (registering) {
            // The task is held and then moved into the await, so its exceptions are caught by the
            // surrounding try.
            auto running = m_controller.registerAccount(email, password, name, automaticLogin);
            co_await std::move(running);
        } else {
            auto running = m_controller.login(email, password, automaticLogin);
            co_await std::move(running);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // On success the root screen replaces this one by itself.
    if (failure && self) {
        self->showMessage(authFailureMessage(failure));
    }
}

void AuthScreen::submitSocial(SocialProvider provider) {
    if (QWidget* focused = QApplication::focusWidget()) {
        focused->clearFocus();
    }
    runSocial(provider);
}

QCoro::Task<> AuthScreen::runSocial(SocialProvider provider) {
    QPointer<AuthScreen> self(this);
    std::exception_ptr failure;
    bool linkRequired = false;
    bool cancelled = false;
    // Set before the await so the cancel button appears while the provider runs.
    m_socialRunning = true;
    refresh();
    try {
        // The automatic-login choice is read once, when the sign-in starts.
        auto running = m_controller.socialLogin(provider, m_autoLogin->isChecked());
        co_await std::move(running);
    } catch (const PelmarApiException& error) {
        // These two codes are recognised only on the API exception; any other failure falls
        // through to the general message.
        linkRequired = error.code() == QLatin1String("account_link_required");
        cancelled = error.code() == QLatin1String("cancelled");
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // If the screen is gone, the flag and the message no longer matter.
    if (!self) {
        co_return;
    }
    self->m_socialRunning = false;
    self->refresh();
    // A cancelled sign-in ends quietly, with no message.
    if (!failure || cancelled) {
        co_return;
    }
    if (linkRequired) {
        // The existing account must be used first, so the form switches to sign-in.
        self->setRegisterMode(false);
        self->showMessage(english("accountLinkRequired"));
    } else {
        self->showMessage(authFailureMessage(failure));
    }
}

void AuthScreen::openPasswordReset() {
    // The dialog starts with the trimmed address, belongs to the screen, and deletes itself when
    // closed.
    auto* dialog = new PasswordResetDialog(m_controller, m_email->text().trimmed(), this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The dialog is accepted only after a successful reset, so the old password is cleared and the
    // user is told.
    connect(dialog, &QDialog::accepted, this, [this] {
        m_password->clear();
        showMessage(english("passwordResetComplete"));
    });
    dialog->open();
}

// ---------------------------------------------------------------- password reset dialog

PasswordResetDialog::PasswordResetDialog(DesktopSessionController& controller, const QString& initialEmail,
                                         QWidget* parent)
    : QDialog(parent), m_controller(controller) {
    setObjectName(QStringLiteral("passwordResetDialog"));
    // Modal with no close button; together with the key and close handlers below, only the
    // dialog's own buttons can end it.
    setModal(true);
    setFixedWidth(kResetDialogWidth);
    setWindowFlag(Qt::WindowCloseButtonHint, false);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(8);

    m_title = new QLabel;
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Bold);
    m_title->setFont(titleFont);
    column->addWidget(m_title);
    m_description = new QLabel;
    m_description->setWordWrap(true);
    column->addWidget(m_description);

    const auto addField = [](QVBoxLayout* into, QLabel*& label, QLineEdit*& field, const char* name) {
        label = fieldLabel();
        field = new QLineEdit;
        field->setObjectName(QString::fromLatin1(name));
        label->setBuddy(field);
        into->addWidget(label);
        into->addWidget(field);
    };
    addField(column, m_emailLabel, m_email, "resetEmailField");
    m_email->setText(initialEmail);

    m_stepTwo = new QWidget;
    auto* stepTwo = new QVBoxLayout(m_stepTwo);
    stepTwo->setContentsMargins(0, 0, 0, 0);
    // The code and new-password fields sit in a group that stays hidden until a code has been
    // sent.
    addField(stepTwo, m_codeLabel, m_code, "resetCodeField");
    // No length cap: a pasted code often comes with spaces around it, which the check trims;
    // capping at six characters would cut such a code and refuse it.
    m_code->setInputMethodHints(Qt::ImhDigitsOnly);
    addField(stepTwo, m_newPasswordLabel, m_newPassword, "resetNewPasswordField");
    m_passwordToggle = m_newPassword->addAction(eyeIcon(true), QLineEdit::TrailingPosition);
    connect(m_passwordToggle, &QAction::triggered, this, [this] {
        m_passwordsHidden = !m_passwordsHidden;
        refresh();
    });
    addField(stepTwo, m_confirmLabel, m_confirm, "resetConfirmField");
    // Enter in the confirm field submits the reset directly.
    connect(m_confirm, &QLineEdit::returnPressed, this, &PasswordResetDialog::reset);
    column->addWidget(m_stepTwo);

    m_error = new QLabel;
    m_error->setObjectName(QStringLiteral("resetError"));
    // Plain text, so a server message is never rendered as rich text.
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    colour(m_error, kErrorColour);
    column->addWidget(m_error);

    m_resend = new QPushButton;
    m_resend->setObjectName(QStringLiteral("resendCodeButton"));
    m_resend->setFlat(true);
    connect(m_resend, &QPushButton::clicked, this, &PasswordResetDialog::requestCode);
    column->addWidget(m_resend, 0, Qt::AlignLeft);

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    m_cancel = new QPushButton;
    m_cancel->setObjectName(QStringLiteral("resetCancelButton"));
    // Neither button may become the default, so Enter in the other fields presses nothing.
    m_cancel->setAutoDefault(false);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    actions->addWidget(m_cancel);
    m_primary = new QPushButton;
    m_primary->setObjectName(QStringLiteral("resetPrimaryButton"));
    m_primary->setAutoDefault(false);
    auto* primaryRow = new QHBoxLayout(m_primary);
    primaryRow->setContentsMargins(0, 0, 0, 0);
    m_primarySpinner = new ProgressSpinner(16);
    // The spinner sits inside the primary button, whose text refresh empties while work is
    // running.
    primaryRow->addWidget(m_primarySpinner, 0, Qt::AlignCenter);
    connect(m_primary, &QPushButton::clicked, this, &PasswordResetDialog::primary);
    actions->addWidget(m_primary);
    column->addLayout(actions);
    refresh();
}

QString PasswordResetDialog::errorText() const {
    // A hidden error counts as no error, whatever text the label still holds.
    return m_error->isHidden() ? QString() : m_error->text();
}

void PasswordResetDialog::keyPressEvent(QKeyEvent* event) {
    // Only the buttons close the dialog; Escape does not.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void PasswordResetDialog::closeEvent(QCloseEvent* event) {
    // The window's own close button or the window manager does not answer the dialog either.
    event->ignore();
}

void PasswordResetDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        refresh();
    }
    QDialog::changeEvent(event);
}

void PasswordResetDialog::refresh() {
    m_title->setText(localized("resetPassword"));
    m_description->setText(localized("passwordResetDescription"));
    m_emailLabel->setText(localized("email"));
    // The address is locked once a code has been sent, so the reset uses the same address the code
    // was sent to.
    m_email->setReadOnly(m_codeSent || m_working);
    m_stepTwo->setVisible(m_codeSent);
    m_codeLabel->setText(localized("verificationCode"));
    m_newPasswordLabel->setText(localized("newPassword"));
    m_confirmLabel->setText(localized("confirmNewPassword"));
    for (QLineEdit* field : {m_code, m_newPassword, m_confirm}) {
        field->setReadOnly(m_working);
    }
    const QLineEdit::EchoMode echo = m_passwordsHidden ? QLineEdit::Password : QLineEdit::Normal;
    m_newPassword->setEchoMode(echo);
    m_confirm->setEchoMode(echo);
    m_passwordToggle->setIcon(eyeIcon(m_passwordsHidden));
    m_passwordToggle->setToolTip(localized(m_passwordsHidden ? "showPassword" : "hidePassword"));
    // Any non-empty key shows the error; the empty string clears it.
    m_error->setVisible(!m_errorKey.isEmpty());
    m_error->setText(AppStrings::current().literal(m_errorKey));
    m_resend->setVisible(m_codeSent);
    m_resend->setText(localized("resendVerificationCode"));
    m_resend->setEnabled(!m_working);
    m_cancel->setText(localized("cancel"));
    m_cancel->setEnabled(!m_working);
    m_primary->setText(m_working ? QString()
                                 : localized(m_codeSent ? "resetPassword" : "sendVerificationCode"));
    m_primary->setEnabled(!m_working);
    m_primarySpinner->setVisible(m_working);
}

void PasswordResetDialog::setError(const QString& text) {
    m_errorKey = text;
    refresh();
}

void PasswordResetDialog::primary() {
    // The one primary button first requests a code, and once a code has been sent it performs the
    // reset.
    if (m_codeSent) {
        reset();
    } else {
        requestCode();
    }
}

void PasswordResetDialog::requestCode() {
    if (m_working) {
        return;
    }
    // Only the presence of '@' is checked, so "a@" passes and the server judges the rest.
    if (!m_email->text().contains(QLatin1Char('@'))) {
        setError(english("inputInvalid"));
        return;
    }
    // working is set before the request; setError then refreshes to lock the fields and show the
    // spinner.
    m_working = true;
    setError(QString());
    // The address is sent untrimmed, exactly as the field holds it.
    runRequest(m_email->text());
}

QCoro::Task<> PasswordResetDialog::runRequest(QString email) {
    QPointer<PasswordResetDialog> self(this);
    std::exception_ptr failure;
    try {
        auto requesting = m_controller.requestPasswordReset(email);
        co_await std::move(requesting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        // On failure m_codeSent keeps its earlier value, so a failed first request can be retried
        // and a failed resend leaves the code step open.
        self->m_errorKey = passwordResetFailureMessage(failure);
    } else {
        self->m_codeSent = true;
    }
    self->m_working = false;
    self->refresh();
}

void PasswordResetDialog::reset() {
    // Also guards the Enter key in the confirm field, which can fire before any code has been sent
    // or while work is running.
    if (m_working || !m_codeSent) {
        return;
    }
    static const QRegularExpression sixDigits(QStringLiteral("^\\d{6}$"));
    // Trimming lets a pasted " 123456 " pass as 123456.
    const QString code = m_code->text().trimmed();
    // Only the ASCII digits: "\d" would also take other scripts' digits.
    if (!sixDigits.match(code).hasMatch() || std::any_of(code.begin(), code.end(), [](QChar c) {
            return c < QLatin1Char('0') || c > QLatin1Char('9');
        })) {
        setError(english("verificationCodeInvalid"));
        return;
    }
    // Checks run in order, code then length then match, and only the first failure is shown.
    if (!isValidAccountPassword(m_newPassword->text())) {
        setError(english("passwordTooShort"));
        return;
    }
    if (m_confirm->text() != m_newPassword->text()) {
        setError(english("passwordsDoNotMatch"));
        return;
    }
    m_working = true;
    setError(QString());
    // The trimmed code is sent, but the password is sent exactly as typed.
    runReset(m_email->text(), code, m_newPassword->text());
}

QCoro::Task<> PasswordResetDialog::runReset(QString email, QString code, QString password) {
    QPointer<PasswordResetDialog> self(this);
    std::exception_ptr failure;
    try {
        auto resetting = m_controller.resetPassword(email, code, password);
        co_await std::move(resetting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) {
        co_return;
    }
    // Cleared before accept so the dialog is never left in its working state.
    self->m_working = false;
    if (!failure) {
        self->accept();
        co_return;
    }
    // On failure the fields keep their contents so the user can correct them and try again.
    self->m_errorKey = passwordResetFailureMessage(failure);
    self->refresh();
}

}  // namespace pelmar
