// The libraries as the home window's screens: its Photos, Videos, Music and Documents entries and
// tiles; and the document viewer, which the documents library and the shared-folder browser open.
#include "home/desktop_screen_map.h"
#include "home/remote_documents_screen.h"
#include "home/remote_library_screen.h"
#include "home/remote_media_list_screen.h"
#include "home/remote_photos_screen.h"
#include "viewers/remote_document_viewer_screen.h"

namespace pelmar {

// Every factory returns nullptr when the arguments carry no session controller, so the screen map
// gets no widget rather than a library without a session behind it.
void registerRemoteLibraryScreens() {
    // Only openPage is taken from the screen arguments; openViewer and supportFolder keep their
    // defaults, so viewers open through that same openPage and the photo library uses the
    // application's folder.
    const auto optionsOf = [](const DesktopScreenArguments& arguments) {
        RemoteLibraryScreen::Options options;
        options.openPage = arguments.openPage;
        return options;
    };
    DesktopScreenMap& map = DesktopScreenMap::instance();
    map.registerScreen(DesktopScreen::remotePhotos, [optionsOf](const DesktopScreenArguments& arguments) -> QWidget* {
        return arguments.controller ? new RemotePhotosScreen(*arguments.controller, optionsOf(arguments)) : nullptr;
    });
    // Videos and music share one screen class and differ only by Kind; each lambda captures its
    // own kind by value, so the two registrations stay distinct after the loop ends.
    for (const auto& [screen, kind] : {std::pair{DesktopScreen::remoteVideos, RemoteLibraryScreen::Kind::videos},
                                       std::pair{DesktopScreen::remoteMusic, RemoteLibraryScreen::Kind::music}}) {
        map.registerScreen(screen, [optionsOf, kind](const DesktopScreenArguments& arguments) -> QWidget* {
            return arguments.controller ? new RemoteMediaListScreen(kind, *arguments.controller, optionsOf(arguments))
                                        : nullptr;
        });
    }
    map.registerScreen(DesktopScreen::remoteDocuments, [optionsOf](const DesktopScreenArguments& arguments) -> QWidget* {
        return arguments.controller ? new RemoteDocumentsScreen(*arguments.controller, optionsOf(arguments))
                                    : nullptr;
    });
    RemoteDocumentViewerScreen::registerViewer();
}

}  // namespace pelmar
