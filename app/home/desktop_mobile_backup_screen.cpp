/*
 * Builds the phone backup screen: a folder card, one switch per phone, and a list or grid of the
 * backed-up files with its own path-based selection, menu, keys and drag-out. The screen reads
 * everything from a MobileBackupService fetched through a source function; sessionChanged picks up
 * a new service and reconnects its changed signal, and every change runs rebuild, which refreshes
 * the folder text, the device tiles and the file model. The file model hands out thumbnails
 * decoded on a worker thread and cached by path, size, time and pixel size, and FileDelegate
 * paints each row or tile from it. The view keeps no selection of its own: clicks, keys and menus
 * come back through its callbacks to the screen, which keeps the selected paths.
 */
#include "home/desktop_mobile_backup_screen.h"

#include <QApplication>
#include <QCheckBox>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QtConcurrent>
#include <cmath>

#include "common/app_log.h"
#include "home/desktop_screen_map.h"
#include "home/native_file_drag_drop.h"
#include "l10n/app_strings.h"
#include "session/desktop_session_controller.h"
#include "widgets/page_frame.h"
#include "widgets/progress_spinner.h"
#include "widgets/dialog_folders.h"

namespace pelmar {
namespace {

// Fixed height of the file view; the list or grid scrolls inside it rather than growing the page.
constexpr int kAreaHeight = 470;
// List thumbnails are 56 pixels square and grid thumbnails 104; paintThumbnail asks the model for
// twice the square's width, so decodes are 112 and 208 pixels.
constexpr int kListThumbnail = 56;
constexpr int kGridThumbnail = 104;
// A grid cell is a tile plus kGridSpacing, so 188 by 174 pixels; see setGridMode.
constexpr int kGridTileWidth = 178;
constexpr int kGridTileHeight = 164;
constexpr int kGridSpacing = 10;
constexpr int kGridMargin = 12;
constexpr int kListRowHeight = 76;

// Looks a key up in the current app strings, filling in the named values.
QString localized(const char* key, const QHash<QString, QString>& values = {}) {
    return AppStrings::current().text(QString::fromLatin1(key), values);
}

// Minute precision in local time, used in the file details of both modes.
QString shortTime(const QDateTime& time) {
    return time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// Only these two platform names count as phones; every other device is left out of the device
// list.
bool isPhone(const CloudDevice& device) {
    return device.platform == QLatin1String("android") || device.platform == QLatin1String("ios");
}

// Plain text keeps names and paths from being read as rich text. The font is touched only when a
// size change or bold is asked for, so other labels keep the style's font.
QLabel* textLabel(const QString& text, const QString& name, int pointDelta = 0, bool bold = false) {
    auto* label = new QLabel(text);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (pointDelta != 0 || bold) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() + pointDelta);
        font.setBold(bold);
        label->setFont(font);
    }
    return label;
}

// Auto-raised tool button with a standard style icon and a tooltip.
QToolButton* iconButton(const QString& name, QStyle::StandardPixmap icon, const QString& tip) {
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setIcon(QApplication::style()->standardIcon(icon));
    button->setToolTip(tip);
    button->setAutoRaise(true);
    return button;
}

// A thumbnail decoded at `pixels` square: scaled while decoding so that it covers the square, then
// cut to it. A null image when the file cannot be decoded.
QImage decodeThumbnail(const QString& path, int pixels) {
    // Auto-transform applies the image's orientation tag, so the size read next is already the
    // upright size.
    QImageReader reader(path);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && size.width() > 0 && size.height() > 0) {
        // The scale is taken from the shorter side so the decoded image still covers the square.
        // Example: a 4000 by 3000 photo at 208 pixels gives a scale of about 0.069, so it is read
        // at about 278 by 208.
        const double scale = double(pixels) / double(std::min(size.width(), size.height()));
        // Images already no bigger than the square are read at full size and only scaled up below.
        if (scale < 1.0) {
            reader.setScaledSize(QSize(std::max(pixels, int(std::ceil(size.width() * scale))),
                                       std::max(pixels, int(std::ceil(size.height() * scale)))));
        }
    }
    QImage image = reader.read();
    if (image.isNull()) {
        return {};
    }
    // Scaling by expanding keeps the aspect ratio with the shorter side at `pixels`; the centred
    // cut then drops the excess, about 35 columns on each side in the example above.
    image = image.scaled(pixels, pixels, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation);
    return image.copy((image.width() - pixels) / 2, (image.height() - pixels) / 2, pixels, pixels);
}

// Paints one file in either mode; the two callbacks read the screen's selection and grid flag at
// paint time, so one delegate serves both modes and needs no selection state of its own.
class FileDelegate : public QStyledItemDelegate {
  public:
    FileDelegate(MobileBackupFileModel* model, std::function<bool(const QString&)> selected,
                 std::function<bool()> grid, QObject* parent)
        : QStyledItemDelegate(parent),
          m_model(model),
          m_selected(std::move(selected)),
          m_grid(std::move(grid)) {}

    // In list mode the row takes the view's full width; in grid mode every tile has the same fixed
    // size.
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
        return m_grid() ? QSize(kGridTileWidth, kGridTileHeight) : QSize(option.rect.width(), kListRowHeight);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The whole file record comes through FileRole, not only the display name.
        const MobileBackupFile file = index.data(MobileBackupFileModel::FileRole).value<MobileBackupFile>();
        const bool selected = m_selected(file.path);
        const QPalette& palette = option.palette;
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        // A 2 pixel inset keeps the rounded outline and highlight off the cell's edges.
        const QRectF box = QRectF(option.rect).adjusted(2, 2, -2, -2);
        // Grid tile: a rounded card whose outline turns to the highlight colour and 2 pixels wide
        // when selected, then the thumbnail centred near the top, the elided name, and a line of
        // size and time below it.
        if (m_grid()) {
            painter->setPen(QPen(selected ? palette.color(QPalette::Highlight) : palette.color(QPalette::Mid),
                                 selected ? 2.0 : 1.0));
            painter->setBrush(palette.color(QPalette::Base));
            painter->drawRoundedRect(box, 10, 10);
            const QRect thumb(int(box.center().x()) - kGridThumbnail / 2, int(box.top()) + 10, kGridThumbnail,
                              kGridThumbnail);
            paintThumbnail(painter, file, thumb);
            QRect line(int(box.left()) + 8, thumb.bottom() + 6, int(box.width()) - 16,
                       option.fontMetrics.height());
            painter->setPen(palette.color(QPalette::Text));
            painter->drawText(line, Qt::AlignCenter,
                              option.fontMetrics.elidedText(file.name, Qt::ElideRight, line.width()));
            line.translate(0, option.fontMetrics.height() + 2);
            painter->setPen(palette.color(QPalette::PlaceholderText));
            const QString details =
                formatMobileBackupSize(file.size) + QStringLiteral(" • ") + shortTime(file.modified);
            painter->drawText(line, Qt::AlignCenter,
                              option.fontMetrics.elidedText(details, Qt::ElideRight, line.width()));
        } else {
            // List row: a light highlight fill behind a selected row, the thumbnail at the left,
            // the name on the first line and up to two word-wrapped lines of relative path, size
            // and time next to it.
            if (selected) {
                painter->setPen(Qt::NoPen);
                painter->setBrush(palette.color(QPalette::Highlight).lighter(180));
                painter->drawRoundedRect(box, 8, 8);
            }
            const QRect thumb(int(box.left()) + 8, int(box.center().y()) - kListThumbnail / 2, kListThumbnail,
                              kListThumbnail);
            paintThumbnail(painter, file, thumb);
            const int left = thumb.right() + 12;
            const int width = int(box.right()) - left - 8;
            QRect line(left, int(box.top()) + 8, width, option.fontMetrics.height());
            painter->setPen(palette.color(QPalette::Text));
            painter->drawText(line, Qt::AlignLeft | Qt::AlignVCenter,
                              option.fontMetrics.elidedText(file.name, Qt::ElideRight, width));
            const QRect details(left, line.bottom() + 4, width, option.fontMetrics.height() * 2);
            painter->setPen(palette.color(QPalette::PlaceholderText));
            painter->drawText(details, Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                              file.relativePath + QStringLiteral("  •  ") +
                                  formatMobileBackupSize(file.size) + QStringLiteral("  •  ") +
                                  shortTime(file.modified));
        }
        painter->restore();
    }

  private:
    // The square is clipped to rounded corners and filled first, so it shows as a placeholder
    // while a decode is still running.
    void paintThumbnail(QPainter* painter, const MobileBackupFile& file, const QRect& square) const {
        QPainterPath clip;
        clip.addRoundedRect(square, 8, 8);
        painter->save();
        painter->setClipPath(clip);
        const QPalette palette = QApplication::palette();
        painter->fillRect(square, palette.color(QPalette::AlternateBase));
        QStyle* style = QApplication::style();
        const int icon = square.width() / 2;
        const QRect centre(square.center().x() - icon / 2, square.center().y() - icon / 2, icon, icon);
        // Videos are never decoded; they always show the play icon.
        if (file.isVideo) {
            style->standardIcon(QStyle::SP_MediaPlay).paint(painter, centre);
        } else {
            // Twice the square's width is asked for, so the pixmap is drawn scaled down into the
            // square.
            const int pixels = square.width() * 2;
            // thumbnail starts a decode on a miss and returns nothing; the model's dataChanged
            // after the decode brings another paint that finds the cached pixmap. A failed decode
            // shows the warning icon instead.
            if (const std::optional<QPixmap> pixmap = m_model->thumbnail(file, pixels)) {
                painter->drawPixmap(square, *pixmap);
            } else if (m_model->isBroken(file, pixels)) {
                style->standardIcon(QStyle::SP_MessageBoxWarning).paint(painter, centre);
            }
        }
        painter->restore();
    }

    MobileBackupFileModel* m_model;
    std::function<bool(const QString&)> m_selected;
    std::function<bool()> m_grid;
};

// Lays widgets out in a row with no margins; a stretch goes after the widget at index
// `stretchAfter`, and the default of -1 adds none.
QWidget* row(std::initializer_list<QWidget*> widgets, int stretchAfter = -1) {
    auto* holder = new QWidget;
    auto* layout = new QHBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    int i = 0;
    for (QWidget* widget : widgets) {
        layout->addWidget(widget);
        if (i++ == stretchAfter) {
            layout->addStretch(1);
        }
    }
    return holder;
}

}  // namespace

// Binary units with one decimal from KB up. Examples: 500 gives "500 B", 1536 gives "1.5 KB", 3 *
// 1024 * 1024 gives "3.0 MB".
QString formatMobileBackupSize(qint64 bytes) {
    constexpr double kKiB = 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    if (bytes >= qint64(kGiB)) {
        return QString::number(double(bytes) / kGiB, 'f', 1) + QStringLiteral(" GB");
    }
    if (bytes >= qint64(kMiB)) {
        return QString::number(double(bytes) / kMiB, 'f', 1) + QStringLiteral(" MB");
    }
    if (bytes >= qint64(kKiB)) {
        return QString::number(double(bytes) / kKiB, 'f', 1) + QStringLiteral(" KB");
    }
    return QString::number(bytes) + QStringLiteral(" B");
}

// Asks the desktop's file manager over D-Bus to show the file itself; `openFolder` gets the file's
// folder when there is no bus connection or the call fails.
void revealInFileManager(const QString& path, QDBusConnection bus, std::function<void(QString)> openFolder) {
    const QString folder = QFileInfo(path).absolutePath();
    if (!bus.isConnected()) {
        openFolder(folder);
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of file URIs and a startup id, sent here as an empty string.
    call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
    // The call is asynchronous with a 5000 ms timeout, so a file manager that never answers also
    // ends in the fallback.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, 5000));
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, folder, openFolder = std::move(openFolder)] {
                         // A timeout or a missing service both arrive as an error here; on success
                         // nothing more is done.
                         if (watcher->isError()) {
                             openFolder(folder);
                         }
                         // The watcher deletes itself after its single result, whichever way the
                         // call went.
                         watcher->deleteLater();
                     });
}

// ------------------------------------------------------------------ model and view

MobileBackupFileModel::MobileBackupFileModel(QObject* parent) : QAbstractListModel(parent) {}

// A flat list: only the invisible root has rows.
int MobileBackupFileModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : int(m_files.size());
}

QVariant MobileBackupFileModel::data(const QModelIndex& index, int role) const {
    // Rows past the end give an empty value, since an index can outlive a shrinking list.
    if (!index.isValid() || index.row() >= m_files.size()) {
        return {};
    }
    const MobileBackupFile& file = m_files.at(index.row());
    switch (role) {
        case Qt::DisplayRole:
            return file.name;
        case Qt::ToolTipRole:
            return file.path;
        case FileRole:
            return QVariant::fromValue(file);
        default:
            return {};
    }
}

// An identical list returns early, so a change that leaves the files as they were does not reset
// the view and its scroll position.
void MobileBackupFileModel::setFiles(QList<MobileBackupFile> files) {
    if (files == m_files) {
        return;
    }
    beginResetModel();
    m_files = std::move(files);
    endResetModel();
}

// The key holds the path, pixel size, byte size and modification time, so a file rewritten in
// place gets a new key and is decoded again, and the same file at list and grid sizes is cached
// twice.
QString MobileBackupFileModel::cacheKey(const MobileBackupFile& file, int pixels) const {
    return QStringLiteral("%1|%2|%3|%4")
        .arg(file.path)
        .arg(pixels)
        .arg(file.size)
        .arg(file.modified.toMSecsSinceEpoch());
}

bool MobileBackupFileModel::isBroken(const MobileBackupFile& file, int pixels) const {
    return m_broken.contains(cacheKey(file, pixels));
}

// Returns a cached pixmap, or nothing while the file is decoding or known to be broken; otherwise
// it starts one background decode and returns nothing.
std::optional<QPixmap> MobileBackupFileModel::thumbnail(const MobileBackupFile& file, int pixels) {
    const QString key = cacheKey(file, pixels);
    if (const auto found = m_thumbnails.constFind(key); found != m_thumbnails.cend()) {
        return *found;
    }
    // A key that failed once is never retried until its size or time changes, and a key being
    // decoded is not queued a second time.
    if (m_broken.contains(key) || m_decoding.contains(key)) {
        return std::nullopt;
    }
    m_decoding.insert(key);
    auto* watcher = new QFutureWatcher<QImage>(this);
    const QString path = file.path;
    // The finished handler runs on this model's thread; it moves the key out of m_decoding into
    // the cache or the broken set.
    connect(watcher, &QFutureWatcher<QImage>::finished, this, [this, watcher, key, path] {
        const QImage image = watcher->result();
        watcher->deleteLater();
        m_decoding.remove(key);
        if (image.isNull()) {
            m_broken.insert(key);
        } else {
            m_thumbnails.insert(key, QPixmap::fromImage(image));
        }
        // Every row with this path is marked changed, since the list may hold it at more than one
        // row or at a new row after setFiles.
        for (int i = 0; i < m_files.size(); ++i) {
            if (m_files.at(i).path == path) {
                emit dataChanged(index(i), index(i));
            }
        }
    });
    watcher->setFuture(QtConcurrent::run([path, pixels] { return decodeThumbnail(path, pixels); }));
    return std::nullopt;
}

// The view's own selection is off: the screen keeps the selection and the delegate paints it.
MobileBackupFileView::MobileBackupFileView(QWidget* parent) : QListView(parent) {
    setObjectName(QStringLiteral("mobileBackupFileArea"));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setDragEnabled(false);
    setFocusPolicy(Qt::StrongFocus);
    // Uniform sizes fit the delegate, which gives every row or tile the same height.
    setUniformItemSizes(true);
    setMouseTracking(false);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
}

// Records the pressed row for the drag source even when no callback is set, and clears it on a
// press over empty space so no drag starts from there.
void MobileBackupFileView::mousePressEvent(QMouseEvent* event) {
    setFocus(Qt::MouseFocusReason);
    const QModelIndex index = indexAt(event->position().toPoint());
    // Clicks select on press, not on release, through onClick.
    m_pressedRow = index.isValid() ? std::optional(index.row()) : std::nullopt;
    if (!index.isValid()) {
        return;
    }
    if (event->button() == Qt::LeftButton && onClick) {
        onClick(index.row(), event->modifiers());
    } else if (event->button() == Qt::RightButton && onContextMenu) {
        onContextMenu(index.row(), event->globalPosition().toPoint());
    }
}

// Left empty so the base view does nothing on release or move; drags come from the
// NativeFileDraggable set up in build.
void MobileBackupFileView::mouseReleaseEvent(QMouseEvent*) {}

void MobileBackupFileView::mouseMoveEvent(QMouseEvent*) {}

// Only a left double click on a row reaches onDoubleClick.
void MobileBackupFileView::mouseDoubleClickEvent(QMouseEvent* event) {
    const QModelIndex index = indexAt(event->position().toPoint());
    if (index.isValid() && event->button() == Qt::LeftButton && onDoubleClick) {
        onDoubleClick(index.row());
    }
}

void MobileBackupFileView::keyPressEvent(QKeyEvent* event) {
    if (onKey && onKey(event)) {
        event->accept();
        return;
    }
    // Left to others: the window's own shortcuts, not the list's item navigation.
    event->ignore();
}

// ------------------------------------------------------------------ the screen

DesktopMobileBackupScreen::DesktopMobileBackupScreen(DesktopSessionController& controller, Options options,
                                                     QWidget* parent)
    : DesktopMobileBackupScreen(
          [&controller] { return dynamic_cast<MobileBackupService*>(controller.mobileBackup()); },
          [&controller] { return controller.devices(); }, std::move(options), parent) {
    // Every session change may hand out a different service or device list, so the screen rechecks
    // both.
    connect(&controller, &DesktopSessionController::changed, this,
            &DesktopMobileBackupScreen::sessionChanged);
}

// The second constructor takes plain source functions, so the screen can run without a session
// controller.
DesktopMobileBackupScreen::DesktopMobileBackupScreen(std::function<MobileBackupService*()> service,
                                                     std::function<QList<CloudDevice>()> devices,
                                                     Options options, QWidget* parent)
    : QWidget(parent),
      m_serviceSource(std::move(service)),
      m_devices(std::move(devices)),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("mobileBackupScreen"));
    // Missing options are filled with desktop defaults. A cancelled dialog returns an empty
    // string, which becomes nothing.
    if (!m_options.chooseFolder) {
        m_options.chooseFolder = [](QWidget* parent, QString title) -> std::optional<QString> {
            const QString chosen = QFileDialog::getExistingDirectory(
                parent ? parent->window() : nullptr, title, dialogStartFolder(DialogFolder::pickFolder));
            rememberDialogChoice(DialogFolder::pickFolder, chosen);
            return chosen.isEmpty() ? std::nullopt : std::optional(chosen);
        };
    }
    if (!m_options.openFolder) {
        m_options.openFolder = [](QString path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); };
    }
    // revealFile copies openFolder after its default has been set, so the D-Bus fallback opens
    // folders the same way as the open folder button.
    if (!m_options.revealFile) {
        auto openFolder = m_options.openFolder;
        m_options.revealFile = [openFolder](QString path) {
            revealInFileManager(path, QDBusConnection::sessionBus(), openFolder);
        };
    }
    // build must come first: sessionChanged calls rebuild, which uses the widgets build creates.
    build();
    sessionChanged();
}

// The factory gives no screen when the arguments carry no controller.
void DesktopMobileBackupScreen::registerScreen() {
    DesktopScreenMap::instance().registerScreen(
        DesktopScreen::mobileBackup, [](const DesktopScreenArguments& arguments) -> QWidget* {
            return arguments.controller ? new DesktopMobileBackupScreen(*arguments.controller) : nullptr;
        });
}

// Reconnects when the source gives another service, or when there is a service but no connection
// to it yet; rebuild then runs on every call, with or without a change.
void DesktopMobileBackupScreen::sessionChanged() {
    MobileBackupService* current = m_serviceSource ? m_serviceSource() : nullptr;
    if (current != m_service.data() || (current && !m_serviceConnection)) {
        disconnect(m_serviceConnection);
        m_serviceConnection = {};
        m_service = current;
        if (current) {
            m_serviceConnection =
                connect(current, &MobileBackupService::changed, this, &DesktopMobileBackupScreen::rebuild);
        }
    }
    rebuild();
}

// The spinner page and the scroll area are siblings; rebuild shows the spinner while there is no
// service and the content once there is one.
void DesktopMobileBackupScreen::build() {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_loading = new QWidget;
    auto* centre = new QVBoxLayout(m_loading);
    centre->addWidget(new ProgressSpinner(36), 0, Qt::AlignCenter);
    outer->addWidget(m_loading);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_content = scroll;
    outer->addWidget(scroll);
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 20, 24, 24);
    layout->setSpacing(14);
    scroll->setWidget(column);

    // Header.
    m_refresh = iconButton(QStringLiteral("refresh"), QStyle::SP_BrowserReload, localized("refresh"));
    // Refresh fetches the file list and then runs a sync; see refreshAndSync.
    connect(m_refresh, &QToolButton::clicked, this, [this] { refreshAndSync(); });
    // The stretch after the title pushes the refresh button to the right edge.
    layout->addWidget(row(
        {textLabel(localized("mobileBackup"), QStringLiteral("mobileBackupTitle"), 8, true), m_refresh}, 0));

    // Folder card.
    auto* folder = new QWidget;
    auto* folderLayout = new QHBoxLayout(folder);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    auto* save = new QLabel;
    save->setPixmap(QApplication::style()->standardIcon(QStyle::SP_DialogSaveButton).pixmap(28, 28));
    folderLayout->addWidget(save);
    auto* folderText = new QVBoxLayout;
    folderText->addWidget(
        textLabel(localized("mobileBackupFolder"), QStringLiteral("mobileBackupFolderTitle"), 1, true));
    m_destination = textLabel(QString(), QStringLiteral("mobileBackupDestination"));
    m_destination->setTextInteractionFlags(Qt::TextSelectableByMouse);
    folderText->addWidget(m_destination);
    folderLayout->addLayout(folderText, 1);
    m_chooseFolder = new QPushButton;
    m_chooseFolder->setObjectName(QStringLiteral("chooseMobileBackupFolder"));
    m_chooseFolder->setIcon(QApplication::style()->standardIcon(QStyle::SP_DirIcon));
    connect(m_chooseFolder, &QPushButton::clicked, this, [this] { chooseDestination(); });
    folderLayout->addWidget(m_chooseFolder);
    layout->addWidget(new DesktopSurfaceCard(folder));

    // Phones.
    layout->addWidget(new DesktopSectionHeading(localized("automaticBackupDevices")));
    layout->addWidget(
        textLabel(localized("automaticBackupDevicesDescription"), QStringLiteral("devicesDescription")));
    m_devicesHolder = new QWidget;
    m_devicesLayout = new QVBoxLayout(m_devicesHolder);
    m_devicesLayout->setContentsMargins(0, 0, 0, 0);
    m_devicesLayout->setSpacing(8);
    layout->addWidget(m_devicesHolder);

    // Files header.
    m_selectedCount = textLabel(QString(), QStringLiteral("selectedCount"));
    auto* openFolder =
        iconButton(QStringLiteral("openFolder"), QStyle::SP_DirOpenIcon, localized("openFolder"));
    // Nothing happens while the destination is unset or blank.
    connect(openFolder, &QToolButton::clicked, this, [this] {
        if (m_service && m_service->configuration().destinationPath &&
            !m_service->configuration().destinationPath->trimmed().isEmpty()) {
            m_options.openFolder(*m_service->configuration().destinationPath);
        }
    });
    m_gridButton =
        iconButton(QStringLiteral("gridView"), QStyle::SP_FileDialogContentsView, localized("gridView"));
    m_listButton =
        iconButton(QStringLiteral("listView"), QStyle::SP_FileDialogListView, localized("listView"));
    // Both toggles are checkable; setGridMode keeps exactly one of them checked.
    for (QToolButton* toggle : {m_gridButton, m_listButton}) {
        toggle->setCheckable(true);
    }
    connect(m_gridButton, &QToolButton::clicked, this, [this] { setGridMode(true); });
    connect(m_listButton, &QToolButton::clicked, this, [this] { setGridMode(false); });
    m_fileCount = textLabel(QString(), QStringLiteral("fileCount"));
    m_fileCount->setWordWrap(false);
    // The stretch after the selected count pushes the buttons and file count to the right.
    layout->addWidget(row({textLabel(localized("mobileBackupFiles"), QStringLiteral("filesTitle"), 2, true),
                           m_selectedCount, openFolder, m_gridButton, m_listButton, m_fileCount},
                          1));

    // File area.
    m_emptyFiles =
        new DesktopEmptyState(QApplication::style()->standardIcon(QStyle::SP_DirHomeIcon),
                              localized("mobileBackupFilesEmpty"), localized("mobileBackupDefaultFolder"));
    m_emptyFiles->setObjectName(QStringLiteral("mobileBackupFilesEmpty"));
    layout->addWidget(m_emptyFiles);
    m_model = new MobileBackupFileModel(this);
    m_view = new MobileBackupFileView;
    m_view->setModel(m_model);
    m_view->setFixedHeight(kAreaHeight);
    // The delegate is owned by the view and reads the screen's live state through the two
    // callbacks.
    m_view->setItemDelegate(new FileDelegate(
        m_model, [this](const QString& path) { return m_selection.contains(path); },
        [this] { return m_gridMode; }, m_view));
    m_view->onClick = [this](int row, Qt::KeyboardModifiers modifiers) { selectAt(row, modifiers); };
    m_view->onDoubleClick = [this](int row) {
        // The row is checked against the current files, since the list can change between press
        // and double click.
        if (row < m_model->files().size()) {
            openFile(m_model->files().at(row).path);
        }
    };
    m_view->onContextMenu = [this](int row, QPoint at) { showMenu(row, at); };
    m_view->onKey = [this](QKeyEvent* event) { return handleKey(event); };
    // A drag carries the selection when it starts on a selected file, else the file it starts on.
    new NativeFileDraggable(m_view->viewport(), [this]() -> QList<DragItem> {
        // An empty list is returned when the press missed every row or that row is gone since.
        const std::optional<int> pressed = m_view->pressedRow();
        QList<DragItem> items;
        if (!pressed || *pressed >= m_model->files().size()) {
            return items;
        }
        const QString path = m_model->files().at(*pressed).path;
        if (!m_selection.contains(path)) {
            items.append(DragItem{path});
            return items;
        }
        // Selected files go out in listing order, not in the set's order.
        for (const MobileBackupFile& file : m_model->files()) {
            if (m_selection.contains(file.path)) {
                items.append(DragItem{file.path});
            }
        }
        return items;
    });
    layout->addWidget(m_view);
    // The view starts in list mode.
    setGridMode(false);

    // Notice.
    auto* notice = new QWidget;
    auto* noticeLayout = new QHBoxLayout(notice);
    noticeLayout->setContentsMargins(0, 0, 0, 0);
    auto* info = new QLabel;
    info->setPixmap(QApplication::style()->standardIcon(QStyle::SP_MessageBoxInformation).pixmap(22, 22));
    noticeLayout->addWidget(info, 0, Qt::AlignTop);
    noticeLayout->addWidget(
        textLabel(localized("mobileBackupNoticeV2"), QStringLiteral("mobileBackupNotice")), 1);
    layout->addWidget(new DesktopSurfaceCard(notice));
    layout->addStretch(1);
}

// Runs on every session or service change: updates the folder card, trims the selection, reloads
// the files and rebuilds the device tiles.
void DesktopMobileBackupScreen::rebuild() {
    MobileBackupService* service = m_service.data();
    m_loading->setVisible(service == nullptr);
    m_content->setVisible(service != nullptr);
    if (service == nullptr) {
        return;
    }
    const MobileBackupConfiguration configuration = service->configuration();
    const bool hasDestination = configuration.destinationPath.has_value();
    // A destination that is set but only spaces counts as blank for the text and button, yet the
    // device switches below are enabled as soon as any destination is set.
    const bool blank = !hasDestination || configuration.destinationPath->trimmed().isEmpty();
    m_refresh->setEnabled(configuration.isConfigured());
    m_destination->setText(blank ? localized("mobileBackupFolderNotSelected")
                                 : *configuration.destinationPath);
    m_chooseFolder->setText(blank ? localized("chooseFolder") : localized("changeFolder"));

    // Keep only the selected files that are still listed.
    const QList<MobileBackupFile> files = service->visibleFiles();
    QSet<QString> listed;
    for (const MobileBackupFile& file : files) {
        listed.insert(file.path);
    }
    // A selected file that left the listing is dropped, so the count and a drag never name a file
    // that is not listed.
    m_selection.intersect(listed);
    m_model->setFiles(files);
    m_emptyFiles->setVisible(files.isEmpty());
    m_view->setVisible(!files.isEmpty());
    rebuildDevices();
    updateFileHeader();
    m_view->viewport()->update();
}

// Called only from rebuild after its service check, so m_service is set here.
void DesktopMobileBackupScreen::rebuildDevices() {
    // Deleted once the event loop is back: the switch whose toggle led here is among them.
    while (QLayoutItem* item = m_devicesLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
    const MobileBackupConfiguration configuration = m_service->configuration();
    const QMap<QString, MobileBackupDeviceStatus> statuses = m_service->statuses();
    QList<CloudDevice> phones;
    // Devices come from the device source; with no source the list is empty and the empty state is
    // shown.
    for (const CloudDevice& device : m_devices ? m_devices() : QList<CloudDevice>()) {
        if (isPhone(device)) {
            phones.append(device);
        }
    }
    if (phones.isEmpty()) {
        auto* empty = new DesktopEmptyState(QApplication::style()->standardIcon(QStyle::SP_ComputerIcon),
                                            localized("noMobileDevices"), localized("addDeviceDescription"));
        empty->setObjectName(QStringLiteral("noMobileDevices"));
        m_devicesLayout->addWidget(empty);
        return;
    }
    for (const CloudDevice& device : std::as_const(phones)) {
        auto* tile = new QWidget;
        tile->setObjectName(QStringLiteral("deviceTile"));
        tile->setProperty("deviceId", device.devicePublicId);
        auto* layout = new QHBoxLayout(tile);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* icon = new QLabel;
        icon->setPixmap(QApplication::style()
                            ->standardIcon(device.platform == QLatin1String("ios") ? QStyle::SP_DriveCDIcon
                                                                                   : QStyle::SP_DriveHDIcon)
                            .pixmap(28, 28));
        layout->addWidget(icon);
        auto* text = new QVBoxLayout;
        text->addWidget(textLabel(device.displayName, QStringLiteral("deviceName"), 0, true));
        // The subtitle joins online state, a running backup, the last completed time and any error
        // with bullets.
        QStringList parts{device.isOnline() ? localized("online") : localized("offline")};
        const auto status = statuses.constFind(device.devicePublicId);
        if (status != statuses.cend()) {
            if (status->running) {
                parts.append(localized("backingUp"));
            }
            if (status->lastCompletedAt) {
                parts.append(localized("lastBackup") + QStringLiteral(": ") +
                             status->lastCompletedAt->toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
            }
            if (status->error) {
                parts.append(*status->error);
            }
        }
        text->addWidget(textLabel(parts.join(QStringLiteral(" • ")), QStringLiteral("deviceSubtitle")));
        layout->addLayout(text, 1);
        auto* toggle = new QCheckBox;
        toggle->setObjectName(QStringLiteral("deviceSwitch"));
        toggle->setProperty("deviceId", device.devicePublicId);
        // Each switch shows whether the configuration lists the device.
        toggle->setChecked(configuration.deviceIds.contains(device.devicePublicId));
        toggle->setEnabled(configuration.destinationPath.has_value());
        const QString id = device.devicePublicId;
        connect(toggle, &QCheckBox::toggled, this, [this, id](bool on) {
            if (m_service) {
                // The service's task goes to an immediately invoked coroutine that awaits it and
                // swallows any exception, so a failed toggle does not escape the slot.
                [](QCoro::Task<> task) -> QCoro::Task<> {
                    try {
                        co_await std::move(task);
                    } catch (...) {
                        // The switch follows the configuration at the next change.
                    }
                }(m_service->setDeviceEnabled(id, on));
            }
        });
        layout->addWidget(toggle);
        m_devicesLayout->addWidget(new DesktopSurfaceCard(tile, QMargins(16, 12, 16, 12)));
    }
}

// The selected count is hidden when nothing is selected; the file count always shows the number of
// listed files.
void DesktopMobileBackupScreen::updateFileHeader() {
    m_selectedCount->setVisible(!m_selection.isEmpty());
    m_selectedCount->setText(
        localized("selectedItems", {{QStringLiteral("count"), QString::number(m_selection.size())}}));
    m_fileCount->setText(QString::number(m_model->files().size()));
}

// Icon mode with wrapping and Adjust lays the tiles out again when the view is resized; the grid
// size adds kGridSpacing to each tile, and half of it goes to the view's spacing. List mode drops
// the grid size so rows take their hinted height.
void DesktopMobileBackupScreen::setGridMode(bool grid) {
    m_gridMode = grid;
    m_gridButton->setChecked(grid);
    m_listButton->setChecked(!grid);
    if (grid) {
        m_view->setViewMode(QListView::IconMode);
        m_view->setFlow(QListView::LeftToRight);
        m_view->setWrapping(true);
        m_view->setResizeMode(QListView::Adjust);
        m_view->setMovement(QListView::Static);
        m_view->setSpacing(kGridSpacing / 2);
        m_view->setAreaMargins(kGridMargin);
        m_view->setGridSize(QSize(kGridTileWidth + kGridSpacing, kGridTileHeight + kGridSpacing));
    } else {
        m_view->setViewMode(QListView::ListMode);
        m_view->setFlow(QListView::TopToBottom);
        m_view->setWrapping(false);
        m_view->setSpacing(0);
        m_view->setAreaMargins(0);
        m_view->setGridSize(QSize());
    }
    // The layout is redone at once so rows from the other mode take their new size before the
    // repaint.
    m_view->doItemsLayout();
    m_view->viewport()->update();
}

// Every selection change goes through here, so the header count and the painted highlight stay in
// step.
void DesktopMobileBackupScreen::applySelection(QSet<QString> selection) {
    m_selection = std::move(selection);
    updateFileHeader();
    m_view->viewport()->update();
}

// A plain click selects only that row, Control or Meta toggles it, and Shift selects from the
// anchor to the row. Example: anchor 2, Shift-click on row 5 selects rows 2 to 5 alone; with
// Control also held, those rows are added to the current selection.
void DesktopMobileBackupScreen::selectAt(int row, Qt::KeyboardModifiers modifiers) {
    const QList<MobileBackupFile>& files = m_model->files();
    if (row < 0 || row >= files.size()) {
        return;
    }
    m_view->setFocus(Qt::MouseFocusReason);
    const bool toggle = modifiers & (Qt::ControlModifier | Qt::MetaModifier);
    const bool range = modifiers & Qt::ShiftModifier;
    if (range && m_anchor && !files.isEmpty()) {
        // The anchor is clamped because the list may have shrunk since it was set. A range leaves
        // the anchor where it was, so further Shift-clicks pivot on the same row.
        const int anchor = std::clamp(*m_anchor, 0, int(files.size()) - 1);
        QSet<QString> selection = toggle ? m_selection : QSet<QString>();
        for (int i = std::min(anchor, row); i <= std::max(anchor, row); ++i) {
            selection.insert(files.at(i).path);
        }
        applySelection(std::move(selection));
        return;
    }
    const QString path = files.at(row).path;
    QSet<QString> selection = m_selection;
    if (toggle) {
        // remove returns false when the path was not selected, so the toggle adds it.
        if (!selection.remove(path)) {
            selection.insert(path);
        }
    } else {
        selection = {path};
    }
    m_anchor = row;
    applySelection(std::move(selection));
}

// Returns true for Control or Meta with A (select all), Escape (clear) and Enter with exactly one
// selected file (open it); anything else is false, so the view ignores the key.
bool DesktopMobileBackupScreen::handleKey(QKeyEvent* event) {
    const bool command = event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_A && command) {
        QSet<QString> all;
        for (const MobileBackupFile& file : m_model->files()) {
            all.insert(file.path);
        }
        applySelection(std::move(all));
        return true;
    }
    if (event->key() == Qt::Key_Escape) {
        applySelection({});
        return true;
    }
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && m_selection.size() == 1) {
        openFile(*m_selection.begin());
        return true;
    }
    return false;
}

void DesktopMobileBackupScreen::showMenu(int row, QPoint globalPosition) {
    if (row < 0 || row >= m_model->files().size()) {
        return;
    }
    const QString path = m_model->files().at(row).path;
    // A right click on an unselected row selects it alone first; on a selected row the selection
    // stays.
    if (!m_selection.contains(path)) {
        selectAt(row, Qt::NoModifier);
    }
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("mobileBackupFileMenu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // Both actions act on the clicked row's file only, not on the whole selection.
    menu->addAction(localized("open"), this, [this, path] { openFile(path); })->setObjectName("open");
    menu->addAction(localized("openInFileManager"), this, [this, path] { m_options.revealFile(path); })
        ->setObjectName("openInFileManager");
    // The menu is not modal and deletes itself on close.
    menu->popup(globalPosition);
}

void DesktopMobileBackupScreen::openFile(const QString& path) {
    // The guarded pointer lets the error message skip a screen that has been destroyed while the
    // file was opening.
    QPointer<DesktopMobileBackupScreen> self(this);
    [](QPointer<DesktopMobileBackupScreen> self, DocumentExternalActions documents,
       QString path) -> QCoro::Task<> {
        try {
            QCoro::Task<> opening = documents.open(path);
            co_await std::move(opening);
        } catch (const std::exception& error) {
            if (self) {
                SnackBar::show(self,
                               localized("open") + QStringLiteral(": ") + QString::fromUtf8(error.what()));
            }
        }
    }(self, m_options.documents, path);
}

// The service is held by a guarded pointer and checked again after the refresh, since it can be
// destroyed while awaiting; a sync runs only after a refresh that did not throw, and failures are
// only logged.
QCoro::Task<> DesktopMobileBackupScreen::refreshAndSync() {
    QPointer<MobileBackupService> service = m_service;
    if (!service) {
        co_return;
    }
    try {
        QCoro::Task<> refreshing = service->refreshFiles();
        co_await std::move(refreshing);
        if (!service) {
            co_return;
        }
        QCoro::Task<> running = service->runSync();
        co_await std::move(running);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[MOBILE_BACKUP] refresh failed: %1").arg(QString::fromUtf8(error.what())));
    }
}

// The folder dialog comes first, and the service is taken after it returns, so a service that
// changed while the dialog was open is the one used; a cancelled dialog does nothing.
QCoro::Task<> DesktopMobileBackupScreen::chooseDestination() {
    const std::optional<QString> chosen = m_options.chooseFolder(this, localized("chooseMobileBackupFolder"));
    QPointer<MobileBackupService> service = m_service;
    if (!chosen || !service) {
        co_return;
    }
    try {
        QCoro::Task<> setting = service->setDestination(*chosen);
        co_await std::move(setting);
    } catch (const std::exception& error) {
        appLog(QStringLiteral("[MOBILE_BACKUP] folder not set: %1").arg(QString::fromUtf8(error.what())));
    }
}

}  // namespace pelmar
