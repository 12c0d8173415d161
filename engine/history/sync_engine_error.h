// The error of the change-log capture and of the version history, and the wrapper that turns the
// failures of the layers below (database, trash, file system) into it.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "engine/index/database.h"
#include "engine/history/trash.h"

namespace pelmar::sync_protocol {

// The error of capture and of the version history; `what()` is its display text.
class SyncEngineError : public std::runtime_error {
  public:
    enum class Kind { message, database, io, transfer, trash };

    static SyncEngineError message(std::string text);
    // A fixed text that stands for a failed database step (a selective-sync lookup shows its text alone).
    static SyncEngineError message_from_database(const database::Error& error);
    static SyncEngineError database(const database::Error& error);
    static SyncEngineError io(std::string detail);
    static SyncEngineError transfer(std::string detail);
    static SyncEngineError trash(const trash::TrashError& error);

    Kind kind() const noexcept { return m_kind; }
    // SQLite's result code when a database step failed underneath (directly, in the trash or in a
    // selective-sync lookup), else 0.
    int database_code() const noexcept { return m_database_code; }
    // True when an operating-system I/O call failed underneath (directly or in the trash).
    bool from_io() const noexcept { return m_from_io; }

  private:
    SyncEngineError(Kind kind, std::string display, int database_code, bool from_io);

    Kind m_kind;
    int m_database_code;
    bool m_from_io;
};

// Runs `body`, turning failures of the database, the trash and the file system into `SyncEngineError`.
template <typename Body>
auto with_engine_errors(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const database::Error& error) {
        throw SyncEngineError::database(error);
    } catch (const trash::TrashError& error) {
        throw SyncEngineError::trash(error);
    } catch (const std::filesystem::filesystem_error& error) {
        throw SyncEngineError::io(error.code().message() + ": " + error.path1().string());
    } catch (const std::system_error& error) {
        throw SyncEngineError::io(error.what());
    }
}

}  // namespace pelmar::sync_protocol
