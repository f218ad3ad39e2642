#pragma once

#include "store/database.h"

#include <string>
#include <vector>

struct sqlite3;

namespace quorvane::backend {

// Another application's SQLite store, opened read-only while that
// application keeps writing it: no write, no lock beyond a reader's, and a
// wait (then a failure the caller retries later) while it is busy.
// Not `immutable`: the store changes under us, and SQLite must see its
// write-ahead log.
class ForeignStore {
public:
    // Throws DatabaseError when it cannot be opened.
    explicit ForeignStore(const std::string& path);
    ~ForeignStore();
    ForeignStore(const ForeignStore&) = delete;
    ForeignStore& operator=(const ForeignStore&) = delete;

    sqlite3* handle() const { return m_db; }
    bool hasTable(const std::string& name);

    // One consistent view of the store for the reads in between.
    void begin();
    void end();

    // Whether the last failure was the store being busy or locked by its writer.
    bool busy() const;

private:
    sqlite3* m_db = nullptr;
    bool m_busy = false;
};

// Reads the store at path in one read transaction with body(store); a
// failure goes to errors. True when the store was busy, worth another look soon.
template <typename Body>
bool readForeignStore(const std::string& path, std::vector<std::string>& errors, Body&& body) {
    try {
        ForeignStore store(path);
        try {
            store.begin();
        } catch (const DatabaseError& error) {
            errors.push_back(error.what());
            return store.busy();
        }
        const bool busy = body(store);
        store.end();
        return busy;
    } catch (const DatabaseError& error) {
        errors.push_back(error.what());
        return false;
    }
}

// `file:` URI of a path, with the characters a URI gives meaning escaped.
std::string sqliteFileUri(const std::string& path);

} // namespace quorvane::backend
