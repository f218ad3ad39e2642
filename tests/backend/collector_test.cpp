// The collector framework with real files: appends, partial lines, rewrites,
// replacements, deletions, malformed lines, watch paths and a kill -9.
#include "collect_fixture.h"

#include "collect/watch_paths.h"
#include "store/settings_store.h"
#include "util/tools.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <thread>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;

// Epoch milliseconds. Tests step forward from it in whole seconds, so hookLine with n = 3 is dated
// 10:00:03.
const std::int64_t kBase = 1709287200000; // 2024-03-01T10:00:00Z

// Equal arguments describe the same event, and a different n changes both the time and the
// summary. The rewrite tests below count on this: a repeated line must not add a row, while a new
// n must. The closing newline is what makes the line complete for the reader.
std::string hookLine(const std::string& task, int n) {
    return event("WINDSURF", task, "EDIT", kBase + n * 1000,
                 {{"summary", "edit " + std::to_string(n)}})
               .dump() +
           "\n";
}

// The first pass sees two whole lines and half of a third; the second sees the rest of it, a
// malformed line and one more good line. Both passes go through the same collector, so the stored
// offset decides where the second one starts.
TEST(Collector, AppendsPartialLinesAndMalformedLinesInTheHooksFolder) {
    CollectFixture fx;
    const std::string file = fx.dataDir() + "/hooks/a.jsonl";
    std::string partial = hookLine("t", 3);
    CollectFixture::write(file, hookLine("t", 1) + hookLine("t", 2) +
                                    partial.substr(0, partial.size() / 2));
    PassSummary summary = fx.pass();
    // The half line counts neither as an event nor as an error, because without its newline it is
    // not yet a line.
    EXPECT_EQ(summary.events, 2);
    EXPECT_EQ(summary.errors, 0);
    // The half-written line waits for its newline.
    CollectFixture::write(
        file, partial.substr(partial.size() / 2) + "{not json\n" + hookLine("t", 4), true);
    summary = fx.pass();
    EXPECT_EQ(summary.events, 2);
    EXPECT_EQ(summary.errors, 1);
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events WHERE task_id = 'windsurf:t'"), 4);
    const auto status = fx.collector().status();
    // An assertion rather than an expectation, since the next check dereferences the optional.
    ASSERT_TRUE(status.lastError);
    // rfind with position 0 matches only at the start, so this is a prefix test. The bad line is
    // the fourth of the file though only the second one completed in this pass, so line numbers
    // must carry over between passes.
    EXPECT_EQ(status.lastError->rfind(file + ":4: not valid JSON", 0), 0u) << *status.lastError;
    EXPECT_TRUE(status.lastPollAt && status.lastFlushAt);
    EXPECT_EQ(fx.scalar("SELECT last_error FROM files WHERE path = '" + file + "'"),
              *status.lastError);
    // The offset reaches the end of the file, past the malformed line as well, so that line is not
    // read and reported again on the next pass.
    EXPECT_EQ(fx.count("SELECT offset FROM files WHERE path = '" + file + "'"),
              static_cast<std::int64_t>(fs::file_size(file)));
}

// One path goes through each way a file can change under the collector. Stored events are never
// taken back, so the count only grows, and by just the lines not seen before.
TEST(Collector, RewrittenReplacedAndDeletedFiles) {
    CollectFixture fx;
    fx.env["QUORVANE_WINDSURF_PATHS"] = fx.root() + "/logs";
    // The file lies one folder below the watched path, so it is found only if the walk goes into
    // subfolders.
    const std::string file = fx.root() + "/logs/deep/x.jsonl";
    CollectFixture::write(file, hookLine("t", 1) + hookLine("t", 2) + hookLine("t", 3));
    fx.pass();
    // Runs the query anew on each call and counts the events of every task, so rows added twice
    // would show in any of the totals below.
    const auto events = [&] { return fx.count("SELECT COUNT(*) FROM events"); };
    EXPECT_EQ(events(), 3);

    // Truncated and rewritten shorter: read again from the start.
    CollectFixture::write(file, hookLine("t", 1) + hookLine("t", 9));
    fx.pass();
    // Event 1 is already stored and event 9 is new, so 3 becomes 4. Events 2 and 3 stay although
    // the file no longer holds them.
    EXPECT_EQ(events(), 4);

    // Rewritten in place, longer than what was read: its first bytes changed.
    CollectFixture::write(file, hookLine("u", 1) + hookLine("u", 2) + hookLine("u", 3) +
                                    hookLine("u", 4));
    fx.pass();
    // All four lines belong to the new task u, so 4 + 4 = 8. Had reading gone on from the old
    // offset, the first lines of u would have been skipped.
    EXPECT_EQ(events(), 8);

    // Replaced by a rename: a new inode, read from the start without duplicates.
    const std::string next = fx.root() + "/logs/deep/x.tmp";
    CollectFixture::write(next, hookLine("u", 1) + hookLine("u", 2) + hookLine("u", 5));
    // No pass runs between the write and the rename, so the collector only meets the new content
    // under the old path.
    fs::rename(next, file);
    fx.pass();
    EXPECT_EQ(events(), 9);

    // Deleted by the agent: what it held stays.
    fs::remove(file);
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 0);
    EXPECT_EQ(events(), 9);
    // The tasks are t and u; neither goes away with the file that fed it.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM tasks"), 2);
    EXPECT_EQ(fx.collector().status().collectors, std::vector<std::string>{"WINDSURF"});

    // Idle, then a file in folders made after the last look: the next pass finds it.
    EXPECT_EQ(fx.pass().files, 0);
    // Neither "later" nor "on" existed during the earlier passes, so a list of folders kept from
    // the first walk would not be enough to find this file.
    CollectFixture::write(fx.root() + "/logs/later/on/y.jsonl", hookLine("v", 1));
    EXPECT_EQ(fx.pass().events, 1);
}

// Files are read by several threads at once; each file's events are still
// stored together with its offset, whatever the slice size, and once.
TEST(Collector, ManyFilesReadTogetherAreStoredWholeAndOnce) {
    // Makes each line a little over 20,000 bytes, so a 64 KiB slice holds three whole lines and
    // cuts into the fourth.
    const std::string note(20000, 'n');
    // The 130-line files come to about 2.6 MB. The first slice size is larger than any file here;
    // the second forces even a four-line file of some 80,000 bytes into more than one slice.
    for (const std::int64_t slice : {std::int64_t{1} << 30, std::int64_t{64} * 1024}) {
        SCOPED_TRACE(slice);
        CollectFixture fx;
        fx.env["QUORVANE_WINDSURF_PATHS"] = fx.root() + "/logs";
        // Four files of 130 lines give 520 and the other twenty give 52, so each round expects 572
        // events.
        std::int64_t lines = 0;
        for (int f = 0; f < 24; ++f) {
            // Every sixth file spans several reads; the others are a few lines.
            const int count = f % 6 == 0 ? 130 : 1 + f % 4;
            std::string text;
            // Each file writes to a task of its own, so grouping by task_id below means grouping
            // by file. Ids 5, 6 and 8 in one group would give 8 - 5 + 1 = 4 against 3 rows and be
            // reported as mixed.
            for (int n = 0; n < count; ++n)
                text += event("WINDSURF", "t" + std::to_string(f), "EDIT", kBase + n * 1000,
                              {{"payload", {{"note", note}}}})
                            .dump() +
                        "\n";
            lines += count;
            CollectFixture::write(fx.root() + "/logs/" + std::to_string(f) + ".jsonl", text);
        }
        // Set before the first pass, so that every read of this round uses the size under test.
        fx.collector().setSliceBytes(slice);
        PassSummary summary = fx.pass();
        EXPECT_EQ(summary.files, 24);
        EXPECT_EQ(summary.events, lines);
        EXPECT_EQ(summary.errors, 0);
        // One run of ids per file: no file's events were mixed with another's.
        EXPECT_EQ(fx.count("SELECT COUNT(*) FROM (SELECT task_id FROM events GROUP BY task_id "
                           "HAVING MAX(id) - MIN(id) + 1 <> COUNT(*))"),
                  0);
        // With the whole file consumed, the stored offset must equal the stored size, whichever
        // way the slices fell.
        EXPECT_EQ(fx.count("SELECT COUNT(*) FROM files WHERE offset <> size"), 0);
        // Nothing has changed since, so a second pass must add nothing; a lost or short offset
        // would show up here as new events or a higher total.
        summary = fx.pass();
        EXPECT_EQ(summary.events, 0);
        EXPECT_EQ(fx.count("SELECT COUNT(*) FROM events"), lines);
    }
}

TEST(Collector, WatchPathsPatternsAndWalks) {
    CollectFixture fx;
    const ToolInfo& claude = *findTool("CLAUDE_CODE");
    // HOME and CLAUDE_CONFIG_DIR are fixed, and other names are looked up in fx.env at call time,
    // so the assignments below take effect without a new lookup. An unset name gives nullopt,
    // which differs from one set to an empty string: the first falls back to the defaults, the
    // second does not.
    const EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
        if (name == "HOME")
            return "/home/dev";
        if (name == "CLAUDE_CONFIG_DIR")
            return "/cfg";
        const auto it = fx.env.find(name);
        return it == fx.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(watchPathsFor(claude, env),
              (std::vector<std::string>{"/home/dev/.claude/projects",
                                        "/home/dev/.config/claude/projects", "/cfg/projects"}));
    // The list is split at semicolons, blanks around entries are trimmed, empty entries are
    // dropped and a leading ~ becomes HOME. Five pieces thus leave three paths, in the order
    // given, and they replace the defaults instead of adding to them.
    fx.env["QUORVANE_CLAUDE_PATHS"] = " ~/a ; /b;;~ ";
    EXPECT_EQ(watchPathsFor(claude, env),
              (std::vector<std::string>{"/home/dev/a", "/b", "/home/dev"}));
    // Set but empty means no paths at all, which is how a tool's default folders are switched off.
    fx.env["QUORVANE_CLAUDE_PATHS"] = "";
    EXPECT_TRUE(watchPathsFor(claude, env).empty());
    EXPECT_TRUE(watchPathsFor(*findTool("AIDER"), env).empty());

    const std::string root = fx.root() + "/tree";
    for (const char* path : {"/a.jsonl", "/sub/b.jsonl", "/sub/c.txt", "/.git/d.jsonl",
                             "/node_modules/e.jsonl", "/sub/deeper/f.jsonl"})
        CollectFixture::write(root + path, "");
    // A link back up the tree is entered once only.
    fs::create_directory_symlink(root, root + "/sub/loop");
    // c.txt is returned although it does not match the pattern, because it is named directly as a
    // path; the pattern applies to what a walk finds. The files under .git and node_modules match
    // the pattern but are left out.
    std::vector<std::string> found = findFiles({root, root + "/sub/c.txt"}, "*.jsonl");
    // Sorted because the order of the walk is not part of what is checked.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{root + "/a.jsonl", root + "/sub/b.jsonl",
                                               root + "/sub/c.txt", root + "/sub/deeper/f.jsonl"}));

    // The pattern comes from the collector settings.
    fx.env["QUORVANE_WINDSURF_PATHS"] = root + "/sub";
    CollectFixture::write(root + "/sub/c.txt", hookLine("t", 1));
    EXPECT_EQ(fx.pass().events, 0);
    // The setting is written to the database while the collector exists, and the next pass must
    // pick it up without a new collector being made.
    fx.database().write([](Connection& db) {
        storeCollectorConfig(db, nlohmann::json{{"WINDSURF", {{"filePattern", "*.txt"}}}});
    });
    EXPECT_EQ(fx.pass().events, 1);
}

// Kills a backend in the middle of its first read and starts another on the same data directory.
// The second must go on from what was stored, which works only if events and file offsets are
// committed together.
TEST(CollectorService, KillDuringIngestThenRestartLeavesNoDuplicatesOrGaps) {
    TempDir dir;
    const std::string logs = dir.path() + "/logs";
    fs::create_directories(logs);
    // Enough lines that the first pass is still running when it is killed.
    constexpr int kFiles = 4, kLines = 1500;
    for (int f = 0; f < kFiles; ++f) {
        std::string text;
        for (int i = 0; i < kLines; ++i)
            text += hookLine("task" + std::to_string(f), i);
        CollectFixture::write(logs + "/f" + std::to_string(f) + ".jsonl", text);
    }
    // Both processes get the same log folder and, through the shared data directory, the same
    // store. Polling every 50 ms lets reading start soon after launch.
    const std::map<std::string, std::string> env = {{"QUORVANE_WINDSURF_PATHS", logs},
                                                    {"QUORVANE_POLL_MS", "50"}};
    {
        BackendProcess backend(dir.path() + "/data", env);
        ASSERT_TRUE(backend.start()) << backend.stderrText();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        // SIGKILL cannot be caught, so the process gets no chance to flush or close anything. The
        // enclosing block also destroys this first backend before the second one opens the same
        // data directory.
        backend.kill9();
    }
    BackendProcess backend(dir.path() + "/data", env);
    ASSERT_TRUE(backend.start()) << backend.stderrText();
    Json tasks;
    // Sanitizer builds on a busy machine read slowly: wait up to a minute.
    for (int attempt = 0; attempt < 600; ++attempt) {
        tasks = backend.getJson("/api/v1/tasks?size=10");
        // Four tasks alone do not mean the read is over, since a task can be listed as soon as its
        // first events are in. The timelines are therefore checked for their full 1500 entries
        // too. If the attempts run out, the assertions after the loop report it.
        if (tasks["totalCount"] == kFiles) {
            bool complete = true;
            for (int f = 0; f < kFiles; ++f) {
                const Json detail =
                    backend.getJson("/api/v1/tasks/windsurf:task" + std::to_string(f));
                complete =
                    complete && detail["timeline"].size() == static_cast<std::size_t>(kLines);
            }
            if (complete)
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(tasks["totalCount"], kFiles);
    for (int f = 0; f < kFiles; ++f) {
        const Json detail = backend.getJson("/api/v1/tasks/windsurf:task" + std::to_string(f));
        // Summaries run from "edit 0" to "edit 1499" within a task. The size alone could hide one
        // lost and one doubled event, as 1499 distinct entries plus a repeat is still 1500; the
        // set would then hold only 1499.
        std::set<std::string> summaries;
        for (const Json& entry : detail["timeline"])
            summaries.insert(entry["summary"].get<std::string>());
        EXPECT_EQ(detail["timeline"].size(), static_cast<std::size_t>(kLines));
        EXPECT_EQ(summaries.size(), static_cast<std::size_t>(kLines));
    }
    const Json status = backend.getJson("/api/v1/collectors");
    EXPECT_EQ(status["running"], true);
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["collectors"], Json::array({"WINDSURF"}));
    EXPECT_TRUE(status["lastPollAt"].is_string());
    EXPECT_EQ(status["lastError"], nullptr);
    EXPECT_EQ(backend.stop(SIGTERM, std::chrono::seconds(2)), 0);
}

// Every tool is reported, whether or not it reads anything; a malformed file
// is counted against its own tool and the others keep reading.
TEST(CollectorService, ReportsEachToolsStateAndErrors) {
    TempDir dir;
    // The sample files are located relative to this source file, so the source tree must be
    // present where the test runs.
    const auto data = fs::path(__FILE__).parent_path() / "data";
    const std::string cline = dir.path() + "/cline";
    fs::create_directories(cline + "/tasks/1");
    // The array is cut off in the middle of an object, so it does not parse, and this must be
    // counted against CLINE alone.
    CollectFixture::write(cline + "/tasks/1/ui_messages.json", "[{\"ts\": 1, \"type\"");
    BackendProcess backend(dir.path() + "/data",
                           {{"QUORVANE_CLAUDE_PATHS", (data / "claude_code").string()},
                            {"QUORVANE_CLINE_PATHS", cline},
                            {"QUORVANE_CURSOR_PATHS", dir.path() + "/no-such-folder"},
                            {"QUORVANE_POLL_MS", "50"}});
    ASSERT_TRUE(backend.start()) << backend.stderrText();
    Json status;
    std::map<std::string, Json> tools;
    for (int attempt = 0; attempt < 600; ++attempt) {
        status = backend.getJson("/api/v1/collectors");
        // Rebuilt on every attempt, so the map always matches the status it came from.
        tools.clear();
        for (const Json& tool : status["tools"])
            tools[tool["key"].get<std::string>()] = tool;
        // The count check comes first because indexing an absent key would insert a null, and null
        // also compares unequal to 0, which would end the wait too early. The single task comes
        // from the Claude Code samples, as the broken file yields none.
        if (tools.count("CLINE") && tools["CLINE"]["errors"] != 0 &&
            backend.getJson("/api/v1/tasks")["totalCount"] == 1)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(status["tools"].size(), 8u) << status.dump();
    EXPECT_EQ(status["collectors"], Json::array({"CLAUDE_CODE", "CLINE"}));

    struct Expected {
        const char* key;
        bool enabled;
        const char* state;
        int files;
    };
    // Covers the ways a tool can be idle: a path that does not exist, no paths to look in, and
    // events that arrive through hooks only. A file that fails to parse leaves its tool in the
    // watching state and still counts as a file.
    for (const Expected& want :
         {Expected{"CLAUDE_CODE", true, "watching", 2}, Expected{"CLINE", true, "watching", 1},
          Expected{"CURSOR", false, "not found", 0}, Expected{"AIDER", false, "no paths", 0},
          Expected{"WINDSURF", false, "hooks only", 0}}) {
        SCOPED_TRACE(want.key);
        const Json& tool = tools[want.key];
        EXPECT_EQ(tool["enabled"], want.enabled);
        EXPECT_EQ(tool["state"], want.state);
        EXPECT_EQ(tool["files"], want.files);
    }
    EXPECT_EQ(tools["CLAUDE_CODE"]["name"], "Claude Code");
    EXPECT_EQ(tools["CLAUDE_CODE"]["errors"], 0);
    EXPECT_EQ(tools["CLAUDE_CODE"]["lastError"], nullptr);
    EXPECT_EQ(tools["CLINE"]["paths"], Json::array({cline}));
    EXPECT_NE(tools["CLINE"]["lastError"].get<std::string>().find("ui_messages.json"),
              std::string::npos)
        << tools["CLINE"].dump();
    EXPECT_TRUE(tools["CLINE"]["lastErrorAt"].is_string());
    EXPECT_EQ(status["lastError"], tools["CLINE"]["lastError"]);
    EXPECT_NE(tools["WINDSURF"]["note"].get<std::string>().find("hook"), std::string::npos);
    EXPECT_EQ(tools["CLAUDE_CODE"]["note"], nullptr);

    EXPECT_EQ(backend.stop(SIGTERM, std::chrono::seconds(2)), 0);
}

TEST(CollectorService, IngestOncePrintsItsSummary) {
    TempDir dir;
    const auto data = fs::path(__FILE__).parent_path() / "data" / "claude_code";
    const RunResult run =
        runBackend({"ingest", "--once"}, {{"QUORVANE_DATA_DIR", dir.path() + "/data"},
                                          {"QUORVANE_CLAUDE_PATHS", data.string()}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Only the start of the line is compared, because what follows varies from run to run; the
    // error count is looked for separately. Sixteen lines give nine events, so a line need not
    // produce one.
    EXPECT_EQ(run.out.rfind("ingested 2 files, 16 lines, 9 events, 1 tasks, ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find(", 0 errors"), std::string::npos) << run.out;
    // Without --once the command is refused with exit code 2.
    EXPECT_EQ(runBackend({"ingest"}, {{"QUORVANE_DATA_DIR", dir.path() + "/data"}}).exitCode, 2);
}

// A store too large for one read is read over several passes, each touching
// other tasks: the summary counts every task, and the store once.
TEST(CollectorService, IngestOnceCountsAStoreReadOverSeveralPassesOnce) {
    TempDir dir;
    const std::string store = dir.path() + "/state.vscdb";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    // The id goes into the SQL text as it is, so it must not contain a quote.
    const auto composer = [](const char* id) {
        return std::string("INSERT INTO cursorDiskKV VALUES ('composerData:") + id +
               "', '{\"createdAt\":1789373401512,\"name\":\"task " + id + "\"}');";
    };
    // One composer, more cleared rows than one read takes, then two more composers.
    const std::string sql =
        "CREATE TABLE cursorDiskKV (key TEXT UNIQUE ON CONFLICT REPLACE, value BLOB);" +
        composer("a") +
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
        "INSERT INTO cursorDiskKV SELECT 'bubbleId:a:' || i, 'null' FROM n;" +
        composer("b") + composer("c");
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the backend starts, so the file is complete and its size, compared below, no
    // longer changes.
    sqlite3_close(db);

    const RunResult run =
        runBackend({"ingest", "--once"},
                   {{"QUORVANE_DATA_DIR", dir.path() + "/data"}, {"QUORVANE_CURSOR_PATHS", store}});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Tasks a, b and c turn up in different passes over one file. Adding the passes up would count
    // the file and its bytes repeatedly, and taking only the last pass would lose a task.
    EXPECT_EQ(run.out.rfind("ingested 1 files, 1 lines, 3 events, 3 tasks, " +
                                std::to_string(fs::file_size(store)) + " bytes in ",
                            0),
              0u)
        << run.out;
}

} // namespace
} // namespace quorvane::backend::test
