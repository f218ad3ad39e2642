// The dashboard read from the roll-ups against the same figures computed
// straight from tasks, events and calls: every field, every range and filter,
// on demonstration data, the readers' sample logs and hand-made edge cases,
// after inserts, repeated events, upgrades and the passing of time.
#include "ingest/generic_event.h"
#include "query/dashboard.h"
#include "query/task_queries.h"
#include "seed/demo_data.h"
#include "store/rollups.h"

#include "collect_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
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

// The totals over every tool, agent and model hold the split rows' sums, no
// more and no fewer rows.
void expectTotalsOfSplitRows(Connection& db, const std::string& label) {
    for (const RollupKind& kind : rollupKinds()) {
        if (!kind.totals)
            continue;
        std::string sums;
        for (const char* sum : kind.sums)
            sums += std::string(", SUM(") + sum + ")";
        const std::string summed = std::string("SELECT span, bucket, ") + kind.key + sums +
                                   " FROM " + kind.table + " GROUP BY 1, 2, 3";
        const std::string stored = std::string("SELECT * FROM ") + kind.totals;
        Statement differing(db.handle(), "SELECT COUNT(*) FROM (" + summed + " EXCEPT " + stored +
                                             " UNION ALL " + stored + " EXCEPT " + summed + ")");
        differing.step();
        EXPECT_EQ(differing.integer(0), 0) << label << ": " << kind.totals;
    }
}

// Every range and filter at `now`: the filters take the first and last
// values the data offers, and one it does not.
void expectSameDashboards(Database& database, Millis now, const std::string& label) {
    database.read([&](Connection& db) {
        expectTotalsOfSplitRows(db, label);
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

// The roll-ups' rows as text, for comparing two builds of them (with
// expectSameRollups: sums of costs are marked with a ~).
std::string rollupRows(Database& database) {
    return database.read([](Connection& db) {
        std::string text;
        // Each table by its key: split rows by six columns, totals by three.
        std::vector<std::pair<const char*, const char*>> tables;
        for (const RollupKind& kind : rollupKinds()) {
            tables.push_back({kind.table, " ORDER BY 1, 2, 3, 4, 5, 6"});
            if (kind.totals)
                tables.push_back({kind.totals, " ORDER BY 1, 2, 3"});
        }
        for (const auto& [table, order] : tables) {
            sqlite3_stmt* rows = nullptr;
            const std::string sql = std::string("SELECT * FROM ") + table + order;
            EXPECT_EQ(sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &rows, nullptr), SQLITE_OK);
            while (sqlite3_step(rows) == SQLITE_ROW) {
                text += table;
                for (int c = 0; c < sqlite3_column_count(rows); ++c) {
                    char cell[64];
                    if (sqlite3_column_type(rows, c) == SQLITE_FLOAT)
                        std::snprintf(cell, sizeof cell, " ~%.17g", sqlite3_column_double(rows, c));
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

// Two builds of the roll-ups have the same rows. Costs summed in another
// order may differ in their last bits, and are compared to a billionth.
void expectSameRollups(const std::string& actual, const std::string& expected) {
    const auto split = [](const std::string& text, char by) {
        std::vector<std::string> parts;
        std::istringstream in(text);
        for (std::string part; std::getline(in, part, by);)
            parts.push_back(part);
        return parts;
    };
    const auto sameCell = [](const std::string& a, const std::string& b) {
        if (a == b)
            return true;
        if (a.empty() || b.empty() || a[0] != '~' || b[0] != '~')
            return false;
        const double x = std::strtod(a.c_str() + 1, nullptr);
        const double y = std::strtod(b.c_str() + 1, nullptr);
        return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
    };
    const std::vector<std::string> rows = split(actual, '\n'), wanted = split(expected, '\n');
    bool same = rows.size() == wanted.size();
    for (std::size_t r = 0; same && r < rows.size(); ++r) {
        const std::vector<std::string> cells = split(rows[r], ' '), want = split(wanted[r], ' ');
        same = cells.size() == want.size() &&
               std::equal(cells.begin(), cells.end(), want.begin(), sameCell);
    }
    if (!same) {
        EXPECT_EQ(actual, expected); // shows where they differ
    }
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
    expectSameRollups(rollupRows(together.database()), rollupRows(fx.database()));
    expectSameDashboards(together.database(), now, "one transaction");
}

// A batch that adds or takes out more rows of a roll-up than one write
// takes: a task's events over many hours, then its start moved back.
TEST(DashboardRollups, FollowBatchesOfManyRows) {
    CollectFixture fx;
    const Millis now = nowMillis();
    const Millis start = now - now % kHour - 4 * kDay;
    const char* types[] = {"USER_PROMPT", "EDIT", "COMMAND_FAILED", "TOOL_CALL"};
    std::vector<GenericEvent> spread;
    for (int i = 0; i < 150; ++i)
        spread.push_back(event({{"taskId", "many"},
                                {"type", types[i % 4]},
                                {"occurredAt", formatIso8601(start + i / 2 * kHour + i)}}));
    fx.events().apply(spread);
    expectSameDashboards(fx.database(), now, "spread");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM rollup_hours"), 2 * 75);

    fx.events().apply({event({{"taskId", "many"},
                              {"type", "USER_PROMPT"},
                              {"occurredAt", formatIso8601(start - kDay)}})});
    expectSameDashboards(fx.database(), now, "moved back a day");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM rollup_hours"), 2 * 76);
}

// A task whose calls are partly priced by the agent and partly by us is an
// estimate, and so is its model; a call read again with the cost the agent
// wrote (Cline fills it in once the request ends) becomes recorded.
TEST(DashboardRollups, FollowEachCallsCostBasis) {
    CollectFixture fx;
    const Millis now = nowMillis();
    const auto call = [&](const char* tool, const char* task, const char* key, const char* model,
                          std::optional<double> cost, Millis at) {
        Json fields = {{"tool", tool},          {"taskId", task},
                       {"type", "TOKEN_USAGE"}, {"occurredAt", formatIso8601(at)},
                       {"model", model},        {"inputTokens", 1000},
                       {"outputTokens", 100}};
        if (cost)
            fields["costUsd"] = *cost;
        GenericEvent e = event(fields);
        e.callKey = key;
        return e;
    };
    fx.events().apply({
        call("CLINE", "mixed", "m1", "claude-sonnet-4-5", 0.5, now - 3 * kHour),
        call("CLINE", "mixed", "m2", "claude-sonnet-4-5", std::nullopt, now - 3 * kHour + 1),
        call("CLINE", "recorded", "r1", "gpt-4.1", 0.25, now - 2 * kHour),
        call("CLINE", "streaming", "s1", "mystery-model", std::nullopt, now - kHour),
        call("WARP", "w", "w1", "gpt-4.1", 0.125, now - 2 * kDay),
    });
    const auto basis = [&](const std::string& id) {
        return fx.database().read([&](Connection& db) {
            return taskDetail(db, id, now)["cost_basis"].get<std::string>();
        });
    };
    EXPECT_EQ(basis("cline:mixed"), "estimated");
    EXPECT_EQ(basis("cline:recorded"), "recorded");
    EXPECT_EQ(basis("cline:streaming"), "unknown");
    expectSameDashboards(fx.database(), now, "recorded and estimated calls");
    const auto estimatedModels = [&](const char* tool) {
        TaskFilter filter;
        filter.sourceTool = tool;
        std::map<std::string, bool> flags;
        const Json d =
            fx.database().read([&](Connection& db) { return buildDashboard(db, filter, now); });
        for (const Json& model : d["byModel"])
            flags[model["model"].get<std::string>()] = model["estimated"].get<bool>();
        return flags;
    };
    EXPECT_EQ(estimatedModels("CLINE"),
              (std::map<std::string, bool>{
                  {"claude-sonnet-4-5", true}, {"gpt-4.1", false}, {"mystery-model", false}}));
    EXPECT_EQ(estimatedModels("WARP"), (std::map<std::string, bool>{{"gpt-4.1", false}}));

    // The request ends: its cost is recorded, and the model is no longer unpriced.
    GenericEvent ended = call("CLINE", "streaming", "s1", "mystery-model", 0.75, now - kHour);
    ended.uniqueKey += "-ended";
    fx.events().apply({ended});
    EXPECT_EQ(basis("cline:streaming"), "recorded");
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls WHERE unique_key = 's1' AND "
                       "cost_recorded = 1 AND unpriced = 0 AND cost_usd = 0.75"),
              1);
    expectSameDashboards(fx.database(), now, "a call that became recorded");
}

// Takes a database back to an earlier schema version, undoing the later
// migrations (the data those versions stored stays).
void downgrade(Database& database, int version) {
    database.write([&](Connection& db) {
        // 6: the index of failed attempts not yet counted as retries
        db.exec("DROP INDEX events_retry_pending");
        // 5: the roll-ups' totals over every tool, agent and model
        for (const RollupKind& kind : rollupKinds()) {
            if (!kind.totals)
                continue;
            for (const char* change : {"inserted", "updated", "deleted"})
                db.exec(std::string("DROP TRIGGER ") + kind.table + "_" + change);
            db.exec(std::string("DROP TABLE ") + kind.totals);
        }
        if (version >= 4) {
            db.exec("PRAGMA user_version = " + std::to_string(version));
            return;
        }
        // 4: where each call's cost comes from
        db.exec("ALTER TABLE api_calls DROP COLUMN cost_recorded; "
                "ALTER TABLE rollup_models DROP COLUMN estimated");
        if (version < 3) {
            for (const RollupKind& kind : rollupKinds())
                db.exec(std::string("DROP TABLE ") + kind.table);
            db.exec("DROP INDEX tasks_last_event; DROP INDEX tasks_retries");
        }
        db.exec("PRAGMA user_version = " + std::to_string(version));
    });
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
        // The demonstration's Aider records no cost, but an upgrade takes
        // Aider's calls as recorded (as they were shown before): say so first.
        database.write([](Connection& db) {
            db.exec("UPDATE api_calls SET cost_recorded = 1 WHERE unpriced = 0 AND task_id IN "
                    "(SELECT id FROM tasks WHERE source_tool = 'AIDER')");
            for (const RollupKind& kind : rollupKinds())
                db.exec(std::string("DELETE FROM ") + kind.table);
            applyRollups(db, 1, "true");
        });
        before = rollupRows(database);
        // The database as the version before the roll-ups left it.
        downgrade(database, 2);
    }
    {
        Database upgraded(path);
        expectSameRollups(rollupRows(upgraded), before);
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
        expectSameRollups(rollupRows(upgraded), before);
        // As the version before the totals over every tool, agent and model.
        downgrade(upgraded, 4);
    }
    // Which adds them up from the rows it has.
    Database upgraded(path);
    expectSameRollups(rollupRows(upgraded), before);
    expectSameDashboards(upgraded, now, "totals upgraded");
}

// Calls stored before each call kept its cost's origin take it from their
// tool, as the figures were shown then: nothing the API says changes.
TEST(DashboardRollups, AnUpgradeTakesEachCallsCostBasisFromItsTool) {
    TempDir dir;
    const std::string path = dir.path() + "/quorvane-lite.db";
    const Millis now = nowMillis();
    PriceTable prices;
    Json tasksBefore, dashboardBefore;
    std::string rollupsBefore;
    {
        Database database(path);
        EventStore store(database, prices, EventOrigin{"host", "dev"});
        int n = 0;
        const auto call = [&](const char* tool, const char* model, std::optional<double> cost) {
            Json fields = {{"tool", tool},          {"taskId", "t" + std::to_string(++n)},
                           {"type", "TOKEN_USAGE"}, {"occurredAt", formatIso8601(now - n * kHour)},
                           {"model", model},        {"inputTokens", 2000},
                           {"outputTokens", 300}};
            if (cost)
                fields["costUsd"] = *cost;
            return event(fields);
        };
        store.apply({call("CLINE", "claude-sonnet-4-5", 0.5), call("CLINE", "mystery-model", {}),
                     call("WARP", "gpt-4.1", 0.25), call("AIDER", "gpt-4o-mini", 0.01),
                     call("CLAUDE_CODE", "claude-sonnet-4-5", {}),
                     call("GITHUB_COPILOT", "copilot/gpt-4.1", {}),
                     call("CURSOR", "mystery-model", {})});
        database.read([&](Connection& db) {
            tasksBefore = listTasks(db, TaskFilter{}, 0, 100, now);
            dashboardBefore = buildDashboard(db, TaskFilter{}, now);
        });
        rollupsBefore = rollupRows(database);
        downgrade(database, 3);
    }
    Database upgraded(path);
    const std::string marks = upgraded.read([](Connection& db) {
        Statement rows(db.handle(),
                       "SELECT group_concat(mark, ' ') FROM (SELECT t.source_tool || ':' || "
                       "a.unpriced || a.cost_recorded AS mark FROM tasks t JOIN api_calls a ON "
                       "a.task_id = t.id ORDER BY a.occurred_at DESC)");
        rows.step();
        return rows.text(0);
    });
    EXPECT_EQ(marks,
              "CLINE:01 CLINE:10 WARP:01 AIDER:01 CLAUDE_CODE:00 GITHUB_COPILOT:00 CURSOR:10");
    expectSameRollups(rollupRows(upgraded), rollupsBefore);
    upgraded.read([&](Connection& db) {
        EXPECT_EQ(listTasks(db, TaskFilter{}, 0, 100, now), tasksBefore);
        EXPECT_EQ(buildDashboard(db, TaskFilter{}, now)["byModel"], dashboardBefore["byModel"]);
    });
    expectSameDashboards(upgraded, now, "cost basis upgraded");
}

} // namespace
} // namespace quorvane::backend::test
