// pelmar_sync_host: the background sync host program.
#include <cstdio>
#include <cstdlib>

#include "sync_host/background_host.h"

int main(int argc, char** argv) {
    const int code = pelmar::background_host::main(argc, argv);
    // Watcher and scan threads are detached and may still be working on the index when the host
    // returns. Ending the process without running static destructors keeps them from reading state
    // that exit handlers have already freed; SQLite's journal makes an interrupted write safe.
    std::fflush(nullptr);
    std::_Exit(code);
}
