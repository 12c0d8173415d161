// The directory view of a folder of this PC: a toolbar with Up and the folder's place, then the
// folder's entries as tiles.
#pragma once

#include <QList>
#include <QScrollArea>
#include <QString>
#include <QWidget>

#include "home/desktop_dashboard.h"
#include "home/desktop_local_entries.h"

class QLabel;
class QToolButton;

namespace pelmar {

class DesktopLocalFileGrid : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kTileWidth = 150;
    static constexpr int kTileHeight = 128;
    static constexpr int kTileSpacing = 12;

    explicit DesktopLocalFileGrid(QWidget* parent = nullptr);

    // Shows the entries of a folder; `place` names it for people.
    void setContent(const QString& place, const QList<LocalEntry>& entries, bool busy);
    const QList<LocalEntry>& shownEntries() const { return m_entries; }
    // The tile of an entry, by its path.
    ClickableFrame* tile(const QString& path) const;
    QScrollArea* scrollArea() const { return m_scroll; }

  signals:
    void openRequested(const LocalEntry& entry);
    void upRequested();

  private:
    QToolButton* m_up;
    QLabel* m_place;
    QScrollArea* m_scroll;
    QWidget* m_tiles = nullptr;
    QLabel* m_empty;
    QList<LocalEntry> m_entries;
    QList<ClickableFrame*> m_tileWidgets;
};

}  // namespace pelmar
