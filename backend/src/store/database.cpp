#include "store/database.h"

#include "store/key_index.h"
#include "store/rollups.h"

#include "store/schema.h"
#include "util/log.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>

namespace quorvane::backend {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Page size of a new database (an existing one keeps its own). A first ingest
// writes every page it changes to the log at each commit and again at the
// checkpoint: 16 KiB pages make a quarter of the system calls for those bytes.
constexpr int kPageBytes = 16384;

// SQLite's count of its own allocations takes a global lock on every one of
// them; nothing here reads that count. Set before SQLite's first use.
void configureSqlite() {
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
    std::string text(what);
    text.append(": ").append(db ? sqlite3_errmsg(db) : "out of memory");
    throw DatabaseError(text, db ? sqlite3_errcode(db) & 0xff : SQLITE_NOMEM);
}

// Runs body again (it must be all or nothing) while the database reports
// itself busy, up to about the busy timeout.
template <typename F> void retryWhileBusy(F&& body) {
    constexpr auto kPause = std::chrono::milliseconds(20);
    for (int waited = 0;; waited += static_cast<int>(kPause.count())) {
        try {
            body();
            return;
        } catch (const DatabaseError& error) {
            if ((error.code() != SQLITE_BUSY && error.code() != SQLITE_LOCKED) ||
                waited >= kBusyTimeoutMs)
                throw;
        }
        std::this_thread::sleep_for(kPause);
    }
}

} // namespace

Statement::Statement(sqlite3* db, std::string_view sql) : m_db(db) {
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &m_stmt, nullptr) != SQLITE_OK)
        fail(db, "cannot prepare statement");
}

Statement::~Statement() {
    sqlite3_finalize(m_stmt);
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(m_stmt, index, value) != SQLITE_OK)
        fail(m_db, "cannot bind");
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (sqlite3_bind_double(m_stmt, index, value) != SQLITE_OK)
        fail(m_db, "cannot bind");
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    if (sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_TRANSIENT,
                            SQLITE_UTF8) != SQLITE_OK)
        fail(m_db, "cannot bind");
    return *this;
}

Statement& Statement::bindView(int index, std::string_view value) {
    if (sqlite3_bind_text64(m_stmt, index, value.data(), value.size(), SQLITE_STATIC,
                            SQLITE_UTF8) != SQLITE_OK)
        fail(m_db, "cannot bind");
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (sqlite3_bind_null(m_stmt, index) != SQLITE_OK)
        fail(m_db, "cannot bind");
    return *this;
}

bool Statement::step() {
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Reset first so the statement is reusable, keeping the original message.
    std::string message = sqlite3_errmsg(m_db);
    sqlite3_reset(m_stmt);
    throw DatabaseError("database step failed: " + message, rc & 0xff);
}

void Statement::run() {
    while (step()) {
    }
    reset();
}

void Statement::reset() {
    sqlite3_reset(m_stmt);
    sqlite3_clear_bindings(m_stmt);
}

bool Statement::isNull(int column) const {
    return sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

std::int64_t Statement::integer(int column) const {
    return sqlite3_column_int64(m_stmt, column);
}

double Statement::real(int column) const {
    return sqlite3_column_double(m_stmt, column);
}

std::string Statement::text(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(m_stmt, column));
    return data ? std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, column)))
                : std::string();
}

std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> Statement::optionalInteger(int column) const {
    if (isNull(column))
        return std::nullopt;
    return integer(column);
}

Connection::Connection(const std::string& path) {
    configureSqlite();
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(path.c_str(), &m_db, flags, nullptr) != SQLITE_OK) {
        std::string message = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DatabaseError("cannot open database " + path + ": " + message);
    }
    sqlite3_extended_result_codes(m_db, 1);
    sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
}

Connection::~Connection() {
    m_cache.clear();
    sqlite3_close(m_db);
}

void Connection::exec(std::string_view sql) {
    char* error = nullptr;
    if (const int rc = sqlite3_exec(m_db, std::string(sql).c_str(), nullptr, nullptr, &error);
        rc != SQLITE_OK) {
        std::string message = error ? error : sqlite3_errmsg(m_db);
        sqlite3_free(error);
        throw DatabaseError("database error: " + message, rc & 0xff);
    }
}

Statement& Connection::cached(const std::string& sql) {
    auto it = m_cache.find(sql);
    if (it == m_cache.end())
        it = m_cache.emplace(sql, std::make_unique<Statement>(m_db, sql)).first;
    it->second->reset();
    return *it->second;
}

Statement& Connection::cachedLiteral(const char* sql) {
    const auto it = m_literals.find(sql);
    if (it == m_literals.end())
        return *m_literals.emplace(sql, &cached(std::string(sql))).first->second;
    it->second->reset();
    return *it->second;
}

std::int64_t Connection::pragmaInteger(std::string_view name) {
    Statement pragma(m_db, "PRAGMA " + std::string(name));
    pragma.step();
    return pragma.integer(0);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(m_db);
}

std::int64_t Connection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(m_db);
}

Transaction::Transaction(Connection& connection, bool immediate) : m_connection(connection) {
    m_connection.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
    if (m_open) {
        try {
            m_connection.exec("ROLLBACK");
        } catch (...) {
            // The transaction is gone already (SQLite rolled it back itself).
        }
    }
}

void Transaction::commit() {
    m_connection.exec("COMMIT");
    m_open = false;
}

// Copies the write-ahead log into the database on a thread of its own: the
// copy and its two syncs then no longer hold up the writer (a first ingest
// spent about a quarter of its time there). The writer reports the log's
// length after each commit. A log is written from its start again only when a
// transaction begins with all of it copied, and a copy running beside the
// writer never catches up with it, so past the second limit the writer waits
// for the copy to end, copies what it added since, and the next transaction
// starts the log anew.
class LogCheckpointer {
public:
    LogCheckpointer(const std::string& path, sqlite3* writer, std::int64_t checkpointFrames,
                    std::int64_t waitFrames)
        : m_writer(writer), m_checkpointFrames(std::max<std::int64_t>(checkpointFrames, 1)),
          m_waitFrames(std::max(waitFrames, m_checkpointFrames)),
          m_connection(std::make_unique<Connection>(path)) {
        try {
            m_thread = std::thread([this] { run(); });
        } catch (const std::system_error& error) {
            // No thread to spare: the writer copies the log itself, as SQLite would.
            logWarning("store", std::string("the log is copied by the writer: ") + error.what());
        }
        sqlite3_wal_hook(m_writer, &LogCheckpointer::onCommit, this);
    }

    ~LogCheckpointer() {
        sqlite3_wal_hook(m_writer, nullptr, nullptr);
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    LogCheckpointer(const LogCheckpointer&) = delete;
    LogCheckpointer& operator=(const LogCheckpointer&) = delete;

    // Until no copy is asked for or running.
    void waitIdle() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_wanted && !m_running; });
    }

private:
    static int onCommit(void* self, sqlite3* db, const char*, int frames) {
        static_cast<LogCheckpointer*>(self)->committed(db, frames);
        return SQLITE_OK;
    }

    // On the writer's thread, after its commit, with the log `frames` long.
    void committed(sqlite3* db, int frames) {
        if (frames < m_checkpointFrames)
            return;
        if (frames < m_waitFrames && m_thread.joinable()) {
            {
                std::lock_guard lock(m_mutex);
                m_wanted = true;
            }
            m_changed.notify_all();
            return;
        }
        if (m_thread.joinable())
            waitIdle();
        // Another process's copy running at the same time makes this one
        // busy; a later commit tries again.
        const int rc =
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY)
            logWarning("store",
                       std::string("cannot copy the log into the database: ") + sqlite3_errmsg(db));
    }

    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_wanted || m_stop; });
            if (m_stop)
                return;
            m_wanted = false;
            m_running = true;
            lock.unlock();
            sqlite3* db = m_connection->handle();
            // A connection that has read nothing has not opened the log, and
            // its checkpoint would copy nothing.
            if (!m_opened) {
                try {
                    m_connection->exec("SELECT 1 FROM sqlite_schema LIMIT 1");
                    m_opened = true;
                } catch (const DatabaseError& error) {
                    logWarning("store", error.what());
                }
            }
            const int rc =
                sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && (rc & 0xff) != SQLITE_BUSY)
                logWarning("store", std::string("cannot copy the log into the database: ") +
                                        sqlite3_errmsg(db));
            lock.lock();
            m_running = false;
            m_changed.notify_all();
        }
    }

    sqlite3* m_writer;
    const std::int64_t m_checkpointFrames, m_waitFrames;
    std::unique_ptr<Connection> m_connection; // used by the thread only
    bool m_opened = false;                    // by the thread
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_wanted = false, m_running = false, m_stop = false;
    std::thread m_thread;
};

Database::Database(std::string path, LogLimits limits) : m_path(std::move(path)) {
    m_writer = openConnection();
    // Only the writer copies tables to numbered keys.
    registerKeyHash(m_writer->handle());
    // Before the switch to WAL, which writes the first page of a new file.
    m_writer->exec("PRAGMA page_size=" + std::to_string(kPageBytes));
    // Two processes opening a new file together (the service and the MCP
    // server) contend for the switch to WAL in a way SQLite reports at once
    // as busy rather than waiting: try again for a while.
    retryWhileBusy([&] { m_writer->exec("PRAGMA journal_mode=WAL"); });
    m_writer->exec("PRAGMA synchronous=NORMAL");
    // Room for a large pass to change pages without spilling them to the log
    // early; only the writer needs it.
    m_writer->exec("PRAGMA cache_size=-16384");
    // Statement journals (what undoes one statement inside a transaction) in
    // memory rather than in temporary files: a first ingest wrote more to
    // them than to the log, spilled in system calls of a page each.
    m_writer->exec("PRAGMA temp_store=MEMORY");
    // The log is copied on a thread of its own, past a few MB after each
    // commit, while the writer goes on: a large pass then ends with only its
    // last slice left to copy (past 32 MB, that final copy took 0.11 of the
    // 0.78 s of a 1 GB first ingest of large tool outputs; now 0.05).
    const std::int64_t pageBytes =
        std::max<std::int64_t>(m_writer->pragmaInteger("page_size"), 512);
    m_checkpointer = std::make_unique<LogCheckpointer>(
        m_path, m_writer->handle(), limits.checkpointAt / pageBytes, limits.waitAt / pageBytes);
    retryWhileBusy([&] { migrate(); });
    // Before the roll-ups are built: while the copy to numbered keys is
    // pending, the old tables of events and calls have no index but their keys'.
    {
        // Its statements' journals (what undoes a statement half done) grow
        // with the tables: in temporary files, not in memory.
        m_writer->exec("PRAGMA temp_store=FILE");
        retryWhileBusy([&] { rekeyPendingTables(*this); });
        m_writer->exec("PRAGMA temp_store=MEMORY");
    }
    retryWhileBusy([&] { buildPendingRollups(*this); });
}

Database::~Database() = default;

void Database::truncateLog() {
    std::lock_guard lock(m_writerMutex);
    m_checkpointer->waitIdle();
    if (sqlite3_wal_checkpoint_v2(m_writer->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                  nullptr) != SQLITE_OK)
        fail(m_writer->handle(), "cannot empty the log");
}

int Database::schemaVersion() {
    return static_cast<int>(schemaMigrations().size());
}

std::unique_ptr<Connection> Database::openConnection() const {
    auto connection = std::make_unique<Connection>(m_path);
    connection->exec("PRAGMA foreign_keys=ON");
    // Room for the dashboard's roll-up pages, so that a refresh finds them
    // in memory (the 2 MB default holds a fraction of one reply's reads).
    connection->exec("PRAGMA cache_size=-8192");
    return connection;
}

void Database::migrate() {
    // The version is read inside the write transaction: another process
    // (the service and the MCP server start together) may have migrated
    // between our open and our lock.
    Transaction tx(*m_writer, true);
    const int current = static_cast<int>(m_writer->pragmaInteger("user_version"));
    const auto& migrations = schemaMigrations();
    if (current > static_cast<int>(migrations.size()))
        throw DatabaseError("database " + m_path + " has schema version " +
                            std::to_string(current) + ", newer than this program knows (" +
                            std::to_string(migrations.size()) + ")");
    if (current == static_cast<int>(migrations.size()))
        return;
    for (std::size_t i = static_cast<std::size_t>(current); i < migrations.size(); ++i)
        m_writer->exec(migrations[i]);
    m_writer->exec("PRAGMA user_version = " + std::to_string(migrations.size()));
    tx.commit();
}

Database::Lease::Lease(Database& db) : database(db) {
    {
        std::lock_guard lock(db.m_poolMutex);
        if (!db.m_readers.empty()) {
            connection = std::move(db.m_readers.back());
            db.m_readers.pop_back();
        }
    }
    if (!connection)
        connection = db.openConnection();
}

Database::Lease::~Lease() {
    std::lock_guard lock(database.m_poolMutex);
    database.m_readers.push_back(std::move(connection));
}

} // namespace quorvane::backend
