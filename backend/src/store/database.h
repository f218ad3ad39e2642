#pragma once

#include "util/errors.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace quorvane::backend {

// A prepared statement. Parameters are 1-based, columns 0-based; every
// outside value reaches SQL through bind(), never through the SQL text.
class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    // Text that stays valid and unchanged until the statement is reset
    // (run() resets it), bound without a copy.
    Statement& bindView(int index, std::string_view value);
    Statement& bindView(int index, const std::string& value) {
        return bindView(index, std::string_view(value));
    }
    Statement& bindView(int index, const std::optional<std::string>& value) {
        return value ? bindView(index, *value) : bindNull(index);
    }
    Statement& bindNull(int index);
    template <typename T> Statement& bind(int index, const std::optional<T>& value) {
        return value ? bind(index, *value) : bindNull(index);
    }

    // Steps once: true while a row is available.
    bool step();
    // Runs a statement that returns no rows.
    void run();
    void reset();

    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;

private:
    sqlite3* m_db;
    sqlite3_stmt* m_stmt = nullptr;
};

// One SQLite connection; used by one thread at a time.
class Connection {
public:
    explicit Connection(const std::string& path);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void exec(std::string_view sql);
    // A statement kept for the life of the connection, reset for reuse.
    Statement& cached(const std::string& sql);
    // The same for SQL written as a literal: found by its address, without
    // building and hashing its text on every call (the apply path runs a few
    // statements per event).
    template <std::size_t N> Statement& cached(const char (&sql)[N]) { return cachedLiteral(sql); }
    std::int64_t changes() const;
    std::int64_t lastInsertRowId() const;
    // The value of an integer setting, e.g. "page_size".
    std::int64_t pragmaInteger(std::string_view name);
    sqlite3* handle() const { return m_db; }

private:
    Statement& cachedLiteral(const char* sql);

    sqlite3* m_db = nullptr;
    std::unordered_map<std::string, std::unique_ptr<Statement>> m_cache;
    std::unordered_map<const char*, Statement*> m_literals; // into m_cache
};

// Commits on commit(), rolls back when left otherwise.
class Transaction {
public:
    explicit Transaction(Connection& connection, bool immediate = false);
    ~Transaction();
    void commit();

private:
    Connection& m_connection;
    bool m_open = true;
};

// How large the write-ahead log may grow, in bytes. Past `checkpointAt` a
// thread of its own copies it into the database while the writer goes on;
// past `waitAt` the writer waits at its next commit until the log is copied
// whole, so that the next transaction writes it from its start again. Each
// such wait costs the writer the copy of its last transaction and two syncs;
// a first ingest then waits every few slices, and its log file grows to about
// `waitAt` and a slice until the pass ends and empties it.
struct LogLimits {
    std::int64_t checkpointAt = 8 * 1024 * 1024;
    std::int64_t waitAt = 256 * 1024 * 1024;
};

class LogCheckpointer;

// The database file: one writer connection behind a mutex and a small pool of
// reader connections (WAL lets them read while the writer writes).
class Database {
public:
    // Opens (creating when missing), switches to WAL, applies migrations.
    explicit Database(std::string path, LogLimits limits = {});
    ~Database();

    const std::string& path() const { return m_path; }

    template <typename F> auto write(F&& body) {
        std::lock_guard lock(m_writerMutex);
        Transaction tx(*m_writer, true);
        if constexpr (std::is_void_v<decltype(body(*m_writer))>) {
            body(*m_writer);
            tx.commit();
        } else {
            auto result = body(*m_writer);
            tx.commit();
            return result;
        }
    }

    // Runs body inside one read transaction, so every query sees one snapshot.
    template <typename F> auto read(F&& body) {
        Lease lease(*this);
        Transaction tx(*lease.connection);
        if constexpr (std::is_void_v<decltype(body(*lease.connection))>) {
            body(*lease.connection);
            tx.commit();
        } else {
            auto result = body(*lease.connection);
            tx.commit();
            return result;
        }
    }

    // Copies the whole log into the database and empties its file (after a
    // large pass, whose log would otherwise keep its size on disk).
    void truncateLog();

    // The schema version the migrations bring a database to.
    static int schemaVersion();

private:
    struct Lease {
        explicit Lease(Database& db);
        ~Lease();
        Database& database;
        std::unique_ptr<Connection> connection;
    };

    std::unique_ptr<Connection> openConnection() const;
    void migrate();

    std::string m_path;
    std::mutex m_writerMutex;
    std::unique_ptr<Connection> m_writer;
    std::unique_ptr<LogCheckpointer> m_checkpointer;
    std::mutex m_poolMutex;
    std::vector<std::unique_ptr<Connection>> m_readers;
};

} // namespace quorvane::backend
