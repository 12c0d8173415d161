// The trash of one sync root of this PC: what synchronisation or the user deleted inside the root,
// kept for the retention period. The user restores an item, the deletion batch it belongs to or a
// deleted folder, restores the ticked items together, or deletes items for good after a question.
// Each action is one run: busy, the core call(s), then a reload and a short message, or the error.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

#include "bridge/sync_core_records.h"
#include "widgets/page_frame.h"

class QToolButton;
class QVBoxLayout;

namespace pelmar {

class SyncCoreBridge;

class TrashScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    enum class TrashAction { restore, restoreBatch, restoreFolder, remove };

    // The name people know a device by, from its id; the id itself when it is not known.
    using DeviceNames = std::function<QString(const QString& deviceId)>;

    // `bridge` must outlive the page. The trash is read when the page is first shown.
    TrashScreen(const SyncCoreBridge& bridge, QString rootId, QWidget* parent = nullptr);
    TrashScreen(const SyncCoreBridge& bridge, QString rootId, DeviceNames deviceNames, QWidget* parent = nullptr);

    // Reads the policy and the items again; the selection keeps the ids still listed.
    void load();
    // One item's action from its menu; `remove` asks first.
    QCoro::Task<> runItemAction(TrashItemInfo item, TrashAction action);
    // Restores the ticked items one by one in list order; the first failure ends the run.
    void restoreSelection();
    // Asks, then deletes the ticked items for good.
    QCoro::Task<> deleteSelection();
    void toggleSelected(const QString& trashRecordId);

    bool isLoading() const { return m_loading; }
    bool isBusy() const { return m_busy; }
    const QList<TrashItemInfo>& entries() const { return m_entries; }
    const QStringList& selection() const { return m_selection; }
    const std::optional<QString>& errorText() const { return m_error; }

    // "2025-03-07 09:05" in the PC's local time.
    static QString formatTime(qint64 epochMs);

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void runAction(const std::function<QString()>& action);
    QCoro::Task<> deletePermanently(QStringList ids);
    void rebuild();
    QWidget* buildCard(const TrashItemInfo& item);

    const SyncCoreBridge& m_bridge;
    QString m_rootId;
    DeviceNames m_deviceNames;
    std::optional<TrashPolicyInfo> m_policy;
    QList<TrashItemInfo> m_entries;
    QStringList m_selection;  // in the order the items were ticked
    bool m_loading = true;
    bool m_busy = false;
    bool m_started = false;
    std::optional<QString> m_error;

    QToolButton* m_restoreSelected;
    QToolButton* m_deleteSelected;
    QToolButton* m_refresh;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};

}  // namespace pelmar
