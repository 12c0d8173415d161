// One open family or team space on the collaboration page: its members, teams and connected
// folders, with the management actions that the account's role in the space allows. Built anew
// from the controller's open space at each rebuild of the page; it keeps no state of its own.
#pragma once

#include <QWidget>
#include <functional>

#include "api/collaboration_records.h"

namespace pelmar {

class CollaborationScreen;

class SpaceDetailView : public QWidget {
    Q_OBJECT
  public:
    // `onBack` closes the open space.
    SpaceDetailView(CollaborationScreen& page, CollaborationSpaceDetail detail, std::function<void()> onBack);

  private:
    QWidget* memberRow(const CollaborationMember& member, bool manager);
    QWidget* folderRow(const CollaborationFolder& folder, bool manager);

    CollaborationScreen& m_page;
    CollaborationSpaceDetail m_detail;
};

}  // namespace pelmar
