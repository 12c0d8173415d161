/*
 * Lists the external edits the store can still recover and reopens one when it is clicked. The
 * constructor builds the app bar's error text and refresh button, finds them again by object name,
 * and loads the list. Load and rebuild share m_loading, m_error and m_sessions, and rebuild
 * replaces the whole body content from them each time. Opening a session hands it to the injected
 * callback and reloads the list once that completes.
 */
#include "sync/external_edit_recovery_screen.h"

#include <QApplication>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "common/app_log.h"
#include "l10n/app_strings.h"
#include "l10n/l10n_text.h"
#include "sync/external_edit_controller.h"
#include "widgets/progress_spinner.h"

namespace pelmar {
namespace {

// The constructor looks up the object names set here with findChild, so the two must stay in step.
QWidget* appBarActions() {
    auto* actions = new QWidget;
    actions->setObjectName(QStringLiteral("recoveryActions"));
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    // A failed list says so here, beside the button that tries again.
    auto* error = new L10nText;
    error->setObjectName(QStringLiteral("listError"));
    error->setStyleSheet(QStringLiteral("color:#b3261e;"));
    error->hide();
    row->addWidget(error);
    auto* refresh = new QToolButton;
    refresh->setObjectName(QStringLiteral("refresh"));
    refresh->setIcon(QApplication::style()->standardIcon(QStyle::SP_BrowserReload));
    refresh->setToolTip(AppStrings::current().literal(QStringLiteral("Refresh")));
    row->addWidget(refresh);
    return actions;
}

}  // namespace

ExternalEditRecoveryScreen::ExternalEditRecoveryScreen(std::shared_ptr<DesktopExternalEditStore> store,
                                                       OpenSession open, QWidget* parent)
    : DesktopPageScaffold(QStringLiteral("Recover external edits"), new QWidget, {appBarActions()}, nullptr,
                          QMargins(24, 20, 24, 24), parent),
      m_store(std::move(store)),
      m_open(std::move(open)) {
    // The first rebuild shows the spinner, because m_loading starts true, before load fills the
    // list.
    m_layout = new QVBoxLayout(body());
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_errorText = findChild<L10nText*>(QStringLiteral("listError"));
    connect(findChild<QToolButton*>(QStringLiteral("refresh")), &QToolButton::clicked, this,
            [this] { load(); });
    rebuild();
    load();
}

QCoro::Task<> ExternalEditRecoveryScreen::load() {
    m_loading = true;
    m_error.reset();
    rebuild();
    try {
        // On failure the previous list is kept, so rows read earlier stay visible while the error
        // shows in the app bar.
        m_sessions = m_store->recoverable();
    } catch (const std::exception& error) {
        m_error = QString::fromUtf8(error.what());
        appLog(QStringLiteral("[EXTERNAL_EDIT] recoverable list failed error=%1").arg(*m_error));
    }
    m_loading = false;
    rebuild();
    co_return;
}

QCoro::Task<> ExternalEditRecoveryScreen::open(ExternalEditSession session) {
    // The screen may be destroyed while the edit page is open; self guards the reload afterwards.
    QPointer<ExternalEditRecoveryScreen> self(this);
    try {
        auto opening = m_open(std::move(session));
        co_await std::move(opening);
    } catch (const std::exception& error) {
        appLog(
            QStringLiteral("[EXTERNAL_EDIT] reopening failed error=%1").arg(QString::fromUtf8(error.what())));
    }
    // Reloading after the edit page closes shows any change of state the reopened edit made.
    if (self) {
        auto loading = load();
        co_await std::move(loading);
    }
}

void ExternalEditRecoveryScreen::rebuild() {
    // The app-bar error is set on every rebuild, so a successful reload hides it again.
    m_errorText->setSourceText(m_error.value_or(QString()));
    m_errorText->setVisible(m_error.has_value());
    // The old content may contain the list whose click led here. It is hidden now and deleted only
    // once control returns to the event loop.
    if (m_content) {
        m_content->hide();
        m_content->deleteLater();
    }
    QWidget* content = nullptr;
    if (m_loading) {
        content = new QWidget;
        auto* centre = new QVBoxLayout(content);
        centre->addWidget(new ProgressSpinner, 0, Qt::AlignCenter);
    } else if (m_sessions.isEmpty()) {
        content = new QWidget;
        // With an error and no sessions the body stays blank; the message appears only in the app
        // bar.
        if (!m_error) {
            auto* centre = new QVBoxLayout(content);
            auto* empty = new L10nText(QStringLiteral("No recoverable edit caches"));
            empty->setObjectName(QStringLiteral("emptyText"));
            centre->addWidget(empty, 0, Qt::AlignCenter);
        }
    } else {
        auto* list = new QListWidget;
        list->setObjectName(QStringLiteral("sessionList"));
        list->setSpacing(0);
        for (int index = 0; index < m_sessions.size(); ++index) {
            const ExternalEditSession& session = m_sessions[index];
            auto* item = new QListWidgetItem(list);
            auto* row = new QWidget;
            // The row's unique object name lets the stylesheet's #id selector put the divider on
            // this row alone, not on its child labels.
            row->setObjectName(QStringLiteral("session-") + session.id);
            // Dividers between the items.
            if (index > 0) {
                row->setStyleSheet(
                    QStringLiteral("QWidget#%1 { border-top: 1px solid #e0e0e0; }").arg(row->objectName()));
            }
            auto* columns = new QHBoxLayout(row);
            auto* icon = new QLabel;
            icon->setObjectName(QStringLiteral("sessionIcon"));
            icon->setProperty("iconRole",
                              session.encrypted ? QStringLiteral("encryption") : QStringLiteral("history"));
            icon->setPixmap(QApplication::style()
                                ->standardIcon(session.encrypted ? QStyle::SP_MessageBoxWarning
                                                                 : QStyle::SP_FileDialogContentsView)
                                .pixmap(24, 24));
            columns->addWidget(icon);
            auto* texts = new QVBoxLayout;
            auto* title = new L10nText(session.fileName);
            title->setObjectName(QStringLiteral("sessionTitle"));
            texts->addWidget(title);
            // Shows the raw stored state and the last update time in local time, down to the
            // millisecond.
            auto* subtitle = new L10nText(session.state + QStringLiteral(" · ") +
                                          QDateTime::fromMSecsSinceEpoch(session.updatedAtMs)
                                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
            subtitle->setObjectName(QStringLiteral("sessionSubtitle"));
            texts->addWidget(subtitle);
            columns->addLayout(texts, 1);
            auto* chevron = new QLabel(QStringLiteral("›"));
            columns->addWidget(chevron);
            item->setSizeHint(row->sizeHint());
            list->setItemWidget(item, row);
        }
        // Items were added in m_sessions order, so the clicked row indexes it directly; the bounds
        // check covers a list that has changed since.
        connect(list, &QListWidget::itemClicked, this, [this, list](QListWidgetItem* item) {
            const int row = list->row(item);
            if (row >= 0 && row < m_sessions.size()) {
                open(m_sessions[row]);
            }
        });
        content = list;
    }
    // The list keeps its own object name; the other kinds of content get a common one.
    content->setObjectName(content->objectName().isEmpty() ? QStringLiteral("recoveryContent")
                                                           : content->objectName());
    m_content = content;
    m_layout->addWidget(content);
    content->show();
}

}  // namespace pelmar
