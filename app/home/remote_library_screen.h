// What the libraries of another device's photos, videos, music and documents share: choosing the
// providing device (every device of the account but this PC and web sessions) and one of its shared
// roots, listing the whole root and keeping the entries the library shows, a progress bar and an
// error line, the empty texts, and uploads of files dropped anywhere on the page into the root.
// Each library adds its content and what opens when an entry is activated.
#pragma once

#include <QCoroTask>
#include <QFrame>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

#include "files/peer_files.h"
#include "api/cloud_device.h"
#include "bridge/remote_entry.h"
#include "viewers/remote_viewer_request.h"
#include "widgets/page_frame.h"

class QComboBox;
class QProgressBar;
class QScrollArea;
class QStackedLayout;
class QVBoxLayout;

namespace pelmar {

class DesktopSessionController;
class L10nText;
class NativeFileDropRegion;
class P2pRemoteFileTransfers;
class RemoteFileTransfers;

class RemoteLibraryScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    enum class Kind { photos, videos, music, documents };

    struct Options {
        // Shows a page above the library (the home window's page stack); without it a page is shown
        // as a window of its own.
        std::function<void(QWidget*)> openPage;
        // Opens a player or viewer; by default the page `RemoteViewerMap` builds, through `openPage`.
        std::function<void(const RemoteViewerRequest&)> openViewer;
        // Where the photo library keeps its store and thumbnails; empty: the application's.
        QString supportFolder;
    };

    RemoteLibraryScreen(Kind kind, DesktopSessionController& controller, Options options, QWidget* parent = nullptr);
    ~RemoteLibraryScreen() override;

    Kind kind() const { return m_kind; }
    // --- state
    QList<CloudDevice> providers() const;
    const std::optional<CloudDevice>& device() const { return m_device; }
    const std::optional<RemoteRoot>& root() const { return m_root; }
    const QList<RemoteRoot>& roots() const { return m_roots; }
    const QList<RemoteEntry>& entries() const { return m_entries; }
    bool loading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    // The centred text shown instead of the content, empty while the content shows.
    QString emptyText() const;

    // --- operations
    // Refreshes the devices and selects the first online provider.
    QCoro::Task<> initialize();
    QCoro::Task<> selectDevice(CloudDevice device);
    QCoro::Task<> selectRoot(RemoteRoot root);
    // The user's choice by id; nothing happens when it is no longer offered.
    void chooseDevice(const QString& devicePublicId);
    void chooseRoot(const QString& rootId);

    // --- widgets, for the tests
    QComboBox* deviceSelector() const { return m_deviceSelector; }
    QComboBox* rootSelector() const { return m_rootSelector; }
    NativeFileDropRegion* dropRegion() const { return m_dropRegion; }

    // Whether the library shows this entry of the listing.
    static bool keeps(Kind kind, const RemoteEntry& entry);

  protected:
    // Called after every change; `content` is the widget that fills the rest of the page.
    virtual bool hasContent() const { return !m_entries.isEmpty(); }
    virtual void refreshContent() = 0;
    void setContent(QWidget* content);
    // The scrolling list of cards the video, music and documents libraries show ("libraryCards"): a
    // frameless area around a column of cards 8 pixels apart. Returns the column to fill; `scroll` is
    // the area to pass to `setContent`.
    QVBoxLayout* newCardColumn(QScrollArea*& scroll) const;

    PeerFiles peerService() const;
    void openPage(QWidget* page);
    void openViewer(const RemoteViewerRequest& request);
    // A request for `screen` to show `entry` of the chosen root on the chosen device; needs both chosen.
    RemoteViewerRequest viewerRequestFor(RemoteViewerScreen screen, const RemoteEntry& entry) const;
    DesktopSessionController& controller() const { return m_controller; }
    RemoteFileTransfers* transfers() const;
    const Options& options() const { return m_options; }

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    void refresh();
    void rebindDropRegion();

    Kind m_kind;
    DesktopSessionController& m_controller;
    Options m_options;
    std::shared_ptr<P2pRemoteFileTransfers> m_transfers;
    bool m_started = false;
    // Each selection counts up; a listing writes its outcome only while its selection is the newest.
    quint64 m_selection = 0;

    std::optional<CloudDevice> m_device;
    std::optional<RemoteRoot> m_root;
    QList<RemoteRoot> m_roots;
    QList<RemoteEntry> m_entries;
    bool m_loading = true;
    std::optional<QString> m_error;

    QWidget* m_column;
    NativeFileDropRegion* m_dropRegion = nullptr;
    QVBoxLayout* m_bodyLayout;
    QComboBox* m_deviceSelector;
    QComboBox* m_rootSelector;
    QProgressBar* m_progress;
    L10nText* m_errorLine;
    QStackedLayout* m_contentSlot;
    L10nText* m_empty;
    QWidget* m_content = nullptr;
};

// One entry of the video and music libraries: a symbol, the name and the relative path; tapped it
// opens, dragged out of the window it becomes its file.
class RemoteEntryCard : public QFrame {
    Q_OBJECT

  public:
    RemoteEntryCard(const RemoteEntry& entry, const QIcon& icon, QWidget* parent = nullptr);
    const RemoteEntry& entry() const { return m_entry; }

  signals:
    void activated();

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

  private:
    RemoteEntry m_entry;
};

}  // namespace pelmar

namespace pelmar {

// Registers the photo, video, music and documents libraries with the home window's screen map, and
// the document viewer with the remote viewers.
void registerRemoteLibraryScreens();

}  // namespace pelmar
