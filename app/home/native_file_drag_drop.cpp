/*
 * Implements the drop regions and the drag source declared alongside. A drop is taken only as a
 * copy of local file URLs or of file contents in one known format, and each dropped item is handed
 * to its own coroutine action; a failure reaches the error action as a message. The upload region
 * binds those actions to uploadDroppedPath and uploadDroppedStream. A drag source watches presses
 * and moves on its widget and, once the pointer passes the start distance, builds the drag data
 * asynchronously, staging remote entries first, then runs the drag through a replaceable executor.
 */
#include "home/native_file_drag_drop.h"

#include <QApplication>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QSet>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>

namespace pelmar {
namespace {

// Catches what an action throws: the region reports it and goes on with the other items.
QString messageOf(const std::exception_ptr& failure) {
    // An exception_ptr can only be inspected by rethrowing it: a standard exception gives its
    // what() text, anything else a fixed message.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("The drop failed.");
    }
}

// Searches in table order, so data offering both image/png and application/pdf yields image/png;
// empty when no known type other than plain text is present.
QString firstFileFormat(const QMimeData* data) {
    for (const QString& type : knownFileMimeTypes()) {
        // Plain text is what every text drag offers; alone it is no file.
        if (type != QLatin1String("text/plain") && data->hasFormat(type)) {
            return type;
        }
    }
    return QString();
}

// A function-local static, empty by default, so executeDrag runs a real QDrag until a test
// installs its own executor.
NativeFileDraggable::DragExecutor& executor() {
    static NativeFileDraggable::DragExecutor current;
    return current;
}

}  // namespace

// The child fills the region through a margin-less layout, while the hint is a plain child laid
// over it, so setDragging and resizeEvent size the hint to the whole rect by hand.
NativeFileDropRegion::NativeFileDropRegion(QWidget* child, QString hint, bool enabled, PathAction onPath,
                                           StreamAction onStream, ErrorAction onError, QWidget* parent)
    : QWidget(parent),
      m_child(child),
      m_enabled(enabled),
      m_onPath(std::move(onPath)),
      m_onStream(std::move(onStream)),
      m_onError(std::move(onError)) {
    setAcceptDrops(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    m_hint = new QLabel(hint, this);
    m_hint->setObjectName(QStringLiteral("dropHint"));
    m_hint->setAlignment(Qt::AlignCenter);
    m_hint->setWordWrap(true);
    // The overlay must not take clicks meant for the child beneath it.
    m_hint->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_hint->setStyleSheet(
        QStringLiteral("background: rgba(40, 100, 217, 40); border: 2px dashed #2864D9; "
                       "border-radius: 12px; color: #1A4DB3; font-weight: bold;"));
    m_hint->hide();
}

// One local file URL is enough even beside non-local URLs; without one, a known file format other
// than plain text must be offered. Null data is refused.
bool NativeFileDropRegion::acceptable(const QMimeData* data) {
    if (data == nullptr) {
        return false;
    }
    for (const QUrl& url : data->urls()) {
        if (url.isLocalFile()) {
            return true;
        }
    }
    return !firstFileFormat(data).isEmpty();
}

void NativeFileDropRegion::setDragging(bool dragging) {
    m_dragging = dragging;
    m_hint->setGeometry(rect());
    m_hint->setVisible(dragging);
    if (dragging) {
        // Raised so the hint stays above the child and any sibling raised since it was created.
        m_hint->raise();
    }
}

void NativeFileDropRegion::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    m_hint->setGeometry(rect());
}

bool NativeFileDropRegion::acceptCopy(QDragMoveEvent* event) const {
    // A source that offers only move or link is refused, because the drop is always performed as a
    // copy.
    const bool ok = m_enabled && acceptable(event->mimeData()) && (event->possibleActions() & Qt::CopyAction);
    if (ok) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
    return ok;
}

void NativeFileDropRegion::dragEnterEvent(QDragEnterEvent* event) {
    setDragging(acceptCopy(event));
}

void NativeFileDropRegion::dragMoveEvent(QDragMoveEvent* event) {
    const bool ok = acceptCopy(event);
    // Move events arrive continuously while the pointer moves; the hint is touched only when
    // acceptance changes.
    if (ok != m_dragging) {
        setDragging(ok);
    }
}

void NativeFileDropRegion::dragLeaveEvent(QDragLeaveEvent* event) {
    setDragging(false);
    QWidget::dragLeaveEvent(event);
}

void NativeFileDropRegion::dropEvent(QDropEvent* event) {
    setDragging(false);
    const QMimeData* data = event->mimeData();
    // Checked again at drop time: setDropEnabled can turn the region off while a drag is over it.
    if (!m_enabled || !acceptable(data)) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // Every item on its own: one item's work never waits for another's.
    bool anyUrl = false;
    // Each runPath call starts a coroutine whose task is not awaited here, so several files
    // proceed at once.
    for (const QUrl& url : data->urls()) {
        anyUrl = true;
        if (url.isLocalFile()) {
            runPath(url.toLocalFile());
        }
    }
    // A drag carrying any URL, even only non-local ones, ends here; file contents are read only
    // from drags with no URLs at all.
    if (anyUrl) {
        return;
    }
    const QString format = firstFileFormat(data);
    if (!format.isEmpty()) {
        // Contents arrive without a name, so the fixed name is passed on to the stream action.
        runStream(QStringLiteral("dropped-file"), data->data(format));
    }
}

QCoro::Task<> NativeFileDropRegion::runPath(QString path) {
    // The actions are copied first: the region may be gone before the upload ends, and the running
    // coroutine still reads what its action captured.
    const PathAction onPath = m_onPath;
    const ErrorAction onError = m_onError;
    std::exception_ptr failure;
    try {
        // Calling the action may throw before a task exists and awaiting it may throw later; both
        // land in the same catch.
        auto acting = onPath(path);
        co_await std::move(acting);
    } catch (...) {
        failure = std::current_exception();
    }
    // Without an error action a failure is dropped silently.
    if (failure && onError) {
        onError(messageOf(failure));
    }
}

QCoro::Task<> NativeFileDropRegion::runStream(QString name, QByteArray contents) {
    const StreamAction onStream = m_onStream;
    const ErrorAction onError = m_onError;
    std::exception_ptr failure;
    try {
        auto acting = onStream(name, contents);
        co_await std::move(acting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && onError) {
        onError(messageOf(failure));
    }
}

// Enabled only with transfers, a device and a root. The lambdas copy every argument by value
// because they run after this constructor returns, and they check again so a region turned on
// later through setDropEnabled without them does nothing.
RemoteUploadDropRegion::RemoteUploadDropRegion(RemoteFileTransfers* transfers,
                                               std::optional<QString> deviceId, std::optional<QString> rootId,
                                               QString relativeDirectory, QString hint, QWidget* child,
                                               std::function<void()> onUploaded, ErrorAction onError,
                                               bool enabled, QWidget* parent)
    : NativeFileDropRegion(
          child, std::move(hint), enabled && transfers != nullptr && deviceId && rootId,
          [=](QString path) -> QCoro::Task<> {
              if (transfers == nullptr || !deviceId || !rootId) {
                  co_return;
              }
              auto uploading = uploadDroppedPath(transfers, *deviceId, relativeDirectory, *rootId, path);
              co_await std::move(uploading);
              // onUploaded runs only after the whole file or folder was sent; a throw skips it and
              // reaches onError through runPath.
              if (onUploaded) {
                  onUploaded();
              }
          },
          [=](QString name, QByteArray contents) -> QCoro::Task<> {
              if (transfers == nullptr || !deviceId || !rootId) {
                  co_return;
              }
              auto uploading =
                  uploadDroppedStream(name, transfers, *deviceId, relativeDirectory, *rootId, contents);
              co_await std::move(uploading);
              if (onUploaded) {
                  onUploaded();
              }
          },
          std::move(onError), parent) {}

// Example: device "d1", root "r" and entry path "a/b.jpg" give "d1:r:a/b.jpg"; missing parts
// become empty, so an item with neither a local path nor an entry gives "::".
QString DragItem::key() const {
    if (localPath) {
        return *localPath;
    }
    return deviceId.value_or(QString()) + QLatin1Char(':') + rootId.value_or(QString()) + QLatin1Char(':') +
           (entry ? entry->relativePath : QString());
}

QCoro::Task<QMimeData*> dragMimeData(QList<DragItem> items, QString temporaryFolder) {
    // Staging folders older than a day are swept before new ones are made, so staged copies of
    // recent drags stay readable for drop targets.
    removeOldDragStaging(temporaryFolder);
    QList<QUrl> urls;
    QStringList keys;
    QSet<QString> seen;
    std::optional<std::pair<QString, QString>> singleRemoteFile;  // its staged path and name
    int remoteFiles = 0;
    for (const DragItem& item : items) {
        const QString key = item.key();
        // Items are unique by key, so a selection naming the same item twice is staged once.
        if (seen.contains(key)) {
            continue;
        }
        seen.insert(key);
        QString path;
        if (item.localPath) {
            path = *item.localPath;
        } else if (item.entry && item.transfers && item.deviceId && item.rootId) {
            auto staging = materializeRemoteEntry(*item.entry, item.transfers, *item.deviceId, *item.rootId,
                                                  temporaryFolder);
            path = co_await std::move(staging);
            // Only files count; a staged folder still adds its URL.
            if (!item.entry->isDirectory()) {
                ++remoteFiles;
                singleRemoteFile = {path, item.entry->name};
            }
        } else {
            continue;
        }
        keys.append(key);
        urls.append(QUrl::fromLocalFile(path));
    }
    auto* data = new QMimeData;
    data->setUrls(urls);
    data->setData(QLatin1String(kItemKeysMimeType), keys.join(QLatin1Char('\n')).toUtf8());
    // Example: one remote photo "a.jpg" gives one URL and remoteFiles 1, so its staged bytes are
    // also set under image/jpeg; a local file beside it makes two URLs and skips this. A name with
    // no known MIME type adds nothing.
    if (remoteFiles == 1 && urls.size() == 1) {
        const VirtualFileFormat format = formatFor(singleRemoteFile->second);
        QFile staged(singleRemoteFile->first);
        if (!format.mimeType.isEmpty() && staged.open(QIODevice::ReadOnly)) {
            data->setData(format.mimeType, staged.readAll());
        }
    }
    co_return data;
}

void NativeFileDraggable::setDragExecutor(DragExecutor executor) {
    pelmar::executor() = std::move(executor);
}

void NativeFileDraggable::executeDrag(QWidget* source, QMimeData* data) {
    if (pelmar::executor()) {
        pelmar::executor()(source, data);
        return;
    }
    // The QDrag is owned by the source widget; exec runs a nested event loop until the drop ends,
    // with copy as the only and default action.
    auto* drag = new QDrag(source);
    drag->setMimeData(data);
    drag->exec(Qt::CopyAction, Qt::CopyAction);
}

NativeFileDraggable::NativeFileDraggable(QWidget* source, std::function<QList<DragItem>()> items)
    : QObject(source), m_source(source), m_items(std::move(items)) {
    source->installEventFilter(this);
}

bool NativeFileDraggable::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_source) {
        if (event->type() == QEvent::MouseButtonPress) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton) {
                // Only the left button arms a drag, and any release disarms it.
                m_pressedAt = mouse->position().toPoint();
            }
        } else if (event->type() == QEvent::MouseButtonRelease) {
            m_pressedAt.reset();
        } else if (event->type() == QEvent::MouseMove && m_pressedAt) {
            auto* mouse = static_cast<QMouseEvent*>(event);
            if ((mouse->buttons() & Qt::LeftButton) &&
                (mouse->position().toPoint() - *m_pressedAt).manhattanLength() >=
                    QApplication::startDragDistance()) {
                // Disarmed before starting so later moves of the same press start no second drag;
                // returning true consumes the move so the widget does not also handle it.
                m_pressedAt.reset();
                startDrag();
                return true;
            }
        }
    }
    return QObject::eventFilter(watched, event);
}

QCoro::Task<> NativeFileDraggable::startDrag() {
    // Guards the time spent staging remote files, when another press and move could start a second
    // build.
    if (m_starting) {
        co_return;
    }
    m_starting = true;
    // The draggable may be destroyed while the data is built; the QPointer tells, and then the
    // data is freed without touching any member.
    QPointer<NativeFileDraggable> self(this);
    QMimeData* data = nullptr;
    try {
        auto building = dragMimeData(m_items(), QDir::tempPath());
        data = co_await std::move(building);
    } catch (const std::exception&) {
        // A remote folder that cannot be fetched whole gives no drag; nothing is shown.
    }
    if (!self) {
        delete data;
        co_return;
    }
    m_starting = false;
    // Ownership of the data passes to executeDrag; every other path deletes it.
    if (data != nullptr && m_source) {
        executeDrag(m_source, data);
    } else {
        delete data;
    }
}

}  // namespace pelmar
