// The page on which the user reads one document of a folder another device shares: it probes the
// document, has an office file converted to PDF on the serving device (with progress and Cancel),
// then pages the PDF through byte ranges, or lists the lines of a plain-text one. Around it:
// information, search, the outline, a sheet list for spreadsheets, rotation, print through a private
// temporary copy, download of the original through the caller and opening it in another application
// through a private staged copy. Leaving ends the conversion still running and the document session
// and deletes the page's temporary files.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "platform/document_external_actions.h"
#include "viewers/pdf_document_engine.h"
#include "viewers/remote_document_peer.h"
#include "widgets/page_frame.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

namespace pelmar {

class DocumentRangeSource;
class L10nText;
struct RemoteViewerRequest;

// The page as the PDF library rendered it, with the search matches drawn over it.
class PdfPageView : public QWidget {
    Q_OBJECT

  public:
    explicit PdfPageView(QWidget* parent = nullptr);
    // The page and, in its pixels, the boxes of the other matches and of the current one.
    void show(QImage image, QList<QRectF> boxes, QList<QRectF> currentBoxes);
    const QImage& image() const { return m_image; }
    const QList<QRectF>& boxes() const { return m_boxes; }
    const QList<QRectF>& currentBoxes() const { return m_current; }
    QSize sizeHint() const override { return m_image.size(); }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QImage m_image;
    QList<QRectF> m_boxes;
    QList<QRectF> m_current;
};

class RemoteDocumentViewerScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    enum class BodyState { loading, error, text, pdf };
    struct Options {
        DocumentExternalActions actions;
        // Where the staged copies for other applications go; empty: the application's support folder.
        QString supportFolder;
        // Where the print copy's private folder is made; empty: the system's temporary folder.
        QString temporaryFolder;
    };

    RemoteDocumentViewerScreen(RemoteDocumentPeer peer, QString providerDeviceId, QString rootId,
                               RemoteEntry entry, bool canDownload, bool canPrint,
                               std::function<void()> onDownload, Options options, QWidget* parent = nullptr);
    ~RemoteDocumentViewerScreen() override;

    static RemoteDocumentViewerScreen* fromRequest(const RemoteViewerRequest& request);
    // Registers the viewer's page with the shared-folder browser and the documents library.
    static void registerViewer();

    // --- state
    const QString& sessionId() const { return m_sessionId; }
    const std::optional<RemoteDocumentMetadata>& metadata() const { return m_metadata; }
    BodyState bodyState() const;
    bool loading() const { return m_loading; }
    const std::optional<QString>& error() const { return m_error; }
    const QString& jobId() const { return m_jobId; }
    double conversionProgress() const { return m_progress; }
    int currentPage() const { return m_currentPage; }
    int pageCount() const { return m_pageCount; }
    int quarterTurns() const { return m_quarterTurns; }
    bool pdfReady() const { return m_pdfReady; }
    // A failure of print, open or the password, shown under the app bar.
    QString notice() const;
    std::shared_ptr<DocumentRangeSource> rangeSource() const { return m_source; }
    PdfDocumentEngine* engine() const { return m_engine.get(); }
    PdfPageView* pageView() const { return m_pageView; }
    // Matches of the running or last search; the current one, from 0.
    const QList<PdfDocumentEngine::Match>& matches() const { return m_matches; }
    int matchCount() const;
    std::optional<int> currentMatch() const { return m_currentMatch; }
    QString matchText() const;
    QStringList visibleTextLines() const;
    std::optional<QString> printFolder() const { return m_printFolder; }
    std::optional<QString> stagedPath() const { return m_stagedPath; }
    QToolButton* action(const QString& name) const;
    QPushButton* button(const QString& name) const;

    // --- operations
    QCoro::Task<> openDocument();
    void goToPage(int page);
    void rotate();
    void zoom(int steps);
    QCoro::Task<> search(QString text);
    void nextMatch();
    void previousMatch();
    void setTextFilter(const QString& text);
    QCoro::Task<QList<PdfDocumentEngine::OutlineNode>> outline();
    // The lists the outline and sheet actions show: every node, or the top-level ones only.
    QWidget* showOutlineSheet(bool sheetsOnly);
    QWidget* showInformation();
    QWidget* showSearchDialog();
    QCoro::Task<> cancelConversion();
    QCoro::Task<> print();
    QCoro::Task<> openInAnotherApp();

    // The lines of the information dialog, label and value.
    QList<std::pair<QString, QString>> informationRows() const;
    static QString formatBytes(qint64 bytes);
    // The entry's name fit to be staged as a file here.
    static QString stagedFileName(const QString& name);
    // Why a file of this name and content may not be handed to another application, empty when it may.
    static QString refusalToOpen(const QString& name, const QByteArray& head);

  signals:
    void pageRendered();

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    QCoro::Task<RemoteDocumentMetadata> convert(RemoteDocumentMetadata probed);
    QCoro::Task<> openPdf();
    QCoro::Task<std::optional<QString>> askPassword(bool again);
    QCoro::Task<> renderCurrent();
    void setNotice(const QString& text);
    // Closes the page: back on the page stack, or the window when it stands alone.
    void leave();
    void refresh();
    QWidget* buildLoading();
    QWidget* buildError();
    QWidget* buildText();
    QWidget* buildPdf();

    RemoteDocumentPeer m_peer;
    QString m_deviceId;
    QString m_rootId;
    RemoteEntry m_entry;
    bool m_canDownload;
    bool m_canPrint;
    std::function<void()> m_onDownload;
    Options m_options;

    QString m_sessionId;
    std::optional<RemoteDocumentMetadata> m_metadata;
    std::shared_ptr<DocumentRangeSource> m_source;
    std::unique_ptr<PdfDocumentEngine> m_engine;
    QString m_jobId;
    bool m_converting = false;
    double m_progress = 0;
    std::optional<QString> m_error;
    bool m_loading = true;
    bool m_cancelled = false;
    bool m_started = false;
    bool m_pdfReady = false;
    int m_currentPage = 1;
    int m_pageCount = 0;
    int m_quarterTurns = 0;
    double m_zoom = 1.0;
    quint64 m_renderGeneration = 0;
    QList<PdfDocumentEngine::Match> m_matches;
    std::optional<int> m_currentMatch;
    bool m_searching = false;
    int m_searchedPages = 0;
    QString m_textFilter;
    std::optional<QString> m_stagedPath;
    std::optional<QString> m_downloadedPath;
    std::optional<QString> m_printFolder;

    QStackedWidget* m_stack;
    L10nText* m_noticeLine;
    QProgressBar* m_conversionBar;
    L10nText* m_conversionText;
    QPushButton* m_cancelButton;
    L10nText* m_errorText;
    QLineEdit* m_filter;
    QListWidget* m_lines;
    L10nText* m_pageText;
    QScrollArea* m_scroll;
    PdfPageView* m_pageView;
    QPointer<QWidget> m_searchDialog;
    QLabel* m_searchCount = nullptr;
    QProgressBar* m_searchBar = nullptr;
};

}  // namespace pelmar
