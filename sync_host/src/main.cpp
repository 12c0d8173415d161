// pelmar_sync_host: the background sync host program.
#include "background_host.h"

int main(int argc, char** argv) {
    return pelmar::background_host::main(argc, argv);
}
