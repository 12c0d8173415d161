// The window's content while a user is signed in: a sidebar that switches between this PC's
// folders, folders shared by other devices and mobile backup, and opens every other screen of the
// signed-in application as a page on top of the window; a workspace with its header, an error
// banner and the section's body.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

#include "home/desktop_screen_map.h"
#include "sync/sync_core_records.h"

class QLabel;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

namespace pelmar {

class DesktopSessionController;
class ProgressSpinner;

enum class DesktopSection { folders, shared, mobileBackup };

class DesktopHomeScreen : public QWidget {
    Q_OBJECT

  public:
    explicit DesktopHomeScreen(DesktopSessionController& controller, QWidget* parent = nullptr);
    ~DesktopHomeScreen() override;

    DesktopSection section() const { return m_section; }
    const QList<SyncRootInfo>& roots() const { return m_roots; }
    bool rootsLoading() const { return m_rootsLoading; }
    std::optional<QString> errorText() const { return m_errorText; }
    // The pages opened on top of the window, the newest last.
    int openPageCount() const;

    // Pushes a page on top of the window and returns at once. `onClosed` runs when the page is
    // closed (its back button, or `closeTopPage`).
    void open(QWidget* page, std::function<void()> onClosed = {});
    void closeTopPage();

    void selectSection(DesktopSection section);
    QCoro::Task<> refreshWorkspace();
    QCoro::Task<> openTrash(std::optional<SyncRootInfo> root = std::nullopt);
    void openDevices();

  protected:
    void changeEvent(QEvent* event) override;

  private:
    struct SidebarEntry;
    void buildSidebar(QVBoxLayout* column);
    void openScreen(DesktopScreen screen);
    void refresh();
    void refreshStatus();
    void rebuildBody();
    void setErrorText(std::optional<QString> text);

    DesktopSessionController& m_controller;
    DesktopSection m_section = DesktopSection::folders;
    QList<SyncRootInfo> m_roots;
    std::optional<SyncRootInfo> m_selectedRoot;
    bool m_rootsLoading = false;
    std::optional<QString> m_errorText;

    QStackedWidget* m_pages;
    QList<std::function<void()>> m_pageClosers;
    QList<SidebarEntry*> m_entries;
    QLabel* m_statusDot;
    QLabel* m_statusText;
    QTimer m_statusTimer;

    QWidget* m_workspace;
    QWidget* m_header;
    QLabel* m_title;
    QToolButton* m_refresh;
    QPushButton* m_addFolder;
    QWidget* m_banner;
    QLabel* m_bannerText;
    QVBoxLayout* m_bodyHolder;
    QWidget* m_body = nullptr;
    // What the body shows, so a rebuild only replaces it when that changes.
    QString m_bodyKind;
};

}  // namespace pelmar
