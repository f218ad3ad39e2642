#include "store/key_index.h"

#include "store/database.h"
#include "util/log.h"

#include <sqlite3.h>

#include <string>

namespace quorvane::backend {

namespace {

void sqlKeyHash(sqlite3_context* context, int, sqlite3_value** values) {
    if (sqlite3_value_type(values[0]) == SQLITE_NULL) {
        sqlite3_result_null(context);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
    const int bytes = sqlite3_value_bytes(values[0]);
    if (!text) {
        sqlite3_result_error_nomem(context);
        return;
    }
    sqlite3_result_int64(context, keyHash(std::string_view(text, static_cast<std::size_t>(bytes))));
}

// A table being copied into its re-keyed form.
struct Rekeyed {
    const char* table;
    const char* copy; // its name until every row is copied
    const char* what; // for the log
    // Copies the next rows after id ?1, at most ?2 of them.
    const char* copySql;
};

constexpr Rekeyed kRekeyed[] = {
    {"events", "events_rekeyed", "events",
     "INSERT INTO events_rekeyed(id, task_id, event_type, summary, occurred_at, is_retry_signal, "
     "retry_candidate, payload, unique_key, is_demo, key_hash) SELECT id, task_id, event_type, "
     "summary, occurred_at, is_retry_signal, retry_candidate, payload, unique_key, is_demo, "
     "quorvane_key_hash(unique_key) FROM events WHERE id > ?1 ORDER BY id LIMIT ?2"},
    {"api_calls", "api_calls_rekeyed", "calls",
     "INSERT INTO api_calls_rekeyed(id, task_id, occurred_at, model, input_tokens, output_tokens, "
     "cache_read_tokens, cache_write_5m_tokens, cache_write_1h_tokens, cost_usd, unpriced, "
     "unique_key, is_demo, turn_key, cost_recorded, key_hash, turn_hash) SELECT id, task_id, "
     "occurred_at, model, input_tokens, output_tokens, cache_read_tokens, cache_write_5m_tokens, "
     "cache_write_1h_tokens, cost_usd, unpriced, unique_key, is_demo, turn_key, cost_recorded, "
     "quorvane_key_hash(unique_key), quorvane_key_hash(turn_key) FROM api_calls WHERE id > ?1 "
     "ORDER BY id LIMIT ?2"},
};

bool tableExists(Connection& db, const char* name) {
    Statement exists(db.handle(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    exists.bind(1, name);
    return exists.step();
}

std::int64_t scalar(Connection& db, const std::string& sql) {
    Statement query(db.handle(), sql);
    query.step();
    return query.integer(0);
}

std::int64_t lastId(Connection& db, const char* table) {
    return scalar(db, std::string("SELECT COALESCE(MAX(id), 0) FROM ") + table);
}

} // namespace

std::int64_t keyHash(std::string_view key) noexcept {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : key) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ULL;
    }
    return static_cast<std::int64_t>(hash);
}

void registerKeyHash(sqlite3* db) {
    if (sqlite3_create_function(db, "quorvane_key_hash", 1,
                                SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                &sqlKeyHash, nullptr, nullptr) != SQLITE_OK)
        throw DatabaseError(std::string("cannot add the key hash function: ") + sqlite3_errmsg(db),
                            sqlite3_errcode(db) & 0xff);
}

void rekeyPendingTables(Database& database, std::int64_t sliceRows) {
    bool announced = false, loud = false;
    for (;;) {
        const bool more = database.write([&](Connection& db) {
            bool pending = false;
            for (const Rekeyed& rekeyed : kRekeyed)
                pending = pending || tableExists(db, rekeyed.copy);
            if (!pending)
                return false;
            if (!announced) {
                std::string counts;
                for (const Rekeyed& rekeyed : kRekeyed) {
                    if (!tableExists(db, rekeyed.copy))
                        continue;
                    const std::int64_t rows =
                        scalar(db, std::string("SELECT COUNT(*) FROM ") + rekeyed.table);
                    loud = loud || rows > 0;
                    counts +=
                        (counts.empty() ? "" : " and ") + std::to_string(rows) + " " + rekeyed.what;
                }
                if (loud)
                    logWarning("store", "indexing " + counts +
                                            " by their keys' numbers (once, after an upgrade)");
                announced = true;
            }
            for (const Rekeyed& rekeyed : kRekeyed) {
                if (!tableExists(db, rekeyed.copy))
                    continue;
                Statement copy(db.handle(), rekeyed.copySql);
                copy.bind(1, lastId(db, rekeyed.copy)).bind(2, sliceRows).run();
                if (db.changes() > 0) {
                    logInfo("store", std::string(rekeyed.what) + " copied up to row " +
                                         std::to_string(lastId(db, rekeyed.copy)) + " of " +
                                         std::to_string(lastId(db, rekeyed.table)));
                    return true;
                }
            }
            // Every row is copied: the copies take the tables' names.
            for (const Rekeyed& rekeyed : kRekeyed) {
                if (!tableExists(db, rekeyed.copy))
                    continue;
                db.exec(std::string("DROP TABLE ") + rekeyed.table);
                db.exec(std::string("ALTER TABLE ") + rekeyed.copy + " RENAME TO " + rekeyed.table);
            }
            if (loud)
                logWarning("store", "events and calls are indexed by their keys' numbers");
            return false;
        });
        if (!more)
            return;
    }
}

} // namespace quorvane::backend
