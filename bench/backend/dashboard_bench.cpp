// The dashboard and the task list's first page on a large demonstration
// database (seed --days 30 --scale 140: about 58,000 tasks and 1.7 million
// events): median and 95th percentile per range and filter, in process
// (a read transaction, the reply built and serialised), beside the goals,
// with the CPU time and the machine's load beside them.
//
// Environment: QUORVANE_BENCH_DB (an existing database to reuse and keep;
// otherwise one is seeded in a scratch folder under TMPDIR and removed),
// QUORVANE_BENCH_SCALE (140), QUORVANE_BENCH_RUNS (40), QUORVANE_BENCH_TRACE
// (1: the time of each statement after each line).
#include "pricing/prices.h"
#include "query/dashboard.h"
#include "query/task_queries.h"
#include "seed/demo_data.h"
#include "store/database.h"

#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvane::backend;
using Clock = std::chrono::steady_clock;

namespace {

// Both goals are strict and report() needs both: a median of exactly 20 ms is NOT MET, whatever
// the 95th percentile. They are printed without decimals, so a fractional goal would show rounded.
constexpr double kMedianGoalMs = 20;
constexpr double kP95GoalMs = 50;

// A variable that is set but empty counts as unset. Text without a leading number reads as 0, not
// as the fallback.
int envInt(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::atoi(value) : fallback;
}

// The column name is pasted into the SQL because a name can't be bound as a parameter, so pass
// only fixed names from the code. Nulls are left out, and the result is an empty string when no
// row has a value.
std::string mostCommon(Database& database, const char* column) {
    return database.read([&](Connection& db) {
        Statement query(db.handle(), std::string("SELECT ") + column + " FROM tasks WHERE " +
                                         column +
                                         " IS NOT NULL GROUP BY 1 ORDER BY COUNT(*) "
                                         "DESC LIMIT 1");
        return query.step() ? query.text(0) : std::string();
    });
}

// Counts only the time the calling thread spends on a CPU, so waiting for the disk or for other
// processes shows in the wall time but not here. Only the difference between two readings has a
// meaning.
double threadCpuMs() {
    timespec at{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
    return static_cast<double>(at.tv_sec) * 1e3 + static_cast<double>(at.tv_nsec) / 1e6;
}

// All in milliseconds. cpuMedian comes from its own sorted list, so it need not belong to the same
// run as median.
struct Figures {
    double median = 0, p95 = 0, cpuMedian = 0;
};

// Median and 95th percentile of `runs` timed calls, after one to warm up,
// and the median CPU time of this thread (what the figures cost on a machine
// that others share).
Figures measure(int runs, const std::function<void()>& body) {
    // The warm-up call isn't timed, but a statement trace does record it, which is why printTrace
    // divides by runs + 1.
    body();
    std::vector<double> ms, cpu;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        // The CPU clock is read inside the wall clock's interval at both ends, so the cost of
        // reading it falls on the wall time.
        const double cpuStart = threadCpuMs();
        body();
        cpu.push_back(threadCpuMs() - cpuStart);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    std::sort(cpu.begin(), cpu.end());
    // Takes the nearest rank, without interpolating: with 40 runs the median is index 20 (19.5 +
    // 0.5) and the 95th percentile index 37 (37.55 cut down). Needs at least one run, as size() -
    // 1 would wrap on an empty list; main sees to that.
    const auto at = [&](const std::vector<double>& sorted, double share) {
        return sorted[std::min(sorted.size() - 1,
                               static_cast<std::size_t>(share * (sorted.size() - 1) + 0.5))];
    };
    return {at(ms, 0.5), at(ms, 0.95), at(cpu, 0.5)};
}

// QUORVANE_BENCH_TRACE=1: the time each statement took, summed, after each line.
std::map<std::string, std::pair<double, int>> g_statementMs;

// SQLite calls this as a statement finishes, with the statement and a pointer to its nanoseconds.
// The SQL text keeps its placeholders, so runs with different bound values add up in one entry; so
// do statements that share their first 160 characters.
int traceStatement(unsigned, void*, void* statement, void* nanoseconds) {
    const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    auto& entry = g_statementMs[std::string(sql ? sql : "?").substr(0, 160)];
    entry.first += static_cast<double>(*static_cast<sqlite3_int64*>(nanoseconds)) / 1e6;
    ++entry.second;
    return 0;
}

// Turns the sums into figures per call of the measured body, so runs must be the number given to
// measure(). With 40 runs there were 41 calls, and a statement seen 82 times shows as 2x.
void printTrace(int runs) {
    std::vector<std::pair<double, std::string>> rows;
    for (const auto& [sql, entry] : g_statementMs)
        rows.push_back(
            {entry.first / (runs + 1), std::to_string(entry.second / (runs + 1)) + "x " + sql});
    // Sorting through reverse iterators puts the slowest statement first.
    std::sort(rows.rbegin(), rows.rend());
    for (const auto& [ms, sql] : rows)
        if (ms >= 0.2)
            std::printf("      %7.2f ms  %s\n", ms, sql.c_str());
    // Starts the next line's sums from zero.
    g_statementMs.clear();
}

// The 1-minute load average: the figures are wall times on a shared machine.
std::string loadAverage() {
    // Where the file can't be opened or read, the text stays empty and so does the result; find()
    // then returns npos and substr() takes the whole empty string.
    char text[64] = {};
    if (FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (!std::fgets(text, sizeof text, file))
            text[0] = 0;
        std::fclose(file);
    }
    const std::string line = text;
    return line.substr(0, line.find(' '));
}

void report(const std::string& what, const Figures& figures) {
    const bool met = figures.median < kMedianGoalMs && figures.p95 < kP95GoalMs;
    std::printf("%-46s median %7.2f ms (goal < %.0f)   p95 %7.2f ms (goal < %.0f)   %-7s   "
                "CPU median %6.2f ms\n",
                what.c_str(), figures.median, kMedianGoalMs, figures.p95, kP95GoalMs,
                met ? "met" : "NOT MET", figures.cpuMedian);
    // Shows each line as soon as it is measured, even when the output goes to a pipe or file.
    std::fflush(stdout);
}

} // namespace

// Picks or creates the database, seeds it if it has no tasks, then times the dashboard for each
// range with each filter and the task list for each filter. A missed goal is only printed; the
// exit status is 1 just for a scratch folder that can't be made or an exception.
int main() {
    const int runs = std::max(1, envInt("QUORVANE_BENCH_RUNS", 40));
    std::string path;
    fs::path scratch;
    if (const char* given = std::getenv("QUORVANE_BENCH_DB"); given && *given) {
        path = given;
    } else {
        const char* tmp = std::getenv("TMPDIR");
        // mkdtemp replaces the six X's in place, so the pattern must be a writable string and
        // afterwards holds the real path.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorvane-dash.XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        scratch = pattern;
        path = (scratch / "quorvane-lite.db").string();
    }

    int status = 0;
    try {
        Database database(path);
        // Only a database without tasks is seeded, so a given one that has tasks is measured as it
        // stands, and QUORVANE_BENCH_SCALE then has no effect.
        const bool empty = database.read([](Connection& db) {
            Statement count(db.handle(), "SELECT COUNT(*) FROM tasks");
            count.step();
            return count.integer(0) == 0;
        });
        if (empty) {
            const int scale = envInt("QUORVANE_BENCH_SCALE", 140);
            std::printf("seeding --days 30 --scale %d into %s ...\n", scale, path.c_str());
            std::fflush(stdout);
            const auto start = Clock::now();
            const PriceTable prices;
            const SeedSummary summary =
                seedDemoData(database, prices, SeedOptions{30, 42, scale}, nowMillis());
            std::printf("seeded %lld tasks, %lld events in %.1f s\n",
                        static_cast<long long>(summary.tasks),
                        static_cast<long long>(summary.events),
                        std::chrono::duration<double>(Clock::now() - start).count());
        }

        // The commonest value of each column makes its filter match more rows than, or as many as,
        // any other single value would.
        const std::string tool = mostCommon(database, "source_tool");
        const std::string model = mostCommon(database, "model");
        const std::string agent = mostCommon(database, "agent_id");
        // Read once, so a range's lower bound stays the same through its runs. The queries
        // themselves get a fresh time on each call.
        const Millis now = nowMillis();
        struct Range {
            const char* name;
            std::optional<Millis> from;
        };
        const Range ranges[] = {{"24h", now - kDay},
                                {"7d", now - 7 * kDay},
                                {"30d", now - 30 * kDay},
                                {"all", std::nullopt}};
        struct Filter {
            std::string name;
            TaskFilter filter;
        };
        std::vector<Filter> filters(4);
        filters[0].name = "no filter";
        filters[1].name = "tool " + tool;
        filters[1].filter.sourceTool = tool;
        filters[2].name = "model " + model;
        filters[2].filter.model = model;
        filters[3].name = "agent " + agent;
        filters[3].filter.agentId = agent;

        const bool trace = envInt("QUORVANE_BENCH_TRACE", 0) != 0;
        // Set up after the seeding and the mostCommon queries, so their statements don't end up in
        // the first line's figures.
        if (trace)
            database.read([](Connection& db) {
                return sqlite3_trace_v2(db.handle(), SQLITE_TRACE_PROFILE, traceStatement, nullptr);
            });
        std::printf("dashboard, %d runs each (load average %s, %ld cores):\n", runs,
                    loadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
        for (const Range& range : ranges) {
            // Copied on purpose: the range's start goes into the copy, while the originals keep
            // their default start for the task list below.
            for (Filter f : filters) {
                f.filter.from = range.from;
                report(std::string("  ") + range.name + ", " + f.name, measure(runs, [&] {
                           // dump() runs inside the read, so the timing covers the transaction,
                           // the building of the reply and its serialisation. An empty reply
                           // aborts the program rather than passing as a fast run.
                           const std::string text = database.read([&](Connection& db) {
                               return buildDashboard(db, f.filter, nowMillis()).dump();
                           });
                           if (text.empty())
                               std::abort();
                       }));
                if (trace)
                    printTrace(runs);
            }
        }
        std::printf("task list, first page (80; load average %s):\n", loadAverage().c_str());
        for (const Filter& f : filters) {
            report("  " + f.name, measure(runs, [&] {
                       const std::string text = database.read([&](Connection& db) {
                           return listTasks(db, f.filter, 0, 80, nowMillis()).dump();
                       });
                       if (text.empty())
                           std::abort();
                   }));
        }
        std::printf("load average at the end: %s\n", loadAverage().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dashboard bench: %s\n", error.what());
        status = 1;
    }
    // Set only when this run made the folder, so a database given by the caller is kept. By here
    // the try block has ended and the Database object is destroyed, and the folder is removed
    // after an exception too.
    if (!scratch.empty())
        fs::remove_all(scratch);
    return status;
}
