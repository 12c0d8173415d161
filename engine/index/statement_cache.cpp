/*
 * Prepares each SQL text once and lends it out through a Use guard; also opens a transaction, or a
 * savepoint inside an open one, which commit ends and the destructor otherwise rolls back.
 */
#include "engine/index/statement_cache.h"

#include <sqlite3.h>

namespace pelmar::watcher {

StatementCache::Use StatementCache::operator()(std::string_view sql) {
    auto it = m_statements.find(sql);
    if (it == m_statements.end()) {
        // The key is copied into an owned string because the caller's view may not outlive the map
        // entry.
        it = m_statements.emplace(std::string(sql), m_connection.prepare(sql)).first;
    }
    return Use(it->second);
}

namespace {
constexpr std::string_view savepoint_name = "pelmar_atomic_write";
}

AtomicWrite::AtomicWrite(database::Connection& connection)
    : m_connection(connection), m_savepoint(sqlite3_get_autocommit(connection.handle()) == 0) {
    m_connection.exec(m_savepoint ? "SAVEPOINT " + std::string(savepoint_name) : "BEGIN IMMEDIATE");
}

AtomicWrite::~AtomicWrite() {
    if (m_done) {
        return;
    }
    try {
        if (m_savepoint) {
            const std::string name(savepoint_name);
            m_connection.exec("ROLLBACK TO " + name + "; RELEASE " + name);
        } else {
            m_connection.exec("ROLLBACK");
        }
    } catch (const database::Error&) {
        // SQLite has already ended the transaction on some failures; nothing is left to undo then.
    }
}

void AtomicWrite::commit() {
    m_connection.exec(m_savepoint ? "RELEASE " + std::string(savepoint_name) : "COMMIT");
    // Set only after the exec succeeds, so a failed commit still gets rolled back by the
    // destructor.
    m_done = true;
}

}  // namespace pelmar::watcher
