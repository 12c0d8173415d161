// The home window's mobile backup section: where backups go, which phones are backed up and how
// each is doing, and the photos and videos already in the backup folder, which the user selects,
// opens, shows in the file manager and drags out of the application.
//
// The files are a model/view list whose thumbnails are decoded in workers at the size shown, so a
// folder of thousands of files scrolls smoothly. The selection is a set of paths and the anchor a
// position in the list, as a Shift+click ranges from where the last plain click was.
#pragma once

#include <QAbstractListModel>
#include <QDBusConnection>
#include <QHash>
#include <QListView>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "platform/document_external_actions.h"
#include "api/cloud_device.h"
#include "sync/mobile_backup_service.h"

class QLabel;
class QToolButton;
class QPushButton;
class QVBoxLayout;

namespace pelmar {

class DesktopSessionController;

// "1023 B", "1.5 KB", "1.0 MB", "2.0 GB".
QString formatMobileBackupSize(qint64 bytes);

// Asks the desktop's file manager over D-Bus to show the file selected in its folder; when no file
// manager answers there, `openFolder` opens the folder instead.
void revealInFileManager(const QString& path, QDBusConnection bus, std::function<void(QString)> openFolder);

// The backed-up files as a list model; the thumbnails arrive later through `thumbnailReady`.
class MobileBackupFileModel : public QAbstractListModel {
    Q_OBJECT

  public:
    enum Role { FileRole = Qt::UserRole + 1 };

    explicit MobileBackupFileModel(QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    void setFiles(QList<MobileBackupFile> files);
    const QList<MobileBackupFile>& files() const { return m_files; }

    // The square thumbnail at `pixels`, or none while it is being decoded (or when it cannot be).
    // A missing one starts its worker.
    std::optional<QPixmap> thumbnail(const MobileBackupFile& file, int pixels);
    bool isBroken(const MobileBackupFile& file, int pixels) const;

  private:
    QString cacheKey(const MobileBackupFile& file, int pixels) const;

    QList<MobileBackupFile> m_files;
    QHash<QString, QPixmap> m_thumbnails;
    QSet<QString> m_broken;
    QSet<QString> m_decoding;
};

// The file area: clicks, double clicks, the context menu and the keys go to the screen.
class MobileBackupFileView : public QListView {
    Q_OBJECT

  public:
    explicit MobileBackupFileView(QWidget* parent = nullptr);

    std::function<void(int row, Qt::KeyboardModifiers modifiers)> onClick;
    std::function<void(int row)> onDoubleClick;
    std::function<void(int row, QPoint globalPosition)> onContextMenu;
    // True when the key was handled.
    std::function<bool(QKeyEvent* event)> onKey;
    std::optional<int> pressedRow() const { return m_pressedRow; }
    void setAreaMargins(int margin) { setViewportMargins(margin, margin, margin, margin); }

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    std::optional<int> m_pressedRow;
};

// What the screen does outside itself; each is the desktop's own when not set.
struct MobileBackupScreenOptions {
    DocumentExternalActions documents = DocumentExternalActions();
    // The folder picker; none when cancelled.
    std::function<std::optional<QString>(QWidget* parent, QString title)> chooseFolder;
    // Opens a folder in the file manager.
    std::function<void(QString path)> openFolder;
    // Shows a file selected in its folder.
    std::function<void(QString path)> revealFile;
};

class DesktopMobileBackupScreen : public QWidget {
    Q_OBJECT

  public:
    using Options = MobileBackupScreenOptions;

    DesktopMobileBackupScreen(DesktopSessionController& controller, Options options = Options(),
                              QWidget* parent = nullptr);
    // The service and the account's devices as given, for a screen outside a session.
    DesktopMobileBackupScreen(std::function<MobileBackupService*()> service,
                              std::function<QList<CloudDevice>()> devices, Options options = Options(),
                              QWidget* parent = nullptr);

    // Registers the screen as the home window's mobile backup section.
    static void registerScreen();

    // The session changed: the service may be another one, the devices may have changed.
    void sessionChanged();

    QSet<QString> selection() const { return m_selection; }
    std::optional<int> anchor() const { return m_anchor; }
    bool gridMode() const { return m_gridMode; }
    MobileBackupFileView* fileView() const { return m_view; }
    MobileBackupFileModel* fileModel() const { return m_model; }

    // Selecting the file at `row` as a click with these keys does.
    void selectAt(int row, Qt::KeyboardModifiers modifiers);
    void openFile(const QString& path);

  private:
    void build();
    void rebuild();
    void rebuildDevices();
    void updateFileHeader();
    void setGridMode(bool grid);
    void showMenu(int row, QPoint globalPosition);
    bool handleKey(QKeyEvent* event);
    QCoro::Task<> refreshAndSync();
    QCoro::Task<> chooseDestination();
    void applySelection(QSet<QString> selection);

    std::function<MobileBackupService*()> m_serviceSource;
    std::function<QList<CloudDevice>()> m_devices;
    Options m_options;
    QPointer<MobileBackupService> m_service;
    QMetaObject::Connection m_serviceConnection;

    QSet<QString> m_selection;
    std::optional<int> m_anchor;
    bool m_gridMode = false;

    QWidget* m_loading = nullptr;
    QWidget* m_content = nullptr;
    QToolButton* m_refresh = nullptr;
    QLabel* m_destination = nullptr;
    QPushButton* m_chooseFolder = nullptr;
    QWidget* m_devicesHolder = nullptr;
    QVBoxLayout* m_devicesLayout = nullptr;
    QLabel* m_selectedCount = nullptr;
    QLabel* m_fileCount = nullptr;
    QToolButton* m_gridButton = nullptr;
    QToolButton* m_listButton = nullptr;
    QWidget* m_emptyFiles = nullptr;
    MobileBackupFileView* m_view = nullptr;
    MobileBackupFileModel* m_model = nullptr;
};

}  // namespace pelmar
