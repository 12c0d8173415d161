/*
 * Builds each SyncEngineError kind with its display text, its underlying SQLite code and whether
 * an I/O call failed underneath. message_from_database keeps the database code but shows the
 * database text without a prefix. The other factories prefix their kind, such as "I/O error: ".
 */
#include "engine/history/sync_engine_error.h"

#include <utility>

namespace pelmar::sync_protocol {

SyncEngineError::SyncEngineError(Kind kind, std::string display, int database_code, bool from_io)
    : std::runtime_error(std::move(display)),
      m_kind(kind),
      m_database_code(database_code),
      m_from_io(from_io) {}

SyncEngineError SyncEngineError::message(std::string text) {
    return SyncEngineError(Kind::message, std::move(text), 0, false);
}

SyncEngineError SyncEngineError::message_from_database(const database::Error& error) {
    return SyncEngineError(Kind::message, error.what(), error.code(), false);
}

SyncEngineError SyncEngineError::database(const database::Error& error) {
    return SyncEngineError(Kind::database, std::string("database error: ") + error.what(), error.code(),
                           false);
}

SyncEngineError SyncEngineError::io(std::string detail) {
    return SyncEngineError(Kind::io, "I/O error: " + detail, 0, true);
}

SyncEngineError SyncEngineError::transfer(std::string detail) {
    return SyncEngineError(Kind::transfer, "transfer error: " + detail, 0, false);
}

// The trash's own database code carries over, and from_io is set exactly when the trash failed
// with an I/O error.
SyncEngineError SyncEngineError::trash(const trash::TrashError& error) {
    return SyncEngineError(Kind::trash, std::string("trash error: ") + error.what(), error.database_code(),
                           error.kind() == trash::TrashError::Kind::io);
}

}  // namespace pelmar::sync_protocol
