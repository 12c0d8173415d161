// The dialog that shows an invitation's code, its QR image and its browser link, and copies or
// shares them. It serves a new invitation and a stored one opened again. A failing share sheet is
// shown in a snack bar; codes, links, QR payloads and passwords are never logged.
#pragma once

#include <QCoroTask>
#include <QDialog>
#include <QString>

#include "api/share_records.h"
#include "sharing/share_sheet.h"

class QLabel;
class QPushButton;

namespace pelmar {

class CreatedInvitationDialog : public QDialog {
    Q_OBJECT
  public:
    CreatedInvitationDialog(CreatedShareInvitation invitation, ShareSheet shareSheet,
                            QWidget* parent = nullptr);

    // "Pelmar share code: <code>", and "Open in a browser: <link>" on a second line when there is a link.
    static QString message(const CreatedShareInvitation& invitation);

    // The actions, as the buttons run them.
    void copyCode();
    void copyLink();
    QCoro::Task<> shareText();
    QCoro::Task<> shareQr();

    QLabel* qrImage() const { return m_qr; }
    QPushButton* copyLinkButton() const { return m_copyLink; }

  private:
    // Opens the sheet; a failure shows in a snack bar while the dialog is still shown.
    QCoro::Task<> openSheet(ShareSheetRequest request);
    void copy(const QString& text);

    CreatedShareInvitation m_invitation;
    ShareSheet m_shareSheet;
    QLabel* m_qr = nullptr;
    QPushButton* m_copyLink = nullptr;
};

}  // namespace pelmar
