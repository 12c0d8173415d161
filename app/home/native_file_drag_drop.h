// Drag sources and drop targets of the application's file views.
//
// `NativeFileDropRegion` accepts local files (file URLs) and file contents in one of the known file
// MIME types (plain text, HTML or web links alone are refused) and shows a hint while such a drag is
// over it. `RemoteUploadDropRegion` turns those drops into uploads to another device's folder.
// `NativeFileDraggable` makes a view a drag source that only ever copies: local paths are offered as
// file URLs; another device's entries are fetched and staged on this PC before the drag starts.
#pragma once

#include <QCoroTask>
#include <QMimeData>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <functional>
#include <optional>

#include "bridge/remote_entry.h"
#include "home/native_file_transfer.h"

class QLabel;

namespace pelmar {

// The format that lists the keys of the dragged items, one per line.
inline constexpr char kItemKeysMimeType[] = "application/x-pelmar-item-keys";

class NativeFileDropRegion : public QWidget {
    Q_OBJECT

  public:
    using PathAction = std::function<QCoro::Task<>(QString path)>;
    using StreamAction = std::function<QCoro::Task<>(QString name, QByteArray contents)>;
    using ErrorAction = std::function<void(QString message)>;

    NativeFileDropRegion(QWidget* child, QString hint, bool enabled, PathAction onPath, StreamAction onStream,
                         ErrorAction onError, QWidget* parent = nullptr);

    QWidget* child() const { return m_child; }
    bool dragging() const { return m_dragging; }
    bool isDropEnabled() const { return m_enabled; }
    void setDropEnabled(bool enabled) { m_enabled = enabled; }

    // Whether a drag with this content can be dropped here at all.
    static bool acceptable(const QMimeData* data);

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    // Takes the drag as a copy when the region is on, the content can be dropped here and the source
    // allows copying; ignores it otherwise. Whether it was taken.
    bool acceptCopy(QDragMoveEvent* event) const;
    void setDragging(bool dragging);
    QCoro::Task<> runPath(QString path);
    QCoro::Task<> runStream(QString name, QByteArray contents);

    QWidget* m_child;
    QLabel* m_hint;
    bool m_enabled;
    bool m_dragging = false;
    PathAction m_onPath;
    StreamAction m_onStream;
    ErrorAction m_onError;
};

class RemoteUploadDropRegion : public NativeFileDropRegion {
    Q_OBJECT

  public:
    RemoteUploadDropRegion(RemoteFileTransfers* transfers, std::optional<QString> deviceId,
                           std::optional<QString> rootId, QString relativeDirectory, QString hint,
                           QWidget* child, std::function<void()> onUploaded, ErrorAction onError,
                           bool enabled, QWidget* parent = nullptr);
};

// One dragged item: a local path, or an entry of another device's shared root.
struct DragItem {
    std::optional<QString> localPath{};
    RemoteFileTransfers* transfers = nullptr;
    std::optional<QString> deviceId{};
    std::optional<QString> rootId{};
    std::optional<RemoteEntry> entry{};

    // An entry of another device's folder, fetched through `transfers` when it is dropped.
    static DragItem remote(RemoteFileTransfers* transfers, std::optional<QString> deviceId,
                           std::optional<QString> rootId, RemoteEntry entry) {
        return DragItem{std::nullopt, transfers, std::move(deviceId), std::move(rootId), std::move(entry)};
    }

    // The local path, or "<device>:<root>:<relativePath>".
    QString key() const;
};

// Builds the contents of a drag: each item once (by key), file URLs of the local paths and of the
// staged copies of remote entries, the item keys, and a single remote file's contents under its MIME
// type as well.
QCoro::Task<QMimeData*> dragMimeData(QList<DragItem> items, QString temporaryFolder);

class NativeFileDraggable : public QObject {
    Q_OBJECT

  public:
    // Starts the platform's drag with the data and only the copy action; tests replace it.
    using DragExecutor = std::function<void(QWidget* source, QMimeData* data)>;
    static void setDragExecutor(DragExecutor executor);
    static void executeDrag(QWidget* source, QMimeData* data);

    // Makes `source` a drag source; `items` gives what a drag from it carries (the item itself, or the
    // selection it belongs to) at the moment the drag starts.
    NativeFileDraggable(QWidget* source, std::function<QList<DragItem>()> items);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QCoro::Task<> startDrag();

    QPointer<QWidget> m_source;
    std::function<QList<DragItem>()> m_items;
    std::optional<QPoint> m_pressedAt;
    bool m_starting = false;
};

}  // namespace pelmar
