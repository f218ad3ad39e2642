/*
 * Builds made-up task histories from a seeded generator and replaces the database's demonstration
 * rows with them. generateDemoEvents walks the days from oldest to newest and the tool plans
 * within each day, has one TaskWriter append each task's events to a shared batch, and hands full
 * batches to the sink. seedDemoData clears the old rows, feeds those batches to an EventStore and
 * then sets the budget. All random choices draw from one Random, so adding, removing or reordering
 * a single draw changes the data that follows it.
 */
#include "seed/demo_data.h"

#include "store/database.h"
#include "store/event_store.h"
#include "store/rollups.h"
#include "store/settings_store.h"
#include "util/tools.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// Counts tasks, not events: a flush comes only after a whole task is written, so no task is split
// between two sink calls.
constexpr std::size_t kTasksPerBatch = 400;

// splitmix64: small, fast and the same on every platform (the standard
// distributions are not).
class Random {
public:
    explicit Random(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    std::int64_t between(std::int64_t low, std::int64_t high) { // inclusive
        // Needs high >= low, or the divisor can be zero. between(-1, 1) takes next() % 3, which is
        // 0, 1 or 2, and adds it to -1.
        return low + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(high - low + 1));
    }
    // The top 53 bits fit a double exactly and scale to a value from 0 up to but not including 1,
    // so chance(1) always holds.
    bool chance(double p) { return static_cast<double>(next() >> 11) * 0x1.0p-53 < p; }
    template <typename T, std::size_t N> const T& pick(const std::array<T, N>& items) {
        return items[next() % N];
    }

private:
    std::uint64_t m_state;
};

struct ToolPlan {
    const char* key;
    int tasksPerDay;
    std::array<const char*, 2> models;
    bool recordsCost;
};

// The order matters: generateDemoEvents takes entries 0, 1, 2 and 7 by position for the tasks in
// progress.
const std::array<ToolPlan, 8> kPlans = {{
    {"CLAUDE_CODE", 4, {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805"}, false},
    {"CURSOR", 3, {"gpt-5", "claude-sonnet-4-5"}, false},
    {"GITHUB_COPILOT", 2, {"copilot/gpt-4o", "copilot/gpt-4.1"}, false},
    {"CLINE", 1, {"anthropic/claude-3.7-sonnet", "anthropic/claude-3.7-sonnet"}, true},
    {"CONTINUE", 1, {"gemini-2.5-pro", "gemini-2.5-flash"}, false},
    {"AIDER", 1, {"ollama/qwen2.5-coder:14b", "gpt-4o-mini"}, false},
    {"WARP", 1, {"gpt-4.1", "gpt-4.1"}, true},
    {"WINDSURF", 1, {"swe-1-experimental", "swe-1-experimental"}, false},
}};

const std::array<const char*, 6> kRepos = {"payments-api", "web-dashboard", "infra-terraform",
                                           "mobile-app",   "data-pipeline", "docs-site"};
const std::array<const char*, 5> kBranches = {"main", "feature/checkout-v2", "fix/flaky-login",
                                              "chore/deps", "feature/search"};
const std::array<const char*, 8> kPrompts = {
    "Fix the failing integration tests in the checkout flow",
    "Add pagination to the orders endpoint",
    "Refactor the auth middleware to use the new session store",
    "Why does the nightly build time out?",
    "Write unit tests for the currency formatter",
    "Upgrade the logging library and fix the deprecations",
    "Add a dark mode toggle to the settings page",
    "Investigate the memory leak in the worker pool"};
const std::array<const char*, 6> kFiles = {"src/api/orders.ts",      "src/auth/middleware.py",
                                           "lib/format/currency.go", "app/settings/view.tsx",
                                           "tests/checkout.spec.ts", "cmd/worker/pool.rs"};
const std::array<const char*, 5> kCommands = {"npm test", "pytest -x tests/", "go test ./...",
                                              "cargo build", "make lint"};
const std::array<const char*, 4> kTests = {"checkout.spec.ts > applies coupon",
                                           "test_session_refresh", "TestFormatCurrency/negative",
                                           "pool::tests::drains_on_shutdown"};

// Duration buckets of the dashboard, weighted the way real sessions spread.
Millis pickDuration(Random& rng) {
    // The limits are cumulative, so the branches get 15, 25, 25, 15, 10, 6 and 4 percent. A roll
    // of 37 fails the first test, passes the second and gives 1 to 4 minutes plus up to 59
    // seconds.
    const int roll = static_cast<int>(rng.between(0, 99));
    if (roll < 15)
        return rng.between(20, 59) * kSecond;
    if (roll < 40)
        return rng.between(1, 4) * kMinute + rng.between(0, 59) * kSecond;
    if (roll < 65)
        return rng.between(5, 14) * kMinute;
    if (roll < 80)
        return rng.between(15, 29) * kMinute;
    if (roll < 90)
        return rng.between(30, 59) * kMinute;
    if (roll < 96)
        return rng.between(60, 119) * kMinute;
    return rng.between(120, 200) * kMinute;
}

enum class Outcome { Completed, Abandoned, Active };

// One writer serves a whole run: write() sets the per-task members anew before the first add(),
// which copies them into the events. The generator, options and output vector are held by
// reference and must outlive it.
class TaskWriter {
public:
    TaskWriter(Random& rng, const SeedOptions& options, std::vector<GenericEvent>& out)
        : m_rng(rng), m_options(options), m_out(out) {}

    // Appends one task and returns how many events that took. start must not be later than end,
    // because std::clamp below requires ordered bounds.
    std::int64_t write(const ToolPlan& plan, Millis start, Millis end, Outcome outcome) {
        char native[32];
        std::snprintf(native, sizeof native, "demo-%012llx",
                      static_cast<unsigned long long>(m_rng.next() & 0xFFFFFFFFFFFFull));
        m_tool = findTool(plan.key);
        m_taskId = native;
        m_index = 0;
        m_model = plan.models[m_rng.chance(0.75) ? 0 : 1];
        m_recordsCost = plan.recordsCost;
        const bool hasRepo = m_rng.chance(0.9);
        m_cwd =
            hasRepo
                ? std::optional<std::string>(std::string("/home/demo/src/") + m_rng.pick(kRepos))
                : std::nullopt;
        m_branch = hasRepo ? std::optional<std::string>(m_rng.pick(kBranches)) : std::nullopt;

        const int turns = static_cast<int>(m_rng.between(2, 12));
        const std::size_t first = m_out.size();
        const std::string prompt = m_rng.pick(kPrompts);
        Millis t = start;
        // A turn moves t by 3.5 steps, or 4.5 with a follow-up prompt. An 11-minute task of 2
        // turns has steps of 660 / 11 = 60 seconds. The one-second floor can overrun a short task:
        // 12 turns take at least 43 seconds even when the task has 20, and the clamp below cuts
        // that back.
        const Millis step = std::max<Millis>(kSecond, (end - start) / (turns * 4 + 3));
        // The reference points into m_out and is good only until the next add(), which may
        // reallocate the vector, so the title is set at once.
        auto& started = add("SESSION_START", t, "Session started", {{"initialQuery", prompt}});
        if (m_rng.chance(0.4))
            started.title = std::string("Demo: ") + prompt;
        add("USER_PROMPT", t += step, prompt, {{"prompt", prompt}});
        for (int turn = 0; turn < turns; ++turn) {
            tokenUsage(t += step);
            const int runs = static_cast<int>(m_rng.between(0, 6));
            const int reads = static_cast<int>(m_rng.between(1, 9));
            add("TOOL_USAGE", t += step, "Used tools",
                {{"runCommands", runs}, {"readFiles", reads}});
            const char* file = m_rng.pick(kFiles);
            add("EDIT", t += step, std::string("Edited ") + file,
                {{"file", file}, {"search", "function handle(request) {"}, {"note", ""}});
            failureOrExtra(t += step / 2);
            if (m_rng.chance(0.25))
                add("USER_PROMPT", t += step, "Also cover the error path",
                    {{"prompt", "Also cover the error path"}});
        }
        t = std::min(end, std::max(t, start));
        switch (outcome) {
        case Outcome::Completed:
            add("TASK_COMPLETE", end, "Task complete", Json::object());
            add("SESSION_END", end, "Session ended", Json::object());
            break;
        case Outcome::Abandoned:
            // About half of the abandoned tasks just stop at a failed command, with no
            // SESSION_END; the others end their session and carry the status explicitly.
            if (m_rng.chance(0.5)) {
                add("COMMAND_FAILED", end, "Command failed: npm run build",
                    {{"command", "npm run build"}, {"error", "exit status 1"}, {"exitCode", 1}});
            } else {
                auto& last = add("SESSION_END", end, "Session ended by the user", Json::object());
                last.status = "ABANDONED";
            }
            break;
        case Outcome::Active:
            tokenUsage(end);
            break;
        }
        // Keep the timeline inside [start, end] whatever the step arithmetic did.
        for (std::size_t i = first; i < m_out.size(); ++i)
            m_out[i].occurredAt = std::clamp(m_out[i].occurredAt, start, end);
        return static_cast<std::int64_t>(m_out.size() - first);
    }

private:
    GenericEvent& add(const char* type, Millis at, std::string summary, Json payload) {
        GenericEvent event;
        event.tool = m_tool;
        event.taskId = m_taskId;
        event.type = type;
        event.occurredAt = at;
        event.summary = std::move(summary);
        event.payload = std::move(payload);
        event.cwd = m_cwd;
        event.gitBranch = m_branch;
        // The counter restarts for each task: with seed 42 the first key starts with "demo:42:"
        // and ends with ":0", the next ends with ":1". No clock time goes into it.
        event.uniqueKey = "demo:" + std::to_string(m_options.seed) + ":" + m_taskId + ":" +
                          std::to_string(m_index++);
        m_out.push_back(std::move(event));
        return m_out.back();
    }

    void tokenUsage(Millis at) {
        const std::int64_t input = m_rng.between(200, 5000);
        const std::int64_t output = m_rng.between(100, 4000);
        // Now and then a long-context turn.
        const std::int64_t cacheRead =
            m_rng.chance(0.03) ? m_rng.between(200000, 400000) : m_rng.between(2000, 120000);
        const std::int64_t cacheWrite = m_rng.between(0, 20000);
        // The payload's inputTokens includes the cached tokens, the event's own field does not:
        // with 1000 fresh, 50000 read and 10000 written tokens the payload says 61000 and
        // event.inputTokens 1000.
        auto& event = add("TOKEN_USAGE", at, "Model turn",
                          {{"model", m_model},
                           {"inputTokens", input + cacheRead + cacheWrite},
                           {"outputTokens", output}});
        event.model = m_model;
        event.inputTokens = input;
        event.outputTokens = output;
        event.cacheReadTokens = cacheRead;
        event.cacheWriteTokens = cacheWrite;
        // Rates are per million tokens: 3 for input, 15 for output, 0.3 for cache reads. With
        // 1000, 2000 and 50000 tokens that is 48000 / 1e6 = 0.048.
        if (m_recordsCost)
            event.costUsd = static_cast<double>(input * 3 + output * 15 + cacheRead * 3 / 10) / 1e6;
    }

    void failureOrExtra(Millis at) {
        // One roll adds at most one event: 5 percent failed commands, 4 failed tests, 2 rejected
        // changes, 2 failed edits, 6 sub-agents, 3 compactions, 3 API errors. Rolls from 25 up add
        // nothing.
        const int roll = static_cast<int>(m_rng.between(0, 99));
        if (roll < 5) {
            const char* command = m_rng.pick(kCommands);
            auto& event = add(
                "COMMAND_FAILED", at, std::string("Command failed: ") + command,
                {{"command", command}, {"error", "Process exited with code 1"}, {"exitCode", 1}});
            if (m_rng.chance(0.1))
                event.retry = true;
        } else if (roll < 9) {
            const char* test = m_rng.pick(kTests);
            add("TEST_FAIL", at, std::string("Test failed: ") + test,
                {{"test", test},
                 {"error", "AssertionError: expected 3, got 2"},
                 {"command", m_rng.pick(kCommands)}});
        } else if (roll < 11) {
            add("DIFF_REJECTED", at, "Change rejected",
                {{"note", "User rejected the proposed change"},
                 {"error", "The change was not applied"}});
        } else if (roll < 13) {
            add("EDIT", at, "Edit failed to apply",
                {{"file", m_rng.pick(kFiles)},
                 {"search", "return total;"},
                 {"note", "String to replace not found"},
                 {"error", "old_string not found in file"}});
        } else if (roll < 19) {
            add("SUBAGENT", at, "Started a sub-agent", {{"name", "code-reviewer"}});
        } else if (roll < 22) {
            add("COMPACTION", at, "Context compacted",
                {{"summary", "Summarised 142 earlier messages to free context"}});
        } else if (roll < 25) {
            add("API_ERROR", at, "API error 529",
                {{"status", 529}, {"message", "Overloaded, retrying"}});
        }
    }

    Random& m_rng;
    const SeedOptions& m_options;
    std::vector<GenericEvent>& m_out;
    const ToolInfo* m_tool = nullptr;
    std::string m_taskId;
    int m_index = 0;
    std::string m_model;
    bool m_recordsCost = false;
    std::optional<std::string> m_cwd;
    std::optional<std::string> m_branch;
};

} // namespace

// The sink may change or move out the events of a batch but must not hold on to the vector, which
// is cleared and refilled afterwards.
SeedSummary generateDemoEvents(const SeedOptions& options, Millis now,
                               const std::function<void(std::vector<GenericEvent>&)>& sink) {
    Random rng(options.seed);
    SeedSummary summary;
    std::vector<GenericEvent> batch;
    std::size_t tasksInBatch = 0;
    TaskWriter writer(rng, options, batch);
    const auto flush = [&] {
        if (!batch.empty())
            sink(batch);
        batch.clear();
        tasksInBatch = 0;
    };
    const auto emit = [&](const ToolPlan& plan, Millis start, Millis end, Outcome outcome) {
        summary.events += writer.write(plan, start, end, outcome);
        ++summary.tasks;
        if (++tasksInBatch >= kTasksPerBatch)
            flush();
    };

    for (int day = std::max(1, options.days) - 1; day >= 0; --day) {
        for (const ToolPlan& plan : kPlans) {
            // One draw per tool and day, made before scaling: a plan of 4 gives 3 to 5 tasks, or
            // 30 to 50 at scale 10.
            const int perDay =
                static_cast<int>(std::max<std::int64_t>(0, plan.tasksPerDay + rng.between(-1, 1)));
            for (int i = 0; i < perDay * std::max(1, options.scale); ++i) {
                // Days are 24-hour stretches counted back from now, not calendar days; day 0 stops
                // just short of now.
                const Millis start = now - (day + 1) * kDay + rng.between(0, kDay - 1);
                Millis end = start + pickDuration(rng);
                // Everything but the planned active tasks ended at least half an
                // hour ago; Windsurf stays quiet for the last hour (its agent is
                // the stale one).
                const Millis latest =
                    now - (plan.key == std::string_view("WINDSURF") ? kHour : 31 * kMinute);
                // A task that began 40 minutes ago and drew 20 minutes would end 20 minutes ago,
                // so it is cut to end 31 minutes ago and lasts 9.
                if (end > latest) {
                    // Cutting would leave a minute or less, or even an end before the start, so
                    // the task is dropped and not counted.
                    if (start >= latest - kMinute)
                        continue;
                    end = latest;
                }
                emit(plan, start, end, rng.chance(0.78) ? Outcome::Completed : Outcome::Abandoned);
            }
        }
    }
    // Work in progress: three active tasks and one whose agent went quiet
    // twenty minutes ago (stale: an active task but no heartbeat for 10 minutes).
    emit(kPlans[0], now - 25 * kMinute, now - 2 * kMinute, Outcome::Active);
    emit(kPlans[1], now - 12 * kMinute, now - 1 * kMinute, Outcome::Active);
    emit(kPlans[2], now - 40 * kMinute, now - 4 * kMinute, Outcome::Active);
    // The finished tasks of this tool all ended an hour ago or earlier, so this task holds its
    // newest event.
    emit(kPlans[7], now - 50 * kMinute, now - 20 * kMinute, Outcome::Active);
    // Hands over the last, partly filled batch; without it those tasks would be counted but never
    // reach the sink.
    flush();
    return summary;
}

SeedSummary seedDemoData(Database& database, const PriceTable& prices, const SeedOptions& options,
                         Millis now) {
    // Comes first so that a second run replaces the data instead of adding to it, and because it
    // would also remove the budget stored at the end.
    clearDemoData(database);
    EventStore store(database, prices, EventOrigin{kDemoHostname, "demo", true});
    const SeedSummary summary = generateDemoEvents(
        options, now, [&](std::vector<GenericEvent>& batch) { store.apply(batch); });
    database.write([](Connection& db) { storeDemoBudget(db, 250.0); });
    return summary;
}

void clearDemoData(Database& database) {
    database.write([](Connection& db) {
        // Takes the demo tasks out of the roll-ups while their rows still exist; after the deletes
        // the filter would find nothing to subtract.
        applyRollups(db, -1, "t.is_demo = 1");
        dropEmptyRollups(db);
        db.exec("DELETE FROM events WHERE is_demo = 1");
        db.exec("DELETE FROM api_calls WHERE is_demo = 1");
        db.exec("DELETE FROM tasks WHERE is_demo = 1");
        // Runs after the demo tasks are gone: an agent marked as demo stays when a remaining task
        // still refers to it.
        db.exec("DELETE FROM agents WHERE is_demo = 1 AND id NOT IN (SELECT agent_id FROM tasks)");
        clearDemoBudget(db);
    });
}

} // namespace quorvane::backend
