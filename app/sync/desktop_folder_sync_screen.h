// The sync roots of this PC: one card per root with its switch, counts, scan progress and actions.
// The user adds a root from a folder picker, moves a root to another folder, removes it, pauses or
// resumes it, rescans it and opens its per-root pages. Every core call is one synchronous call on
// the event loop; the page keeps no memory of folders beyond what the core lists.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <functional>
#include <optional>

#include "api/cloud_device.h"
#include "bridge/sync_core_records.h"
#include "widgets/page_frame.h"

class QTimer;
class QToolButton;
class QPushButton;
class QVBoxLayout;

namespace pelmar {

class SyncCoreBridge;

class DesktopFolderSyncScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // The per-root pages that a root's card opens.
    enum class RootPage { selectiveSync, fileVersions, trash, duplicateFiles };

    struct Options {
        QList<CloudDevice> devices;
        std::optional<QString> deviceId;
        // Opens the share centre for a root.
        std::function<void(SyncRootInfo)> openSharing;
        // Keeps the remembered folder list in step with a moved root.
        std::function<QCoro::Task<>(QString oldPath, QString newPath)> replacePath;
        // Forgets a removed root's folder and its shared folder on the server.
        std::function<QCoro::Task<>(SyncRootInfo root)> forgetFolder;
        // Shows a per-root page above this one.
        std::function<void(QWidget*)> openPage;
        // Builds a per-root page for `openPage`; none when the window has no such page.
        std::function<QWidget*(RootPage page, const SyncRootInfo& root)> buildRootPage;
        // The folder picker; none when the user chose nothing. The system's dialog by default.
        std::function<QCoro::Task<std::optional<QString>>(QWidget* parent, QString title)> pickFolder;
    };

    // `bridge` may be null when no sync core is available; otherwise it must outlive the page.
    DesktopFolderSyncScreen(const SyncCoreBridge* bridge, Options options, QWidget* parent = nullptr);

    QCoro::Task<> refresh();
    QCoro::Task<> pollActiveJobs();
    QCoro::Task<> addFolder();
    QCoro::Task<> changeFolder(SyncRootInfo root);
    QCoro::Task<> removeFolder(SyncRootInfo root);
    QCoro::Task<> toggle(SyncRootInfo root, bool enabled);
    QCoro::Task<> scan(SyncRootInfo root);
    void settings(const SyncRootInfo& root);

    bool isLoading() const { return m_loading; }
    const QList<SyncRootInfo>& roots() const { return m_roots; }
    const QMap<QString, ScanJobInfo>& scanJobs() const { return m_jobs; }
    const QSet<QString>& busyRoots() const { return m_busy; }
    const std::optional<QString>& errorText() const { return m_error; }

    // The key under which two paths name the same folder: the canonical path of an existing folder
    // (links resolved), else the path with "\" as "/" and no trailing "/". Letter case is kept,
    // since on this system folders that differ only in case are different folders.
    static QString normalizedPath(const QString& path);
    // The path without the extended-length prefix "\\?\".
    static QString displayPath(const QString& path);
    // "512 B", "1.5 KB", "3.0 GB"; amounts past the terabytes stay in TB.
    static QString formatBytes(qint64 bytes);

  private:
    void rebuild();
    QWidget* rootTile(const SyncRootInfo& root);
    bool isRunning(const QString& rootId) const;
    // True when `path` names the folder of a root other than `exceptRootId`.
    bool isRegistered(const QString& path, const QString& exceptRootId) const;
    void showError(const std::exception& error);
    void openRootPage(RootPage page, const SyncRootInfo& root);

    const SyncCoreBridge* m_bridge;
    Options m_options;
    QList<SyncRootInfo> m_roots;
    bool m_loading = true;
    std::optional<QString> m_error;
    QMap<QString, ScanJobInfo> m_jobs;
    QSet<QString> m_busy;
    QTimer* m_poll;
    QToolButton* m_add;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
};


}  // namespace pelmar
