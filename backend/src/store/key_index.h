#pragma once

// Events and calls are found by a number made from their key rather than by
// the key's text: an index on those long, random texts (identifiers of
// messages and requests) grew past the writer's cache, and keeping it was most
// of what storing a new event cost. Two keys may share a number, so every
// lookup compares the text as well; a key stays stored once.

#include <cstdint>
#include <string_view>

struct sqlite3;

namespace quorvane::backend {

class Database;

// The 64-bit FNV-1a hash of the key's bytes, as SQLite's signed integer.
// Stored in the database (key_hash, turn_hash): never change it.
std::int64_t keyHash(std::string_view key) noexcept;

// Makes keyHash callable from SQL on this connection as
// quorvane_key_hash(text) (NULL for NULL).
void registerKeyHash(sqlite3* db);

// Finishes what the migration to numbered keys began: copies the events and
// calls into their new tables, sliceRows rows per transaction with progress
// in the log (an interrupted copy goes on from where it stopped), then gives
// the copies the tables' names. Does nothing once that is done.
void rekeyPendingTables(Database& database, std::int64_t sliceRows = 50000);

} // namespace quorvane::backend
