/*
 * Shows one CreatedShareInvitation: its code in a large selectable label, a QR image rendered from
 * its payload, and, only when there is a link, the link and a Copy link button. The copy actions
 * put text on the clipboard and confirm it in a snack bar. Share and Share QR build a
 * ShareSheetRequest with the same subject and message, the QR one adding a PNG file. Both hand the
 * request to the given ShareSheet through openSheet, which turns a failure into a snack bar.
 */
#include "sharing/created_invitation_dialog.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "l10n/app_strings.h"
#include "peer/p2p_errors.h"
#include "sharing/share_qr.h"
#include "sharing/share_texts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// Pixel size passed to renderShareQr for the image shown on screen.
constexpr int kScreenQrPixels = 220;

// Picks the text through shareText and passes it through AppStrings::current().literal, as every
// label here does.
QString literal(const QString& english, const QString& korean) {
    return AppStrings::current().literal(pelmar::shareText(english, korean));
}

QString subject() {
    return literal(QStringLiteral("Pelmar folder share"), QStringLiteral("Pelmar 폴더 공유"));
}

}  // namespace

CreatedInvitationDialog::CreatedInvitationDialog(CreatedShareInvitation invitation, ShareSheet shareSheet,
                                                 QWidget* parent)
    : QDialog(parent), m_invitation(std::move(invitation)), m_shareSheet(std::move(shareSheet)) {
    setWindowTitle(
        literal(QStringLiteral("Invitation created"), QStringLiteral("공유 링크가 생성되었습니다")));
    auto* layout = new QVBoxLayout(this);
    auto* code = new QLabel(m_invitation.code, this);
    code->setObjectName(QStringLiteral("invitationCode"));
    code->setTextInteractionFlags(Qt::TextSelectableByMouse);
    code->setAlignment(Qt::AlignCenter);
    QFont headline = code->font();
    // 1.5 times the label's default size, so 10 pt becomes 15 pt.
    headline.setPointSizeF(headline.pointSizeF() * 1.5);
    code->setFont(headline);
    layout->addWidget(code);
    m_qr = new QLabel(this);
    m_qr->setObjectName(QStringLiteral("invitationQr"));
    m_qr->setAlignment(Qt::AlignCenter);
    m_qr->setPixmap(
        QPixmap::fromImage(renderShareQr(m_invitation.qrPayload, QrErrorCorrection::low, kScreenQrPixels)));
    layout->addWidget(m_qr, 0, Qt::AlignCenter);
    if (m_invitation.link) {
        auto* link = new QLabel(*m_invitation.link, this);
        link->setObjectName(QStringLiteral("invitationLink"));
        link->setTextInteractionFlags(Qt::TextSelectableByMouse);
        link->setAlignment(Qt::AlignCenter);
        link->setWordWrap(true);
        layout->addWidget(link);
    }
    auto* buttons = new QHBoxLayout();
    // Adds each button to the row in call order and returns it for connecting.
    const auto button = [&](const QString& text, const char* icon) {
        auto* pressed = new QPushButton(QIcon::fromTheme(QLatin1String(icon)), text, this);
        buttons->addWidget(pressed);
        return pressed;
    };
    connect(button(literal(QStringLiteral("Copy code"), QStringLiteral("코드 복사")), "edit-copy"),
            &QPushButton::clicked, this, &CreatedInvitationDialog::copyCode);
    // Without a link, m_copyLink stays null, and copyLinkButton returns that null.
    if (m_invitation.link) {
        m_copyLink = button(literal(QStringLiteral("Copy link"), QStringLiteral("링크 복사")), "insert-link");
        connect(m_copyLink, &QPushButton::clicked, this, &CreatedInvitationDialog::copyLink);
    }
    connect(button(literal(QStringLiteral("Share"), QStringLiteral("공유하기")), "document-send"),
            &QPushButton::clicked, this, [this] { shareText(); });
    connect(button(literal(QStringLiteral("Share QR"), QStringLiteral("QR 이미지 공유")), "image-x-generic"),
            &QPushButton::clicked, this, [this] { shareQr(); });
    connect(button(literal(QStringLiteral("Done"), QStringLiteral("완료")), "dialog-ok"),
            &QPushButton::clicked, this, &QDialog::accept);
    layout->addLayout(buttons);
}

QString CreatedInvitationDialog::message(const CreatedShareInvitation& invitation) {
    QString text = literal(QStringLiteral("Pelmar share code: "), QStringLiteral("Pelmar 공유 코드: ")) +
                   invitation.code;
    if (invitation.link) {
        text += u'\n' +
                literal(QStringLiteral("Open in a browser: "), QStringLiteral("브라우저에서 열기: ")) +
                *invitation.link;
    }
    return text;
}

void CreatedInvitationDialog::copy(const QString& text) {
    QApplication::clipboard()->setText(text);
    SnackBar::show(this, literal(QStringLiteral("Copied."), QStringLiteral("복사했습니다.")));
}

void CreatedInvitationDialog::copyCode() {
    copy(m_invitation.code);
}

void CreatedInvitationDialog::copyLink() {
    // Checked again because copyLink is public and can run without the button.
    if (m_invitation.link) {
        copy(*m_invitation.link);
    }
}

QCoro::Task<> CreatedInvitationDialog::shareText() {
    auto opening = openSheet(ShareSheetRequest{subject(), message(m_invitation), std::nullopt, QString()});
    co_await std::move(opening);
}

QCoro::Task<> CreatedInvitationDialog::shareQr() {
    // With no file there is no sheet: the failure shows and the coroutine ends.
    const std::optional<QString> file = writeShareQrPng(m_invitation.code, m_invitation.qrPayload);
    if (!file) {
        SnackBar::show(this, literal(QStringLiteral("The QR image could not be written."),
                                     QStringLiteral("QR 이미지를 저장할 수 없습니다.")));
        co_return;
    }
    auto opening =
        openSheet(ShareSheetRequest{subject(), message(m_invitation), *file, QStringLiteral("image/png")});
    co_await std::move(opening);
}

QCoro::Task<> CreatedInvitationDialog::openSheet(ShareSheetRequest request) {
    // The dialog may be destroyed while the sheet is awaited, so after resuming only self is used,
    // never this.
    QPointer<CreatedInvitationDialog> self(this);
    try {
        auto opening = m_shareSheet(std::move(request));
        co_await std::move(opening);
    } catch (...) {
        // No message once the dialog is gone or hidden, for example after Done.
        if (self && self->isVisible()) {
            // p2pErrorText turns the caught exception into the text shown.
            SnackBar::show(self, p2pErrorText(std::current_exception()));
        }
    }
}

}  // namespace pelmar
