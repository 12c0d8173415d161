/*
 * Shows the indexed subfolders of one sync root, each with its sync mode and its local and total
 * size, and changes those modes in the sync core. refresh lists the folders from the core. apply
 * sends one mode change for a set of folder ids, lists again and reports the outcome in a snack
 * bar; removeLocal asks first and then applies online-only with local removal. rebuild discards
 * and redraws the whole content from the page's state (loading, busy, error, listed nodes and
 * selected ids) after every change of that state. The selection is a duplicate-free list of folder
 * ids, pruned on each successful refresh to the ids still listed.
 */
#include "sync/desktop_selective_sync_screen.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "l10n/l10n_text.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

namespace {

// The fixed height of each folder row, in pixels.
constexpr int kRowHeight = 76;

QString lit(const char* text) {
    return syncPageLiteral(QString::fromUtf8(text));
}

// included, and any value outside the two other cases, reads as stored locally.
QString rowLabel(SelectiveSyncMode mode) {
    switch (mode) {
        case SelectiveSyncMode::onlineOnly:
            return lit("Online only");
        case SelectiveSyncMode::excluded:
            return lit("Excluded");
        case SelectiveSyncMode::included:
            break;
    }
    return lit("Stored locally");
}

// The icon for each mode; included and any other value fall back to the save-button icon.
QStyle::StandardPixmap modeIcon(SelectiveSyncMode mode) {
    switch (mode) {
        case SelectiveSyncMode::onlineOnly:
            return QStyle::SP_DriveNetIcon;
        case SelectiveSyncMode::excluded:
            return QStyle::SP_DirClosedIcon;
        case SelectiveSyncMode::included:
            break;
    }
    return QStyle::SP_DialogSaveButton;
}

// An icon-only button shows the standard icon with the label as its tooltip; any other button
// shows the label as text and ignores icon.
QToolButton* actionButton(const QString& name, const QString& label, bool iconOnly = false,
                          QStyle::StandardPixmap icon = QStyle::SP_CustomBase) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    if (iconOnly) {
        button->setIcon(button->style()->standardIcon(icon));
        button->setToolTip(label);
    } else {
        button->setText(label);
    }
    return button;
}

// A folder's name on one line, cut with an ellipsis; the name is the user's, never translated.
class FolderNameLabel : public QLabel {
  public:
    // The ignored horizontal size policy lets the layout squeeze the label below its text width;
    // the tooltip keeps the full name reachable.
    explicit FolderNameLabel(const QString& name) : QLabel(name) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setToolTip(name);
    }

  protected:
    // Paints the text itself, cut at the right with an ellipsis to the current width, because the
    // label may be narrower than its text.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(contentsRect(), Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width()));
    }
};

}  // namespace

DesktopSelectiveSyncScreen::DesktopSelectiveSyncScreen(const SyncCoreBridge& bridge, QString rootId,
                                                       QString rootLabel, QWidget* parent)
    : DesktopPageScaffold(rootLabel + QStringLiteral(" selective sync"), new QWidget,
                          {actionButton(QStringLiteral("selectAll"), lit("Select all")),
                           actionButton(QStringLiteral("clearSelection"), lit("Clear selection"))},
                          nullptr, QMargins(24, 20, 24, 24), parent),
      m_bridge(bridge),
      m_rootId(std::move(rootId)) {
    setObjectName(QStringLiteral("selectiveSyncScreen"));
    m_selectAll = findChild<QToolButton*>(QStringLiteral("selectAll"));
    m_clearSelection = findChild<QToolButton*>(QStringLiteral("clearSelection"));
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    // Select all adds every listed folder id that is not yet selected, keeping earlier selections
    // in their order.
    connect(m_selectAll, &QToolButton::clicked, this, [this] {
        for (const SelectiveSyncNode& node : m_nodes) {
            if (!m_selection.contains(node.directoryItemId)) {
                m_selection.append(node.directoryItemId);
            }
        }
        rebuild();
    });
    connect(m_clearSelection, &QToolButton::clicked, this, [this] {
        m_selection.clear();
        rebuild();
    });
    // The first rebuild runs before anything is listed or selected, so both toolbar buttons start
    // disabled.
    rebuild();
    // The progress indicator shows before the first call into the core.
    QTimer::singleShot(0, this, &DesktopSelectiveSyncScreen::refresh);
}

// Depth is clamped to 0..8, then 20 pixels per level plus 8: depth 3 gives 68, depth 12 gives 168,
// and a negative depth gives 8.
int DesktopSelectiveSyncScreen::rowIndent(qint64 depth) {
    return int(std::min<qint64>(std::max<qint64>(depth, 0), 8)) * 20 + 8;
}

QString DesktopSelectiveSyncScreen::rowDetail(const SelectiveSyncNode& node) {
    QString line = rowLabel(node.effectiveMode);
    // Only a folder below the top level without its own mode is marked inherited; a top-level
    // folder never is.
    if (!node.explicitMode && node.depth > 0) {
        line += lit(" (inherited)");
    }
    return line + QStringLiteral(" | ") + formatSyncPageBytes(node.localSize) + lit(" local of ") +
           formatSyncPageBytes(node.totalSize);
}

// On failure, the previous nodes and selection stay as they were and only the error is set;
// loading ends either way.
void DesktopSelectiveSyncScreen::refresh() {
    try {
        QList<SelectiveSyncNode> nodes = m_bridge.listSelectiveSync(m_rootId);
        QSet<QString> listed;
        for (const SelectiveSyncNode& node : nodes) {
            listed.insert(node.directoryItemId);
        }
        // Selected ids that are no longer listed are dropped, so the bulk bar never counts or
        // applies to vanished folders.
        m_selection.removeIf([&](const QString& id) { return !listed.contains(id); });
        m_nodes = std::move(nodes);
        m_error.reset();
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    m_loading = false;
    rebuild();
}

void DesktopSelectiveSyncScreen::apply(const QStringList& ids, SelectiveSyncMode mode, bool removeLocal) {
    const QStringList copy = ids;
    // Nothing happens for an empty id list or while another change runs.
    if (copy.isEmpty() || m_busy) {
        return;
    }
    m_busy = true;
    m_error.reset();
    // Redrawn before the call, so the busy bar shows and the row menus and bulk buttons are
    // disabled.
    rebuild();
    try {
        const SelectiveSyncResult result = m_bridge.updateSelectiveSync(m_rootId, copy, mode, removeLocal);
        // refresh catches its own failures, so a failed listing leaves an error banner while the
        // change's message still shows; the selection is cleared after every successful change,
        // bulk or single.
        refresh();
        m_selection.clear();
        QString message;
        // Example: 12 removed and 2 kept gives "12 files removed locally, ", the reclaimed size,
        // then " reclaimed, 2 kept: no other device holds them."
        if (removeLocal) {
            message = QString::number(result.removedFiles) + lit(" files removed locally, ") +
                      formatSyncPageBytes(result.reclaimedBytes);
            // A copy no other device holds stays: the user learns that not everything was freed.
            message += result.keptFiles == 0
                           ? lit(" reclaimed.")
                           : lit(" reclaimed") + QStringLiteral(", ") + QString::number(result.keptFiles) +
                                 lit(" kept: no other device holds them") + QLatin1Char('.');
        } else if (result.queuedFiles < 1) {
            // When nothing was queued for download, the message counts the updated folder settings
            // instead.
            message = QString::number(result.updatedCount) + lit(" folder settings updated.");
        } else {
            message = QString::number(result.queuedFiles) + lit(" files queued for download.");
        }
        SnackBar::show(this, message);
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    // Cleared after success or failure alike, so the controls come back and any error shows in the
    // banner.
    m_busy = false;
    rebuild();
}

QCoro::Task<> DesktopSelectiveSyncScreen::removeLocal(SelectiveSyncNode node) {
    // The page may close while the question is open; the guard stops apply from running on a
    // destroyed page.
    QPointer<DesktopSelectiveSyncScreen> self(this);
    auto asking = askSyncPageQuestion(
        this, QStringLiteral("removeLocalDialog"), lit("Remove local files?"),
        node.name +
            lit(" will remain available from online replica devices. This does not delete the remote files."),
        lit("Cancel"),
        {{QStringLiteral("removeLocally"), lit("Remove locally"), QStringLiteral("yes"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    // Any answer other than the removal button's "yes", including cancelling or closing the
    // dialog, does nothing.
    if (!self || answer != QStringLiteral("yes")) {
        co_return;
    }
    apply({node.directoryItemId}, SelectiveSyncMode::onlineOnly, true);
}

// Keeps the selection free of duplicates; each tick change redraws, so the count and the bulk bar
// follow.
void DesktopSelectiveSyncScreen::setSelected(const QString& id, bool selected) {
    if (selected && !m_selection.contains(id)) {
        m_selection.append(id);
    } else if (!selected) {
        m_selection.removeAll(id);
    }
    rebuild();
}

void DesktopSelectiveSyncScreen::rebuild() {
    // Select all needs listed folders; clear needs a selection.
    m_selectAll->setEnabled(!m_nodes.isEmpty());
    m_clearSelection->setEnabled(!m_selection.isEmpty());
    QVBoxLayout* column = replaceContent(m_content, m_column, 8);
    // Shown once filled: a child added to a shown widget would only appear after the event loop ran.
    const ShowWhenFilled showing{m_content};
    // While loading, only the spinner shows.
    if (m_loading) {
        column->addWidget(new ProgressSpinner(32), 1, Qt::AlignCenter);
        return;
    }
    if (m_busy) {
        auto* progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("busyBar"));
        // A 0..0 range makes the bar an indeterminate busy indicator.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedHeight(4);
        column->addWidget(progress);
    }
    if (!m_selection.isEmpty()) {
        column->addWidget(buildBulkBar());
    }
    if (m_error) {
        auto* banner = new SyncPageErrorBanner(*m_error, lit("Dismiss"));
        // Dismissing only clears the error and redraws; it does not list again.
        connect(banner, &SyncPageErrorBanner::dismissed, this, [this] {
            m_error.reset();
            rebuild();
        });
        column->addWidget(banner);
    }
    // After a failed first listing, this text shows below the error banner.
    if (m_nodes.isEmpty()) {
        auto* empty = new L10nText(QStringLiteral("No indexed subfolders are available."));
        empty->setObjectName(QStringLiteral("emptyText"));
        empty->setAlignment(Qt::AlignCenter);
        column->addWidget(empty, 1);
        return;
    }
    const auto [scroll, rows] = rowList(QStringLiteral("folderList"), 0);
    for (const SelectiveSyncNode& node : m_nodes) {
        rows->addWidget(buildRow(node));
    }
    rows->addStretch(1);
    column->addWidget(scroll, 1);
}

QWidget* DesktopSelectiveSyncScreen::buildBulkBar() {
    auto* bar = new QFrame;
    bar->setObjectName(QStringLiteral("bulkBar"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 4, 8, 4);
    auto* count = new QLabel(QString::number(m_selection.size()) + lit(" selected"));
    count->setObjectName(QStringLiteral("selectedCount"));
    row->addWidget(count, 1);
    struct Choice {
        const char* name;
        const char* tooltip;
        SelectiveSyncMode mode;
    };
    // Each bulk button applies its mode to the whole current selection and is disabled while a
    // change runs.
    for (const Choice& choice : {Choice{"bulkKeepLocal", "Keep local", SelectiveSyncMode::included},
                                 Choice{"bulkOnlineOnly", "Online only", SelectiveSyncMode::onlineOnly},
                                 Choice{"bulkExclude", "Exclude", SelectiveSyncMode::excluded}}) {
        auto* button =
            actionButton(QString::fromUtf8(choice.name), lit(choice.tooltip), true, modeIcon(choice.mode));
        button->setEnabled(!m_busy);
        const SelectiveSyncMode mode = choice.mode;
        connect(button, &QToolButton::clicked, this, [this, mode] { apply(m_selection, mode); });
        row->addWidget(button);
    }
    return bar;
}

QWidget* DesktopSelectiveSyncScreen::buildRow(const SelectiveSyncNode& node) {
    auto* rowWidget = new QFrame;
    rowWidget->setObjectName(QStringLiteral("folderRow"));
    rowWidget->setProperty("directoryItemId", node.directoryItemId);
    rowWidget->setFixedHeight(kRowHeight);
    auto* row = new QHBoxLayout(rowWidget);
    // The left margin grows with depth through rowIndent, so the flat list reads as a tree.
    row->setContentsMargins(rowIndent(node.depth), 0, 8, 0);
    auto* tick = new QCheckBox;
    tick->setObjectName(QStringLiteral("folderTick"));
    tick->setChecked(m_selection.contains(node.directoryItemId));
    const QString id = node.directoryItemId;
    // Ticks go through setSelected, which redraws the whole list.
    connect(tick, &QCheckBox::toggled, this, [this, id](bool on) { setSelected(id, on); });
    row->addWidget(tick);
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(modeIcon(node.effectiveMode)).pixmap(24, 24));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* name = new FolderNameLabel(node.name);
    name->setObjectName(QStringLiteral("folderName"));
    texts->addWidget(name);
    auto* detail = new QLabel(rowDetail(node));
    detail->setObjectName(QStringLiteral("folderDetail"));
    texts->addWidget(detail);
    row->addLayout(texts, 1);

    auto* menuButton = actionButton(QStringLiteral("folderMenu"), lit("Folder sync options"), true,
                                    QStyle::SP_TitleBarUnshadeButton);
    // InstantPopup opens the menu on any click of the button.
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setEnabled(!m_busy);
    auto* menu = new QMenu(menuButton);
    menu->setObjectName(QStringLiteral("folderMenuItems"));
    // Each action carries a string code in its data, and the triggered handler below dispatches on
    // that code.
    const auto add = [&](const char* label, const char* value) {
        QAction* action = menu->addAction(lit(label));
        action->setData(QString::fromUtf8(value));
    };
    add("Keep on this device", "included");
    add("Online only", "online_only");
    add("Exclude from sync", "excluded");
    menu->addSeparator();
    add("Download now", "download");
    add("Remove local files", "remove");
    // The node is captured by value, so the handler does not depend on m_nodes after a later
    // refresh.
    connect(menu, &QMenu::triggered, this, [this, node](QAction* action) {
        const QString value = action->data().toString();
        // Removing local files asks first; the other choices apply at once to this one folder.
        if (value == QLatin1String("remove")) {
            removeLocal(node);
        } else if (value == QLatin1String("online_only")) {
            apply({node.directoryItemId}, SelectiveSyncMode::onlineOnly);
        } else if (value == QLatin1String("excluded")) {
            apply({node.directoryItemId}, SelectiveSyncMode::excluded);
        } else {
            // "Download now" asks for the same as keeping the folder: its missing files are fetched.
            apply({node.directoryItemId}, SelectiveSyncMode::included);
        }
    });
    menuButton->setMenu(menu);
    row->addWidget(menuButton);
    return rowWidget;
}

}  // namespace pelmar
