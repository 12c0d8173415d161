// Helpers for the watcher's writes on one long-lived connection: statements prepared once and reused,
// and groups of writes that land together or not at all.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "engine/index/database.h"

namespace pelmar::watcher {

// The statements of one connection, each prepared on first use and kept for the connection's life.
class StatementCache {
  public:
    // One use of a cached statement; resets it (and clears its bindings) when the use ends, so that no
    // half-read query keeps a read transaction open between uses.
    class Use {
      public:
        explicit Use(database::Statement& statement) : m_statement(&statement) {}
        ~Use() { m_statement->reset(); }
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        database::Statement* operator->() const { return m_statement; }
        database::Statement& operator*() const { return *m_statement; }

      private:
        database::Statement* m_statement;
    };

    explicit StatementCache(database::Connection& connection) : m_connection(connection) {}
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    database::Connection& connection() const { return m_connection; }

    // The statement for `sql`, ready for binding. Throws database::Error when it cannot be prepared.
    Use operator()(std::string_view sql);

  private:
    database::Connection& m_connection;
    std::map<std::string, database::Statement, std::less<>> m_statements;
};

// Makes a group of writes all-or-nothing. On a connection without an open transaction it is its own
// BEGIN IMMEDIATE transaction (the write lock is taken up front, so a later write cannot meet a stale
// snapshot); inside the caller's transaction it is a savepoint. Rolled back unless `commit()` ran.
class AtomicWrite {
  public:
    explicit AtomicWrite(database::Connection& connection);
    ~AtomicWrite();
    AtomicWrite(const AtomicWrite&) = delete;
    AtomicWrite& operator=(const AtomicWrite&) = delete;

    void commit();

  private:
    database::Connection& m_connection;
    bool m_savepoint = false;
    bool m_done = false;
};

}  // namespace pelmar::watcher
