// The sync core library loaded by absolute path as the program loads it, called through its two exports.
#pragma once

#include <dlfcn.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace pelmar::bench {

struct SyncCoreLibrary {
    char* (*call)(const char*) = nullptr;
    void (*release)(char*) = nullptr;

    SyncCoreLibrary() {
        void* handle = dlopen(PELMAR_SYNC_CORE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            throw std::runtime_error(dlerror());
        }
        call = reinterpret_cast<char* (*)(const char*)>(dlsym(handle, "pelmar_sync_core_call"));
        release = reinterpret_cast<void (*)(char*)>(dlsym(handle, "pelmar_sync_core_free_string"));
        if (call == nullptr || release == nullptr) {
            throw std::runtime_error("the library lacks its exports");
        }
    }

    // The call's "data", or an error naming the action when it did not succeed.
    nlohmann::json data(const std::string& database, const std::string& action,
                        nlohmann::json keys = nlohmann::json::object()) const {
        keys["action"] = action;
        keys["databasePath"] = database;
        char* reply = call(keys.dump().c_str());
        const nlohmann::json parsed = nlohmann::json::parse(reply);
        release(reply);
        if (!parsed.at("ok").get<bool>()) {
            throw std::runtime_error(action + ": " + parsed.dump());
        }
        return parsed.at("data");
    }
};

inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace pelmar::bench
