// Events and calls found by their keys' numbers: two keys with one number,
// and the upgrade of a database that indexed the keys' texts.
#include "ingest/generic_event.h"
#include "pricing/prices.h"
#include "seed/demo_data.h"
#include "store/database.h"
#include "store/event_store.h"
#include "store/key_index.h"
#include "store/schema.h"
#include "util/iso_time.h"

#include "backend_process.h"
#include "collect_fixture.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

namespace quorvane::backend {
namespace {

using Json = nlohmann::ordered_json;

constexpr Millis kT0 = 1714555800000;

GenericEvent usage(const std::string& key, Millis at, int input) {
    DecodedEvent decoded = decodeGenericEvent({{"v", 1},
                                               {"tool", "CURSOR"},
                                               {"taskId", "t"},
                                               {"type", "TOKEN_USAGE"},
                                               {"occurredAt", formatIso8601(at)},
                                               {"model", "gpt-4o"},
                                               {"inputTokens", input},
                                               {"outputTokens", 1}});
    EXPECT_TRUE(std::holds_alternative<GenericEvent>(decoded));
    GenericEvent event = std::get<GenericEvent>(decoded);
    event.uniqueKey = key;
    return event;
}

std::int64_t count(Database& database, const std::string& sql) {
    return database.read([&](Connection& db) {
        Statement query(db.handle(), sql);
        query.step();
        return query.integer(0);
    });
}

// Every event and call with every column but the keys' numbers, in order.
std::string rows(Database& database) {
    return database.read([](Connection& db) {
        std::string out;
        for (const char* sql :
             {"SELECT group_concat(id || '|' || task_id || '|' || event_type || '|' || summary || "
              "'|' || occurred_at || '|' || is_retry_signal || '|' || retry_candidate || '|' || "
              "COALESCE(payload, '-') || '|' || unique_key || '|' || is_demo, char(10)) FROM "
              "(SELECT * FROM events ORDER BY id)",
              "SELECT group_concat(id || '|' || task_id || '|' || occurred_at || '|' || model || "
              "'|' || input_tokens || '|' || output_tokens || '|' || cache_read_tokens || '|' || "
              "cache_write_5m_tokens || '|' || cache_write_1h_tokens || '|' || cost_usd || '|' || "
              "unpriced || '|' || unique_key || '|' || is_demo || '|' || COALESCE(turn_key, '-') "
              "|| '|' || cost_recorded, char(10)) FROM (SELECT * FROM api_calls ORDER BY id)"}) {
            Statement query(db.handle(), sql);
            query.step();
            out += query.text(0) + "\n--\n";
        }
        return out;
    });
}

// Two keys may share a number: each is stored once, and neither is taken for the other.
TEST(KeyIndex, KeysWithTheSameNumberAreStoredApart) {
    test::CollectFixture fx;
    // A stored event and call whose keys have the number of "mine".
    fx.database().write([](Connection& db) {
        Statement event(db.handle(), "INSERT INTO events(task_id, event_type, occurred_at, "
                                     "unique_key, key_hash) VALUES('cursor:x', 'EDIT', 1, "
                                     "'other', ?1)");
        event.bind(1, keyHash("mine")).run();
        Statement call(db.handle(), "INSERT INTO api_calls(task_id, occurred_at, model, "
                                    "input_tokens, unique_key, key_hash) VALUES('cursor:x', 1, "
                                    "'gpt-4o', 1000, 'other', ?1)");
        call.bind(1, keyHash("call:mine")).run();
    });

    const auto mine = [](int input) {
        GenericEvent event = usage("mine", kT0, input);
        event.callKey = "call:mine";
        return event;
    };
    EXPECT_EQ(fx.events().apply({mine(5)}).inserted, 1);
    EXPECT_EQ(fx.events().apply({mine(5)}).duplicates, 1);
    // A copy with a larger count changes only its own call.
    fx.events().apply({mine(7)});

    const auto sameNumber = [](const char* key) {
        return " WHERE key_hash = " + std::to_string(keyHash(key));
    };
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events" + sameNumber("mine")), 2);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls" + sameNumber("call:mine")), 2);
    EXPECT_EQ(fx.count("SELECT input_tokens FROM api_calls WHERE unique_key = 'call:mine'"), 7);
    EXPECT_EQ(fx.count("SELECT input_tokens FROM api_calls WHERE unique_key = 'other'"), 1000);
    EXPECT_EQ(fx.count("SELECT input_tokens FROM tasks WHERE id = 'cursor:t'"), 7);
}

// The tables as the versions before numbered keys left them.
void toTextKeys(Database& database) {
    database.write([](Connection& db) {
        db.exec(R"sql(
CREATE TABLE events_old (
  id INTEGER PRIMARY KEY, task_id TEXT NOT NULL, event_type TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '', occurred_at INTEGER NOT NULL,
  is_retry_signal INTEGER NOT NULL DEFAULT 0, retry_candidate INTEGER NOT NULL DEFAULT 0,
  payload TEXT, unique_key TEXT NOT NULL UNIQUE, is_demo INTEGER NOT NULL DEFAULT 0);
INSERT INTO events_old SELECT id, task_id, event_type, summary, occurred_at, is_retry_signal,
  retry_candidate, payload, unique_key, is_demo FROM events;
DROP TABLE events;
ALTER TABLE events_old RENAME TO events;
CREATE INDEX events_task_time ON events(task_id, occurred_at, event_type, is_retry_signal);
CREATE INDEX events_retry_pending ON events(task_id) WHERE retry_candidate = 1 AND is_retry_signal = 0;
CREATE TABLE api_calls_old (
  id INTEGER PRIMARY KEY, task_id TEXT NOT NULL, occurred_at INTEGER NOT NULL,
  model TEXT NOT NULL, input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0, cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_5m_tokens INTEGER NOT NULL DEFAULT 0, cache_write_1h_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0, unpriced INTEGER NOT NULL DEFAULT 0,
  unique_key TEXT NOT NULL UNIQUE, is_demo INTEGER NOT NULL DEFAULT 0, turn_key TEXT,
  cost_recorded INTEGER NOT NULL DEFAULT 0);
INSERT INTO api_calls_old SELECT id, task_id, occurred_at, model, input_tokens, output_tokens,
  cache_read_tokens, cache_write_5m_tokens, cache_write_1h_tokens, cost_usd, unpriced,
  unique_key, is_demo, turn_key, cost_recorded FROM api_calls;
DROP TABLE api_calls;
ALTER TABLE api_calls_old RENAME TO api_calls;
CREATE INDEX api_calls_task ON api_calls(task_id, model);
CREATE INDEX api_calls_turn ON api_calls(turn_key) WHERE turn_key IS NOT NULL;
)sql");
        db.exec("PRAGMA user_version = " + std::to_string(Database::schemaVersion() - 1));
    });
}

TEST(KeyIndex, AnUpgradeCopiesEveryEventAndCallOnceAndGoesOnAfterAnInterruption) {
    test::TempDir dir;
    const std::string path = dir.path() + "/quorvane-lite.db";
    PriceTable prices;
    // A turn of two calls, summed in the turn's own event.
    std::vector<GenericEvent> turn = {usage("turn", kT0, 10), usage("turn", kT0 + 1, 20)};
    for (std::size_t i = 0; i < turn.size(); ++i) {
        turn[i].callKey = "call:" + std::to_string(i);
        turn[i].turnKey = "turn";
    }
    std::string before;
    {
        Database database(path);
        seedDemoData(database, prices, SeedOptions{10, 3, 1}, kT0);
        EventStore(database, prices, EventOrigin{"host", "me", false}).apply(turn);
        before = rows(database);
        toTextKeys(database);
    }
    // Interrupted after the first slice of events was copied.
    {
        Connection db(path);
        registerKeyHash(db.handle());
        db.exec("BEGIN");
        db.exec(schemaMigrations().back());
        db.exec("INSERT INTO events_rekeyed(id, task_id, event_type, summary, occurred_at, "
                "is_retry_signal, retry_candidate, payload, unique_key, is_demo, key_hash) SELECT "
                "id, task_id, event_type, summary, occurred_at, is_retry_signal, "
                "retry_candidate, payload, unique_key, is_demo, quorvane_key_hash(unique_key) "
                "FROM events ORDER BY id LIMIT 10");
        db.exec("PRAGMA user_version = " + std::to_string(Database::schemaVersion()));
        db.exec("COMMIT");
    }

    Database upgraded(path);
    EXPECT_EQ(rows(upgraded), before);
    EXPECT_EQ(count(upgraded, "SELECT COUNT(*) FROM sqlite_master WHERE name LIKE '%rekeyed%' "
                              "OR (tbl_name IN ('events', 'api_calls') AND sql GLOB '*UNIQUE*')"),
              0);
    // Every number is its key's.
    upgraded.read([](Connection& db) {
        Statement keys(db.handle(), "SELECT unique_key, key_hash, NULL, NULL FROM events UNION "
                                    "ALL SELECT unique_key, key_hash, turn_key, turn_hash FROM "
                                    "api_calls");
        while (keys.step()) {
            SCOPED_TRACE(keys.text(0));
            EXPECT_EQ(keys.integer(1), keyHash(keys.text(0)));
            if (const auto turnKey = keys.optionalText(2)) {
                EXPECT_EQ(keys.optionalInteger(3), keyHash(*turnKey));
            }
        }
    });
    // Read again, nothing is stored twice, and the turn still sums its calls.
    EventStore store(upgraded, prices, EventOrigin{"host", "me", false});
    EXPECT_EQ(store.apply(turn).inserted, 0);
    turn[1].inputTokens = 25;
    store.apply({turn[1]});
    EXPECT_EQ(count(upgraded, "SELECT json_extract(payload, '$.inputTokens') FROM events WHERE "
                              "unique_key = 'turn'"),
              35);
    EXPECT_EQ(count(upgraded, "SELECT COUNT(*) FROM api_calls WHERE turn_key = 'turn'"), 2);
}

} // namespace
} // namespace quorvane::backend
