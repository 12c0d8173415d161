/*
 * Shows a document that lives on another device. On first show the screen probes the document and,
 * if the probe asks for it, has the serving device convert it to PDF. It then either lists the
 * text lines or opens the PDF through a PdfDocumentEngine that reads byte ranges from a shared
 * DocumentRangeSource. A single refresh pass derives every widget state from the member fields, so
 * each step changes fields first and calls refresh after. Coroutines hold a QPointer to the screen
 * and stop after any await that finds it gone; the destructor cancels a pending conversion, closes
 * the range session and deletes the local copies.
 */
#include "viewers/remote_document_viewer_screen.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStandardPaths>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

#include <QCoroFuture>
#include <QCoroTimer>

#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "peer/p2p_errors.h"
#include "viewers/document_range_source.h"
#include "viewers/remote_viewer_request.h"
#include "widgets/dialog_answer.h"

namespace pelmar {
namespace {

// Printing and staging both copy the document in 512 KiB pieces.
constexpr qint64 kPrintStep = 512 * 1024;
// Pause between two conversion status polls.
constexpr std::chrono::milliseconds kStatusPause{500};
// Each zoom step multiplies the scale by 1.25, e.g. 1.0 to 1.25 to 1.5625.
constexpr double kZoomStep = 1.25;

// Texts shown to people pass through the current app strings; the char overload reads UTF-8.
QString literal(const QString& text) {
    return AppStrings::current().literal(text);
}

QString literal(const char* text) {
    return literal(QString::fromUtf8(text));
}

// A failure with a code and a sentence for people, as the error view shows it.
P2pException failure(const char* code, const QString& message) {
    return P2pException(QString::fromLatin1(code), message);
}

// Hashes the entry's address and masks it to 31 bits, so the number in session and job ids is
// never negative.
quint64 entryHash(const void* entry) {
    return qHash(quintptr(entry)) & 0x7fffffffU;
}

// Toolbar buttons are found again later by object name through action(), so the names given here
// must match those lookups.
QToolButton* appBarAction(const char* name, QStyle::StandardPixmap icon, const char* tooltip) {
    auto* button = new QToolButton;
    button->setObjectName(QString::fromLatin1(name));
    button->setIcon(QApplication::style()->standardIcon(icon));
    button->setToolTip(literal(tooltip));
    button->setAutoRaise(true);
    return button;
}

QPushButton* pushButton(const char* name, const char* text) {
    auto* button = new QPushButton(literal(text));
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

// Types that the desktop runs rather than opens: handing them on would run the other device's code.
const QStringList kRunnableSuffixes = {"desktop", "sh",  "bash", "zsh", "csh", "ksh", "py",  "pl",
                                       "rb",      "run", "bin",  "appimage", "exe", "bat", "cmd", "com",
                                       "jar",     "elf", "so",   "out", "command", "ps1", "vbs", "msi"};

// Owns a copy of the source pointer, so the close can run on after the screen is destroyed.
QCoro::Task<> closeDetached(std::shared_ptr<DocumentRangeSource> source) {
    try {
        auto closing = source->close();
        co_await std::move(closing);
    } catch (...) {
        // The serving device ends the session with the connection anyway.
    }
}

// Peer and ids are taken by value because the screen may be gone before the cancel is answered.
QCoro::Task<> cancelDetached(RemoteDocumentPeer peer, QString jobId, QString deviceId) {
    try {
        auto cancelling = peer.cancelConversion(std::move(jobId), std::move(deviceId));
        co_await std::move(cancelling);
    } catch (...) {
        // The converter's own time limit ends it then.
    }
}

// Deletes a folder this page made, never following a link planted in it or in its place.
void removeOwnFolder(const QString& path) {
    // A link is removed as a link, leaving its target alone; only a real folder is removed with
    // its contents, and anything else is left in place.
    const QFileInfo info(path);
    if (info.isSymLink()) {
        QFile::remove(path);
    } else if (info.isDir()) {
        QDir(path).removeRecursively();
    }
}

}  // namespace

PdfPageView::PdfPageView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("pdfPageView"));
}

// The widget takes the image's size, so the scroll area scrolls when the page is larger than the
// view; boxes are in image coordinates.
void PdfPageView::show(QImage image, QList<QRectF> boxes, QList<QRectF> currentBoxes) {
    m_image = std::move(image);
    m_boxes = std::move(boxes);
    m_current = std::move(currentBoxes);
    setFixedSize(m_image.size());
    update();
}

// Drawn in order: the page, every match, then the current match on top, so it stays visible where
// boxes overlap.
void PdfPageView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::white);
    painter.drawImage(QPoint(0, 0), m_image);
    painter.setPen(QPen(QColor(0x1A, 0x73, 0xE8), 2));
    painter.setBrush(QColor(255, 235, 59, 110));
    painter.drawRects(m_boxes);
    painter.setPen(QPen(QColor(0xE3, 0x74, 0x00), 2));
    painter.setBrush(QColor(255, 153, 0, 90));
    painter.drawRects(m_current);
}

// The eight actions become toolbar buttons of the scaffold, and the body widget is filled below.
// Nothing is fetched here, because openDocument waits for the first showEvent.
RemoteDocumentViewerScreen::RemoteDocumentViewerScreen(RemoteDocumentPeer peer, QString providerDeviceId,
                                                       QString rootId, RemoteEntry entry, bool canDownload,
                                                       bool canPrint, std::function<void()> onDownload,
                                                       Options options, QWidget* parent)
    : DesktopPageScaffold(entry.name, new QWidget,
                          {appBarAction("informationAction", QStyle::SP_MessageBoxInformation, "Document information"),
                           appBarAction("searchAction", QStyle::SP_FileDialogContentsView, "Search"),
                           appBarAction("outlineAction", QStyle::SP_FileDialogListView, "Document outline"),
                           appBarAction("sheetsAction", QStyle::SP_FileDialogDetailedView, "Select sheet"),
                           appBarAction("rotateAction", QStyle::SP_BrowserReload, "Rotate"),
                           appBarAction("printAction", QStyle::SP_DialogSaveButton, "Print"),
                           appBarAction("downloadAction", QStyle::SP_ArrowDown, "Download original"),
                           appBarAction("openAction", QStyle::SP_DirOpenIcon, "Open in another app")},
                          nullptr, QMargins(0, 0, 0, 0), parent),
      m_peer(std::move(peer)),
      m_deviceId(std::move(providerDeviceId)),
      m_rootId(std::move(rootId)),
      m_entry(std::move(entry)),
      m_canDownload(canDownload),
      m_canPrint(canPrint),
      m_onDownload(std::move(onDownload)),
      m_options(std::move(options)) {
    setObjectName(QStringLiteral("remoteDocumentViewer"));
    // The session id is the current milliseconds times 1000 followed by the entry hash.
    m_sessionId = QStringLiteral("document-%1-%2")
                      .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                      .arg(entryHash(&m_entry));
    auto* column = new QVBoxLayout(body());
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_noticeLine = new L10nText;
    m_noticeLine->setObjectName(QStringLiteral("documentNotice"));
    m_noticeLine->setStyleSheet(QStringLiteral("color: #D93025; padding: 6px 16px;"));
    m_noticeLine->hide();
    column->addWidget(m_noticeLine);
    // Pages are added as loading, error, text, pdf, because refresh uses the BodyState value as
    // the stack index.
    m_stack = new QStackedWidget;
    m_stack->addWidget(buildLoading());
    m_stack->addWidget(buildError());
    m_stack->addWidget(buildText());
    m_stack->addWidget(buildPdf());
    column->addWidget(m_stack, 1);

    connect(action("informationAction"), &QToolButton::clicked, this, [this] { showInformation(); });
    connect(action("searchAction"), &QToolButton::clicked, this, [this] { showSearchDialog(); });
    connect(action("outlineAction"), &QToolButton::clicked, this, [this] { showOutlineSheet(false); });
    connect(action("sheetsAction"), &QToolButton::clicked, this, [this] { showOutlineSheet(true); });
    connect(action("rotateAction"), &QToolButton::clicked, this, [this] { rotate(); });
    connect(action("printAction"), &QToolButton::clicked, this, [this] { print(); });
    connect(action("downloadAction"), &QToolButton::clicked, this, [this] {
        if (m_onDownload) {
            m_onDownload();
        }
    });
    connect(action("openAction"), &QToolButton::clicked, this, [this] { openInAnotherApp(); });
    // Sets visibility before anything is known about the document.
    refresh();
}

RemoteDocumentViewerScreen::~RemoteDocumentViewerScreen() {
    m_cancelled = true;
    m_searchDialog.clear();
    m_engine.reset();  // fails the reads still waiting and stops the worker
    // Only a started job still awaiting its answer is cancelled; cancelConversion clears
    // m_converting once the serving device has answered.
    if (m_converting && !m_jobId.isEmpty()) {
        // The serving device's converter and its slot are freed now rather than at its time limit.
        cancelDetached(m_peer, m_jobId, m_deviceId);
    }
    if (m_source) {
        closeDetached(m_source);
    }
    if (m_stagedPath) {
        // The staged file sits in its own per-session folder, so the whole folder goes.
        removeOwnFolder(QFileInfo(*m_stagedPath).absolutePath());
    }
    if (m_downloadedPath) {
        QFile::remove(*m_downloadedPath);
    }
    if (m_printFolder) {
        removeOwnFolder(*m_printFolder);
    }
}

// Builds the screen with the peer service's own operations and default Options.
RemoteDocumentViewerScreen* RemoteDocumentViewerScreen::fromRequest(const RemoteViewerRequest& request) {
    return new RemoteDocumentViewerScreen(RemoteDocumentPeer::of(request.peer), request.providerDeviceId,
                                          request.rootId, request.entry, request.canDownload, request.canPrint,
                                          request.onDownload, Options());
}

void RemoteDocumentViewerScreen::registerViewer() {
    RemoteViewerMap::instance().registerViewer(RemoteViewerScreen::documentViewer,
                                               [](const RemoteViewerRequest& request) -> QWidget* {
                                                   // Without a media service there is nothing to probe,
                                                   // so no viewer is made for this request.
                                                   if (!request.peer.media) {
                                                       return nullptr;
                                                   }
                                                   return fromRequest(request);
                                               });
}

// Looks the widget up by object name on each call; an unknown name gives nullptr.
QToolButton* RemoteDocumentViewerScreen::action(const QString& name) const {
    return findChild<QToolButton*>(name);
}

QPushButton* RemoteDocumentViewerScreen::button(const QString& name) const {
    return findChild<QPushButton*>(name);
}

QWidget* RemoteDocumentViewerScreen::buildLoading() {
    // `_ConversionProgress`
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    // refresh puts the bar in busy mode (range 0..0) while progress is unknown, and shows
    // thousandths otherwise.
    m_conversionBar = new QProgressBar;
    m_conversionBar->setObjectName(QStringLiteral("conversionProgress"));
    m_conversionBar->setTextVisible(false);
    m_conversionBar->setFixedWidth(220);
    column->addWidget(m_conversionBar, 0, Qt::AlignCenter);
    m_conversionText = new L10nText;
    m_conversionText->setObjectName(QStringLiteral("conversionText"));
    m_conversionText->setAlignment(Qt::AlignCenter);
    column->addWidget(m_conversionText);
    // Shown only once a conversion job id exists (see refresh).
    m_cancelButton = pushButton("cancelConversion", "Cancel");
    connect(m_cancelButton, &QPushButton::clicked, this, [this] { cancelConversion(); });
    column->addWidget(m_cancelButton, 0, Qt::AlignCenter);
    column->addStretch(1);
    return page;
}

QWidget* RemoteDocumentViewerScreen::buildError() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->addStretch(1);
    auto* icon = new QLabel;
    icon->setPixmap(QApplication::style()->standardIcon(QStyle::SP_FileIcon).pixmap(48, 48));
    column->addWidget(icon, 0, Qt::AlignCenter);
    m_errorText = new L10nText;
    m_errorText->setObjectName(QStringLiteral("documentError"));
    m_errorText->setAlignment(Qt::AlignCenter);
    column->addWidget(m_errorText);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    QPushButton* retry = pushButton("retryButton", "Retry");
    // Retry runs the whole open again, probe included, with the same session id.
    connect(retry, &QPushButton::clicked, this, [this] { openDocument(); });
    QPushButton* download = pushButton("downloadOriginalButton", "Download original");
    connect(download, &QPushButton::clicked, this, [this] {
        if (m_onDownload) {
            m_onDownload();
        }
    });
    QPushButton* external = pushButton("openExternallyButton", "Open externally");
    connect(external, &QPushButton::clicked, this, [this] { openInAnotherApp(); });
    for (QPushButton* button : {retry, download, external}) {
        row->addWidget(button);
    }
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    return page;
}

QWidget* RemoteDocumentViewerScreen::buildText() {
    // `_TextDocumentPreview`
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    m_filter = new QLineEdit;
    m_filter->setObjectName(QStringLiteral("textFilter"));
    m_filter->setPlaceholderText(literal("Search text preview"));
    m_filter->addAction(QApplication::style()->standardIcon(QStyle::SP_FileDialogContentsView),
                        QLineEdit::LeadingPosition);
    connect(m_filter, &QLineEdit::textChanged, this, [this](const QString& text) { setTextFilter(text); });
    column->addWidget(m_filter);
    m_lines = new QListWidget;
    m_lines->setObjectName(QStringLiteral("textLines"));
    m_lines->setSelectionMode(QAbstractItemView::ExtendedSelection);
    column->addWidget(m_lines, 1);
    return page;
}

QWidget* RemoteDocumentViewerScreen::buildPdf() {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(16, 6, 16, 6);
    auto* previous = pushButton("previousPage", "Previous page");
    // goToPage ignores pages outside 1..page count, so these buttons need no bounds checks of
    // their own.
    connect(previous, &QPushButton::clicked, this, [this] { goToPage(m_currentPage - 1); });
    m_pageText = new L10nText;
    m_pageText->setObjectName(QStringLiteral("pageText"));
    auto* next = pushButton("nextPage", "Next page");
    connect(next, &QPushButton::clicked, this, [this] { goToPage(m_currentPage + 1); });
    auto* zoomOut = pushButton("zoomOut", "Zoom out");
    connect(zoomOut, &QPushButton::clicked, this, [this] { zoom(-1); });
    auto* zoomIn = pushButton("zoomIn", "Zoom in");
    connect(zoomIn, &QPushButton::clicked, this, [this] { zoom(1); });
    bar->addWidget(previous);
    bar->addWidget(m_pageText);
    bar->addWidget(next);
    bar->addStretch(1);
    bar->addWidget(zoomOut);
    bar->addWidget(zoomIn);
    column->addLayout(bar);
    m_scroll = new QScrollArea;
    m_scroll->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: #E8EAED; }"));
    m_pageView = new PdfPageView;
    m_scroll->setWidget(m_pageView);
    column->addWidget(m_scroll, 1);
    return page;
}

// Loading wins over an error, and an error over content. Anything that is not a text preview,
// including no metadata yet, counts as PDF.
RemoteDocumentViewerScreen::BodyState RemoteDocumentViewerScreen::bodyState() const {
    if (m_loading) {
        return BodyState::loading;
    }
    if (m_error) {
        return BodyState::error;
    }
    if (m_metadata && m_metadata->kind == DocumentPreviewKind::text) {
        return BodyState::text;
    }
    return BodyState::pdf;
}

void RemoteDocumentViewerScreen::showEvent(QShowEvent* event) {
    DesktopPageScaffold::showEvent(event);
    // Opens only on the first show; later shows keep what is already loaded.
    if (!m_started) {
        m_started = true;
        openDocument();
    }
}

QCoro::Task<> RemoteDocumentViewerScreen::openDocument() {
    // Any await below may outlive the screen; self then turns null and the coroutine returns
    // without touching members.
    QPointer<RemoteDocumentViewerScreen> self(this);
    m_loading = true;
    // A retry starts clean, with the last attempt's error and progress cleared.
    m_error.reset();
    m_progress = 0;
    refresh();
    try {
        auto probing = m_peer.probe(m_canDownload, m_canPrint, m_entry, m_deviceId, m_rootId, m_sessionId);
        RemoteDocumentMetadata metadata = co_await std::move(probing);
        if (!self) {
            co_return;
        }
        // Metadata is stored and shown before the support check, so the information and download
        // actions work even when the preview is refused.
        m_metadata = metadata;
        refresh();
        if (!metadata.previewSupported) {
            // Thrown so the shared catch below turns it into the error view's text.
            throw failure("document_preview_unsupported",
                          metadata.failureReason.value_or(QStringLiteral("Document preview is unavailable.")));
        }
        if (metadata.kind == DocumentPreviewKind::convertedPdf) {
            auto converting = convert(metadata);
            // The converted metadata replaces the probed one, so size now means the PDF's size.
            metadata = co_await std::move(converting);
            if (!self) {
                co_return;
            }
            m_metadata = metadata;
        }
        // Covers a cancel that arrives after convert has already returned a ready PDF.
        if (m_cancelled) {
            m_loading = false;
            refresh();
            co_return;
        }
        // The range source is kept across retries; a second open reuses the one already made.
        if (metadata.kind != DocumentPreviewKind::text && !m_source) {
            m_source = std::make_shared<DocumentRangeSource>(m_peer, m_deviceId, m_rootId, m_entry, m_sessionId,
                                                             metadata.size);
        }
    } catch (...) {
        if (!self) {
            co_return;
        }
        // Any failure, from the peer or thrown above, becomes the text of the error view.
        m_error = p2pErrorText(std::current_exception());
    }
    if (!self) {
        co_return;
    }
    m_loading = false;
    if (!m_error && m_metadata && m_metadata->kind == DocumentPreviewKind::text) {
        m_lines->clear();
        // A missing text preview shows as one empty line, and the current filter is applied to the
        // new lines.
        m_lines->addItems(m_metadata->textPreview.value_or(QString()).split(u'\n'));
        setTextFilter(m_textFilter);
    }
    refresh();
    // The engine is made only once per screen; a retry that finds it present opens nothing again.
    if (!m_error && m_source && !m_engine) {
        auto opening = openPdf();
        co_await std::move(opening);
    }
}

// Starts a conversion job on the serving device and polls its status every 500 ms until it is
// ready, failed or cancelled, or until the page is cancelled or destroyed. Only a ready status
// with a size yields metadata for the converted PDF; every other ending throws.
QCoro::Task<RemoteDocumentMetadata> RemoteDocumentViewerScreen::convert(RemoteDocumentMetadata probed) {
    QPointer<RemoteDocumentViewerScreen> self(this);
    // Kept in m_jobId so that cancelConversion, refresh and the destructor can see that a job
    // exists.
    m_jobId = QStringLiteral("doc-job-%1-%2")
                  .arg(QDateTime::currentMSecsSinceEpoch() * 1000)
                  .arg(entryHash(&m_entry));
    m_converting = true;
    refresh();
    // Local copies, because after the screen is destroyed the loop's end still needs them to send
    // a final cancel.
    const QString jobId = m_jobId;
    const RemoteDocumentPeer peer = m_peer;
    const QString deviceId = m_deviceId;
    DocumentConversionStatus status;
    try {
        auto starting = peer.startConversion(m_entry, jobId, deviceId, m_rootId, m_sessionId);
        status = co_await std::move(starting);
        while (self && !m_cancelled && status.state != QLatin1String("ready") &&
               status.state != QLatin1String("failed") && status.state != QLatin1String("cancelled")) {
            // Each running status drives the progress bar.
            m_progress = status.progress;
            refresh();
            QTimer pause;
            pause.setSingleShot(true);
            pause.start(kStatusPause);
            co_await pause;
            if (!self || m_cancelled) {
                break;
            }
            auto asking = peer.conversionStatus(jobId, deviceId);
            status = co_await std::move(asking);
        }
    } catch (...) {
        // Cleared on error too, so the destructor sends no cancel for a job that already ended in
        // failure.
        if (self) {
            m_converting = false;
        }
        throw;
    }
    const bool finalState = status.state == QLatin1String("ready") || status.state == QLatin1String("failed") ||
                            status.state == QLatin1String("cancelled");
    if (self) {
        m_converting = false;
    }
    // Once the screen is gone, only the copied locals are used from here on.
    if (!self || m_cancelled) {
        // A cancel sent before the serving device had the job may have found nothing: the job is
        // known now, so it is ended for certain.
        if (!finalState) {
            cancelDetached(peer, jobId, deviceId);
        }
        throw failure("document_conversion_cancelled", QStringLiteral("Document conversion was cancelled."));
    }
    // Ready without a size counts as failure, since the range source needs the PDF's length.
    if (status.ready() && status.size) {
        // Only fields carried over from the probe are set; the size is the converted PDF's.
        RemoteDocumentMetadata converted;
        converted.sessionId = probed.sessionId;
        converted.format = probed.format;
        converted.kind = DocumentPreviewKind::convertedPdf;
        converted.previewSupported = true;
        converted.size = *status.size;
        converted.fileVersion = probed.fileVersion;
        converted.canPrint = probed.canPrint;
        converted.canDownload = probed.canDownload;
        co_return converted;
    }
    throw failure("document_conversion_failed", status.error.value_or(QStringLiteral("Document conversion failed.")));
}

// The engine reads through a lambda holding its own shared_ptr to the source, so reads keep it
// alive. The open repeats with a password until it opens, fails, or the user gives no password.
QCoro::Task<> RemoteDocumentViewerScreen::openPdf() {
    QPointer<RemoteDocumentViewerScreen> self(this);
    const std::shared_ptr<DocumentRangeSource> source = m_source;
    m_engine = std::make_unique<PdfDocumentEngine>(
        [source](std::span<char> buffer, qint64 position, qint64 length) {
            return source->read(buffer, position, length);
        },
        source->size());
    QString password;
    // again is false on the first round and true afterwards, so the dialog says the password was
    // wrong only from the second ask on.
    for (bool again = false;; again = true) {
        auto opening = m_engine->open(password);
        const PdfDocumentEngine::OpenResult result = co_await std::move(opening);
        if (!self) {
            co_return;
        }
        if (result.state == PdfDocumentEngine::OpenState::opened) {
            m_pdfReady = true;
            m_pageCount = result.pageCount;
            m_currentPage = 1;
            break;
        }
        if (result.state == PdfDocumentEngine::OpenState::failed) {
            // An open failure leaves the page on the PDF view with a notice rather than switching
            // to the error view.
            setNotice(result.error);
            co_return;
        }
        auto asking = askPassword(again);
        const std::optional<QString> answer = co_await std::move(asking);
        if (!self) {
            co_return;
        }
        // Cancel or an empty field ends the loop; an empty password is never tried.
        if (!answer || answer->isEmpty()) {
            setNotice(QStringLiteral("The PDF is protected by a password."));
            co_return;
        }
        password = *answer;
    }
    refresh();
    auto rendering = renderCurrent();
    co_await std::move(rendering);
}

// Shows a password dialog and waits for it through dialogResult. The answer is the field text on
// accept and nullopt on reject.
QCoro::Task<std::optional<QString>> RemoteDocumentViewerScreen::askPassword(bool again) {
    QPointer<RemoteDocumentViewerScreen> self(this);
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("pdfPasswordDialog"));
    dialog->setWindowTitle(literal("PDF password"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    column->addWidget(new QLabel(literal("PDF password")));
    if (again) {
        auto* wrong = new QLabel(literal("The password is not correct."));
        wrong->setObjectName(QStringLiteral("passwordWrong"));
        column->addWidget(wrong);
    }
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("passwordField"));
    field->setPlaceholderText(literal("Password"));
    field->setEchoMode(QLineEdit::Password);
    column->addWidget(field);
    auto* buttons = new QDialogButtonBox;
    QPushButton* open = buttons->addButton(literal("Open"), QDialogButtonBox::AcceptRole);
    open->setObjectName(QStringLiteral("passwordOpen"));
    buttons->addButton(literal("Cancel"), QDialogButtonBox::RejectRole)->setObjectName(QStringLiteral("passwordCancel"));
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    connect(field, &QLineEdit::returnPressed, dialog, &QDialog::accept);
    column->addWidget(buttons);
    // Stays until answered: no closing from outside the buttons.
    dialog->setWindowFlag(Qt::WindowCloseButtonHint, false);
    QPointer<QLineEdit> answerField(field);
    // The answer lives in a shared_ptr because the accepted handler runs on a dialog that deletes
    // itself on close; the coroutine reads it after dialogResult resumes.
    auto result = std::make_shared<std::optional<QString>>();
    connect(dialog, &QDialog::accepted, dialog, [answerField, result] {
        if (answerField) {
            *result = answerField->text();
        }
    });
    field->setFocus();
    auto answering = dialogResult(dialog);
    co_await std::move(answering);
    co_return *result;
}

void RemoteDocumentViewerScreen::goToPage(int page) {
    // Ignores pages that are out of range or unchanged, and does nothing until the PDF is open.
    if (!m_pdfReady || page < 1 || page > m_pageCount || page == m_currentPage) {
        return;
    }
    m_currentPage = page;
    refresh();
    renderCurrent();
}

void RemoteDocumentViewerScreen::rotate() {
    // Quarter turns cycle 0, 1, 2, 3, 0.
    m_quarterTurns = (m_quarterTurns + 1) % 4;
    refresh();
    renderCurrent();
}

void RemoteDocumentViewerScreen::zoom(int steps) {
    if (!m_pdfReady) {
        return;
    }
    // The scale stays within 0.25..6.0; e.g. eight steps in from 1.0 give 5.96, and a ninth is
    // capped at 6.0.
    m_zoom = std::clamp(m_zoom * std::pow(kZoomStep, steps), 0.25, 6.0);
    renderCurrent();
}

QCoro::Task<> RemoteDocumentViewerScreen::renderCurrent() {
    if (!m_engine || !m_pdfReady) {
        co_return;
    }
    QPointer<RemoteDocumentViewerScreen> self(this);
    // Each render takes a new generation number. A render that finishes after a newer one started
    // is dropped, so quick page flips show only the last page asked for.
    const quint64 generation = ++m_renderGeneration;
    const int page = m_currentPage;
    const int turns = m_quarterTurns;
    // Width in device pixels is the viewport less 24, at least 200 and at most 900, times zoom and
    // pixel ratio; e.g. a 1000-wide viewport at zoom 1.25 and ratio 2 gives 900 * 1.25 * 2 = 2250.
    const int viewWidth = std::max(200, m_scroll->viewport()->width() - 24);
    const int width = int(std::min(viewWidth, 900) * m_zoom * devicePixelRatio());
    // The engine counts pages from 0, the screen from 1.
    auto rendering = m_engine->render(page - 1, width, turns);
    PdfDocumentEngine::PageImage rendered = co_await std::move(rendering);
    if (!self || generation != m_renderGeneration) {
        co_return;
    }
    QList<QRectF> boxes;
    QList<QRectF> current;
    // Boxes of matches on this page are mapped from PDF points into the rotated image; the current
    // match's boxes go to their own list.
    for (int index = 0; index < m_matches.size(); ++index) {
        if (m_matches[index].page != page - 1) {
            continue;
        }
        for (const QRectF& box : m_matches[index].boxes) {
            (m_currentMatch == index ? current : boxes)
                .append(pdfBoxInImage(box, rendered.pointSize, rendered.image.size(), turns));
        }
    }
    m_pageView->show(std::move(rendered.image), boxes, current);
    emit pageRendered();
}

int RemoteDocumentViewerScreen::matchCount() const {
    return int(m_matches.size());
}

QString RemoteDocumentViewerScreen::matchText() const {
    const int count = matchCount();
    if (count == 0) {
        return literal("No matches");
    }
    // One-based, e.g. the third of seven matches shows 3 / 7; with no current match it shows 1.
    return QStringLiteral("%1 / %2").arg(m_currentMatch.value_or(0) + 1).arg(count);
}

// Searches the PDF for text and shows partial results as the progress callback delivers them. When
// the search finishes, the first match becomes current and its page is rendered.
QCoro::Task<> RemoteDocumentViewerScreen::search(QString text) {
    if (!m_engine || !m_pdfReady) {
        co_return;
    }
    QPointer<RemoteDocumentViewerScreen> self(this);
    m_matches.clear();
    m_currentMatch.reset();
    m_searching = true;
    m_searchedPages = 0;
    refresh();
    // The callback holds only a QPointer, so progress arriving after the screen is gone is
    // ignored.
    auto searching = m_engine->search(text, [self](const PdfDocumentEngine::SearchProgress& progress) {
        if (self) {
            self->m_searchedPages = progress.searchedPages;
            self->m_matches = progress.matches;
            self->refresh();
        }
    });
    const PdfDocumentEngine::SearchProgress done = co_await std::move(searching);
    if (!self || !done.finished) {
        co_return;  // a newer search owns the state
    }
    m_searching = false;
    m_matches = done.matches;
    m_currentMatch = m_matches.isEmpty() ? std::nullopt : std::optional<int>(0);
    // Moves to the first match's page, e.g. a match on engine page 4 shows page 5.
    if (!m_matches.isEmpty() && m_matches.first().page != m_currentPage - 1) {
        m_currentPage = m_matches.first().page + 1;
    }
    refresh();
    auto rendering = renderCurrent();
    co_await std::move(rendering);
}

void RemoteDocumentViewerScreen::nextMatch() {
    const int count = matchCount();
    if (count == 0) {
        return;
    }
    // value_or(-1) makes the first press land on match 0; after the last match it wraps back to 0.
    m_currentMatch = (m_currentMatch.value_or(-1) + 1) % count;
    m_currentPage = m_matches[*m_currentMatch].page + 1;
    refresh();
    renderCurrent();
}

void RemoteDocumentViewerScreen::previousMatch() {
    const int count = matchCount();
    if (count == 0) {
        return;
    }
    // e.g. with 5 matches and match 2 current, (2 + 5 - 2) % 5 = 0 and nextMatch then moves to 1;
    // with none current it lands on the last match.
    m_currentMatch = (m_currentMatch.value_or(0) + count - 2) % count;  // one back, then forward once
    nextMatch();
}

QWidget* RemoteDocumentViewerScreen::showSearchDialog() {
    if (!m_pdfReady) {
        return nullptr;
    }
    // Only one search dialog exists at a time; asking again brings the open one forward.
    if (m_searchDialog) {
        m_searchDialog->raise();
        return m_searchDialog;
    }
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("searchDialog"));
    dialog->setWindowTitle(literal("Search document"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    auto* field = new QLineEdit;
    field->setObjectName(QStringLiteral("searchField"));
    field->setPlaceholderText(literal("Text"));
    column->addWidget(field);
    m_searchBar = new QProgressBar;
    m_searchBar->setTextVisible(false);
    column->addWidget(m_searchBar);
    m_searchCount = new QLabel;
    m_searchCount->setObjectName(QStringLiteral("searchCount"));
    column->addWidget(m_searchCount);
    auto* row = new QHBoxLayout;
    QPushButton* previous = pushButton("previousMatch", "Previous match");
    QPushButton* next = pushButton("nextMatch", "Next match");
    QPushButton* close = pushButton("closeSearch", "Close");
    connect(previous, &QPushButton::clicked, this, [this] { previousMatch(); });
    connect(next, &QPushButton::clicked, this, [this] { nextMatch(); });
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    // Each edit starts a new search, and the running one then returns without touching state (see
    // search).
    connect(field, &QLineEdit::textChanged, this, [this](const QString& text) { search(text); });
    // refresh writes into these two widgets only while they exist; the dialog deletes itself on
    // close, so the pointers are cleared here.
    connect(dialog, &QObject::destroyed, this, [this] {
        m_searchCount = nullptr;
        m_searchBar = nullptr;
    });
    for (QPushButton* button : {previous, next, close}) {
        row->addWidget(button);
    }
    column->addLayout(row);
    m_searchDialog = dialog;
    refresh();
    dialog->show();
    field->setFocus();
    return dialog;
}

void RemoteDocumentViewerScreen::setTextFilter(const QString& text) {
    m_textFilter = text;
    // Case-insensitive substring match; an empty filter shows every line.
    const QString needle = text.toLower();
    for (int i = 0; i < m_lines->count(); ++i) {
        QListWidgetItem* item = m_lines->item(i);
        item->setHidden(!needle.isEmpty() && !item->text().toLower().contains(needle));
    }
}

QStringList RemoteDocumentViewerScreen::visibleTextLines() const {
    QStringList shown;
    for (int i = 0; i < m_lines->count(); ++i) {
        if (!m_lines->item(i)->isHidden()) {
            shown.append(m_lines->item(i)->text());
        }
    }
    return shown;
}

QCoro::Task<QList<PdfDocumentEngine::OutlineNode>> RemoteDocumentViewerScreen::outline() {
    if (!m_engine || !m_pdfReady) {
        // Empty while no PDF is open.
        co_return {};
    }
    auto loading = m_engine->outline();
    co_return co_await std::move(loading);
}

QWidget* RemoteDocumentViewerScreen::showOutlineSheet(bool sheetsOnly) {
    if (!m_pdfReady) {
        return nullptr;
    }
    auto* sheet = new QDialog(this);
    // The same dialog serves the outline and, for spreadsheets, the sheet list, which keeps only
    // top-level entries.
    sheet->setObjectName(sheetsOnly ? QStringLiteral("sheetList") : QStringLiteral("outlineSheet"));
    sheet->setWindowTitle(literal(sheetsOnly ? "Select sheet" : "Document outline"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(sheet);
    auto* list = new QListWidget;
    list->setObjectName(QStringLiteral("outlineList"));
    column->addWidget(list);
    auto* empty = new L10nText(sheetsOnly ? QStringLiteral("The converter did not expose sheet bookmarks for this file.")
                                          : QString());
    empty->setObjectName(QStringLiteral("outlineEmpty"));
    empty->hide();
    column->addWidget(empty);
    QPointer<QDialog> guard(sheet);
    QPointer<RemoteDocumentViewerScreen> self(this);
    connect(list, &QListWidget::itemClicked, sheet, [self, sheet](QListWidgetItem* item) {
        // Items store the engine's zero-based page, while goToPage takes one-based numbers.
        const int page = item->data(Qt::UserRole).toInt();
        sheet->close();
        if (self) {
            self->goToPage(page + 1);
        }
    });
    // Everything comes in as parameters, not captures. Parameters are copied into the coroutine
    // frame and survive suspension, while captures would vanish with the lambda object when this
    // function returns.
    auto filling = [](QPointer<QDialog> guard, QListWidget* list, L10nText* empty, bool sheetsOnly,
                      QPointer<RemoteDocumentViewerScreen> self) -> QCoro::Task<> {
        if (!self) {
            co_return;
        }
        auto loading = self->outline();
        const QList<PdfDocumentEngine::OutlineNode> nodes = co_await std::move(loading);
        // list and empty belong to the sheet, so a live sheet also means they still exist.
        if (!guard) {
            co_return;
        }
        for (const PdfDocumentEngine::OutlineNode& node : nodes) {
            if (sheetsOnly && node.depth > 0) {
                continue;
            }
            auto* item = new QListWidgetItem(list);
            item->setData(Qt::UserRole, node.page);
            item->setText(node.title);
            if (sheetsOnly) {
                item->setIcon(QApplication::style()->standardIcon(QStyle::SP_FileDialogDetailedView));
            } else {
                // Indented 16 + 20 per level on the left, 16 on the right.
                auto* label = new QLabel(node.title);
                label->setContentsMargins(16 + 20 * node.depth, 4, 16, 4);
                item->setData(Qt::UserRole + 1, node.depth);
                // The item text stays set but is invisible; the indented label drawn over the item
                // shows it.
                item->setForeground(Qt::transparent);
                list->setItemWidget(item, label);
            }
        }
        // The empty notice can appear only for the sheet list, since the outline gives it no text.
        empty->setVisible(list->count() == 0 && !empty->sourceText().isEmpty());
        guard->setProperty("loaded", true);
    };
    // Started without waiting; the sheet appears at once and fills in when the outline arrives.
    filling(guard, list, empty, sheetsOnly, self);
    sheet->resize(420, 480);
    sheet->show();
    return sheet;
}

QList<std::pair<QString, QString>> RemoteDocumentViewerScreen::informationRows() const {
    QList<std::pair<QString, QString>> rows;
    if (!m_metadata) {
        return rows;
    }
    rows.append({QStringLiteral("Name"), m_entry.name});
    rows.append({QStringLiteral("Format"), m_metadata->format.toUpper()});
    rows.append({QStringLiteral("Size"), formatBytes(m_metadata->size)});
    if (m_pageCount > 0) {
        rows.append({QStringLiteral("Pages"), QString::number(m_pageCount)});
    }
    // Long versions are cut to their first 16 characters.
    rows.append({QStringLiteral("Version"), m_metadata->fileVersion.left(16)});
    const char* kind = m_metadata->kind == DocumentPreviewKind::convertedPdf ? "Converted PDF"
                       : m_metadata->kind == DocumentPreviewKind::text      ? "Text"
                                                                            : "PDF";
    rows.append({QStringLiteral("Preview"), QString::fromLatin1(kind)});
    return rows;
}

QWidget* RemoteDocumentViewerScreen::showInformation() {
    if (!m_metadata) {
        return nullptr;
    }
    auto* dialog = new QDialog(this);
    dialog->setObjectName(QStringLiteral("informationDialog"));
    dialog->setWindowTitle(literal("Document information"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(dialog);
    for (const auto& [label, value] : informationRows()) {
        // `_DocumentInfoRow`
        auto* row = new QHBoxLayout;
        auto* name = new QLabel(literal(label));
        name->setFixedWidth(90);
        auto* shown = new QLabel(value);
        shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(name);
        row->addWidget(shown, 1);
        column->addLayout(row);
    }
    QPushButton* close = pushButton("closeInformation", "Close");
    connect(close, &QPushButton::clicked, dialog, &QDialog::close);
    column->addWidget(close, 0, Qt::AlignRight);
    dialog->show();
    return dialog;
}

// Binary units with one decimal, e.g. 1536 gives 1.5 KB and 1048576 gives 1.0 MB; below 1024 the
// count is shown in whole bytes.
QString RemoteDocumentViewerScreen::formatBytes(qint64 bytes) {
    if (bytes < 1024) {
        return QStringLiteral("%1 B").arg(bytes);
    }
    if (bytes < 1048576) {
        return QStringLiteral("%1 KB").arg(double(bytes) / 1024, 0, 'f', 1);
    }
    if (bytes >= 1073741824) {
        return QStringLiteral("%1 GB").arg(double(bytes) / 1073741824.0, 0, 'f', 1);
    }
    return QStringLiteral("%1 MB").arg(double(bytes) / 1048576.0, 0, 'f', 1);
}

// Marks the page cancelled so the convert loop stops at its next check, then asks the serving
// device to cancel the job if one exists. The page leaves once that is answered, or at once when
// there is no job yet.
QCoro::Task<> RemoteDocumentViewerScreen::cancelConversion() {
    QPointer<RemoteDocumentViewerScreen> self(this);
    m_cancelled = true;
    if (!m_jobId.isEmpty()) {
        try {
            auto cancelling = m_peer.cancelConversion(m_jobId, m_deviceId);
            co_await std::move(cancelling);
        } catch (...) {
            // The page stays; the conversion loop ends at its next status.
            co_return;
        }
    }
    if (self) {
        m_converting = false;  // answered: nothing left to cancel when the page goes
        leave();
    }
}

void RemoteDocumentViewerScreen::leave() {
    emit backRequested();
    // A screen without a parent is its own window, so it closes itself as well as asking to go
    // back.
    if (parentWidget() == nullptr && isVisible()) {
        QWidget::close();
    }
}

void RemoteDocumentViewerScreen::setNotice(const QString& text) {
    m_noticeLine->setSourceText(text);
    // Empty text hides the line, and notice() then reports empty.
    m_noticeLine->setVisible(!text.isEmpty());
}

QString RemoteDocumentViewerScreen::notice() const {
    return m_noticeLine->isVisible() ? m_noticeLine->sourceText() : QString();
}

// Copies the whole PDF from the range source into a private temporary file and hands its path to
// the print action. Any error is shown on the notice line.
QCoro::Task<> RemoteDocumentViewerScreen::print() {
    // Only once the bytes can be read: during a conversion there is nothing to print yet.
    if (!m_metadata || !m_metadata->canPrint || !m_source) {
        co_return;
    }
    QPointer<RemoteDocumentViewerScreen> self(this);
    const std::shared_ptr<DocumentRangeSource> source = m_source;
    const qint64 expected = m_metadata->size;
    try {
        if (!m_printFolder) {
            // A private folder made afresh (0700): a link planted at a known name cannot redirect the
            // copy or its deletion.
            const QString base = m_options.temporaryFolder.isEmpty() ? QDir::tempPath() : m_options.temporaryFolder;
            QByteArray pattern = QFile::encodeName(base + QStringLiteral("/document_print_cache-XXXXXX"));
            // mkdtemp fills in the XXXXXX in place and creates the folder; it is made once per
            // screen and reused by later prints.
            if (::mkdtemp(pattern.data()) == nullptr) {
                throw failure("document_print_failed", QStringLiteral("The temporary print folder could not be made."));
            }
            m_printFolder = QFile::decodeName(pattern);
        }
        const QString path = *m_printFolder + QStringLiteral("/preview.pdf");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            throw failure("document_print_failed", file.errorString());
        }
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        QByteArray buffer(kPrintStep, Qt::Uninitialized);
        qint64 offset = 0;
        while (offset < expected) {
            // e.g. a 1.2 MB PDF takes two full 512 KiB steps and a shorter last one.
            const qint64 step = std::min(expected - offset, kPrintStep);
            auto reading = source->read(std::span<char>(buffer.data(), size_t(step)), offset, step);
            const qint64 count = co_await std::move(reading);
            // An empty read ends the copy, and the size check below then reports it as incomplete.
            if (count <= 0) {
                break;
            }
            if (file.write(buffer.constData(), count) != count) {
                throw failure("document_print_failed", file.errorString());
            }
            offset += count;
        }
        file.close();
        // The written size must equal the PDF's size, so a short copy never reaches the printer.
        if (QFileInfo(path).size() != expected) {
            throw failure("document_print_incomplete", QStringLiteral("The temporary print copy is incomplete."));
        }
        auto printing = m_options.actions.printPdf(path);
        co_await std::move(printing);
    } catch (...) {
        if (self) {
            setNotice(p2pErrorText(std::current_exception()));
        }
    }
}

QString RemoteDocumentViewerScreen::stagedFileName(const QString& name) {
    QString staged;
    for (const QChar c : name) {
        // Control characters and the listed characters become '_', e.g. a/b:c.pdf becomes
        // a_b_c.pdf. An empty name, "." or ".." becomes "_" so the result cannot name a folder.
        const bool unsafe = c.unicode() < 0x20 || QStringLiteral("<>:\"/\\|?*").contains(c);
        staged.append(unsafe ? QChar(u'_') : c);
    }
    if (staged.isEmpty() || staged == QLatin1String(".") || staged == QLatin1String("..")) {
        return QStringLiteral("_");
    }
    return staged;
}

QString RemoteDocumentViewerScreen::refusalToOpen(const QString& name, const QByteArray& head) {
    const QString suffix = QFileInfo(name).suffix().toLower();
    // The suffix is compared in lower case, and the first bytes are checked for a script line or a
    // known program header.
    if (kRunnableSuffixes.contains(suffix) || head.startsWith("#!") || head.startsWith("\x7f" "ELF") ||
        head.startsWith("MZ")) {
        return QStringLiteral("This file is a program or a launcher and is not opened from another device.");
    }
    return QString();
}

QCoro::Task<> RemoteDocumentViewerScreen::openInAnotherApp() {
    if (!m_metadata || !m_metadata->canDownload) {
        co_return;
    }
    QPointer<RemoteDocumentViewerScreen> self(this);
    try {
        // A staged copy that still exists is opened again without a second download.
        if (!m_stagedPath || !QFileInfo::exists(*m_stagedPath)) {
            const QString name = stagedFileName(m_entry.name);
            // The name is checked before downloading, so a refused type costs no transfer; the
            // content is checked after.
            QString refusal = refusalToOpen(name, {});
            if (!refusal.isEmpty()) {
                throw failure("document_open_refused", refusal);
            }
            auto downloading = m_peer.download(m_entry, m_deviceId, m_rootId);
            const QString downloaded = co_await std::move(downloading);
            if (!self) {
                co_return;
            }
            // Recorded at once, so the destructor deletes the download even if a later step
            // throws.
            m_downloadedPath = downloaded;
            QFile in(downloaded);
            if (!in.open(QIODevice::ReadOnly)) {
                throw failure("document_open_failed", in.errorString());
            }
            // peek leaves the read position at the start, so the copy below takes the whole file.
            refusal = refusalToOpen(name, in.peek(4));
            if (!refusal.isEmpty()) {
                throw failure("document_open_refused", refusal);
            }
            const QString support = m_options.supportFolder.isEmpty()
                                        ? QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)
                                        : m_options.supportFolder;
            // Each session stages into its own folder, which the destructor removes.
            const QString folder = support + QStringLiteral("/document_external_cache/") + m_sessionId;
            if (!QDir().mkpath(folder)) {
                throw failure("document_open_failed", QStringLiteral("The staging folder could not be made."));
            }
            ::chmod(QFile::encodeName(folder).constData(), 0700);
            const QString staged = folder + u'/' + name;
            // An old file of that name is removed so NewOnly can create it; NewOnly then fails
            // rather than write into a file that appeared in between.
            QFile::remove(staged);
            // Read and write for this user only, never executable.
            QFile out(staged);
            if (!out.open(QIODevice::NewOnly)) {
                throw failure("document_open_failed", out.errorString());
            }
            out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
            while (!in.atEnd()) {
                const QByteArray chunk = in.read(kPrintStep);
                if (out.write(chunk) != chunk.size()) {
                    throw failure("document_open_failed", out.errorString());
                }
            }
            out.close();
            // Set only after a complete copy, so a failed staging is redone on the next try.
            m_stagedPath = staged;
        }
        auto opening = m_options.actions.open(*m_stagedPath);
        co_await std::move(opening);
    } catch (...) {
        if (self) {
            setNotice(p2pErrorText(std::current_exception()));
        }
    }
}

// Recomputes every widget state from the fields on each call, so it can follow any change.
void RemoteDocumentViewerScreen::refresh() {
    const BodyState state = bodyState();
    m_stack->setCurrentIndex(int(state));
    // `_ConversionProgress`
    if (m_progress > 0) {
        m_conversionBar->setRange(0, 1000);
        // Progress is a fraction, e.g. 0.42 shows as 420 of 1000.
        m_conversionBar->setValue(int(m_progress * 1000));
    } else {
        m_conversionBar->setRange(0, 0);
    }
    m_conversionText->setSourceText(m_jobId.isEmpty() ? QStringLiteral("Opening document")
                                                      : QStringLiteral("Preparing document preview"));
    m_cancelButton->setVisible(!m_jobId.isEmpty());
    m_errorText->setSourceText(m_error.value_or(QString()));
    const bool mayDownload = m_metadata && m_metadata->canDownload;
    // Download needs both permission and a handler, while opening externally needs permission
    // only.
    button("downloadOriginalButton")->setVisible(mayDownload && m_onDownload);
    button("openExternallyButton")->setVisible(mayDownload);
    m_pageText->setSourceText(QStringLiteral("%1 / %2").arg(m_currentPage).arg(m_pageCount));
    button("previousPage")->setEnabled(m_currentPage > 1);
    button("nextPage")->setEnabled(m_currentPage < m_pageCount);
    button("zoomOut")->setEnabled(m_pdfReady);
    button("zoomIn")->setEnabled(m_pdfReady);

    // Until metadata arrives, the document counts as PDF-like.
    const bool pdfLike = !m_metadata || m_metadata->kind != DocumentPreviewKind::text;
    const QString format = m_metadata ? m_metadata->format : QString();
    action("informationAction")->setVisible(m_metadata.has_value());
    action("searchAction")->setVisible(pdfLike);
    action("searchAction")->setEnabled(m_pdfReady);
    action("outlineAction")->setVisible(pdfLike);
    action("outlineAction")->setEnabled(m_pageCount > 0);
    // Sheets are offered only for spreadsheet formats.
    action("sheetsAction")->setVisible(pdfLike && QStringList{"xls", "xlsx", "ods", "csv"}.contains(format));
    action("sheetsAction")->setEnabled(m_pageCount > 0);
    action("rotateAction")->setVisible(pdfLike);
    action("printAction")->setVisible(m_metadata && m_metadata->canPrint);
    // Printing needs the range source, which exists only once a PDF preview has been set up.
    action("printAction")->setEnabled(m_source != nullptr);
    action("downloadAction")->setVisible(mayDownload && m_onDownload);
    action("openAction")->setVisible(mayDownload);
    // The search widgets exist only while the search dialog is open.
    if (m_searchCount != nullptr) {
        m_searchCount->setText(matchText());
        m_searchBar->setVisible(m_searching);
        // The range is at least 1, so a document with no page count yet still gets a usable bar.
        m_searchBar->setRange(0, std::max(1, m_pageCount));
        m_searchBar->setValue(m_searchedPages);
    }
}

}  // namespace pelmar
