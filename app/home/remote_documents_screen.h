// The documents of another device's shared root as a list of cards: PDFs, office documents, text
// files and every other file that is not a photo, video, audio file or folder. A card opens the
// document viewer, the text editor or an edit in a local application by the entry's kind; its menu
// edits in another application, opens any file as text or downloads it. A title-bar button lists the
// external edits that can be recovered. What may be done follows the account's shared folder for the
// root (view, download, print and edit rights), with defaults for a root that matches none.
#pragma once

#include <QCoroTask>

#include "home/file_dialogs.h"
#include "home/remote_library_screen.h"

class QToolButton;

namespace pelmar {

class L10nText;
struct ExternalEditSession;
struct SharedFolder;

class RemoteDocumentsScreen : public RemoteLibraryScreen {
    Q_OBJECT

  public:
    // `_DocumentAction`: the entries of a card's menu.
    enum class DocumentAction { externalEdit, openAsText, download };

    RemoteDocumentsScreen(DesktopSessionController& controller, Options options,
                          FileDialogs dialogs = FileDialogs::system(), QWidget* parent = nullptr);

    QList<RemoteEntryCard*> cards() const { return m_cards; }
    // The menu entries a card offers.
    static QList<DocumentAction> actionsFor(const RemoteEntry& entry);
    // The last download's failure, shown above the list; empty after a success.
    QString notice() const;
    QToolButton* recoveryButton() const { return m_recovery; }

    // A tap on the card at `index`, and a menu entry of it.
    void activate(int index);
    void act(int index, DocumentAction action);
    // The save dialog, the whole file, then a copy that never replaces a file.
    QCoro::Task<> download(RemoteEntry entry);
    // Opens the recovery folder of downloads that could not be placed.
    void openRecovery();

  protected:
    void refreshContent() override;

  private:
    const SharedFolder* sharedFolder(const QString& rootId) const;
    void openText(const RemoteEntry& entry, bool mayEdit);
    void openExternalEdit(const RemoteEntry& entry, bool mayEdit, const ExternalEditSession* recovered);
    QString localDeviceName() const;
    void setNotice(const QString& text);

    FileDialogs m_dialogs;
    QList<RemoteEntry> m_shown;
    QList<RemoteEntryCard*> m_cards;
    QToolButton* m_recovery;
    L10nText* m_notice = nullptr;
    QString m_noticeText;
};

}  // namespace pelmar
