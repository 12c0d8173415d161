// A sync core library that lacks its release export, which the bridge must refuse to bind.
extern "C" char* pelmar_sync_core_call(const char*) {
    return nullptr;
}
