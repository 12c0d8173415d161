// The page on which the user reads and edits a text file of another device: a monospace editing
// surface with line numbers (or the rendered Markdown), undo and redo, find and replace, save, save as
// a copy, discarding changes, word wrap, font size and JSON or XML formatting. It offers a stored
// draft back once, shows banners for large files, read-only shares and queued saves, settles
// conflicts with a side-by-side comparison and asks before leaving with unsaved changes.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <memory>

#include "viewers/remote_text_editor_controller.h"
#include "widgets/page_frame.h"

class QButtonGroup;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTextBrowser;
class QToolButton;
class QStackedWidget;

namespace pelmar {

class L10nText;
class ProgressSpinner;
struct RemoteViewerRequest;

// The editor's text as the text surface shows it. The surface keeps lines apart by itself and gives
// "\n" back, so lines that end in "\r\n" are shown without the "\r". The form remembers how each line
// of the file ends and gives every line outside a user's edit its own ending back, so a file with
// mixed endings keeps them; line breaks the user types take the ending of the line the edit began in.
// Positions are mapped between the two forms.
class TextSurfaceForm {
  public:
    // Takes the editor text as it now stands (opened, reloaded, replaced by the program).
    void adopt(const QString& text);
    QString shown(const QString& text) const;
    // The editor text for the surface's text after the user changed it, which becomes the form's text.
    QString edited(const QString& shownText);
    int shownPosition(const QString& text, int position) const;
    // A position in the text that edited() last returned.
    int editedPosition(const QString& shownText, int position) const;

  private:
    // Per line break of the shown text: whether the line ends in "\r\n".
    QList<bool> m_crlf;
    // The surface's text those line breaks belong to.
    QString m_shown;
};

class RemoteTextEditorScreen : public DesktopPageScaffold {
    Q_OBJECT

  public:
    // The app bar shows all six actions from this width on.
    static constexpr int kWideActionsWidth = 600;
    // The toolbar spells the status out from this width on.
    static constexpr int kWideStatusWidth = 650;

    // Starts opening the file at once. The controller is disposed when the page goes.
    RemoteTextEditorScreen(std::unique_ptr<RemoteTextEditorController> controller, QString deviceLabel,
                           QWidget* parent = nullptr);
    ~RemoteTextEditorScreen() override;

    // The page for a request of the shared-folder browser, over the request's peer service.
    static RemoteTextEditorScreen* fromRequest(const RemoteViewerRequest& request);
    // Registers the text editor's page with the browser's viewers.
    static void registerViewer();

    RemoteTextEditorController* controller() const { return m_controller.get(); }
    QPlainTextEdit* textField() const { return m_text; }

    // Back navigation: at once when nothing is unsaved, else after asking.
    QCoro::Task<> requestLeave();
    // The Save action and "Retry now".
    QCoro::Task<> saveFromScreen();

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    QWidget* buildToolbar();
    QWidget* buildBanner(const char* name, L10nText** text, QPushButton** action);
    QWidget* buildSurface();
    void refresh();
    void layoutActions();
    void pushFieldToSurface();
    void pullSurfaceToField();
    QCoro::Task<> promptDraft();
    QCoro::Task<> conflictFlow();
    void openFindAndReplace();
    QCoro::Task<> openSaveAs();

    std::unique_ptr<RemoteTextEditorController> m_controller;
    QString m_deviceLabel;
    bool m_draftPrompted = false;
    bool m_syncing = false;
    TextSurfaceForm m_form;
    QString m_shownFieldText;  // the editor text the surface holds

    // App bar.
    QToolButton* m_undo;
    QToolButton* m_redo;
    QToolButton* m_find;
    QToolButton* m_saveCopy;
    QToolButton* m_save;
    QToolButton* m_discard;
    QToolButton* m_more;
    QMenu* m_moreMenu;

    // Body.
    QStackedWidget* m_states;  // spinner, error, editor
    ProgressSpinner* m_spinner;
    L10nText* m_loadError;
    QWidget* m_toolbar;
    QToolButton* m_wrap;
    QLabel* m_fontSize;
    QWidget* m_markdownSwitch;
    QButtonGroup* m_markdownModes;
    QToolButton* m_format;
    QLabel* m_status;
    QToolButton* m_statusInfo;
    QWidget* m_partialBanner;
    L10nText* m_partialText;
    QPushButton* m_loadFull;
    QWidget* m_readOnlyBanner;
    L10nText* m_readOnlyText;
    QWidget* m_retryBanner;
    L10nText* m_retryText;
    QPushButton* m_retryNow;
    QStackedWidget* m_content;  // surface, preview
    QWidget* m_surface;
    QPlainTextEdit* m_gutter;
    QPlainTextEdit* m_text;
    QTextBrowser* m_preview;
};

}  // namespace pelmar
