/*
 * Builds the device-security page as one scrolling column that is rebuilt from scratch out of
 * member state each time something changes: the busy flag, the error, pending approvals, devices,
 * the link code and the recovery key. Each user action first goes through confirm, which asks a
 * question and declines while busy. It then goes through runAction, which sets busy, rebuilds,
 * awaits the network call, turns any std::exception into the page's error text and rebuilds again.
 * Every coroutine holds a QPointer to the page and checks it after each await, so a page closed
 * mid-call is not touched. Catalogue events from the peer service patch the device list between
 * refreshes, and the code field is the one widget kept across rebuilds.
 */
#include "settings/device_security_screen.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

#include "api/device_repository.h"
#include "api/pelmar_api_client.h"
#include "api/session_services.h"
#include "l10n/l10n_text.h"
#include "settings/settings_parts.h"
#include "sync/sync_root_page_parts.h"

namespace pelmar {

namespace {

// Word-wrapping label; the object name is set only when one is given, so unnamed labels keep Qt's
// empty default.
QLabel* textLabel(const QString& text, const QString& objectName = {}) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    if (!objectName.isEmpty()) {
        label->setObjectName(objectName);
    }
    return label;
}

// Bold label at 1.15 times the default point size, so a 10 pt font becomes 11.5 pt.
QLabel* heading(const QString& text) {
    QLabel* label = textLabel(text);
    QFont font = label->font();
    font.setBold(true);
    font.setPointSizeF(font.pointSizeF() * 1.15);
    label->setFont(font);
    return label;
}

// Sunken horizontal rule placed between the page's sections by rebuild.
QFrame* divider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A row: a symbol, a title with its subtitle below, and the trailing control.
QWidget* listRow(QStyle::StandardPixmap symbol, const QString& title, const QString& subtitle,
                 QWidget* trailing, const QString& objectName, bool tintedSymbol = false) {
    // The row owns every widget made here through its layout, including `trailing`, which may be
    // null for rows without a control; an empty subtitle adds no second label.
    auto* row = new QWidget;
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 4, 0, 4);
    auto* icon = new QLabel;
    icon->setPixmap(row->style()->standardIcon(symbol).pixmap(24, 24));
    // Green rounded background behind the symbol; buildDeviceRow passes isOnline here, so only
    // online devices are tinted.
    if (tintedSymbol) {
        icon->setStyleSheet(QStringLiteral("background: #d7f5dc; border-radius: 4px;"));
    }
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    QLabel* titleLabel = textLabel(title, QStringLiteral("rowTitle"));
    QFont font = titleLabel->font();
    font.setBold(true);
    titleLabel->setFont(font);
    texts->addWidget(titleLabel);
    if (!subtitle.isEmpty()) {
        texts->addWidget(textLabel(subtitle, QStringLiteral("rowSubtitle")));
    }
    layout->addLayout(texts, 1);
    if (trailing != nullptr) {
        layout->addWidget(trailing);
    }
    return row;
}

// Marks the button as default, which the style can draw as the primary action of its row.
QPushButton* emphasisedButton(const QString& text, const QString& objectName) {
    auto* button = new QPushButton(text);
    button->setObjectName(objectName);
    button->setDefault(true);
    return button;
}

// The text that says why a pending request cannot be approved.
QString refusalText(const QString& refusal) {
    // Both refusals about an unknown device or this device share one text; every other refusal
    // value reads as not verified.
    if (refusal == QLatin1String("unknown_device") || refusal == QLatin1String("this_device")) {
        return settingsText("deviceApprovalUnknownDevice");
    }
    return settingsText("deviceApprovalNotVerified");
}

}  // namespace

// m_devices starts from the session's list, so devices show before the first refresh has finished.
DeviceSecurityScreen::DeviceSecurityScreen(Inputs inputs, QWidget* parent)
    : DesktopPageScaffold(settingsText("devices"), new QWidget,
                          {settingsSymbolButton(QStringLiteral("refresh"), QStyle::SP_BrowserReload,
                                                settingsLiteral(QStringLiteral("Refresh")))},
                          nullptr, QMargins(24, 20, 24, 24), parent),
      m_inputs(std::move(inputs)),
      m_devices(m_inputs.devices) {
    setObjectName(QStringLiteral("deviceSecurityScreen"));
    // The refresh button is made in the scaffold's toolbar list before this object exists, so it
    // is found afterwards by the object name given to it above.
    m_refresh = findChild<QToolButton*>(QStringLiteral("refresh"));
    connect(m_refresh, &QToolButton::clicked, this, [this] { refresh(); });
    m_codeField = new QLineEdit;
    m_codeField->setObjectName(QStringLiteral("deviceLinkCodeField"));
    m_codeField->setPlaceholderText(settingsText("deviceLinkCode"));
    // Codes are typed in capitals: whatever is typed is shown and sent in upper case.
    connect(m_codeField, &QLineEdit::textEdited, m_codeField, [field = m_codeField](const QString& text) {
        // Replacing the text moves the cursor to the end; restoring the saved position keeps
        // typing in the middle of a code in place. textEdited fires only for user edits, so this
        // setText does not call the lambda again.
        const int cursor = field->cursorPosition();
        field->setText(text.toUpper());
        field->setCursorPosition(cursor);
    });
    // The column on body() only ever holds the content widget that rebuild swaps out.
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    // Without a peer service there are no live catalogue updates; the list then changes only
    // through refresh and the actions.
    if (m_inputs.peerService) {
        // The connection is kept so the destructor can cut it explicitly.
        m_catalogSubscription = connect(m_inputs.peerService.data(), &SessionPeerService::deviceCatalogEvents, this,
                                        &DeviceSecurityScreen::applyCatalogEvent);
    }
    rebuild();
}

DeviceSecurityScreen::~DeviceSecurityScreen() {
    // Cut before the members go, so no catalogue event reaches applyCatalogEvent while the page is
    // being torn down.
    QObject::disconnect(m_catalogSubscription);
    // The field lives outside the content while a rebuild moves it; it goes with the page.
    delete m_codeField;
}

void DeviceSecurityScreen::showEvent(QShowEvent* event) {
    DesktopPageScaffold::showEvent(event);
    // Only the first show starts a refresh; later shows keep the current state. The zero-delay
    // timer lets the show finish before the refresh's first rebuild.
    if (!m_started) {
        m_started = true;
        QTimer::singleShot(0, this, [this] { refresh(); });
    }
}

QString DeviceSecurityScreen::formatTime(const Timestamp& time) {
    // The 'T' between the date and the time in the ISO text becomes a space.
    return time.toLocalIsoString().replace(QLatin1Char('T'), QLatin1Char(' '));
}

QString DeviceSecurityScreen::requesterName(const QJsonObject& request, const QList<CloudDevice>& devices) {
    // The first device whose public id equals the request's requestingDeviceId supplies the name.
    const QString id = request.value(QStringLiteral("requestingDeviceId")).toString();
    for (const CloudDevice& device : devices) {
        if (device.devicePublicId == id) {
            return device.displayName;
        }
    }
    return settingsLiteral(QStringLiteral("Unknown device"));
}

SessionPeerService& DeviceSecurityScreen::peerOf(const QPointer<SessionPeerService>& service) {
    // Throws instead of returning null, so the try blocks in refresh and runAction turn a stopped
    // service into the page's error text.
    if (!service) {
        throw std::runtime_error("The connection service of this session has stopped. Open this page again.");
    }
    return *service;
}

QCoro::Task<> DeviceSecurityScreen::refresh() {
    // The page shows busy with no error before anything is awaited, which also disables every
    // action button.
    QPointer<DeviceSecurityScreen> self(this);
    m_busy = true;
    m_error.reset();
    rebuild();
    // A failure of the pending list is held back so the device reload still runs; it is shown only
    // when the reload succeeded, so a device failure takes precedence.
    std::optional<QString> pendingFailure;
    try {
        QCoro::Task<QList<PendingDeviceApproval>> listing = peerOf(m_inputs.peerService).listPendingDeviceApprovals();
        QList<PendingDeviceApproval> pending = co_await std::move(listing);
        if (!self) {
            co_return;
        }
        // On failure m_pending keeps its previous contents, so earlier approvals stay on screen.
        m_pending = std::move(pending);
    } catch (const std::exception& error) {
        pendingFailure = settingsFailureText(error);
    }
    // Also reached after a caught failure, where the awaited call may have ended after the page
    // was closed.
    if (!self) {
        co_return;
    }
    try {
        // A failure here is shown as the page's error, since reloadDevices itself catches nothing.
        QCoro::Task<> loading = reloadDevices();
        co_await std::move(loading);
    } catch (const std::exception& error) {
        if (self) {
            m_error = settingsFailureText(error);
        }
    }
    if (!self) {
        co_return;
    }
    if (!m_error && pendingFailure) {
        m_error = pendingFailure;
    }
    // One final rebuild shows both lists and clears the busy bar.
    m_busy = false;
    rebuild();
}

QCoro::Task<> DeviceSecurityScreen::reloadDevices() {
    QPointer<DeviceSecurityScreen> self(this);
    // Failures propagate to the caller; the list is replaced only when the call succeeds and the
    // page still exists.
    QCoro::Task<QList<CloudDevice>> listing = m_inputs.repository->getDevices(m_inputs.deviceId);
    QList<CloudDevice> devices = co_await std::move(listing);
    if (self) {
        m_devices = std::move(devices);
    }
}

// Returns true only when the action finished without throwing; the error text is set only if the
// page still exists, and only std::exception failures are caught.
QCoro::Task<bool> DeviceSecurityScreen::runAction(std::function<QCoro::Task<>()> action) {
    QPointer<DeviceSecurityScreen> self(this);
    m_busy = true;
    m_error.reset();
    rebuild();
    bool succeeded = false;
    try {
        // The action starts after the busy rebuild, so its buttons are already disabled while it
        // runs.
        QCoro::Task<> running = action();
        co_await std::move(running);
        succeeded = true;
    } catch (const std::exception& error) {
        if (self) {
            m_error = settingsFailureText(error);
        }
    }
    if (self) {
        m_busy = false;
        rebuild();
    }
    co_return succeeded;
}

QCoro::Task<bool> DeviceSecurityScreen::confirm(QString objectName, QString title, QString text,
                                                QString cancelLabel, QString confirmLabel) {
    // While busy, no question is asked at all.
    if (m_busy) {
        co_return false;
    }
    QPointer<DeviceSecurityScreen> self(this);
    QCoro::Task<bool> asking = askSettingsQuestion(this, std::move(objectName), std::move(title), std::move(text),
                                                   std::move(cancelLabel), std::move(confirmLabel));
    const bool yes = co_await std::move(asking);
    // Checked again after the question: a yes while the page is gone or another action started
    // meanwhile counts as no, so two actions never run at once.
    co_return yes && self && !m_busy;
}

QCoro::Task<> DeviceSecurityScreen::approve(PendingDeviceApproval approval) {
    // A key that is not vouched for never gets this account's file keys, whoever clicks.
    if (!approval.verified()) {
        co_return;
    }
    QPointer<DeviceSecurityScreen> self(this);
    // The name is looked up before the question so the dialog names the requester; one not in the
    // list reads "Unknown device".
    const QString name = requesterName(approval.request, m_devices);
    QCoro::Task<bool> asking =
        confirm(QStringLiteral("approveDeviceDialog"), settingsText("approveDeviceTitle"),
                settingsText("approveDeviceDescription", {{QStringLiteral("name"), name}}),
                settingsLiteral(QStringLiteral("Cancel")), settingsLiteral(QStringLiteral("Approve")));
    if (!co_await std::move(asking)) {
        co_return;
    }
    // The lambda captures the peer-service pointer and the request by value rather than `this`, so
    // it never touches the page.
    QCoro::Task<bool> approving = runAction([peer = m_inputs.peerService, request = approval.request]() -> QCoro::Task<> {
        QCoro::Task<> sending = peerOf(peer).approveDevice(request);
        co_await std::move(sending);
    });
    // After a successful approval a full refresh reloads the pending list, so the approved request
    // leaves the page.
    if (co_await std::move(approving) && self) {
        QCoro::Task<> refreshing = refresh();
        co_await std::move(refreshing);
    }
}

QCoro::Task<> DeviceSecurityScreen::revoke(CloudDevice device) {
    // Revoking applies only to the account's own devices; linked devices go through
    // disconnectLinkedDevice, and the menu that offers revoke is built only for unlinked rows.
    if (device.linked) {
        co_return;
    }
    QCoro::Task<bool> asking = confirm(
        QStringLiteral("revokeDeviceDialog"), settingsLiteral(QStringLiteral("Revoke device encryption key?")),
        device.displayName + settingsLiteral(QStringLiteral(
                                 " will lose active encrypted sessions and cannot receive new file keys "
                                 "until it is approved again.")),
        settingsLiteral(QStringLiteral("Cancel")), settingsLiteral(QStringLiteral("Revoke")));
    if (!co_await std::move(asking)) {
        co_return;
    }
    // Unlike approve, no refresh follows the revoke; the list stays as it was apart from
    // runAction's rebuild.
    QCoro::Task<bool> revoking = runAction([peer = m_inputs.peerService, id = device.devicePublicId]() -> QCoro::Task<> {
        QCoro::Task<> sending = peerOf(peer).revokeDevice(id);
        co_await std::move(sending);
    });
    co_await std::move(revoking);
}

QCoro::Task<> DeviceSecurityScreen::remove(CloudDevice device) {
    // Removal, like revoke, is refused for linked devices.
    if (device.linked) {
        co_return;
    }
    QPointer<DeviceSecurityScreen> self(this);
    QCoro::Task<bool> asking =
        confirm(QStringLiteral("removeDeviceDialog"), settingsText("removeDeviceTitle"),
                settingsText("removeDeviceDescription", {{QStringLiteral("name"), device.displayName}}),
                settingsText("cancel"), settingsText("removeDevice"));
    if (!co_await std::move(asking)) {
        co_return;
    }
    const QString id = device.devicePublicId;
    // `this` is used only while `self` is checked after the await, so a page closed during the
    // call is left alone.
    QCoro::Task<bool> removing = runAction([this, self, id]() -> QCoro::Task<> {
        QCoro::Task<> sending = m_inputs.repository->removeDevice(id);
        co_await std::move(sending);
        if (!self) {
            co_return;
        }
        // Dropping the device locally first shows the removal before the session's own refresh
        // returns.
        m_devices.removeIf([&](const CloudDevice& listed) { return listed.devicePublicId == id; });
        rebuild();
        // refreshDevices is optional; an empty function is skipped.
        if (m_inputs.refreshDevices) {
            QCoro::Task<> refreshing = m_inputs.refreshDevices();
            co_await std::move(refreshing);
        }
    });
    co_await std::move(removing);
}

QCoro::Task<> DeviceSecurityScreen::disconnectLinkedDevice(CloudDevice device) {
    if (!device.linked) {
        co_return;
    }
    // Another account's device stops reaching this PC: worth a question.
    QCoro::Task<bool> asking =
        confirm(QStringLiteral("disconnectDeviceDialog"), settingsText("disconnectDeviceTitle"),
                settingsText("disconnectDeviceDescription", {{QStringLiteral("name"), device.displayName}}),
                settingsText("cancel"), settingsText("disconnectDevice"));
    if (!co_await std::move(asking)) {
        co_return;
    }
    QPointer<DeviceSecurityScreen> self(this);
    const QString id = device.devicePublicId;
    // After the link is gone, the session's refresh runs first, then this page reloads its own
    // list, each only while the page still exists.
    QCoro::Task<bool> disconnecting = runAction([this, self, id]() -> QCoro::Task<> {
        QCoro::Task<> sending = m_inputs.api->removeDeviceLink(id);
        co_await std::move(sending);
        if (self && m_inputs.refreshDevices) {
            QCoro::Task<> refreshing = m_inputs.refreshDevices();
            co_await std::move(refreshing);
        }
        if (self) {
            QCoro::Task<> loading = reloadDevices();
            co_await std::move(loading);
        }
    });
    co_await std::move(disconnecting);
}

QCoro::Task<> DeviceSecurityScreen::createLinkCode() {
    // Checked here because this action asks no question, and the question is where the other
    // actions test busy.
    if (m_busy) {
        co_return;
    }
    QPointer<DeviceSecurityScreen> self(this);
    QCoro::Task<bool> creating = runAction([this, self]() -> QCoro::Task<> {
        QCoro::Task<DeviceLinkInvitation> sending = m_inputs.api->createDeviceLinkInvitation(m_inputs.deviceId);
        DeviceLinkInvitation invitation = co_await std::move(sending);
        if (self) {
            // A new invitation replaces any earlier code shown on the card.
            m_linkCode = std::move(invitation);
        }
    });
    co_await std::move(creating);
}

QCoro::Task<> DeviceSecurityScreen::redeemLinkCode() {
    // Normalised the same way as typed text, so pasted text with blanks or lower case still sends
    // the same code; a code that is empty after trimming does nothing.
    const QString code = m_codeField->text().trimmed().toUpper();
    if (code.isEmpty() || m_busy) {
        co_return;
    }
    // Redeeming joins another account's device group: ask first.
    QCoro::Task<bool> asking =
        confirm(QStringLiteral("redeemDeviceLinkDialog"), settingsText("redeemDeviceLinkTitle"),
                settingsText("redeemDeviceLinkDescription"), settingsText("cancel"), settingsText("connect"));
    if (!co_await std::move(asking)) {
        co_return;
    }
    QPointer<DeviceSecurityScreen> self(this);
    // The code is captured by value, so edits made during the call do not change what is sent.
    QCoro::Task<bool> redeeming = runAction([this, self, code]() -> QCoro::Task<> {
        QCoro::Task<> sending = m_inputs.api->redeemDeviceLink(code, m_inputs.deviceId);
        co_await std::move(sending);
        if (!self) {
            co_return;
        }
        // The field is cleared only after the server accepted the code; on failure the typed code
        // stays for another try.
        m_codeField->clear();
        if (m_inputs.refreshDevices) {
            QCoro::Task<> refreshing = m_inputs.refreshDevices();
            co_await std::move(refreshing);
        }
        if (self) {
            QCoro::Task<> loading = reloadDevices();
            co_await std::move(loading);
        }
    });
    co_await std::move(redeeming);
}

QCoro::Task<> DeviceSecurityScreen::createRecoveryKey() {
    QCoro::Task<bool> asking = confirm(
        QStringLiteral("recoveryKeyDialog"), settingsLiteral(QStringLiteral("Create a recovery key?")),
        settingsLiteral(QStringLiteral("The key is shown once. Store it offline. Pelmar cannot recover it.")),
        settingsLiteral(QStringLiteral("Cancel")), settingsLiteral(QStringLiteral("Create")));
    if (!co_await std::move(asking)) {
        co_return;
    }
    QPointer<DeviceSecurityScreen> self(this);
    // The key is stored only when creation succeeded, and only while the page exists.
    QCoro::Task<bool> creating = runAction([this, self]() -> QCoro::Task<> {
        QCoro::Task<QString> sending = peerOf(m_inputs.peerService).createRecoveryKey();
        QString key = co_await std::move(sending);
        // Held only here, never written or logged; gone with the page.
        if (self) {
            m_recoveryKey = std::move(key);
        }
    });
    co_await std::move(creating);
}

void DeviceSecurityScreen::applyCatalogEvent(const DeviceCatalogEvent& event) {
    // Events about this PC are ignored; rebuild never lists it among the trusted devices anyway.
    if (event.deviceId == m_inputs.deviceId) {
        return;
    }
    // Works on a copy so that m_devices changes once, already sorted.
    QList<CloudDevice> devices = m_devices;
    const auto found = std::find_if(devices.begin(), devices.end(), [&](const CloudDevice& device) {
        return device.devicePublicId == event.deviceId;
    });
    switch (event.type) {
        case DeviceCatalogEventType::removed:
            if (found != devices.end()) {
                devices.erase(found);
            }
            break;
        case DeviceCatalogEventType::offline:
            if (found != devices.end()) {
                *found = found->copyWith(QStringLiteral("offline"), event.lastSeenAt);
            }
            break;
        case DeviceCatalogEventType::added:
        case DeviceCatalogEventType::online:
        case DeviceCatalogEventType::updated:
            // An add, online or update event without a device record returns early: no sort and no
            // rebuild.
            if (!event.device) {
                return;
            }
            // A known id is replaced whole by the event's record and a new id is appended; the
            // sort then puts it in place.
            if (found != devices.end()) {
                *found = *event.device;
            } else {
                devices.append(*event.device);
            }
            break;
    }
    // stable_sort keeps the earlier order of devices that compareDevices ranks equal.
    std::stable_sort(devices.begin(), devices.end(),
                     [](const CloudDevice& a, const CloudDevice& b) { return compareDevices(a, b) < 0; });
    m_devices = std::move(devices);
    rebuild();
}

// ---------------------------------------------------------------- the page

void DeviceSecurityScreen::rebuild() {
    m_refresh->setEnabled(!m_busy);
    // The typed code survives every rebuild.
    m_codeField->setParent(nullptr);
    // m_content is replaced and the returned layout fills the new one; buildLinkCard later puts
    // the detached field back into the new card.
    QVBoxLayout* outer = replaceContent(m_content, m_column, 0);
    const ShowWhenFilled show{m_content};
    RowList list = rowList(QStringLiteral("deviceSecurityList"), 8);
    outer->addWidget(list.scroll);
    QVBoxLayout* rows = list.rows;

    if (m_busy) {
        auto* progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("busyIndicator"));
        // A 0..0 range makes an indeterminate busy bar instead of a percentage.
        progress->setRange(0, 0);
        progress->setMaximumHeight(4);
        progress->setTextVisible(false);
        rows->addWidget(progress);
    }
    // The error row sits above every section, so a failure shows at the top of the page.
    if (m_error) {
        auto* errorRow = listRow(QStyle::SP_MessageBoxCritical,
                                 settingsLiteral(QStringLiteral("Security operation failed")), *m_error, nullptr,
                                 QStringLiteral("securityError"));
        rows->addWidget(errorRow);
    }

    rows->addWidget(heading(settingsText("addDevice")));
    rows->addWidget(buildLinkCard());

    rows->addWidget(divider());
    rows->addWidget(heading(settingsLiteral(QStringLiteral("Pending devices"))));
    // An empty list gets an explicit row instead of a bare heading.
    if (m_pending.isEmpty()) {
        rows->addWidget(listRow(QStyle::SP_DialogApplyButton,
                                settingsLiteral(QStringLiteral("No pending device approvals")), {}, nullptr,
                                QStringLiteral("noPendingApprovals")));
    }
    for (const PendingDeviceApproval& approval : std::as_const(m_pending)) {
        rows->addWidget(buildPendingRow(approval));
    }

    rows->addWidget(divider());
    rows->addWidget(buildRecoveryRow());

    rows->addWidget(divider());
    rows->addWidget(heading(settingsLiteral(QStringLiteral("Trusted devices"))));
    for (const CloudDevice& device : std::as_const(m_devices)) {
        // This PC is left out of the trusted devices.
        if (device.devicePublicId != m_inputs.deviceId) {
            rows->addWidget(buildDeviceRow(device));
        }
    }
    // The stretch keeps the rows at the top when they fill less than the scroll area.
    rows->addStretch(1);
}

QWidget* DeviceSecurityScreen::buildLinkCard() {
    auto* inner = new QWidget;
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(textLabel(settingsText("addDeviceDescription")));
    auto* entry = new QHBoxLayout;
    entry->addWidget(m_codeField, 1);
    // Detaching in rebuild hides the field, so it must be shown again after being re-added.
    m_codeField->show();
    QPushButton* connectButton = emphasisedButton(settingsText("connect"), QStringLiteral("redeemLinkCode"));
    // Disabled while busy, like every action button the page builds.
    connectButton->setEnabled(!m_busy);
    connect(connectButton, &QPushButton::clicked, this, [this] { redeemLinkCode(); });
    entry->addWidget(connectButton);
    column->addLayout(entry);
    auto* create = new QPushButton(style()->standardIcon(QStyle::SP_FileLinkIcon), settingsText("createDeviceLinkCode"));
    create->setObjectName(QStringLiteral("createLinkCode"));
    create->setEnabled(!m_busy);
    connect(create, &QPushButton::clicked, this, [this] { createLinkCode(); });
    column->addWidget(create, 0, Qt::AlignLeft);
    // The code is drawn large, bold and letter-spaced, and can be selected for copying.
    if (m_linkCode) {
        QLabel* code = textLabel(m_linkCode->code, QStringLiteral("linkCode"));
        code->setAlignment(Qt::AlignCenter);
        code->setTextInteractionFlags(Qt::TextSelectableByMouse);
        QFont font = code->font();
        font.setPointSizeF(font.pointSizeF() * 2);
        font.setBold(true);
        font.setLetterSpacing(QFont::AbsoluteSpacing, 3);
        code->setFont(font);
        column->addWidget(code);
        // The expiry uses the same local-time format as the device rows.
        QLabel* expiry = textLabel(settingsText("expiresAt") + QStringLiteral(": ") + formatTime(m_linkCode->expiresAt),
                                   QStringLiteral("linkCodeExpiry"));
        expiry->setAlignment(Qt::AlignCenter);
        column->addWidget(expiry);
    }
    return new DesktopSurfaceCard(inner);
}

QWidget* DeviceSecurityScreen::buildPendingRow(const PendingDeviceApproval& approval) {
    const QJsonObject& request = approval.request;
    QPushButton* button = emphasisedButton(settingsLiteral(QStringLiteral("Approve")), QStringLiteral("approveDevice"));
    // Enabled only when not busy and the key is verified, matching approve's own refusal of
    // unverified keys.
    button->setEnabled(!m_busy && approval.verified());
    // The approval is captured by value, so the button still carries its request after m_pending
    // is replaced.
    connect(button, &QPushButton::clicked, this, [this, approval] { approve(approval); });
    // Subtitle lines: the requester's id, the key version, then the verification state; a missing
    // keyVersion reads 0.
    QStringList lines{request.value(QStringLiteral("requestingDeviceId")).toString(),
                      settingsText("deviceKeyVersion",
                                   {{QStringLiteral("version"),
                                     QString::number(request.value(QStringLiteral("keyVersion")).toInteger())}})};
    lines.append(approval.verified() ? settingsText("deviceKeyVerified") : refusalText(approval.refusal));
    return listRow(QStyle::SP_MessageBoxWarning, requesterName(request, m_devices), lines.join(QLatin1Char('\n')),
                   button, QStringLiteral("pendingApproval"));
}

QWidget* DeviceSecurityScreen::buildRecoveryRow() {
    auto* holder = new QWidget;
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(0, 0, 0, 0);
    QPushButton* create = emphasisedButton(settingsLiteral(QStringLiteral("Create")), QStringLiteral("createRecoveryKey"));
    create->setEnabled(!m_busy);
    connect(create, &QPushButton::clicked, this, [this] { createRecoveryKey(); });
    column->addWidget(listRow(QStyle::SP_DialogSaveButton, settingsLiteral(QStringLiteral("Recovery key")),
                              settingsLiteral(QStringLiteral("Create an encrypted account recovery package")), create,
                              QStringLiteral("recoveryRow")));
    // The recovery key stays visible and selectable until the page closes.
    if (m_recoveryKey) {
        QLabel* key = textLabel(*m_recoveryKey, QStringLiteral("recoveryKey"));
        key->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(new DesktopSurfaceCard(key));
    }
    return holder;
}

QWidget* DeviceSecurityScreen::buildDeviceRow(const CloudDevice& device) {
    QStringList lines{device.platform};
    if (device.isOnline()) {
        lines.append(QStringLiteral("● ") + settingsText("online"));
    } else {
        lines.append(QStringLiteral("○ ") + settingsText("offline"));
        // Last seen is added only for offline devices whose time is known.
        if (device.lastSeenAt) {
            lines.append(settingsText("lastSeen", {{QStringLiteral("time"), formatTime(*device.lastSeenAt)}}));
        }
    }
    QToolButton* trailing = nullptr;
    // A linked device gets a direct disconnect button; the account's own devices get a menu with
    // revoke and remove.
    if (device.linked) {
        trailing = settingsSymbolButton(QStringLiteral("disconnectDevice"), QStyle::SP_DialogCloseButton,
                                        settingsText("disconnectDevice"));
        connect(trailing, &QToolButton::clicked, this, [this, device] { disconnectLinkedDevice(device); });
    } else {
        trailing = settingsSymbolButton(QStringLiteral("deviceMenu"), QStyle::SP_TitleBarMenuButton, {});
        // The style's title-bar menu symbol is the toolkit's logo on this system: the usual "more" dots.
        trailing->setIcon(QIcon());
        trailing->setText(QStringLiteral("⋮"));
        // InstantPopup opens the menu on a plain click instead of needing a press on an arrow.
        trailing->setPopupMode(QToolButton::InstantPopup);
        // The menu is parented to the button, so it goes with the row on the next rebuild.
        auto* menu = new QMenu(trailing);
        QAction* revokeAction = menu->addAction(style()->standardIcon(QStyle::SP_BrowserStop),
                                                settingsLiteral(QStringLiteral("Revoke encryption key")));
        revokeAction->setObjectName(QStringLiteral("revokeKey"));
        // The device is captured by value, so the action works on the row's device even after the
        // list changes.
        connect(revokeAction, &QAction::triggered, this, [this, device] { revoke(device); });
        QAction* removeAction =
            menu->addAction(style()->standardIcon(QStyle::SP_TrashIcon), settingsText("removeDevice"));
        removeAction->setObjectName(QStringLiteral("removeDevice"));
        connect(removeAction, &QAction::triggered, this, [this, device] { remove(device); });
        trailing->setMenu(menu);
    }
    // The trailing control of either kind is disabled while an action runs.
    trailing->setEnabled(!m_busy);
    QWidget* row = listRow(QStyle::SP_ComputerIcon, device.displayName, lines.join(QLatin1Char('\n')), trailing,
                           QStringLiteral("deviceRow"), device.isOnline());
    row->setProperty("devicePublicId", device.devicePublicId);
    return row;
}

}  // namespace pelmar
