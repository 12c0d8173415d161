// The folders of one sync root as the sync core has indexed them, each kept on this PC, held online
// only (reachable on the other devices, not stored here) or excluded from sync. The user changes
// one folder from its menu or the ticked folders together, frees a folder's local copies and asks
// for a folder to be downloaded. Every change is one core call followed by a relist.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>
#include <optional>

#include "bridge/sync_core_records.h"
#include "widgets/page_frame.h"

class QToolButton;
class QVBoxLayout;

namespace pelmar {

class SyncCoreBridge;

class DesktopSelectiveSyncScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // `bridge` must outlive the page. The list is read as soon as the event loop runs.
    DesktopSelectiveSyncScreen(const SyncCoreBridge& bridge, QString rootId, QString rootLabel,
                               QWidget* parent = nullptr);

    // Lists the tree again; the selection keeps the ids still listed.
    void refresh();
    // Sets `mode` on the folders; nothing when `ids` is empty or an update is running.
    void apply(const QStringList& ids, SelectiveSyncMode mode, bool removeLocal = false);
    // Asks, then frees the folder's local copies and keeps it online only.
    QCoro::Task<> removeLocal(SelectiveSyncNode node);

    bool isLoading() const { return m_loading; }
    bool isBusy() const { return m_busy; }
    const QList<SelectiveSyncNode>& nodes() const { return m_nodes; }
    const QList<QString>& selection() const { return m_selection; }
    const std::optional<QString>& errorText() const { return m_error; }

    // A row's left inset: levels deeper than 8 line up with level 8.
    static int rowIndent(qint64 depth);
    // The line under a folder's name, e.g. "Online only (inherited) | 0 B local of 1.2 GB".
    static QString rowDetail(const SelectiveSyncNode& node);

  private:
    void rebuild();
    QWidget* buildRow(const SelectiveSyncNode& node);
    QWidget* buildBulkBar();
    void setSelected(const QString& id, bool selected);

    const SyncCoreBridge& m_bridge;
    QString m_rootId;
    QList<SelectiveSyncNode> m_nodes;
    // Insertion-ordered, so a bulk update names the folders in the order they were ticked.
    QList<QString> m_selection;
    bool m_loading = true;
    bool m_busy = false;
    std::optional<QString> m_error;

    QToolButton* m_selectAll;
    QToolButton* m_clearSelection;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar
