/*
 * Shows the NAS agents reported under the account as cards, or else a spinner, an error panel or
 * an empty panel. The first show schedules load, and refresh and retry call it again. load sets
 * m_loading and m_error, awaits the listing, stores it and calls rebuild. rebuild replaces the
 * body's content using those fields alone. Both connect buttons open the same dialog, which
 * receives the page's probe timings.
 */
#include "settings/nas_status_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "api/pelmar_api_client.h"
#include "settings/nas_connection_dialog.h"
#include "settings/settings_parts.h"
#include "sync/sync_root_page_parts.h"
#include "widgets/progress_spinner.h"

namespace pelmar {

// The two bar buttons are made by settingsSymbolButton and handed to the scaffold, then found
// again below by their object names.
NasStatusScreen::NasStatusScreen(PelmarApiClient& api, QWidget* parent)
    : DesktopPageScaffold(settingsText("nasStatus"), new QWidget,
                          {settingsSymbolButton(QStringLiteral("connectNas"), QStyle::SP_FileLinkIcon,
                                                settingsText("connectNas")),
                           settingsSymbolButton(QStringLiteral("refresh"), QStyle::SP_BrowserReload,
                                                settingsText("refresh"))},
                          nullptr, QMargins(24, 20, 24, 24), parent),
      m_api(api) {
    setObjectName(QStringLiteral("nasStatusScreen"));
    m_refresh = findChild<QToolButton*>(QStringLiteral("refresh"));
    // The returned task is dropped; the load proceeds through the event loop.
    connect(m_refresh, &QToolButton::clicked, this, [this] { load(); });
    connect(findChild<QToolButton*>(QStringLiteral("connectNas")), &QToolButton::clicked, this,
            [this] { openConnectionDialog(); });
    m_column = new QVBoxLayout(body());
    m_column->setContentsMargins(0, 0, 0, 0);
    // The first build shows the spinner, since m_loading starts true.
    rebuild();
}

// Loads only on the first show. The zero timer lets the show finish before the request starts, and
// later shows do not reload.
void NasStatusScreen::showEvent(QShowEvent* event) {
    DesktopPageScaffold::showEvent(event);
    if (!m_started) {
        m_started = true;
        QTimer::singleShot(0, this, [this] { load(); });
    }
}

// Divides by 1024 until the value is below 1024 or the unit reaches TiB. 1536 takes one step to
// 1.5, giving "1.5 KiB", and 4096 gives "4.0 KiB". 1023 stays a whole "1023 B". Values past TiB
// remain in TiB, so 2048 TiB reads "2048.0 TiB". Negative input never divides.
QString NasStatusScreen::formatBytes(qint64 bytes) {
    static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    double value = double(bytes);
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        value /= 1024;
        ++unit;
    }
    const QString number = unit == 0 ? QString::number(bytes) : QString::number(value, 'f', 1);
    return number + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

// Any std::exception from the listing becomes m_error through settingsFailureText. Earlier
// statuses are kept, but rebuild does not show them while an error is set.
QCoro::Task<> NasStatusScreen::load() {
    QPointer<NasStatusScreen> self(this);
    m_loading = true;
    m_error.reset();
    rebuild();
    try {
        QCoro::Task<QList<NasDeviceStatus>> listing = m_api.listNasStatuses();
        QList<NasDeviceStatus> statuses = co_await std::move(listing);
        // Every member access after the await checks self, because the page may have been deleted
        // while the listing ran.
        if (self) {
            m_statuses = std::move(statuses);
        }
    } catch (const std::exception& error) {
        if (self) {
            m_error = settingsFailureText(error);
        }
    }
    if (self) {
        m_loading = false;
        rebuild();
    }
}

// Parented to the page and window-modal. The dialog deletes itself on close, so the returned
// pointer is valid only while it stays open.
NasConnectionDialog* NasStatusScreen::openConnectionDialog() {
    auto* dialog = new NasConnectionDialog(m_timings, this);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->show();
    return dialog;
}

void NasStatusScreen::rebuild() {
    // Refresh is disabled while loading, so a second load cannot start from the bar.
    m_refresh->setEnabled(!m_loading);
    // The content is rebuilt from the current fields on every call. Tests therefore look only at
    // widgets that are visible now.
    QVBoxLayout* column = replaceContent(m_content, m_column);
    const ShowWhenFilled show{m_content};
    // The branches decide what is shown in this order: loading, then error, then an empty list,
    // then the cards.
    if (m_loading) {
        column->addWidget(new ProgressSpinner(32), 1, Qt::AlignCenter);
        return;
    }
    if (m_error) {
        auto* retry = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), settingsText("refresh"));
        retry->setObjectName(QStringLiteral("retry"));
        connect(retry, &QPushButton::clicked, this, [this] { load(); });
        auto* panel = new DesktopEmptyState(style()->standardIcon(QStyle::SP_MessageBoxCritical),
                                            settingsText("syncNeedsAttention"), *m_error, retry);
        panel->setObjectName(QStringLiteral("nasError"));
        column->addWidget(panel, 1, Qt::AlignCenter);
        return;
    }
    if (m_statuses.isEmpty()) {
        auto* connectButton =
            new QPushButton(style()->standardIcon(QStyle::SP_FileLinkIcon), settingsText("connectNas"));
        connectButton->setObjectName(QStringLiteral("connectNasEmpty"));
        connect(connectButton, &QPushButton::clicked, this, [this] { openConnectionDialog(); });
        auto* panel = new DesktopEmptyState(style()->standardIcon(QStyle::SP_DriveNetIcon), settingsText("nasEmpty"),
                                            settingsText("nasConnectDescription"), connectButton);
        panel->setObjectName(QStringLiteral("nasEmpty"));
        column->addWidget(panel, 1, Qt::AlignCenter);
        return;
    }
    // Each status becomes one card in the scrolling list named nasList. The trailing stretch keeps
    // the cards at the top.
    RowList list = rowList(QStringLiteral("nasList"), 12);
    for (const NasDeviceStatus& status : std::as_const(m_statuses)) {
        list.rows->addWidget(buildCard(status));
    }
    list.rows->addStretch(1);
    column->addWidget(list.scroll);
}

// Online agents get a green icon background and offline ones a grey one. The usage bar runs from 0
// to 1000, so usedFraction shows in tenths of a percent; a fraction of 0.75 sets 750.
QWidget* NasStatusScreen::buildCard(const NasDeviceStatus& status) {
    auto* inner = new QWidget;
    auto* row = new QHBoxLayout(inner);
    auto* icon = new QLabel;
    icon->setPixmap(style()->standardIcon(QStyle::SP_DriveNetIcon).pixmap(28, 28));
    icon->setStyleSheet(status.online ? QStringLiteral("background: #d7f5dc; border-radius: 4px;")
                                      : QStringLiteral("background: #e6e6e6; border-radius: 4px;"));
    row->addWidget(icon);
    auto* texts = new QVBoxLayout;
    auto* title = new QLabel(status.devicePublicId);
    title->setObjectName(QStringLiteral("nasTitle"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    texts->addWidget(title);
    // Reads for example "linux/amd64 · Roots 2 · Agent 1.2.0".
    auto* system = new QLabel(status.operatingSystem + QStringLiteral("/") + status.architecture +
                              QStringLiteral(" · ") + settingsText("nasRoots") + QLatin1Char(' ') +
                              QString::number(status.rootCount) + QStringLiteral(" · Agent ") + status.agentVersion);
    system->setObjectName(QStringLiteral("nasSystem"));
    texts->addWidget(system);
    auto* used = new QProgressBar;
    used->setObjectName(QStringLiteral("nasUsed"));
    used->setRange(0, 1000);
    used->setValue(int(status.usedFraction() * 1000));
    used->setTextVisible(false);
    used->setMaximumHeight(6);
    texts->addWidget(used);
    // With 1024 available of 4096 and 1536 indexed, this reads "Available 1.0 KiB / 4.0 KiB ·
    // Indexed 1.5 KiB".
    auto* storage = new QLabel(settingsText("nasAvailable") + QLatin1Char(' ') +
                               formatBytes(status.storageAvailableBytes) + QStringLiteral(" / ") +
                               formatBytes(status.storageTotalBytes) + QStringLiteral(" · ") +
                               settingsText("nasIndexed") + QLatin1Char(' ') + formatBytes(status.indexedBytes));
    storage->setObjectName(QStringLiteral("nasStorage"));
    texts->addWidget(storage);
    row->addLayout(texts, 1);
    auto* state = new QLabel(settingsText(status.online ? "online" : "offline"));
    state->setObjectName(QStringLiteral("nasOnline"));
    row->addWidget(state);
    auto* card = new DesktopSurfaceCard(inner);
    card->setObjectName(QStringLiteral("nasCard"));
    return card;
}

}  // namespace pelmar
