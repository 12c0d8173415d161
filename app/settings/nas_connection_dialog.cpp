/*
 * Builds a dialog that deletes itself on close and guides NAS setup. It shows the install commands
 * for the chosen kind, takes a manager address, then probes that address or opens it in the
 * browser. The kind buttons, the command text and copyCommands all read m_kind, which
 * setInstallKind keeps in step. Test and open both pass the typed text through
 * NasManagerProbe::managerAddress first, and they report through setStatus, which alone drives the
 * status label. testConnection guards a second start with m_checking, and guards against the
 * dialog's own deletion with a QPointer while the probe is awaited.
 */
#include "settings/nas_connection_dialog.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "platform/url_launcher.h"
#include "settings/settings_parts.h"

namespace pelmar {

// Every section goes in a scroll area, and the Close bar sits below it in the outer layout. This
// keeps Close reachable when the window is shorter than the content.
NasConnectionDialog::NasConnectionDialog(NasManagerProbe::Timings timings, QWidget* parent)
    : QDialog(parent), m_timings(timings) {
    setObjectName(QStringLiteral("nasConnectionDialog"));
    setWindowTitle(settingsText("connectNas"));
    // The dialog frees itself when closed, so testConnection must check its QPointer after the
    // probe resumes before touching any member.
    setAttribute(Qt::WA_DeleteOnClose);
    resize(680, 600);
    auto* outer = new QVBoxLayout(this);
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    auto* explanation = new QLabel(settingsText("nasSetupExplanation"));
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    auto* kinds = new QHBoxLayout;
    auto* group = new QButtonGroup(this);
    // Each kind button starts checked only if it matches m_kind, which is docker by default. A
    // click goes through setInstallKind so the command text follows. The lambda captures by
    // reference and is used only inside this constructor.
    const auto addKind = [&](InstallKind kind, const char* key, QStyle::StandardPixmap symbol, const QString& name) {
        auto* button = new QPushButton(style()->standardIcon(symbol), settingsText(key));
        button->setObjectName(name);
        button->setCheckable(true);
        button->setChecked(kind == m_kind);
        group->addButton(button);
        connect(button, &QPushButton::clicked, this, [this, kind] { setInstallKind(kind); });
        kinds->addWidget(button);
    };
    // Exclusive group: at most one kind button is checked at a time. setInstallKind still sets
    // both buttons explicitly for calls that do not come from a click.
    group->setExclusive(true);
    addKind(InstallKind::docker, "nasDocker", QStyle::SP_DriveNetIcon, QStringLiteral("installDocker"));
    addKind(InstallKind::windowsServer, "nasWindowsServer", QStyle::SP_ComputerIcon,
            QStringLiteral("installWindowsServer"));
    kinds->addStretch(1);
    column->addLayout(kinds);

    m_commands = new QPlainTextEdit;
    m_commands->setObjectName(QStringLiteral("nasCommands"));
    m_commands->setReadOnly(true);
    m_commands->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Filled with the default kind's commands before any click.
    m_commands->setPlainText(commands(m_kind));
    column->addWidget(m_commands);

    auto* copy = new QPushButton(style()->standardIcon(QStyle::SP_DialogSaveButton), settingsText("copyCommands"));
    copy->setObjectName(QStringLiteral("copyCommands"));
    connect(copy, &QPushButton::clicked, this, &NasConnectionDialog::copyCommands);
    column->addWidget(copy, 0, Qt::AlignRight);

    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    column->addWidget(line);
    auto* steps = new QLabel(settingsText("nasSetupSteps"));
    steps->setWordWrap(true);
    column->addWidget(steps);

    auto* addressLabel = new QLabel(settingsText("nasManagerAddress"));
    column->addWidget(addressLabel);
    // Pre-filled with kDefaultManagerAddress, so the placeholder appears only once the user clears
    // the field.
    m_address = new QLineEdit(kDefaultManagerAddress);
    m_address->setObjectName(QStringLiteral("nasManagerAddress"));
    m_address->setPlaceholderText(settingsLiteral(QStringLiteral("https://192.168.1.20:7443")));
    // The label's mnemonic moves focus to the address field.
    addressLabel->setBuddy(m_address);
    column->addWidget(m_address);

    auto* buttons = new QHBoxLayout;
    m_test = new QPushButton(style()->standardIcon(QStyle::SP_DialogApplyButton), settingsText("testConnection"));
    m_test->setObjectName(QStringLiteral("testConnection"));
    // The click handler drops the task testConnection returns. Callers and tests follow the probe
    // through isChecking() and status() instead.
    connect(m_test, &QPushButton::clicked, this, [this] { testConnection(); });
    buttons->addWidget(m_test);
    auto* open = new QPushButton(style()->standardIcon(QStyle::SP_ArrowRight), settingsText("openNasManager"));
    open->setObjectName(QStringLiteral("openNasManager"));
    // Open is the default button, so Enter in the address field opens the manager rather than
    // testing it.
    open->setDefault(true);
    connect(open, &QPushButton::clicked, this, &NasConnectionDialog::openManager);
    buttons->addWidget(open);
    column->addLayout(buttons);

    m_statusLabel = new QLabel;
    m_statusLabel->setObjectName(QStringLiteral("nasStatusText"));
    m_statusLabel->setWordWrap(true);
    // Hidden until setStatus receives a value.
    m_statusLabel->hide();
    column->addWidget(m_statusLabel);
    column->addStretch(1);

    auto* close = new QDialogButtonBox;
    // Close has RejectRole, so both it and Escape end the dialog through reject.
    QPushButton* closeButton = close->addButton(settingsText("close"), QDialogButtonBox::RejectRole);
    closeButton->setObjectName(QStringLiteral("close"));
    connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
    outer->addWidget(close);
}

QString NasConnectionDialog::commands(InstallKind kind) {
    switch (kind) {
        case InstallKind::docker:
            return QStringList{
                QStringLiteral("mkdir -p pelmar-nas/{data,storage,backups,secrets}"),
                QStringLiteral("cd pelmar-nas"),
                QStringLiteral("openssl rand -base64 48"),
                QStringLiteral("# Copy nas/docker-compose.yml and nas/.env.example from the Pelmar release."),
                QStringLiteral("# Put the generated value in PELMAR_NAS_ADMIN_TOKEN, then run:"),
                QStringLiteral("docker compose up -d pelmar-nas"),
            }.join(QLatin1Char('\n'));
        // Break instead of return so the Windows text sits after the switch and every path returns
        // a value.
        case InstallKind::windowsServer:
            break;
    }
    return QStringList{
        QStringLiteral("# Run on the Windows Server that owns the storage."),
        QStringLiteral("nas\\windows-server\\install.ps1 `"),
        QStringLiteral("  -BinaryPath .\\pelmar_nas.exe `"),
        QStringLiteral("  -StorageRoot D:\\PelmarStorage"),
    }.join(QLatin1Char('\n'));
}

// Keeps m_kind, the shown commands and the checked kind button in step. findChild relies on both
// named buttons made in the constructor; a missing name would yield null.
void NasConnectionDialog::setInstallKind(InstallKind kind) {
    m_kind = kind;
    m_commands->setPlainText(commands(kind));
    findChild<QPushButton*>(QStringLiteral("installDocker"))->setChecked(kind == InstallKind::docker);
    findChild<QPushButton*>(QStringLiteral("installWindowsServer"))->setChecked(kind == InstallKind::windowsServer);
}

// The text and the label's visibility both come from the one optional. nullopt hides the label,
// while an empty string would show an empty label.
void NasConnectionDialog::setStatus(std::optional<QString> status) {
    m_status = std::move(status);
    m_statusLabel->setText(m_status.value_or(QString()));
    m_statusLabel->setVisible(m_status.has_value());
}

// While a probe runs, the test button is disabled and shows the reload icon. Both revert when
// m_checking clears.
void NasConnectionDialog::refreshControls() {
    m_test->setEnabled(!m_checking);
    m_test->setIcon(m_checking ? style()->standardIcon(QStyle::SP_BrowserReload)
                               : style()->standardIcon(QStyle::SP_DialogApplyButton));
}

// A call during a running probe returns at once. An address that managerAddress refuses gets the
// https message without touching m_checking or the network.
QCoro::Task<> NasConnectionDialog::testConnection() {
    if (m_checking) {
        co_return;
    }
    const std::optional<QUrl> address = NasManagerProbe::managerAddress(m_address->text());
    if (!address) {
        setStatus(settingsText("nasHttpsRequired"));
        co_return;
    }
    // Taken before the await. If the dialog is deleted while the probe runs, the resumed coroutine
    // sees a null pointer and returns without touching any member.
    QPointer<NasConnectionDialog> self(this);
    m_checking = true;
    // Clears the previous message so it does not stay visible during the new probe.
    setStatus(std::nullopt);
    refreshControls();
    QCoro::Task<NasManagerProbe::Result> probing = NasManagerProbe::probe(*address, m_timings);
    const NasManagerProbe::Result result = co_await std::move(probing);
    if (!self) {
        co_return;
    }
    // Only 200 counts as found. Any other status, such as 204 or 302, reads as the failure text
    // plus " HTTP 204". With no status at all, the probe's own failure text follows the message.
    if (result.status == 200) {
        setStatus(settingsText("nasManagerFound"));
    } else if (result.status) {
        setStatus(settingsText("nasManagerFailed") + QStringLiteral(" HTTP ") + QString::number(*result.status));
    } else {
        setStatus(settingsText("nasManagerFailed") + QLatin1Char(' ') + result.failure);
    }
    m_checking = false;
    refreshControls();
}

// Opens the typed address itself (trimmed, with its path kept), not the health address, under the
// same address rule as the test. A successful launch leaves the status as it was.
void NasConnectionDialog::openManager() {
    const std::optional<QUrl> address = NasManagerProbe::managerAddress(m_address->text());
    if (!address) {
        setStatus(settingsText("nasHttpsRequired"));
        return;
    }
    if (!launchUrl(*address)) {
        setStatus(settingsText("nasManagerOpenFailed"));
    }
}

// Copies the text for m_kind afresh rather than the editor's contents. The two match because
// setInstallKind updates both.
void NasConnectionDialog::copyCommands() {
    QGuiApplication::clipboard()->setText(commands(m_kind));
    setStatus(settingsText("copied"));
}

}  // namespace pelmar
