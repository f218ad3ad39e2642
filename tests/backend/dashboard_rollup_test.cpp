// The dashboard read from the roll-ups against the same figures computed
// straight from tasks, events and calls: every field, every range and filter,
// on demonstration data, the readers' sample logs and hand-made edge cases,
// after inserts, repeated events, upgrades and the passing of time.
#include "ingest/generic_event.h"
#include "query/dashboard.h"
#include "seed/demo_data.h"
#include "store/rollups.h"
#include "store/schema.h"

#include "collect_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const fs::path kData = fs::path(__FILE__).parent_path() / "data";

// Runs a scope under another local time zone.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        if (const char* old = std::getenv("TZ"))
            m_old = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedZone() {
        if (m_old)
            ::setenv("TZ", m_old->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> m_old;
};

// Differences between two replies, by path; sums of costs may differ in the
// last bits (the roll-ups add and take out).
void collectDifferences(const Json& got, const Json& want, const std::string& path,
                        std::vector<std::string>& out) {
    if (out.size() >= 10)
        return;
    if (got.is_number() && want.is_number() && (got.is_number_float() || want.is_number_float())) {
        const double a = got.get<double>(), b = want.get<double>();
        if (std::fabs(a - b) > 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)}))
            out.push_back(path + ": " + got.dump() + " instead of " + want.dump());
        return;
    }
    if (got.type() != want.type() || got.size() != want.size() ||
        (!got.is_structured() && got != want)) {
        out.push_back(path + ": " + got.dump().substr(0, 300) + " instead of " +
                      want.dump().substr(0, 300));
        return;
    }
    if (got.is_object()) {
        auto w = want.begin();
        for (auto g = got.begin(); g != got.end(); ++g, ++w) {
            if (g.key() != w.key()) {
                out.push_back(path + ": member " + g.key() + " where " + w.key() + " belongs");
                return;
            }
            collectDifferences(g.value(), w.value(), path + "." + g.key(), out);
        }
    } else if (got.is_array()) {
        for (std::size_t i = 0; i < got.size(); ++i)
            collectDifferences(got[i], want[i], path + "[" + std::to_string(i) + "]", out);
    }
}

// Every range and filter at `now`: the filters take the first and last
// values the data offers, and one it does not.
void expectSameDashboards(Database& database, Millis now, const std::string& label) {
    database.read([&](Connection& db) {
        const Json offered = buildDashboardDirect(db, TaskFilter{}, now);
        std::vector<TaskFilter> filters = {TaskFilter{}};
        const auto addValues = [&](const char* member, auto set) {
            const Json& values = offered[member];
            for (std::size_t i : {std::size_t{0}, values.size() - 1}) {
                if (values.empty())
                    break;
                const Json* value = &values[i];
                TaskFilter f;
                set(f, value->is_object() ? (*value)["id"].get<std::string>()
                                          : value->get<std::string>());
                filters.push_back(f);
            }
            TaskFilter none;
            set(none, std::string("no-such-value"));
            filters.push_back(none);
        };
        addValues("availableTools", [](TaskFilter& f, std::string v) { f.sourceTool = v; });
        addValues("availableModels", [](TaskFilter& f, std::string v) { f.model = v; });
        addValues("availableAgents", [](TaskFilter& f, std::string v) { f.agentId = v; });
        const std::optional<Millis> ranges[] = {std::nullopt, now - kDay, now - 7 * kDay,
                                                now - 30 * kDay, now - 90 * kMinute - 7};
        for (const auto& from : ranges) {
            for (TaskFilter filter : filters) {
                filter.from = from;
                std::vector<std::string> differences;
                const Json direct = buildDashboardDirect(db, filter, now);
                collectDifferences(buildDashboard(db, filter, now), direct, "", differences);
                // The task list's total comes from the same sums.
                if (countTasks(db, filter) != direct["taskCount"].get<std::int64_t>())
                    differences.push_back("countTasks: " + std::to_string(countTasks(db, filter)));
                EXPECT_TRUE(differences.empty())
                    << label << ", from " << (from ? formatIso8601(*from) : "(none)") << ", tool "
                    << filter.sourceTool.value_or("-") << ", model " << filter.model.value_or("-")
                    << ", agent " << filter.agentId.value_or("-") << ":\n  " << [&] {
                           std::string text;
                           for (const std::string& d : differences)
                               text += d + "\n  ";
                           return text;
                       }();
            }
        }
    });
}

// The roll-ups' rows as text (sums of costs to a millionth), for comparing
// two builds of them.
std::string rollupRows(Database& database) {
    return database.read([](Connection& db) {
        std::string text;
        for (const RollupKind& kind : rollupKinds()) {
            sqlite3_stmt* rows = nullptr;
            const std::string sql =
                std::string("SELECT * FROM ") + kind.table + " ORDER BY 1, 2, 3, 4, 5, 6";
            EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &rows, nullptr), SQLITE_OK);
            while (sqlite3_step(rows) == SQLITE_ROW) {
                text += kind.table;
                for (int c = 0; c < sqlite3_column_count(rows); ++c) {
                    char cell[64];
                    if (sqlite3_column_type(rows, c) == SQLITE_FLOAT)
                        std::snprintf(cell, sizeof cell, " %.6f", sqlite3_column_double(rows, c));
                    else
                        std::snprintf(cell, sizeof cell, " %.40s",
                                      reinterpret_cast<const char*>(sqlite3_column_text(rows, c)));
                    text += cell;
                }
                text += '\n';
            }
            sqlite3_finalize(rows);
        }
        return text;
    });
}

GenericEvent event(const Json& fields) {
    Json value = {{"v", 1}, {"tool", "CLAUDE_CODE"}};
    value.update(fields);
    auto decoded = decodeGenericEvent(value);
    if (auto* error = std::get_if<EventError>(&decoded))
        throw std::runtime_error(error->reason + " in " + value.dump());
    return std::get<GenericEvent>(decoded);
}

TEST(DashboardRollups, AgreeOnDemonstrationDataAsTimePassesAndUnderOtherZones) {
    CollectFixture fx;
    const Millis now = nowMillis();
    PriceTable prices;
    const SeedOptions options{30, 7, 1};
    seedDemoData(fx.database(), prices, options, now);
    // Active tasks settle, the stale agent's task with them.
    for (const Millis later : {Millis{0}, 25 * kMinute, 3 * kHour})
        expectSameDashboards(fx.database(), now + later,
                             "seed +" + std::to_string(later / kMinute) + " min");
    {
        ScopedZone zone("Europe/Berlin");
        expectSameDashboards(fx.database(), now, "seed in Berlin");
    }
    {
        // Half-hour offsets: answered straight from the tasks.
        ScopedZone zone("Asia/Kolkata");
        expectSameDashboards(fx.database(), now, "seed in Kolkata");
    }

    // The same events again change nothing.
    EventStore demo(fx.database(), prices, EventOrigin{kDemoHostname, "demo", true});
    generateDemoEvents(options, now, [&](std::vector<GenericEvent>& batch) {
        EXPECT_EQ(demo.apply(batch).inserted, 0);
    });
    expectSameDashboards(fx.database(), now, "seed sent twice");

    // Removing the demonstration data leaves no roll-up behind.
    clearDemoData(fx.database());
    for (const RollupKind& kind : rollupKinds())
        EXPECT_EQ(fx.count(std::string("SELECT COUNT(*) FROM ") + kind.table), 0) << kind.table;
    expectSameDashboards(fx.database(), now, "seed cleared");
}

TEST(DashboardRollups, AgreeOnEveryReadersSampleLogs) {
    CollectFixture fx;
    const std::string root = fx.root();
    fs::copy(kData / "cline", root + "/cline", fs::copy_options::recursive);
    fs::copy(kData / "copilot", root + "/copilot", fs::copy_options::recursive);
    fs::copy(kData / "cursor", root + "/cursor", fs::copy_options::recursive);
    fx.env["QUORVANE_CLAUDE_PATHS"] = (kData / "claude_code").string();
    fx.env["QUORVANE_CONTINUE_PATHS"] = (kData / "continue").string();
    fx.env["QUORVANE_WINDSURF_PATHS"] = (kData / "windsurf").string();
    fx.env["QUORVANE_CLINE_PATHS"] =
        root + "/cline/saoudrizwan.claude-dev;" + root + "/cline/sessions";
    fx.env["QUORVANE_COPILOT_PATHS"] =
        root + "/copilot/session-state;" + root + "/copilot/workspaceStorage";
    const std::string editorStore = root + "/Cursor/User/globalStorage/state.vscdb";
    fx.env["QUORVANE_CURSOR_PATHS"] = editorStore + ";" + root + "/cursor";
    fx.env["QUORVANE_WARP_PATHS"] = root + "/warp";
    const auto loadSql = [](const std::string& file, const fs::path& sql,
                            const std::string& schema = {}) {
        fs::create_directories(fs::path(file).parent_path());
        std::ifstream in(sql);
        std::stringstream text;
        text << schema << in.rdbuf();
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, text.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    };
    loadSql(editorStore, kData / "cursor" / "state_vscdb_rows.sql",
            "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);");
    loadSql(root + "/warp/warp.sqlite", kData / "warp" / "warp_sqlite.sql");
    fx.pass();
    ASSERT_GE(fx.count("SELECT COUNT(DISTINCT source_tool) FROM tasks"), 7);

    const Millis last = std::stoll(fx.scalar("SELECT MAX(last_event_at) FROM tasks"));
    for (const Millis now : {last + 5 * kMinute, last + 2 * kDay, nowMillis()})
        expectSameDashboards(fx.database(), now, "sample logs at " + formatIso8601(now));
}

// Hand-made cases that move a task's contribution between rows: an earlier
// event read later (a new start bucket), a change of primary model, a status
// given after the end, a call copied into another task with larger counts, a
// failed command that becomes a retry in a later batch, notes from the log.
TEST(DashboardRollups, FollowTasksThatChangeAcrossBatches) {
    CollectFixture fx;
    PriceTable prices;
    EventStore& store = fx.events();
    const Millis now = nowMillis();
    const Millis dayStart = now - now % kDay;
    const auto iso = [](Millis at) { return formatIso8601(at); };

    std::vector<std::vector<GenericEvent>> batches = {
        {event({{"taskId", "a"},
                {"type", "SESSION_START"},
                {"occurredAt", iso(dayStart - 10 * kMinute)}}),
         event({{"taskId", "a"},
                {"type", "TOKEN_USAGE"},
                {"occurredAt", iso(dayStart + 5 * kMinute)},
                {"model", "claude-sonnet-4-5"},
                {"inputTokens", 100},
                {"outputTokens", 10}}),
         event({{"taskId", "a"},
                {"type", "COMMAND_FAILED"},
                {"occurredAt", iso(dayStart + 6 * kMinute)}}),
         event({{"taskId", "b"},
                {"tool", "CURSOR"},
                {"type", "USER_PROMPT"},
                {"occurredAt", iso(now - 20 * kMinute)},
                {"cwd", fx.root()}}),
         event({{"taskId", "c"},
                {"tool", "WARP"},
                {"type", "TOKEN_USAGE"},
                {"occurredAt", iso(now - 2 * kDay)},
                {"model", "gpt-4.1"},
                {"costUsd", 0.25}})},
        // The start moves back a day; the failure is followed; another model
        // now produced the most output; an explicit end after the last event.
        {event({{"taskId", "a"},
                {"type", "USER_PROMPT"},
                {"occurredAt", iso(dayStart - kDay - kHour)}}),
         event({{"taskId", "a"}, {"type", "EDIT"}, {"occurredAt", iso(dayStart + 7 * kMinute)}}),
         event({{"taskId", "a"},
                {"type", "TOKEN_USAGE"},
                {"occurredAt", iso(dayStart + 8 * kMinute)},
                {"model", "gpt-5"},
                {"inputTokens", 10},
                {"outputTokens", 500}}),
         event({{"taskId", "b"},
                {"tool", "CURSOR"},
                {"type", "SESSION_END"},
                {"occurredAt", iso(now - 19 * kMinute)},
                {"status", "ABANDONED"}}),
         event({{"taskId", "c"},
                {"tool", "WARP"},
                {"type", "TOKEN_USAGE"},
                {"occurredAt", iso(now - 2 * kDay + kMinute)},
                {"model", "gpt-4.1"},
                {"costUsd", 0.5}})},
    };
    // One call seen in task a, then a copy with larger counts read into task d.
    GenericEvent call = event({{"taskId", "a"},
                               {"type", "TOKEN_USAGE"},
                               {"occurredAt", iso(dayStart + 9 * kMinute)},
                               {"model", "claude-sonnet-4-5"},
                               {"inputTokens", 5},
                               {"outputTokens", 5}});
    call.callKey = "call-1";
    GenericEvent copy = event({{"taskId", "d"},
                               {"type", "TOKEN_USAGE"},
                               {"occurredAt", iso(now - 40 * kMinute)},
                               {"model", "claude-sonnet-4-5"},
                               {"inputTokens", 50},
                               {"outputTokens", 900}});
    copy.callKey = "call-1";
    batches.push_back({call});
    batches.push_back({copy});

    for (std::size_t i = 0; i < batches.size(); ++i) {
        store.apply(batches[i]);
        expectSameDashboards(fx.database(), now, "after batch " + std::to_string(i));
    }
    // Notes a collector adds in its own write: the agent's outcome, a folder.
    fx.database().write([&](Connection& db) {
        store.noteIn(db, {TaskNote{"claude:a", now, std::nullopt, std::string("ABANDONED")},
                          TaskNote{"claude:d", now, std::nullopt, std::nullopt, fx.root()}});
    });
    for (const Millis later : {Millis{0}, 45 * kMinute})
        expectSameDashboards(fx.database(), now + later, "after notes +" + std::to_string(later));
    // Everything again: nothing moves.
    for (const auto& batch : batches)
        store.apply(batch);
    expectSameDashboards(fx.database(), now, "sent twice");

    // The same writes in one transaction that re-derives each task once at
    // its end (as a collector's slice does) store the same tasks and sums.
    CollectFixture together;
    together.database().write([&](Connection& db) {
        EventStore::Batch upkeep(db);
        for (const auto& batch : batches)
            together.events().applyIn(db, batch, upkeep);
        together.events().noteIn(db,
                                 {TaskNote{"claude:a", now, std::nullopt, std::string("ABANDONED")},
                                  TaskNote{"claude:d", now, std::nullopt, std::nullopt, fx.root()}},
                                 upkeep);
        upkeep.finish();
    });
    const std::string tasks =
        "SELECT group_concat(row, ' ') FROM (SELECT id || ':' || started_at || ':' || "
        "last_event_at || ':' || retry_count || ':' || COALESCE(model, '') || ':' || "
        "input_tokens || ':' || output_tokens || ':' || COALESCE(outcome, '') AS row FROM tasks "
        "ORDER BY id)";
    EXPECT_EQ(together.scalar(tasks), fx.scalar(tasks));
    EXPECT_EQ(together.count("SELECT COUNT(*) FROM events WHERE is_retry_signal = 1"),
              fx.count("SELECT COUNT(*) FROM events WHERE is_retry_signal = 1"));
    EXPECT_EQ(rollupRows(together.database()), rollupRows(fx.database()));
    expectSameDashboards(together.database(), now, "one transaction");
}

TEST(DashboardRollups, AnUpgradedDatabaseBuildsThemInSlices) {
    TempDir dir;
    const std::string path = dir.path() + "/quorvane-lite.db";
    const Millis now = nowMillis();
    PriceTable prices;
    std::string before;
    {
        Database database(path);
        seedDemoData(database, prices, SeedOptions{10, 3, 1}, now);
        before = rollupRows(database);
        // The database as the previous version left it.
        database.write([](Connection& db) {
            for (const RollupKind& kind : rollupKinds())
                db.exec(std::string("DROP TABLE ") + kind.table);
            db.exec("DROP INDEX tasks_last_event; DROP INDEX tasks_retries");
            // Later migrations run again on the upgrade: theirs are idempotent.
            const auto& migrations = schemaMigrations();
            const auto rollups =
                std::find_if(migrations.begin(), migrations.end(), [](std::string_view sql) {
                    return sql.find("CREATE TABLE rollup_tasks") != std::string_view::npos;
                });
            db.exec("PRAGMA user_version = " + std::to_string(rollups - migrations.begin()));
        });
    }
    Database upgraded(path);
    EXPECT_EQ(rollupRows(upgraded), before);
    EXPECT_EQ(upgraded.read([](Connection& db) {
        Statement marker(db.handle(),
                         "SELECT COUNT(*) FROM settings WHERE key = 'rollups_built_to'");
        marker.step();
        return marker.integer(0);
    }),
              0);
    expectSameDashboards(upgraded, now, "upgraded");

    // In small slices, as after a crash between two of them.
    upgraded.write([](Connection& db) {
        for (const RollupKind& kind : rollupKinds())
            db.exec(std::string("DELETE FROM ") + kind.table);
        db.exec("INSERT INTO settings(key, value) VALUES('rollups_built_to', '0')");
    });
    buildPendingRollups(upgraded, 7);
    EXPECT_EQ(rollupRows(upgraded), before);
}

} // namespace
} // namespace quorvane::backend::test
