/*
 * Builds the widgets of the desktop home dashboard: folder and root tiles, device, sync and
 * quick-access cards, a status bar, an empty state, a view toggle, a recent-files table and
 * shared-folder cards. Each builder returns a new widget without a parent for the caller to place,
 * and connects the caller's std::function callbacks to clicks. ClickableFrame turns mouse presses
 * into clicked, secondaryClicked and doubleClicked signals, which most cards use. updateFolderCard
 * and updateSyncStatusCard find their children again through the object names that folderCard and
 * syncStatusCard give them, so those names must stay the same on both sides.
 */
#include "home/desktop_dashboard.h"

#include <QApplication>
#include <QColor>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

QIcon icon(QStyle::StandardPixmap pixmap) {
    // Uses the application style's standard icons, so the pictures follow the platform theme.
    return QApplication::style()->standardIcon(pixmap);
}

// The view toggle's symbols, drawn here so that each shows what it chooses whatever the style: four
// tiles for the cards, three rows for the list.
QIcon viewIcon(bool cards) {
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x5F6368));
    if (cards) {
        for (const QPoint& corner : {QPoint(5, 5), QPoint(18, 5), QPoint(5, 18), QPoint(18, 18)}) {
            painter.drawRoundedRect(QRect(corner, QSize(9, 9)), 2, 2);
        }
    } else {
        for (const int y : {6, 14, 22}) {
            painter.drawRoundedRect(QRect(5, y, 4, 4), 1, 1);
            painter.drawRoundedRect(QRect(12, y, 15, 4), 1, 1);
        }
    }
    // Painting is ended before the pixmap is wrapped into the icon.
    painter.end();
    return QIcon(pixmap);
}

QLabel* plainLabel(const QString& text, const char* name = nullptr) {
    auto* label = new QLabel(text);
    // Plain text keeps names that come from data, such as file or device names, from being read as
    // rich text; the optional object name is what style sheets and findChild lookups match.
    label->setTextFormat(Qt::PlainText);
    if (name != nullptr) {
        label->setObjectName(QLatin1String(name));
    }
    return label;
}

// One line, cut with an ellipsis when it does not fit.
class ElidedLabel : public QLabel {
  public:
    // The full text is set unelided here because the width is not known yet; the first resizeEvent
    // cuts it to fit.
    explicit ElidedLabel(QString text, const char* name) : m_full(std::move(text)) {
        setObjectName(QLatin1String(name));
        setTextFormat(Qt::PlainText);
        setMinimumWidth(10);
        // Ignored horizontally, so a long text never widens the layout; the label takes whatever
        // width it is given, down to 10 px.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(m_full);
        QLabel::setText(m_full);
    }
    QString fullText() const { return m_full; }
    // Elides at once to the current width, so a text change shows correctly without waiting for a
    // resize. The tooltip always carries the whole text.
    void setFullText(const QString& text) {
        m_full = text;
        setToolTip(m_full);
        QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
    }

  protected:
    // Each resize elides the full text again, so the shown text is never elided from an already
    // shortened one.
    void resizeEvent(QResizeEvent* event) override {
        QLabel::setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width()));
        QLabel::resizeEvent(event);
    }

  private:
    QString m_full;
};

QFrame* borderedCard(const char* name) {
    auto* card = new QFrame;
    card->setObjectName(QLatin1String(name));
    card->setFrameShape(QFrame::StyledPanel);
    // The selector names this frame's object name, for example QFrame#syncStatusCard, so the
    // border and background are not passed on to child frames such as the separator lines.
    card->setStyleSheet(
        QStringLiteral("QFrame#%1 { background: white; border: 1px solid #E3E6EA; border-radius: "
                       "14px; }")
            .arg(QLatin1String(name)));
    return card;
}

QWidget* cardHeader(const QString& title, QWidget* trailing = nullptr) {
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = plainLabel(title, "cardTitle");
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    // A stretch of 1 on the title pushes the trailing widget to the right end of the row.
    layout->addWidget(label, 1);
    if (trailing != nullptr) {
        layout->addWidget(trailing);
    }
    return row;
}

QLabel* dot(const QString& text, bool online) {
    auto* label = plainLabel(QStringLiteral("• ") + text, "deviceStatus");
    // Green when online, grey otherwise.
    label->setStyleSheet(QStringLiteral("color: %1;").arg(QLatin1String(online ? "#1E8E3E" : "#80868B")));
    return label;
}

// A device's row; with `open` a click on it opens the devices screen.
QWidget* deviceRow(QStyle::StandardPixmap pixmap, const QString& name, const QString& subtitle,
                   const QString& status, bool online, const std::function<void()>& open = {}) {
    auto* row = new ClickableFrame;
    row->setObjectName(QStringLiteral("deviceRow"));
    // Without `open` the row gets no hand cursor and no connection, so clicks on it do nothing.
    if (open) {
        row->setCursor(Qt::PointingHandCursor);
        QObject::connect(row, &ClickableFrame::clicked, row, [open] { open(); });
    }
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    auto* iconLabel = new QLabel;
    iconLabel->setPixmap(icon(pixmap).pixmap(22, 22));
    layout->addWidget(iconLabel);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(new ElidedLabel(name, "deviceName"));
    auto* sub = plainLabel(subtitle, "devicePlatform");
    sub->setStyleSheet(QStringLiteral("color: #5F6368;"));
    texts->addWidget(sub);
    layout->addLayout(texts, 1);
    layout->addWidget(dot(status, online));
    return row;
}

}  // namespace

ClickableFrame::ClickableFrame(QWidget* parent) : QFrame(parent) {}

// Left press emits clicked and right press emits secondaryClicked with the screen position, for
// placing a menu; other buttons only reach the base class. In Qt the first press of a double click
// also arrives here, so a double click emits clicked before doubleClicked.
void ClickableFrame::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit clicked();
    } else if (event->button() == Qt::RightButton) {
        emit secondaryClicked(event->globalPosition().toPoint());
    }
    QFrame::mousePressEvent(event);
}

void ClickableFrame::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        emit doubleClicked();
    }
    QFrame::mouseDoubleClickEvent(event);
}

void setFolderCardHighlighted(ClickableFrame* card, bool highlighted) {
    // The first call finds no property and always styles the card; later calls with the same state
    // skip setting the style sheet again.
    if (card->property("highlighted").isValid() && card->property("highlighted").toBool() == highlighted) {
        return;
    }
    card->setProperty("highlighted", highlighted);
    // The selector matches the "folderCard" object name given in folderCard.
    card->setStyleSheet(highlighted
                            ? QStringLiteral("QFrame#folderCard { background: #E6EEFC; border: 1px solid "
                                             "#2864D9; border-radius: 14px; }")
                            : QStringLiteral("QFrame#folderCard { background: white; border: 1px solid "
                                             "#E3E6EA; border-radius: 14px; }"));
}

// Refreshes a card built by folderCard in place. It returns false, changing nothing, when a child
// is missing or the enabled state differs from the one the card was built with, because the status
// icon and the status text colour are fixed at build time; the caller then has to build a new
// card.
bool updateFolderCard(ClickableFrame* card, const FolderCardTexts& texts) {
    auto* label = card->findChild<ElidedLabel*>(QStringLiteral("folderCardLabel"));
    auto* summary = card->findChild<ElidedLabel*>(QStringLiteral("folderCardSummary"));
    auto* status = card->findChild<QLabel*>(QStringLiteral("folderCardStatus"));
    auto* statusIcon = card->findChild<QLabel*>(QStringLiteral("folderCardStatusIcon"));
    if (!label || !summary || !status || !statusIcon ||
        statusIcon->property("enabledIcon").toBool() != texts.enabled) {
        return false;
    }
    label->setFullText(texts.label);
    summary->setFullText(texts.summary);
    status->setText(texts.status);
    setFolderCardHighlighted(card, texts.highlighted);
    return true;
}

// tap, doubleTap, secondaryTap and manage must all be set: each is called without a check for
// emptiness.
ClickableFrame* folderCard(const FolderCardTexts& texts, std::function<void()> tap,
                           std::function<void()> doubleTap, std::function<void(QPoint)> secondaryTap,
                           std::function<void()> manage) {
    auto* card = new ClickableFrame;
    card->setObjectName(QStringLiteral("folderCard"));
    setFolderCardHighlighted(card, texts.highlighted);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 16, 14, 16);
    auto* top = new QHBoxLayout;
    auto* folderIcon = new QLabel;
    folderIcon->setPixmap(icon(QStyle::SP_DirIcon).pixmap(56, 56));
    top->addWidget(folderIcon, 0, Qt::AlignTop);
    top->addStretch(1);
    auto* menuButton = new QToolButton;
    menuButton->setObjectName(QStringLiteral("folderCardMenu"));
    menuButton->setText(QStringLiteral("⋮"));
    menuButton->setAutoRaise(true);
    menuButton->setPopupMode(QToolButton::InstantPopup);
    // Parented to the button, so the menu is deleted with the card.
    auto* menu = new QMenu(menuButton);
    QAction* open = menu->addAction(texts.openText);
    open->setData(QStringLiteral("open"));
    // "Open" in the menu runs the same callback as a double click on the card.
    QObject::connect(open, &QAction::triggered, card, [doubleTap] { doubleTap(); });
    QAction* manageAction = menu->addAction(texts.manageText);
    manageAction->setData(QStringLiteral("manage"));
    QObject::connect(manageAction, &QAction::triggered, card, [manage] { manage(); });
    menuButton->setMenu(menu);
    top->addWidget(menuButton, 0, Qt::AlignTop);
    column->addLayout(top);
    column->addStretch(1);
    auto* label = new ElidedLabel(texts.label, "folderCardLabel");
    QFont bold = label->font();
    bold.setBold(true);
    bold.setPixelSize(16);
    label->setFont(bold);
    column->addWidget(label);
    column->addWidget(new ElidedLabel(texts.summary, "folderCardSummary"));
    auto* status = new QHBoxLayout;
    auto* statusIcon = new QLabel;
    statusIcon->setObjectName(QStringLiteral("folderCardStatusIcon"));
    // Records which icon and colour the card was built with; updateFolderCard compares it with the
    // new state.
    statusIcon->setProperty("enabledIcon", texts.enabled);
    statusIcon->setPixmap(
        icon(texts.enabled ? QStyle::SP_BrowserReload : QStyle::SP_MediaPause).pixmap(16, 16));
    status->addWidget(statusIcon);
    auto* statusText = plainLabel(texts.status, "folderCardStatus");
    statusText->setStyleSheet(
        QStringLiteral("color: %1;").arg(QLatin1String(texts.enabled ? "#1E8E3E" : "#E37400")));
    status->addWidget(statusText, 1);
    column->addLayout(status);
    QObject::connect(card, &ClickableFrame::clicked, card, [tap] { tap(); });
    QObject::connect(card, &ClickableFrame::doubleClicked, card, [doubleTap] { doubleTap(); });
    QObject::connect(card, &ClickableFrame::secondaryClicked, card,
                     [secondaryTap](QPoint p) { secondaryTap(p); });
    return card;
}

// Double click opens the root; there is no single-click handler. Both callbacks must be set.
ClickableFrame* rootListTile(const SyncRootInfo& root, const QString& subtitle, std::function<void()> open,
                             std::function<void(QPoint)> menu) {
    auto* tile = new ClickableFrame;
    tile->setObjectName(QStringLiteral("rootListTile"));
    auto* row = new QHBoxLayout(tile);
    row->setContentsMargins(14, 10, 10, 10);
    auto* folderIcon = new QLabel;
    folderIcon->setPixmap(icon(QStyle::SP_DirIcon).pixmap(28, 28));
    row->addWidget(folderIcon);
    auto* texts = new QVBoxLayout;
    auto* label = new ElidedLabel(root.label(), "rootListLabel");
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
    texts->addWidget(label);
    texts->addWidget(plainLabel(subtitle, "rootListSubtitle"));
    row->addLayout(texts, 1);
    auto* status = new QLabel;
    status->setPixmap(
        icon(root.enabled ? QStyle::SP_DialogApplyButton : QStyle::SP_MediaPause).pixmap(18, 18));
    row->addWidget(status);
    auto* more = new QToolButton;
    more->setObjectName(QStringLiteral("rootListMore"));
    more->setText(QStringLiteral("⋯"));
    more->setAutoRaise(true);
    row->addWidget(more);
    QObject::connect(tile, &ClickableFrame::doubleClicked, tile, [open] { open(); });
    QObject::connect(tile, &ClickableFrame::secondaryClicked, tile, [menu](QPoint p) { menu(p); });
    // The "⋯" button opens the same menu as a right click, placed at the tile's top-right corner
    // in screen coordinates.
    QObject::connect(more, &QToolButton::clicked, tile,
                     [tile, menu] { menu(tile->mapToGlobal(tile->rect().topRight())); });
    return tile;
}

QWidget* connectedDevicesCard(const ConnectedDevicesTexts& texts, const QList<CloudDevice>& devices,
                              std::function<void()> refresh, std::function<void()> openDevices) {
    auto* card = borderedCard("connectedDevicesCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 16, 18, 16);
    auto* refreshButton = new QToolButton;
    refreshButton->setObjectName(QStringLiteral("devicesRefresh"));
    refreshButton->setIcon(icon(QStyle::SP_BrowserReload));
    refreshButton->setAutoRaise(true);
    QObject::connect(refreshButton, &QToolButton::clicked, card, [refresh] { refresh(); });
    column->addWidget(cardHeader(texts.title, refreshButton));
    // This PC always comes first, and its row opens the devices screen like the others when
    // openDevices is set.
    column->addWidget(deviceRow(QStyle::SP_ComputerIcon, texts.thisPcName, texts.platform,
                                texts.thisPcOnline ? texts.online : texts.offline, texts.thisPcOnline,
                                openDevices));
    // At most the first three devices are listed, each after a separator line: with five devices,
    // three rows appear.
    for (qsizetype i = 0; i < std::min<qsizetype>(3, devices.size()); ++i) {
        const CloudDevice& device = devices[i];
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
        const bool online = device.isOnline();
        // Computers get the computer icon and every other type the drive icon; the subtitle is the
        // OS version, or the platform when there is none.
        column->addWidget(deviceRow(
            device.deviceType == QLatin1String("computer") ? QStyle::SP_ComputerIcon : QStyle::SP_DriveCDIcon,
            device.displayName, device.osVersion.value_or(device.platform), online ? texts.online : texts.offline,
            online, openDevices));
    }
    auto* add = new QPushButton(icon(QStyle::SP_FileDialogNewFolder), texts.addDevice);
    add->setObjectName(QStringLiteral("addDevice"));
    // Devices can be added only where the devices screen can open (this PC registered and connected).
    add->setEnabled(static_cast<bool>(openDevices));
    // The check keeps a click from calling an empty callback, although the button is disabled in
    // that case.
    QObject::connect(add, &QPushButton::clicked, card, [openDevices] {
        if (openDevices) {
            openDevices();
        }
    });
    column->addWidget(add);
    return card;
}

QWidget* syncStatusCard(const QString& title, bool healthy, const QString& status, const QString& detail,
                        const QString& buttonText, std::function<void()> action) {
    auto* card = borderedCard("syncStatusCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 16, 18, 16);
    column->addWidget(cardHeader(title));
    auto* row = new QHBoxLayout;
    auto* badge = new QLabel;
    badge->setObjectName(QStringLiteral("syncStatusBadge"));
    badge->setFixedSize(40, 40);
    badge->setAlignment(Qt::AlignCenter);
    row->addWidget(badge);
    auto* texts = new QVBoxLayout;
    texts->addWidget(plainLabel(status, "syncStatusText"));
    auto* detailLabel = plainLabel(detail, "syncStatusDetail");
    detailLabel->setStyleSheet(QStringLiteral("color: #5F6368;"));
    detailLabel->setWordWrap(true);
    texts->addWidget(detailLabel);
    row->addLayout(texts, 1);
    column->addLayout(row);
    auto* button = new QPushButton(buttonText);
    button->setObjectName(QStringLiteral("syncHistory"));
    // action must be set: it is called without a check.
    QObject::connect(button, &QPushButton::clicked, card, [action] { action(); });
    column->addWidget(button);
    // The badge is left empty above and painted here, so building and later updates go through the
    // same code.
    updateSyncStatusCard(card, healthy, status, detail);
    return card;
}

// Does nothing on a widget not built by syncStatusCard. The texts are always replaced; the badge
// is restyled only when the health state changed or it has no pixmap yet.
void updateSyncStatusCard(QWidget* card, bool healthy, const QString& status, const QString& detail) {
    auto* badge = card->findChild<QLabel*>(QStringLiteral("syncStatusBadge"));
    auto* statusLabel = card->findChild<QLabel*>(QStringLiteral("syncStatusText"));
    auto* detailLabel = card->findChild<QLabel*>(QStringLiteral("syncStatusDetail"));
    if (!badge || !statusLabel || !detailLabel) {
        return;
    }
    statusLabel->setText(status);
    detailLabel->setText(detail);
    if (badge->property("healthy").isValid() && badge->property("healthy").toBool() == healthy &&
        !badge->pixmap().isNull()) {
        return;
    }
    badge->setProperty("healthy", healthy);
    badge->setStyleSheet(QStringLiteral("background: %1; border-radius: 20px;")
                             .arg(QLatin1String(healthy ? "#E6F4EA" : "#FEEFC3")));
    badge->setPixmap(
        icon(healthy ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning).pixmap(22, 22));
}

QWidget* quickAccessCard(const QString& title, const QList<QuickAccessItem>& items) {
    auto* card = borderedCard("quickAccessCard");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(18, 16, 18, 16);
    column->addWidget(cardHeader(title));
    // Two tiles a row: four in one row of the rail would cut their names ("Doc…nts").
    auto* row = new QGridLayout;
    int index = 0;
    for (const QuickAccessItem& item : items) {
        auto* tile = new QToolButton;
        tile->setObjectName(QStringLiteral("quickAccess_%1").arg(item.key));
        tile->setText(item.label);
        tile->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        tile->setAutoRaise(true);
        QPixmap square(40, 40);
        // The icon is a plain square of the item's colour at 170% lightness.
        square.fill(item.colour.lighter(170));
        tile->setIcon(QIcon(square));
        tile->setIconSize(QSize(40, 40));
        // An item without an action shows as a disabled tile; the lambda checks again before
        // calling.
        tile->setEnabled(static_cast<bool>(item.action));
        QObject::connect(tile, &QToolButton::clicked, card, [action = item.action] {
            if (action) {
                action();
            }
        });
        tile->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Item 0 goes to (0, 0), item 1 to (0, 1), item 2 to (1, 0), and so on.
        row->addWidget(tile, index / 2, index % 2);
        ++index;
    }
    column->addLayout(row);
    return card;
}

void setStatusBarHealthy(QLabel* icon, bool healthy) {
    // The "healthy" property lets a style sheet or a later reader see the state the icon shows.
    icon->setProperty("healthy", healthy);
    icon->setPixmap(
        pelmar::icon(healthy ? QStyle::SP_DialogApplyButton : QStyle::SP_MessageBoxWarning).pixmap(16, 16));
}

QWidget* desktopStatusBar(const QString& status, const QString& onlineDevices, bool healthy) {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("desktopStatusBar"));
    bar->setFixedHeight(48);
    bar->setStyleSheet(QStringLiteral("QFrame#desktopStatusBar { border-top: 1px solid #E3E6EA; }"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 0, 20, 0);
    auto* check = new QLabel;
    check->setObjectName(QStringLiteral("statusBarIcon"));
    setStatusBarHealthy(check, healthy);
    row->addWidget(check);
    row->addWidget(plainLabel(status, "statusBarText"), 1);
    auto* devices = new QLabel;
    devices->setPixmap(icon(QStyle::SP_ComputerIcon).pixmap(16, 16));
    row->addWidget(devices);
    row->addWidget(plainLabel(onlineDevices, "statusBarDevices"));
    return bar;
}

QWidget* emptyFolders(const QString& title, const QString& description, const QString& buttonText,
                      std::function<void()> action) {
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("emptyFolders"));
    auto* outer = new QVBoxLayout(holder);
    // The stretches above and below centre the content vertically, and its width is held to 460
    // px.
    outer->addStretch(1);
    auto* content = new QWidget;
    content->setMaximumWidth(460);
    auto* column = new QVBoxLayout(content);
    auto* image = new QLabel;
    image->setPixmap(icon(QStyle::SP_FileDialogNewFolder).pixmap(64, 64));
    image->setAlignment(Qt::AlignCenter);
    column->addWidget(image);
    auto* titleLabel = new L10nText(title);
    titleLabel->setObjectName(QStringLiteral("emptyFoldersTitle"));
    titleLabel->setAlignment(Qt::AlignCenter);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    bold.setPixelSize(20);
    titleLabel->setFont(bold);
    column->addWidget(titleLabel);
    auto* descriptionLabel = new L10nText(description);
    descriptionLabel->setAlignment(Qt::AlignCenter);
    column->addWidget(descriptionLabel);
    auto* button = new QPushButton(icon(QStyle::SP_DirOpenIcon), buttonText);
    button->setObjectName(QStringLiteral("emptyFoldersChoose"));
    // action must be set: it is called without a check.
    QObject::connect(button, &QPushButton::clicked, holder, [action] { action(); });
    column->addWidget(button, 0, Qt::AlignCenter);
    outer->addWidget(content, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    return holder;
}

QWidget* viewToggle(bool cardView, const QString& gridText, const QString& listText,
                    std::function<void(bool)> choose) {
    auto* box = new QFrame;
    box->setObjectName(QStringLiteral("viewToggle"));
    box->setStyleSheet(
        QStringLiteral("QFrame#viewToggle { border: 1px solid #E3E6EA; border-radius: 8px; }"));
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(2, 2, 2, 2);
    row->setSpacing(0);
    // Captures by reference, which holds because it is called only while this function runs.
    const auto add = [&](const char* name, const QIcon& symbol, const QString& tip, bool value) {
        auto* button = new QToolButton;
        button->setObjectName(QLatin1String(name));
        button->setIcon(symbol);
        button->setToolTip(tip);
        button->setAutoRaise(true);
        button->setCheckable(true);
        // Only the button matching cardView starts checked. The two share no button group: their
        // checked states come only from cardView when the toggle is built.
        button->setChecked(cardView == value);
        QObject::connect(button, &QToolButton::clicked, box, [choose, value] { choose(value); });
        row->addWidget(button);
    };
    add("gridView", viewIcon(true), gridText, true);
    add("listView", viewIcon(false), listText, false);
    return box;
}

QWidget* recentFilesPanel(const QList<RecentLocalFile>& files, bool loading, const RecentFilesTexts& texts,
                          std::function<void(const RecentLocalFile&)> open) {
    auto* card = borderedCard("recentFilesPanel");
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 12, 16, 12);
    // With no files, a spinner shows while loading and the empty text otherwise; no header is
    // built.
    if (files.isEmpty()) {
        if (loading) {
            column->addWidget(new ProgressSpinner(24), 0, Qt::AlignCenter);
        } else {
            auto* empty = new L10nText(texts.empty);
            empty->setObjectName(QStringLiteral("noRecentFiles"));
            empty->setAlignment(Qt::AlignCenter);
            column->addWidget(empty);
        }
        return card;
    }
    // Header and rows share this layout: stretches of 4, 3 and 2 for name, location and date, and
    // fixed 80 px and 32 px for size and button, so the columns line up.
    const auto row = [](QWidget* holder, QWidget* name, QWidget* location, QWidget* modified, QWidget* size,
                        QWidget* button) {
        auto* layout = new QHBoxLayout(holder);
        layout->setContentsMargins(0, 6, 0, 6);
        layout->addWidget(name, 4);
        layout->addWidget(location, 3);
        layout->addWidget(modified, 2);
        size->setFixedWidth(80);
        layout->addWidget(size);
        button->setFixedWidth(32);
        layout->addWidget(button);
    };
    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("recentFilesHeader"));
    QList<QLabel*> titles;
    for (const QString& title : {texts.name, texts.location, texts.modified, texts.size}) {
        auto* label = plainLabel(title);
        label->setStyleSheet(QStringLiteral("color: #80868B; font-size: 11px;"));
        titles.append(label);
    }
    // A blank widget takes the button's place so the header columns match the rows.
    row(header, titles[0], titles[1], titles[2], titles[3], new QWidget);
    column->addWidget(header);
    for (const RecentLocalFile& file : files) {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        column->addWidget(line);
        auto* holder = new ClickableFrame;
        holder->setObjectName(QStringLiteral("recentFileRow"));
        // The path is kept on the row for code that looks rows up later.
        holder->setProperty("path", file.path);
        auto* name = new QWidget;
        auto* nameRow = new QHBoxLayout(name);
        nameRow->setContentsMargins(0, 0, 0, 0);
        auto* fileIcon = new QLabel;
        fileIcon->setPixmap(icon(QStyle::SP_FileIcon).pixmap(18, 18));
        nameRow->addWidget(fileIcon);
        nameRow->addWidget(new ElidedLabel(file.name(), "recentFileName"), 1);
        auto* more = new QToolButton;
        more->setObjectName(QStringLiteral("recentFileOpen"));
        more->setText(QStringLiteral("⋯"));
        more->setAutoRaise(true);
        row(holder, name, new ElidedLabel(file.location(), "recentFileLocation"),
            plainLabel(shortDate(file.modified, texts.justNow), "recentFileModified"),
            plainLabel(formatBytes(file.size), "recentFileSize"), more);
        // The "⋯" button and a double click both call open with a copy of this file; open must be
        // set.
        QObject::connect(more, &QToolButton::clicked, holder, [open, file] { open(file); });
        QObject::connect(holder, &ClickableFrame::doubleClicked, holder, [open, file] { open(file); });
        column->addWidget(holder);
    }
    return card;
}

ClickableFrame* sharedFolderCard(const SharedFolder& folder, const QString& fallbackDevice,
                                 std::function<void()> open, std::function<void()> manage,
                                 const QString& goneNote, std::function<void()> remove) {
    // Any non-empty note marks the folder as gone.
    const bool gone = !goneNote.isEmpty();
    auto* card = new ClickableFrame;
    card->setObjectName(QStringLiteral("sharedFolderCard"));
    card->setProperty("folderPublicId", folder.folderPublicId);
    card->setProperty("gone", gone);
    card->setStyleSheet(
        gone ? QStringLiteral("QFrame#sharedFolderCard { background: #F6F7F9; border: 1px dashed #C4C8CE; "
                              "border-radius: 14px; } QFrame#sharedFolderCard QLabel { color: #80868B; }")
             : QStringLiteral("QFrame#sharedFolderCard { background: white; border: 1px solid #E3E6EA; "
                              "border-radius: 14px; }"));
    // Cards keep between 200×180 and 270×220 px in the folder grid.
    card->setMaximumSize(270, 220);
    card->setMinimumSize(200, 180);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(16, 14, 12, 14);
    auto* top = new QHBoxLayout;
    auto* folderIcon = new QLabel;
    folderIcon->setPixmap(icon(QStyle::SP_DirLinkIcon).pixmap(48, 48));
    top->addWidget(folderIcon, 0, Qt::AlignTop);
    top->addStretch(1);
    // A gone folder can no longer be opened or managed, only removed when a remove callback is
    // given.
    if (gone) {
        manage = {};
        open = {};
    }
    // With neither manage nor remove, no menu button is shown.
    if (manage || remove) {
        auto* menuButton = new QToolButton;
        menuButton->setObjectName(QStringLiteral("sharedFolderMenu"));
        menuButton->setText(QStringLiteral("⋮"));
        menuButton->setToolTip(AppStrings::current().literal(QStringLiteral("공유 관리")));
        menuButton->setAutoRaise(true);
        menuButton->setPopupMode(QToolButton::InstantPopup);
        auto* menu = new QMenu(menuButton);
        if (manage) {
            QAction* action =
                menu->addAction(QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView),
                                AppStrings::current().literal(QStringLiteral("타인 공유 관리")));
            action->setData(QStringLiteral("manage"));
            QObject::connect(action, &QAction::triggered, card, [manage] { manage(); });
        }
        if (remove) {
            QAction* action = menu->addAction(QApplication::style()->standardIcon(QStyle::SP_TrashIcon),
                                              AppStrings::current().text(QStringLiteral("removeGoneFolder")));
            action->setData(QStringLiteral("remove"));
            QObject::connect(action, &QAction::triggered, card, [remove] { remove(); });
        }
        menuButton->setMenu(menu);
        top->addWidget(menuButton, 0, Qt::AlignTop);
    }
    column->addLayout(top);
    column->addStretch(1);
    auto* name = new ElidedLabel(folder.name, "sharedFolderName");
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    column->addWidget(name);
    // Falls back to fallbackDevice when the folder gives no provider device name.
    column->addWidget(plainLabel(folder.providerDeviceName.value_or(fallbackDevice), "sharedFolderDevice"));
    if (gone) {
        column->addWidget(plainLabel(goneNote, "sharedFolderHint"));
    } else {
        auto* hint = new L10nText(QStringLiteral("더블클릭하여 파일 열기"));
        hint->setObjectName(QStringLiteral("sharedFolderHint"));
        column->addWidget(hint);
    }
    // The check matters here: open is empty for gone folders and may be empty when given, and a
    // double click then does nothing.
    QObject::connect(card, &ClickableFrame::doubleClicked, card, [open] {
        if (open) {
            open();
        }
    });
    return card;
}

}  // namespace pelmar
