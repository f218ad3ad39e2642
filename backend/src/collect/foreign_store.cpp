/*
 * Opens another program's SQLite file for reading and wraps a batch of reads in one transaction.
 * After construction begin pins a snapshot, reads run through the raw handle or hasTable, and end
 * releases it, the order readForeignStore follows. Failures to open or begin are thrown as
 * DatabaseError, and busy then tells whether a later try may succeed.
 */
#include "collect/foreign_store.h"

#include <sqlite3.h>

namespace quorvane::backend {

namespace {

// Long enough for the application's own commits, short enough to keep a pass going.
constexpr int kBusyWaitMs = 1000;

} // namespace

std::string sqliteFileUri(const std::string& path) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7F) {
            uri += '%';
            // Each byte is escaped by its two halves: a space, 0x20, becomes %20.
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?mode=ro";
}

ForeignStore::ForeignStore(const std::string& path) {
    const int rc =
        sqlite3_open_v2(sqliteFileUri(path).c_str(), &m_db,
                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite can hand back a connection even when opening fails. It holds the message, so that
        // is copied first, and it must be closed here because the destructor does not run when a
        // constructor throws.
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        sqlite3_close(m_db);
        m_db = nullptr;
        throw DatabaseError("cannot open read-only: " + reason);
    }
    sqlite3_busy_timeout(m_db, kBusyWaitMs);
    // Never more than a reader's lock, whatever the file says.
    sqlite3_exec(m_db, "PRAGMA query_only = 1", nullptr, nullptr, nullptr);
}

ForeignStore::~ForeignStore() {
    sqlite3_close(m_db);
}

bool ForeignStore::hasTable(const std::string& name) {
    Statement query(m_db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    query.bind(1, name);
    return query.step();
}

void ForeignStore::begin() {
    // A deferred transaction takes its snapshot at the first read: read the schema now.
    if (sqlite3_exec(m_db, "BEGIN; SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr,
                     nullptr) != SQLITE_OK) {
        const std::string reason = sqlite3_errmsg(m_db);
        // Keep the answer before ROLLBACK, which replaces the connection's last error code.
        m_busy = busy();
        sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        throw DatabaseError("cannot read: " + reason);
    }
}

void ForeignStore::end() {
    sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr);
}

bool ForeignStore::busy() const {
    // Extended result codes carry the primary code in their low byte.
    const int code = sqlite3_errcode(m_db) & 0xFF;
    return m_busy || code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

} // namespace quorvane::backend
