// The directory view of a folder of this PC: a toolbar (Up, the folder's place, the selection with
// its Move to Trash, the folder's trash, the file manager) over the folder's entries as tiles, with
// selection by click, Shift and Control, by a rubber band and by keys, a menu per entry, drops into
// the folder and into folder tiles, and drags of entries out.
//
// The view holds the selection; what an action does to files is the home window's, which it asks
// through its signals.
#pragma once

#include <QFrame>
#include <QList>
#include <QPointer>
#include <QScrollArea>
#include <QSet>
#include <QString>
#include <QWidget>
#include <optional>

#include "home/desktop_local_entries.h"
#include "home/native_file_drag_drop.h"

class QLabel;
class QMenu;
class QToolButton;

namespace pelmar {

class ProgressSpinner;

// The tile of one entry.
class FileEntryCard : public QFrame {
    Q_OBJECT

  public:
    FileEntryCard(const LocalEntry& entry, QWidget* parent = nullptr);
    const LocalEntry& entry() const { return m_entry; }
    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }

  signals:
    // A tap (press and release in place), with the keys held.
    void pressed(Qt::KeyboardModifiers modifiers);
    void doubleClicked();
    void contextRequested(QPoint globalPosition);

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

  private:
    LocalEntry m_entry;
    std::optional<QPoint> m_pressedAt;
    bool m_selected = false;
};

// The icon of a file by the text after the last "." of its path.
QIcon fileIcon(const QString& path);

class DesktopLocalFileGrid : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kTileWidth = 150;
    static constexpr int kTileHeight = 128;
    static constexpr int kTileSpacing = 12;

    explicit DesktopLocalFileGrid(QWidget* parent = nullptr);

    // Shows a folder's entries; `place` names it for people. A new listing empties the selection.
    void setContent(const QString& directory, const QString& place, const QList<LocalEntry>& entries,
                    bool busy, bool newListing);
    const QList<LocalEntry>& shownEntries() const { return m_entries; }
    FileEntryCard* tile(const QString& path) const;
    QScrollArea* scrollArea() const { return m_scroll; }
    QWidget* tileArea() const { return m_tiles; }

    // Selection.
    QSet<QString> selection() const { return m_selection; }
    std::optional<int> anchor() const { return m_anchor; }
    // The selected entries in listing order.
    QList<LocalEntry> selectedEntries() const;
    void selectEntry(int index, Qt::KeyboardModifiers modifiers);
    void selectAll();
    void clearSelection();
    void setSelection(const QSet<QString>& paths);
    // The rubber band in the tile area's coordinates, when one is drawn.
    std::optional<QRect> marqueeRect() const;

  signals:
    void upRequested();
    void openRequested(const pelmar::LocalEntry& entry);
    void renameRequested(const pelmar::LocalEntry& entry);
    void trashRequested();
    void propertiesRequested();
    void openTrashRequested();
    void openInFileManagerRequested();
    // A local file or folder, or dropped contents, for a folder (the current one or a folder tile's).
    void pathDropped(QString path, QString directory);
    void streamDropped(QString name, QByteArray contents, QString directory);
    void dropFailed(QString message);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    void rebuildTiles();
    void refreshSelection();
    void showEntryMenu(int index, QPoint globalPosition);
    void startMarquee(QPoint position, Qt::KeyboardModifiers modifiers);
    void updateMarquee(QPoint position);
    void endMarquee();
    bool tileLaidOut(const FileEntryCard* tile) const;
    NativeFileDropRegion* dropRegionFor(QWidget* child, const QString& directory);

    QToolButton* m_up;
    QLabel* m_place;
    QLabel* m_selectedText;
    QToolButton* m_trashSelection;
    QScrollArea* m_scroll;
    QWidget* m_tiles = nullptr;
    QWidget* m_band = nullptr;
    QLabel* m_empty;
    ProgressSpinner* m_spinner;
    QString m_directory;
    QList<LocalEntry> m_entries;
    QList<FileEntryCard*> m_cards;
    QSet<QString> m_selection;
    std::optional<int> m_anchor;
    std::optional<QPoint> m_marqueeStart;
    std::optional<QPoint> m_marqueeEnd;
    QSet<QString> m_marqueeBase;
};

}  // namespace pelmar
