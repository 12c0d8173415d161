// The screen without a session: sign in or create an account with email and password, reset a
// forgotten password, or sign in with Google or Apple in the browser. The session controller does
// the signing in; this screen checks the input, shows the controller's progress and explains
// failures in one message each.
#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <exception>

#include "api/api_records.h"

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace pelmar {

class DesktopSessionController;
class PelmarBrandTitle;
class ProgressSpinner;

// From 15 to 128 UTF-16 code units: the rule for a new account's password and a reset password.
bool isValidAccountPassword(const QString& password);

// The message the sign-in screen shows for a failed sign-in, registration or browser sign-in,
// before translation.
QString authFailureMessage(const std::exception_ptr& failure);
// The message the reset dialog shows for a failed code request or reset, before translation.
QString passwordResetFailureMessage(const std::exception_ptr& failure);

class AuthScreen : public QWidget {
    Q_OBJECT

  public:
    explicit AuthScreen(DesktopSessionController& controller, QWidget* parent = nullptr);

    bool registerMode() const { return m_registerMode; }

  protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    void setRegisterMode(bool registerMode);
    void togglePasswordHidden();
    void submitEmail();
    void submitSocial(SocialProvider provider);
    void openPasswordReset();
    void showMessage(const QString& text);
    QCoro::Task<> runEmail(bool registering, QString email, QString password, QString name,
                           bool automaticLogin);
    QCoro::Task<> runSocial(SocialProvider provider);

    DesktopSessionController& m_controller;
    bool m_registerMode = false;
    bool m_passwordHidden = true;

    QLabel* m_heading;
    QLabel* m_nameLabel;
    QLineEdit* m_name;
    QLabel* m_emailLabel;
    QLineEdit* m_email;
    QLabel* m_passwordLabel;
    QLineEdit* m_password;
    QAction* m_passwordToggle;
    QPushButton* m_forgot;
    QWidget* m_ruleLine;
    QLabel* m_ruleIcon;
    QLabel* m_ruleText;
    QPushButton* m_submit;
    ProgressSpinner* m_submitSpinner;
    QWidget* m_autoLoginRow;
    QCheckBox* m_autoLogin;
    QLabel* m_autoLoginDescription;
    QPushButton* m_modeSwitch;
    QLabel* m_or;
    QPushButton* m_google;
    QPushButton* m_apple;
    // Ends a browser sign-in that waits for a browser that may never have opened.
    QPushButton* m_cancelSocial;
    bool m_socialRunning = false;
};

// The two steps of a password reset: request a code for an address, then send it with the new
// password. Only its buttons close it; it ends accepted after a successful reset.
class PasswordResetDialog : public QDialog {
    Q_OBJECT

  public:
    PasswordResetDialog(DesktopSessionController& controller, const QString& initialEmail,
                        QWidget* parent = nullptr);

    bool codeSent() const { return m_codeSent; }
    bool working() const { return m_working; }
    QString errorText() const;

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    void refresh();
    void primary();
    void requestCode();
    void reset();
    void setError(const QString& text);
    QCoro::Task<> runRequest(QString email);
    QCoro::Task<> runReset(QString email, QString code, QString password);

    DesktopSessionController& m_controller;
    bool m_codeSent = false;
    bool m_working = false;
    bool m_passwordsHidden = true;
    QString m_errorKey;

    QLabel* m_title;
    QLabel* m_description;
    QLabel* m_emailLabel;
    QLineEdit* m_email;
    QWidget* m_stepTwo;
    QLabel* m_codeLabel;
    QLineEdit* m_code;
    QLabel* m_newPasswordLabel;
    QLineEdit* m_newPassword;
    QAction* m_passwordToggle;
    QLabel* m_confirmLabel;
    QLineEdit* m_confirm;
    QLabel* m_error;
    QPushButton* m_resend;
    QPushButton* m_cancel;
    QPushButton* m_primary;
    ProgressSpinner* m_primarySpinner;
};

}  // namespace pelmar
