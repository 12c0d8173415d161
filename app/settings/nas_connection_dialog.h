// How to set up a NAS agent and reach its web manager: the setup commands of a container or a
// Windows Server install, the manager's address, a health probe of it and opening it in the browser,
// where the user finishes the connection.
#pragma once

#include <QDialog>
#include <QString>
#include <optional>

#include "settings/nas_manager_probe.h"

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace pelmar {

class NasConnectionDialog : public QDialog {
    Q_OBJECT

  public:
    enum class InstallKind { docker, windowsServer };

    // An address of the implementer's choosing, for a manager on the local network.
    static inline const QString kDefaultManagerAddress = QStringLiteral("https://pelmar-nas.local:7443");

    explicit NasConnectionDialog(NasManagerProbe::Timings timings = {}, QWidget* parent = nullptr);

    // The commands of each kind, lines joined by line breaks; they run on the NAS, not here.
    static QString commands(InstallKind kind);

    InstallKind installKind() const { return m_kind; }
    void setInstallKind(InstallKind kind);
    bool isChecking() const { return m_checking; }
    const std::optional<QString>& status() const { return m_status; }
    QLineEdit* addressField() const { return m_address; }

    QCoro::Task<> testConnection();
    void openManager();
    void copyCommands();

  private:
    void setStatus(std::optional<QString> status);
    void refreshControls();

    NasManagerProbe::Timings m_timings;
    InstallKind m_kind = InstallKind::docker;
    bool m_checking = false;
    std::optional<QString> m_status;

    QPlainTextEdit* m_commands;
    QLineEdit* m_address;
    QPushButton* m_test;
    QLabel* m_statusLabel;
};

}  // namespace pelmar
