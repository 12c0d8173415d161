// The dialog that collects the options of a new share invitation for one shared folder: the role
// with its preset of rights (adjustable one by one), limits of uses, users, devices, upload quota
// and browser file size, browser transfer, allowed extensions, a password, resharing and an expiry.
//
// A ticked limit needs a whole number that fits; until every ticked limit has one, "Create" is
// disabled (a limit that silently meant "unlimited" would hand out more than the user chose).
#pragma once

#include <QDateTime>
#include <QDialog>
#include <QList>
#include <optional>

#include "api/share_records.h"
#include "api/shared_folder.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;
class QVBoxLayout;

namespace pelmar {

class L10nText;

// A checkbox row with an explanation, and under it, while ticked, a field that takes digits only.
// Clearing the box keeps the typed text for when it is ticked again.
class OptionalNumberField : public QWidget {
    Q_OBJECT
  public:
    OptionalNumberField(const QString& label, const QString& explanation, bool ticked, const QString& text,
                        QWidget* parent = nullptr);

    QCheckBox* box() const { return m_box; }
    QLineEdit* field() const { return m_field; }
    bool ticked() const;
    // When ticked: the number, or none when the text is no whole number that fits. Unticked: none.
    std::optional<qint64> number() const;
    // Unticked, or ticked with a number no larger than `largest`.
    bool acceptable(qint64 largest) const;

  signals:
    void edited();

  private:
    QCheckBox* m_box;
    QLineEdit* m_field;
};

// A trimmed decimal whole number; none for an empty text, a text that is no number or one that does
// not fit in 64 bits.
std::optional<qint64> parseWholeNumber(const QString& text);
// The extension text split at commas, each piece trimmed and lower-cased, empty pieces dropped.
QStringList parseExtensions(const QString& text);

class CreateInvitationDialog : public QDialog {
    Q_OBJECT
  public:
    CreateInvitationDialog(SharedFolder folder, QString deviceId, QWidget* parent = nullptr);

    // The options as they stand (what "Create" hands back).
    ShareCreateOptions options() const;
    // The result once accepted; none when the dialog was cancelled or closed.
    const std::optional<ShareCreateOptions>& result() const { return m_result; }

    // The controls, for tests that drive the dialog as a user would.
    QComboBox* roleBox() const { return m_role; }
    OptionalNumberField* useLimit() const { return m_useLimit; }
    OptionalNumberField* userLimit() const { return m_userLimit; }
    OptionalNumberField* deviceLimit() const { return m_deviceLimit; }
    OptionalNumberField* uploadQuota() const { return m_uploadQuota; }
    OptionalNumberField* browserFileSize() const { return m_browserFileSize; }
    QCheckBox* browserTransfer() const { return m_browserTransfer; }
    QCheckBox* limitExtensions() const { return m_limitExtensions; }
    QLineEdit* extensions() const { return m_extensions; }
    QCheckBox* requirePassword() const { return m_requirePassword; }
    QLineEdit* password() const { return m_password; }
    QCheckBox* allowReshare() const { return m_allowReshare; }
    QCheckBox* permissionSwitch(const QString& key) const;
    QPushButton* createButton() const { return m_create; }
    // Sets the expiry as the date picker would (that day at 00:00 local time).
    void chooseExpiryDay(const QDate& day);
    // The first and last day the picker offers, from `now`.
    static std::pair<QDate, QDate> expiryDayRange(const QDateTime& now);

  private:
    void chooseRole(int index);
    void switchPermission(const QString& key, bool value);
    void pickExpiry();
    void refreshControls();

    SharedFolder m_folder;
    QString m_deviceId;
    ShareRole m_roleValue = ShareRole::viewOnly;
    SharePermissionMap m_permissions;
    std::optional<QDateTime> m_expiry;
    std::optional<ShareCreateOptions> m_result;

    QComboBox* m_role = nullptr;
    L10nText* m_description = nullptr;
    OptionalNumberField* m_useLimit = nullptr;
    OptionalNumberField* m_userLimit = nullptr;
    OptionalNumberField* m_deviceLimit = nullptr;
    OptionalNumberField* m_uploadQuota = nullptr;
    OptionalNumberField* m_browserFileSize = nullptr;
    QCheckBox* m_browserTransfer = nullptr;
    QCheckBox* m_limitExtensions = nullptr;
    QLineEdit* m_extensions = nullptr;
    QCheckBox* m_requirePassword = nullptr;
    QLineEdit* m_password = nullptr;
    QCheckBox* m_allowReshare = nullptr;
    QList<std::pair<QString, QCheckBox*>> m_permissionSwitches;
    L10nText* m_expirySubtitle = nullptr;
    QPushButton* m_create = nullptr;
};

}  // namespace pelmar
