/*
 * Reads the recent local files off the GUI thread and shows them. loadRecentFiles keeps every file
 * for the dialog and the first eight for the dashboard panel, then has showRecentFiles swap the
 * panel. showRecentFilesDialog lists every kept file, and a click on one opens it through
 * openEntity.
 */
#include "home/desktop_home_screen.h"

#include <QCoroFuture>
#include <QDialog>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>
#include <QtConcurrent>

#include "home/desktop_dashboard_layouts.h"
#include "home/desktop_home_parts.h"

namespace pelmar {

using home_parts::localized;
using home_parts::standardIcon;

QCoro::Task<> DesktopHomeScreen::loadRecentFiles(QList<SyncRootInfo> roots) {
    QPointer<DesktopHomeScreen> self(this);
    // Each call bumps the counter, and a result whose generation no longer matches is dropped. For
    // example, if calls 1 and 2 overlap and call 1 finishes last, its 1 differs from 2 and it
    // returns without touching the lists.
    const quint64 generation = ++m_recentGeneration;
    m_recentFilesLoading = true;
    showRecentFiles();
    // The store and the roots are copied into the worker lambda, so the worker thread reads none
    // of the widget's members.
    const DesktopRecentFileStore store = m_recentStore;
    std::optional<QList<RecentLocalFile>> files;
    try {
        QFuture<QList<RecentLocalFile>> reading =
            QtConcurrent::run([store, roots] { return recentLocalFiles(store.load(), roots); });
        files = co_await std::move(reading);
    } catch (const std::exception&) {
    }
    // When the read failed, files stays empty: the loading flag still clears, but the earlier
    // lists stay shown.
    if (!self || generation != m_recentGeneration) {
        co_return;
    }
    if (files) {
        m_allRecentFiles = *files;
        // mid(0, 8) takes at most eight; a shorter list is kept whole.
        m_recentFiles = files->mid(0, 8);
    }
    m_recentFilesLoading = false;
    showRecentFiles();
}

void DesktopHomeScreen::showRecentFilesDialog(const QString& title) {
    auto* dialog = new QDialog(window());
    dialog->setObjectName(QStringLiteral("recentFilesDialog"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(title);
    auto* column = new QVBoxLayout(dialog);
    auto* titleLabel = new QLabel(title);
    titleLabel->setObjectName(QStringLiteral("recentFilesDialogTitle"));
    column->addWidget(titleLabel);
    QWidget* content;
    if (m_allRecentFiles.isEmpty()) {
        auto* empty = new QLabel(localized("noRecentFiles"));
        empty->setObjectName(QStringLiteral("noRecentFiles"));
        empty->setAlignment(Qt::AlignCenter);
        content = empty;
    } else {
        auto* list = new QListWidget;
        list->setObjectName(QStringLiteral("recentFilesList"));
        for (const RecentLocalFile& file : m_allRecentFiles) {
            auto* item = new QListWidgetItem(standardIcon(QStyle::SP_FileIcon),
                                             file.name() + QLatin1Char('\n') + file.location() +
                                                 QStringLiteral("  ·  ") + formatBytes(file.size));
            // The path is kept on the item so that the click handler can open it without looking
            // back into m_allRecentFiles.
            item->setData(Qt::UserRole, file.path);
            list->addItem(item);
        }
        QPointer<DesktopHomeScreen> self(this);
        connect(list, &QListWidget::itemClicked, dialog, [self, dialog](QListWidgetItem* item) {
            const QString path = item->data(Qt::UserRole).toString();
            // The dialog is accepted first, so it is gone before the file opens. The QPointer
            // check covers a home screen destroyed while the dialog was up.
            dialog->accept();
            if (self) {
                self->openEntity(path, false);
            }
        });
        content = list;
    }
    // Both the empty label and the list get the same fixed size, so the dialog is the same size
    // either way.
    content->setFixedSize(620, 420);
    column->addWidget(content);
    auto* close = new QPushButton(localized("close"));
    close->setObjectName(QStringLiteral("recentFilesClose"));
    connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
    column->addWidget(close, 0, Qt::AlignRight);
    dialog->open();
}

}  // namespace pelmar
