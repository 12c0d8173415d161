/*
 * Builds the settings page inside the home window: one scrolled column with a general card
 * (language picker, a desktop behavior note, a row that opens media tools through the caller's
 * page opener), a relay usage card only while the controller reports relay usage, and an account
 * card with sign-out and delete buttons. rebuild throws away and recreates the whole content; the
 * constructor runs it once and a language change runs it again, so every text is read in the new
 * locale. The language, sign-out and delete actions are coroutines that hold QPointer guards,
 * because the page or the background sync service can be destroyed while they wait.
 * formatRelayBytes, relayResetDate and relayFraction compute the relay figures without touching
 * widgets.
 */
#include "settings/app_settings_screen.h"

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>

#include "l10n/app_locale_controller.h"
#include "media/media_tools_screen.h"
#include "session/desktop_session_controller.h"
#include "settings/settings_parts.h"
#include "sync/background_sync_service.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

namespace {

// One picker entry: code is stored as the item data and matched against the current locale, while
// name is the text shown.
struct Language {
    const char* code;
    const char* name;
};
// The array order is the combo box order; a current locale not in this list leaves the combo on
// its first item.
constexpr Language kLanguages[] = {{"en", "English"}, {"ko", "한국어"}, {"ja", "日本語"}};

// Title at 1.2 times the default point size, demi-bold, with more space above than below so
// sections stand apart.
QLabel* sectionTitle(const QString& text) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.2);
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setContentsMargins(0, 8, 0, 4);
    return label;
}

// Icon, bold title and wrapping subtitle in one row; the text column takes the stretch, so a
// non-null trailing widget sits at the right edge. The object name lets the row be found with
// findChild.
QWidget* settingsRow(QStyle::StandardPixmap symbol, const QString& title, const QString& subtitle, QWidget* trailing,
                     const QString& objectName) {
    auto* row = new QWidget;
    row->setObjectName(objectName);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 6, 0, 6);
    auto* icon = new QLabel;
    icon->setPixmap(row->style()->standardIcon(symbol).pixmap(22, 22));
    layout->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* titleLabel = new QLabel(title);
    QFont bold = titleLabel->font();
    bold.setBold(true);
    titleLabel->setFont(bold);
    texts->addWidget(titleLabel);
    auto* subtitleLabel = new QLabel(subtitle);
    subtitleLabel->setWordWrap(true);
    texts->addWidget(subtitleLabel);
    layout->addLayout(texts, 1);
    if (trailing != nullptr) {
        layout->addWidget(trailing);
    }
    return row;
}

QFrame* thinDivider() {
    auto* line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setStyleSheet(QStringLiteral("color: #e4e4e7;"));
    return line;
}

// A row that runs its action when clicked anywhere.
class TappableRow : public QWidget {
  public:
    // Left empty, a click does nothing.
    std::function<void()> onTap;

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Only a left button released inside the row counts, so pressing and dragging off cancels
        // the tap; the base class still receives every release.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap) {
            onTap();
        }
        QWidget::mouseReleaseEvent(event);
    }
};

}  // namespace

// The body gets an empty, margin-free column first, because rebuild reads body()->layout() and
// fills it.
AppSettingsScreen::AppSettingsScreen(DesktopSessionController& controller, std::function<void(QWidget*)> openPage,
                                     QWidget* parent)
    : DesktopPageScaffold(settingsText("settings"), new QWidget, {}, nullptr, QMargins(24, 20, 24, 24), parent),
      m_controller(controller),
      m_openPage(std::move(openPage)) {
    setObjectName(QStringLiteral("appSettingsScreen"));
    auto* column = new QVBoxLayout(body());
    column->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

// Below one gibibyte the size is rounded to whole mebibytes: 524,288,000 bytes gives "500MB", and
// 1,572,864 bytes (1.5) rounds to "2MB". From one gibibyte it keeps one decimal: 1,610,612,736
// bytes gives "1.5GB".
QString AppSettingsScreen::formatRelayBytes(qint64 bytes) {
    constexpr qint64 kGibibyte = 1'073'741'824;
    if (bytes < kGibibyte) {
        return QString::number(qRound64(double(bytes) / 1'048'576.0)) + QStringLiteral("MB");
    }
    return QString::number(double(bytes) / double(kGibibyte), 'f', 1) + QStringLiteral("GB");
}

// Day 1 of the month after today, whatever today's day is; addMonths carries the last month into
// the next year.
QDate AppSettingsScreen::relayResetDate(const QDate& today) {
    return QDate(today.year(), today.month(), 1).addMonths(1);
}

// A zero or negative quota gives 0 instead of dividing by it. Otherwise the ratio is clamped to
// 0..1, so 1 of 4 gives 0.25 and 3 of 2 gives a full bar of 1.0.
double AppSettingsScreen::relayFraction(qint64 used, qint64 quota) {
    if (quota <= 0) {
        return 0;
    }
    return std::clamp(double(used) / double(quota), 0.0, 1.0);
}

// An empty code does nothing. The locale switches first, then the sync service gets the code and a
// refresh, then the page rebuilds. The service is looked up before the first await, and each guard
// is checked after an await, because the service or the page may be gone by then.
QCoro::Task<> AppSettingsScreen::changeLanguage(QString code) {
    if (code.isEmpty()) {
        co_return;
    }
    QPointer<AppSettingsScreen> self(this);
    BackgroundSyncService* backgroundSync = m_controller.backgroundSync();
    QPointer<BackgroundSyncService> sync(backgroundSync);
    QCoro::Task<> switching = AppLocaleController::instance().setLanguage(code);
    co_await std::move(switching);
    if (sync) {
        sync->setLanguage(code);
        // A sync host that does not answer is not restarted for a language change.
        QCoro::Task<> refreshing = sync->refresh(false);
        co_await std::move(refreshing);
    }
    // Rebuilding recreates every label, so all texts follow the new locale.
    if (self) {
        rebuild();
    }
}

// Declining the question, or the page closing while it is open, ends here with no request.
QCoro::Task<> AppSettingsScreen::signOut() {
    QPointer<AppSettingsScreen> self(this);
    QCoro::Task<bool> asking =
        askSettingsQuestion(this, QStringLiteral("signOutDialog"), settingsText("signOutQuestion"),
                            settingsText("signOutDescription"), settingsText("cancel"), settingsText("signOut"));
    if (!co_await std::move(asking) || !self) {
        co_return;
    }
    // The root screen shows the sign-in page once the session has ended, and this page goes with the
    // home window. A failure of the server call still ends the session here; it is told on the window.
    QPointer<QWidget> top = window();
    try {
        QCoro::Task<> leaving = m_controller.logout();
        co_await std::move(leaving);
    } catch (const std::exception& error) {
        if (top) {
            SnackBar::show(top, settingsText("signOutServerFailed", {{QStringLiteral("error"), settingsFailureText(error)}}));
        }
    }
}

// Unlike sign-out, a failure is shown on this page itself, only if the page survived, and without
// the exception's text.
QCoro::Task<> AppSettingsScreen::deleteAccount() {
    QPointer<AppSettingsScreen> self(this);
    QCoro::Task<bool> asking = askSettingsQuestion(this, QStringLiteral("deleteAccountDialog"),
                                                   settingsText("deleteAccountQuestion"),
                                                   settingsText("deleteAccountDescription"), settingsText("cancel"),
                                                   settingsText("deleteAccount"));
    if (!co_await std::move(asking) || !self) {
        co_return;
    }
    try {
        QCoro::Task<> deleting = m_controller.deleteAccount();
        co_await std::move(deleting);
    } catch (const std::exception&) {
        if (self) {
            SnackBar::show(this, settingsText("deleteAccountFailed"));
        }
    }
}

// Each tap creates a new MediaToolsScreen for the opener; with no opener nothing is created.
void AppSettingsScreen::openMediaTools() {
    if (m_openPage) {
        m_openPage(new MediaToolsScreen);
    }
}

// The previous content in m_content is replaced, so calling this again leaves no old cards behind.
// The relay card appears only while the controller holds relay usage, and the final stretch keeps
// the cards at the top of the scroll area.
void AppSettingsScreen::rebuild() {
    auto* column = static_cast<QVBoxLayout*>(body()->layout());
    QVBoxLayout* rows = replaceContent(m_content, column, 8);
    const ShowWhenFilled show{m_content};
    QScrollArea* scroll = framelessScroll(QStringLiteral("settingsScroll"));
    auto* list = new QWidget;
    auto* inner = new QVBoxLayout(list);
    inner->setContentsMargins(0, 0, 0, 0);
    scroll->setWidget(list);
    rows->addWidget(scroll);

    inner->addWidget(sectionTitle(settingsText("general")));
    inner->addWidget(new DesktopSurfaceCard(buildGeneralCard()));
    if (const std::optional<RelayUsage>& relay = m_controller.relayUsage()) {
        inner->addWidget(buildRelayCard(relay->relayUsageBytes, relay->relayQuotaBytes));
    }
    inner->addWidget(sectionTitle(settingsText("account")));
    inner->addWidget(new DesktopSurfaceCard(buildAccountCard()));
    inner->addStretch(1);
}

QWidget* AppSettingsScreen::buildGeneralCard() {
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);

    // A fresh combo on each rebuild; m_language always points to the newest one.
    m_language = new QComboBox;
    m_language->setObjectName(QStringLiteral("languageSelector"));
    m_language->setFixedWidth(170);
    const QString current = AppLocaleController::instance().locale();
    for (const Language& language : kLanguages) {
        m_language->addItem(QString::fromUtf8(language.name), QString::fromLatin1(language.code));
        // Selects the entry whose code equals the current locale.
        if (current == QLatin1String(language.code)) {
            m_language->setCurrentIndex(m_language->count() - 1);
        }
    }
    // activated fires only for choices made by the user, not for the setCurrentIndex above;
    // picking the already current language still runs changeLanguage. The returned task is not
    // kept.
    connect(m_language, &QComboBox::activated, this,
            [this](int index) { changeLanguage(m_language->itemData(index).toString()); });
    column->addWidget(settingsRow(QStyle::SP_DriveNetIcon, settingsText("language"),
                                  settingsText("languageDescription"), m_language, QStringLiteral("languageRow")));
    column->addWidget(thinDivider());
    column->addWidget(settingsRow(QStyle::SP_DesktopIcon, settingsText("desktopBehavior"), settingsText("closeToTray"),
                                  nullptr, QStringLiteral("desktopBehaviorRow")));
    column->addWidget(thinDivider());

    // The pointing cursor and the whole-row tap make the chevron row act as one button.
    auto* media = new TappableRow;
    media->setObjectName(QStringLiteral("mediaToolsRow"));
    media->setCursor(Qt::PointingHandCursor);
    media->onTap = [this] { openMediaTools(); };
    auto* mediaLayout = new QVBoxLayout(media);
    mediaLayout->setContentsMargins(0, 0, 0, 0);
    auto* chevron = new QLabel(QStringLiteral("›"));
    mediaLayout->addWidget(settingsRow(QStyle::SP_MediaPlay, settingsText("mediaTools"),
                                       settingsText("mediaToolsDescription"), chevron, QStringLiteral("mediaTools")));
    column->addWidget(media);
    return card;
}

QWidget* AppSettingsScreen::buildRelayCard(qint64 used, qint64 quota) {
    auto* inner = new QWidget;
    inner->setObjectName(QStringLiteral("relayUsage"));
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(settingsLiteral(QStringLiteral("원격 연결 보조 데이터")));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    auto* note = new QLabel(
        settingsLiteral(QStringLiteral("직접 P2P 연결이 불가능할 때만 사용하며, 직접 연결에서는 차감되지 않습니다.")));
    note->setWordWrap(true);
    column->addWidget(note);
    auto* bar = new QProgressBar;
    bar->setObjectName(QStringLiteral("relayBar"));
    // A range of 0 to 1000 gives steps of a tenth of a percent: a fraction of 0.25 sets 250, and
    // int() truncates any remainder.
    bar->setRange(0, 1000);
    bar->setValue(int(relayFraction(used, quota) * 1000));
    bar->setTextVisible(false);
    bar->setFixedHeight(7);
    column->addWidget(bar);
    // Taken from the date at build time, so it moves to the next month only when the page is
    // rebuilt.
    const QDate reset = relayResetDate(QDate::currentDate());
    // The template is the table's own row, found by its Korean text and shown in the interface language.
    QString resets = settingsLiteral(QStringLiteral("{month}월 {day}일 초기화"));
    // The month and day numbers fill the two placeholders of the template.
    resets.replace(QStringLiteral("{month}"), QString::number(reset.month()))
        .replace(QStringLiteral("{day}"), QString::number(reset.day()));
    // Reads, for example, "500MB / 2.0GB · " followed by the reset text; a two-gibibyte quota
    // prints with one decimal.
    auto* figures = new QLabel(formatRelayBytes(used) + QStringLiteral(" / ") + formatRelayBytes(quota) +
                               QStringLiteral(" · ") + resets);
    figures->setObjectName(QStringLiteral("relayFigures"));
    column->addWidget(figures);
    return new DesktopSurfaceCard(inner);
}

QWidget* AppSettingsScreen::buildAccountCard() {
    auto* card = new QWidget;
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(0, 0, 0, 0);
    // Without a session only the two buttons appear; the name shows only when set and non-empty,
    // while the email shows whenever a session exists.
    if (const std::optional<AuthSession>& session = m_controller.session()) {
        if (session->account.displayName && !session->account.displayName->isEmpty()) {
            auto* name = new QLabel(*session->account.displayName);
            name->setObjectName(QStringLiteral("accountName"));
            QFont bold = name->font();
            bold.setBold(true);
            name->setFont(bold);
            column->addWidget(name);
        }
        auto* email = new QLabel(session->account.email);
        email->setObjectName(QStringLiteral("accountEmail"));
        column->addWidget(email);
    }
    auto* signOutButton = new QPushButton(style()->standardIcon(QStyle::SP_DialogCancelButton), settingsText("signOut"));
    signOutButton->setObjectName(QStringLiteral("signOut"));
    // The task is dropped here; signOut and deleteAccount guard themselves with QPointer while
    // they wait.
    connect(signOutButton, &QPushButton::clicked, this, [this] { signOut(); });
    column->addWidget(signOutButton, 0, Qt::AlignLeft);
    auto* deleteButton = new QPushButton(style()->standardIcon(QStyle::SP_TrashIcon), settingsText("deleteAccount"));
    deleteButton->setObjectName(QStringLiteral("deleteAccount"));
    deleteButton->setStyleSheet(QStringLiteral("color: #c62828;"));
    connect(deleteButton, &QPushButton::clicked, this, [this] { deleteAccount(); });
    column->addWidget(deleteButton, 0, Qt::AlignLeft);
    return card;
}

}  // namespace pelmar
