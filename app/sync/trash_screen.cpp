/*
 * Shows one sync root's trash as a scrolling list of cards, each with a tick box and a menu of
 * actions, under toolbar buttons that restore or delete the ticked items and refresh the list. The
 * screen holds the loaded policy and items, the ticked ids, the loading and busy flags and any
 * error text, and each change ends in rebuild, which lays out the whole content again from that
 * state. load reads the policy and items from the bridge when the page is first shown and on
 * Refresh. Every action goes through runAction, which marks the screen busy, calls the core
 * synchronously, clears the ticks, reloads and shows a short message or keeps the error. Permanent
 * deletion first awaits a confirmation dialog in deletePermanently.
 */
#include "sync/trash_screen.h"

#include <algorithm>

#include <QCheckBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QScrollArea>
#include <QSet>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "bridge/sync_core_bridge.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

namespace {

// Looks the key up in the current string table and fills any named placeholders from `values`.
QString localized(const char* key, const QHash<QString, QString>& values = {}) {
    return AppStrings::current().text(QString::fromUtf8(key), values);
}

// Fills the "count" placeholder; both the delete warning and the result messages use it.
QString counted(const char* key, qint64 count) {
    return localized(key, {{QStringLiteral("count"), QString::number(count)}});
}

// A flat icon button; the object name is how the constructor finds the toolbar buttons again, and
// how each row's menu button is named.
QToolButton* symbolButton(const QString& name, QStyle::StandardPixmap symbol, const QString& tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(button->style()->standardIcon(symbol));
    button->setToolTip(tooltip);
    return button;
}

// A card row that toggles its item's selection when clicked anywhere outside its own controls.
class TrashEntryRow : public QFrame {
  public:
    // Set by buildCard to toggle the row's item; while it is unset, clicks on the row do nothing.
    std::function<void()> onClick;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Only a left-button release that is still inside the row counts, so pressing and then
        // dragging out of the row does not toggle it.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) {
            onClick();
        }
        // The base class gets the event whether or not the row toggled.
        QFrame::mouseReleaseEvent(event);
    }
};

}  // namespace

// Without a device-name lookup, rows show the raw device id of whoever deleted the item.
TrashScreen::TrashScreen(const SyncCoreBridge& bridge, QString rootId, QWidget* parent)
    : TrashScreen(bridge, std::move(rootId), DeviceNames(), parent) {}

TrashScreen::TrashScreen(const SyncCoreBridge& bridge, QString rootId, DeviceNames deviceNames, QWidget* parent)
    : DesktopPageScaffold(
          localized("trash"), new QWidget,
          // Restoring puts an item back: the icon of going back, apart from Refresh's.
          {symbolButton(QStringLiteral("trashRestoreSelected"), QStyle::SP_ArrowBack,
                        localized("trashRestoreSelected")),
           symbolButton(QStringLiteral("trashDeleteSelected"), QStyle::SP_TrashIcon,
                        localized("trashDeleteSelected")),
           symbolButton(QStringLiteral("refresh"), QStyle::SP_BrowserReload, localized("refresh"))},
          nullptr, QMargins(24, 20, 24, 24), parent),
      m_bridge(bridge),
      m_rootId(std::move(rootId)),
      m_deviceNames(std::move(deviceNames)) {
    setObjectName(QStringLiteral("trashScreen"));
    // The buttons handed to the scaffold are found back by the object names symbolButton gave
    // them; rebuild uses these pointers on every call.
    m_restoreSelected = findChild<QToolButton*>(QStringLiteral("trashRestoreSelected"));
    m_deleteSelected = findChild<QToolButton*>(QStringLiteral("trashDeleteSelected"));
    m_refresh = findChild<QToolButton*>(QStringLiteral("refresh"));
    connect(m_restoreSelected, &QToolButton::clicked, this, &TrashScreen::restoreSelection);
    // deleteSelection returns a task, so it is called from a lambda and its task is not kept.
    connect(m_deleteSelected, &QToolButton::clicked, this, [this] { deleteSelection(); });
    connect(m_refresh, &QToolButton::clicked, this, &TrashScreen::load);
    // The column lays out body(); rebuild fills it again on each call.
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    // The first build shows only the spinner, since m_loading starts true.
    rebuild();
}

QString TrashScreen::formatTime(qint64 epochMs) {
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(epochMs).toLocalTime();
    // The year is written as a plain number, followed by month, day, hour and minute, each with
    // two digits, in the PC's local time.
    return QString::number(time.date().year()) + time.toString(QStringLiteral("-MM-dd HH:mm"));
}

void TrashScreen::showEvent(QShowEvent* event) {
    DesktopPageScaffold::showEvent(event);
    // Later shows, after the page was hidden, do not read the trash again; Refresh does.
    if (!m_started) {
        m_started = true;
        // The progress indicator shows before the first call into the core.
        QTimer::singleShot(0, this, &TrashScreen::load);
    }
}

void TrashScreen::load() {
    try {
        // Both reads finish before any state changes, so a throw from either leaves the policy,
        // the items and the ticks as they were and only sets the error.
        TrashPolicyInfo policy = m_bridge.getTrashPolicy(m_rootId);
        QList<TrashItemInfo> entries = m_bridge.listTrash(m_rootId);
        QSet<QString> listed;
        for (const TrashItemInfo& item : entries) {
            listed.insert(item.id);
        }
        // Ticks of items that are no longer listed are dropped; the ids still listed keep their
        // ticking order.
        m_selection.removeIf([&](const QString& id) { return !listed.contains(id); });
        m_policy = policy;
        m_entries = std::move(entries);
        // A previous error is cleared only when both reads succeed.
        m_error.reset();
    } catch (const std::exception& error) {
        m_error = syncPageFailureText(error);
    }
    // Loading ends either way, so a failed first read shows the error banner and the empty state
    // instead of the spinner.
    m_loading = false;
    rebuild();
}

// Runs one core action synchronously; `action` returns the message shown after it succeeds, and
// any exception it throws becomes the error text.
void TrashScreen::runAction(const std::function<QString()>& action) {
    m_busy = true;
    m_error.reset();
    // The page is rebuilt with rows and buttons disabled before the call starts.
    rebuild();
    try {
        const QString result = action();
        // The ticks are cleared before the reload, so the new list starts with none ticked.
        m_selection.clear();
        load();
        SnackBar::show(this, result);
    } catch (const std::exception& error) {
        // Part of a run may have gone through before it failed: the list is read again, so that what
        // was restored or deleted leaves the list and the selection, and the error stays shown.
        const QString failure = syncPageFailureText(error);
        // load clears m_error when it succeeds, so the failure text is set after it and stays
        // shown.
        load();
        m_error = failure;
    }
    m_busy = false;
    rebuild();
}

QCoro::Task<> TrashScreen::runItemAction(TrashItemInfo item, TrashAction action) {
    // An action requested while another runs is dropped, not queued.
    if (m_busy) {
        co_return;
    }
    switch (action) {
        case TrashAction::restore:
            runAction([this, item] {
                return counted("trashItemsRestored", m_bridge.restoreTrashEntry(m_rootId, item.id).completed);
            });
            break;
        case TrashAction::restoreBatch:
            // Without a batch id this action does nothing; the menu offers it only for batches
            // shared with other listed items.
            if (item.deletionBatchId) {
                runAction([this, item] {
                    return counted("trashItemsRestored",
                                   m_bridge.restoreTrashBatch(m_rootId, *item.deletionBatchId).completed);
                });
            }
            break;
        // The folder is named by the item's original relative path, not by its id.
        case TrashAction::restoreFolder:
            runAction([this, item] {
                return counted("trashItemsRestored",
                               m_bridge.restoreTrashFolder(m_rootId, item.originalRelativePath).completed);
            });
            break;
        case TrashAction::remove: {
            // One item's deletion asks the same question as deleting the ticked items.
            auto deleting = deletePermanently({item.id});
            co_await std::move(deleting);
            break;
        }
    }
}

void TrashScreen::restoreSelection() {
    if (m_busy || m_selection.isEmpty()) {
        return;
    }
    // The list's order, not the ticking order: items restore as the user sees them listed.
    QStringList ids;
    for (const TrashItemInfo& item : m_entries) {
        if (m_selection.contains(item.id)) {
            ids.append(item.id);
        }
    }
    // The ids are captured by value. A throw from any restore leaves the loop at once, and
    // runAction's reload then drops the items already restored. Calls that report 1, 1 and 4 give
    // a total of 6.
    runAction([this, ids] {
        qint64 completed = 0;
        for (const QString& id : ids) {
            completed += m_bridge.restoreTrashEntry(m_rootId, id).completed;
        }
        return counted("trashItemsRestored", completed);
    });
}

QCoro::Task<> TrashScreen::deleteSelection() {
    if (m_busy || m_selection.isEmpty()) {
        co_return;
    }
    // Here the ids go in ticking order, unlike restoreSelection's list order.
    auto deleting = deletePermanently(m_selection);
    co_await std::move(deleting);
}

QCoro::Task<> TrashScreen::deletePermanently(QStringList ids) {
    // The page may be destroyed while the dialog waits; the guarded pointer then becomes null and
    // the rest is skipped.
    QPointer<TrashScreen> self(this);
    auto asking =
        askSyncPageQuestion(this, QStringLiteral("trashDeleteDialog"), localized("trashDeleteTitle"),
                            counted("trashDeleteWarning", ids.size()), localized("cancel"),
                            {{QStringLiteral("trashDeleteConfirm"), localized("trashDeletePermanently"),
                              QStringLiteral("yes"), true}});
    const std::optional<QString> answer = co_await std::move(asking);
    // Cancelling or closing the dialog ends here; busy is checked again because another action may
    // have started while the question was open.
    if (!self || answer != QStringLiteral("yes") || m_busy) {
        co_return;
    }
    runAction([this, ids] {
        return counted("trashItemsDeleted", m_bridge.permanentlyDeleteTrash(m_rootId, ids).completed);
    });
}

void TrashScreen::toggleSelected(const QString& trashRecordId) {
    if (m_busy) {
        return;
    }
    // removeOne returns false when the id is absent, so this one call both unticks and ticks.
    if (!m_selection.removeOne(trashRecordId)) {
        m_selection.append(trashRecordId);
    }
    rebuild();
}

void TrashScreen::rebuild() {
    // The two selection buttons appear only while at least one item is ticked; all three buttons
    // are disabled while busy.
    const bool selected = !m_selection.isEmpty();
    m_restoreSelected->setVisible(selected);
    m_deleteSelected->setVisible(selected);
    m_restoreSelected->setEnabled(!m_busy);
    m_deleteSelected->setEnabled(!m_busy);
    m_refresh->setEnabled(!m_busy);
    // Each call lays the page out again from its state; widgets from the previous build are not
    // updated in place.
    QVBoxLayout* column = replaceContent(m_content, m_column, 8);
    // Shown once filled: a child added to a shown widget would only appear after the event loop ran.
    const ShowWhenFilled showing{m_content};
    if (m_loading) {
        // While loading, only the spinner shows: no list, banner or retention line.
        column->addWidget(new ProgressSpinner(32), 1, Qt::AlignCenter);
        return;
    }
    const auto [scroll, rows] = rowList(QStringLiteral("trashList"), 8);
    if (m_busy) {
        auto* progress = new QProgressBar;
        progress->setObjectName(QStringLiteral("busyBar"));
        // A range of 0 to 0 makes the bar run without a value, as a busy sign.
        progress->setRange(0, 0);
        progress->setTextVisible(false);
        progress->setFixedHeight(4);
        rows->addWidget(progress);
    }
    // The policy is unset until a load has succeeded.
    if (m_policy) {
        auto* retention = new QWidget;
        auto* line = new QHBoxLayout(retention);
        line->setContentsMargins(0, 0, 0, 0);
        auto* clock = new QLabel;
        clock->setPixmap(style()->standardIcon(QStyle::SP_FileDialogDetailedView).pixmap(18, 18));
        line->addWidget(clock);
        auto* text = new QLabel(localized(
            "trashRetention", {{QStringLiteral("days"), QString::number(m_policy->activeRetentionDays)}}));
        text->setObjectName(QStringLiteral("trashRetention"));
        line->addWidget(text, 1);
        rows->addWidget(retention);
    }
    if (m_error) {
        auto* banner = new SyncPageErrorBanner(*m_error, localized("trashDismiss"));
        // Dismissing only clears the shown text; nothing is asked of the core.
        connect(banner, &SyncPageErrorBanner::dismissed, this, [this] {
            m_error.reset();
            rebuild();
        });
        rows->addWidget(banner);
    }
    rows->addSpacing(8);
    // The empty state still sits below any error banner.
    if (m_entries.isEmpty()) {
        auto* empty =
            new DesktopEmptyState(style()->standardIcon(QStyle::SP_TrashIcon), localized("trashEmpty"));
        empty->setObjectName(QStringLiteral("trashEmptyState"));
        rows->addWidget(empty);
    }
    for (const TrashItemInfo& item : m_entries) {
        rows->addWidget(buildCard(item));
    }
    rows->addStretch(1);
    column->addWidget(scroll, 1);
}

QWidget* TrashScreen::buildCard(const TrashItemInfo& item) {
    auto* row = new TrashEntryRow;
    row->setObjectName(QStringLiteral("trashEntry"));
    row->setProperty("trashRecordId", item.id);
    // A disabled row gets no mouse events, so clicks do not toggle it while busy.
    row->setEnabled(!m_busy);
    const QString id = item.id;
    // The id is copied, not the item referenced, because load replaces m_entries.
    row->onClick = [this, id] { toggleSelected(id); };
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* tick = new QCheckBox;
    tick->setObjectName(QStringLiteral("trashEntryTick"));
    tick->setChecked(m_selection.contains(item.id));
    // setChecked above runs before this connection, so it sends nothing here; the comparison keeps
    // a toggle that already matches the ticks from flipping the item back.
    connect(tick, &QCheckBox::toggled, this, [this, id](bool on) {
        if (on != m_selection.contains(id)) {
            toggleSelected(id);
        }
    });
    line->addWidget(tick);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(item.originalRelativePath);
    title->setObjectName(QStringLiteral("trashEntryPath"));
    texts->addWidget(title);
    QString second = localized("trashExpires", {{QStringLiteral("date"), formatTime(item.expiresAtMs)}});
    // "Deleted together with other items" only where there are other items of its deletion.
    const bool sharedBatch =
        item.deletionBatchId && std::count_if(m_entries.begin(), m_entries.end(), [&](const TrashItemInfo& other) {
            return other.deletionBatchId == item.deletionBatchId;
        }) > 1;
    if (sharedBatch) {
        second += QStringLiteral(" · ") + localized("trashBatch");
    }
    // With no lookup set, the raw device id is shown.
    const QString deletedBy = m_deviceNames ? m_deviceNames(item.deletedByDeviceId) : item.deletedByDeviceId;
    auto* subtitle =
        new QLabel(localized("trashDeletedBy", {{QStringLiteral("device"), deletedBy}}) +
                   QStringLiteral(" · ") + formatTime(item.deletedAtMs) + QLatin1Char('\n') + second);
    subtitle->setObjectName(QStringLiteral("trashEntryDetail"));
    texts->addWidget(subtitle);
    line->addLayout(texts, 1);

    // The row's menu of actions, drawn as a menu rather than as one of its actions.
    auto* menuButton = symbolButton(QStringLiteral("trashActions"), QStyle::SP_ToolBarVerticalExtensionButton,
                                    localized("trashActions"));
    menuButton->setPopupMode(QToolButton::InstantPopup);
    menuButton->setEnabled(!m_busy);
    auto* menu = new QMenu(menuButton);
    // Each entry captures a copy of the item and its action, so it acts on the item as listed when
    // the card was built.
    const auto add = [&](const char* key, TrashAction action) {
        QAction* entry = menu->addAction(localized(key));
        entry->setObjectName(QString::fromUtf8(key));
        connect(entry, &QAction::triggered, this, [this, item, action] { runItemAction(item, action); });
        return entry;
    };
    // Restore is always listed, but greyed out when the item is not restorable.
    add("trashRestore", TrashAction::restore)->setEnabled(item.restorable);
    if (sharedBatch) {
        add("trashRestoreBatch", TrashAction::restoreBatch);
    }
    if (item.isDirectory()) {
        add("trashRestoreFolder", TrashAction::restoreFolder);
    }
    menu->addSeparator();
    add("trashDeletePermanently", TrashAction::remove);
    menuButton->setMenu(menu);
    line->addWidget(menuButton);
    // The card wraps the row with 12 px side and 10 px top and bottom margins.
    return new DesktopSurfaceCard(row, QMargins(12, 10, 12, 10));
}

}  // namespace pelmar
