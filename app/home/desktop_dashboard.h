// The views of the folder dashboard, the recent files and the shared folder grid. Each is built from
// the values it is given; the home window rebuilds them when its state changes.
#pragma once

#include <QFrame>
#include <QList>
#include <QString>
#include <functional>

#include "api/cloud_device.h"
#include "api/shared_folder.h"
#include "home/desktop_home_values.h"

class QAbstractButton;
class QLabel;
class QMenu;

namespace pelmar {

// A frame that reports presses: a click, a double-click and a secondary click at a screen position.
class ClickableFrame : public QFrame {
    Q_OBJECT

  public:
    explicit ClickableFrame(QWidget* parent = nullptr);

  signals:
    void clicked();
    void doubleClicked();
    void secondaryClicked(QPoint globalPosition);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};

struct FolderCardTexts {
    QString label;
    QString summary;
    QString status;
    bool enabled = true;
    bool highlighted = false;
    QString openText;
    QString manageText;
};

// Marks the card as the chosen one, in place: a card that is rebuilt on a click would take the
// click's menu with it.
void setFolderCardHighlighted(ClickableFrame* card, bool highlighted);

// Puts new texts into a card in place (counts grow while a folder is scanned), keeping the card and
// any menu of it that is open; false where the change needs a new card (paused or resumed).
bool updateFolderCard(ClickableFrame* card, const FolderCardTexts& texts);

// A folder card with its menu ("open", "manage").
ClickableFrame* folderCard(const FolderCardTexts& texts, std::function<void()> tap,
                           std::function<void()> doubleTap, std::function<void(QPoint)> secondaryTap,
                           std::function<void()> manage);

// One root of the folder list.
ClickableFrame* rootListTile(const SyncRootInfo& root, const QString& subtitle, std::function<void()> open,
                             std::function<void(QPoint)> menu);

struct ConnectedDevicesTexts {
    QString title;
    QString thisPcName;  // host name and "(this device)"
    QString platform;
    QString online;
    QString offline;
    QString addDevice;
    bool thisPcOnline = false;
};

// `openDevices` opens the devices screen from "Add a device" and from a device's row; none disables
// them.
QWidget* connectedDevicesCard(const ConnectedDevicesTexts& texts, const QList<CloudDevice>& devices,
                              std::function<void()> refresh, std::function<void()> openDevices);

QWidget* syncStatusCard(const QString& title, bool healthy, const QString& status, const QString& detail,
                        const QString& buttonText, std::function<void()> action);
// Puts a new state into a sync status card in place.
void updateSyncStatusCard(QWidget* card, bool healthy, const QString& status, const QString& detail);

struct QuickAccessItem {
    QString key;
    QString label;
    QColor colour;
    std::function<void()> action;
};
QWidget* quickAccessCard(const QString& title, const QList<QuickAccessItem>& items);

// `onlineDevices`: the counted text ("1 device", "3 devices"); the symbol before the status follows
// `healthy`.
QWidget* desktopStatusBar(const QString& status, const QString& onlineDevices, bool healthy = true);
void setStatusBarHealthy(QLabel* icon, bool healthy);

// The empty folder state: title, description and the button that adds a folder.
QWidget* emptyFolders(const QString& title, const QString& description, const QString& buttonText,
                      std::function<void()> action);

// Grid and list buttons in one box; `choose` receives true for the grid.
QWidget* viewToggle(bool cardView, const QString& gridText, const QString& listText,
                    std::function<void(bool)> choose);

struct RecentFilesTexts {
    QString empty;
    QString name;
    QString location;
    QString modified;
    QString size;
    QString justNow;
};
QWidget* recentFilesPanel(const QList<RecentLocalFile>& files, bool loading, const RecentFilesTexts& texts,
                          std::function<void(const RecentLocalFile&)> open);

// A shared folder: double-click opens it; with `manage` a menu offers managing its shares. A folder
// that is gone from its device (`goneNote` says so) is drawn faded, does not open, and its menu
// offers `remove`.
ClickableFrame* sharedFolderCard(const SharedFolder& folder, const QString& fallbackDevice,
                                 std::function<void()> open, std::function<void()> manage,
                                 const QString& goneNote = {}, std::function<void()> remove = {});

}  // namespace pelmar
