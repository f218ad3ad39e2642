// The collectors on generated Claude Code corpora (about 1 GB each, in three
// mixes): the first ingest persisted to SQLite (a child `quorvane-lite ingest
// --once`, so its peak memory is the ingest's alone) beside ccusage on the
// same files in the same run, and the database's size; then, for the first
// mix, in process over the same database, the pass that reads 1 MB appended
// to one transcript and the idle poll over the unchanged files.
//
// Environment: QUORVANE_BENCH_MB (1024 per mix), QUORVANE_BENCH_MIXES (3),
// QUORVANE_BENCH_SEED (1), QUORVANE_BENCH_CORPUS (an existing corpus folder
// holding projects/, reused and kept; one mix), TMPDIR (where the scratch
// folder goes).
#include "bench_child.h"
#include "corpus.h"
#include "in_process.h"

#include "collect/collector.h"
#include "pricing/prices.h"
#include "store/database.h"
#include "store/event_store.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;
using bench::ChildRun;
using bench::envOr;
using bench::format;
using bench::median;
using bench::row;
using bench::runChild;
using bench::secondsSince;

namespace {

std::optional<std::string> findProgram(const std::string& name) {
    const std::string local = "node_modules/.bin/" + name;
    if (::access(local.c_str(), X_OK) == 0)
        return fs::absolute(local).string();
    std::string path = envOr("PATH", "/usr/bin:/bin");
    for (std::size_t from = 0; from <= path.size();) {
        const std::size_t end = std::min(path.find(':', from), path.size());
        const std::string candidate = path.substr(from, end - from) + "/" + name;
        if (end > from && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        from = end + 1;
    }
    return std::nullopt;
}

// Reads every file once, as `cat` would: the floor for any reader.
double readAll(const std::vector<std::string>& files) {
    std::vector<char> buffer(1 << 20);
    const auto began = Clock::now();
    for (const std::string& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        while (fd >= 0 && ::read(fd, buffer.data(), buffer.size()) > 0) {
        }
        if (fd >= 0)
            ::close(fd);
    }
    return secondsSince(began);
}

// The run of median wall time (the lower middle one of an even count).
ChildRun medianRun(std::vector<ChildRun> runs) {
    std::sort(runs.begin(), runs.end(),
              [](const ChildRun& a, const ChildRun& b) { return a.wall < b.wall; });
    return runs[(runs.size() - 1) / 2];
}

double largestPeak(const std::vector<ChildRun>& runs) {
    double peak = 0;
    for (const ChildRun& run : runs)
        peak = std::max(peak, run.peakMb);
    return peak;
}

// Every run's wall time, in the order they ran: "1.39 1.36 1.41".
std::string walls(const std::vector<ChildRun>& runs) {
    std::string text;
    for (const ChildRun& run : runs)
        text += (text.empty() ? "" : " ") + format("%.2f", run.wall);
    return text;
}

} // namespace

// The mixes every run measures: the generator's own, one of many small
// files and short lines (more sessions, more sub-agents, many projects) and
// one of few files with large tool outputs.
struct Mix {
    const char* name;
    int files;
    double outputScale, largeShare, subagentShare;
    int projects;
};
constexpr Mix kMixes[] = {
    {"default", 2000, 1.0, 0.44, 0.25, 0},
    {"small lines, many files", 5000, 0.25, 0.05, 0.4, 80},
    {"large tool outputs, few files", 600, 4.0, 0.6, 0.1, 3},
};

// One mix: generated (unless a corpus is given), read by `cat`, ingested by
// us and by ccusage; the first mix also times the running service's passes.
int runMix(const Mix& mix, std::int64_t megabytes, std::uint64_t seed, const std::string& tmp,
           const std::string& given, const std::optional<std::string>& ccusage, bool inProcess) {
    std::string scratchTemplate = tmp + "/quorvane-ingest-bench.XXXXXX";
    if (!::mkdtemp(scratchTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = scratchTemplate;
    const std::string claudeDir = given.empty() ? scratch + "/claude" : given;
    const std::string projects = claudeDir + "/projects";
    const std::string home = scratch + "/home", dataDir = scratch + "/data";
    fs::create_directories(home);

    std::printf("\n== mix: %s (%d files, outputs ×%.2f, large share %.2f, sub-agents %.2f, "
                "projects %s)\n",
                mix.name, mix.files, mix.outputScale, mix.largeShare, mix.subagentShare,
                mix.projects ? std::to_string(mix.projects).c_str() : "24 names");
    int status = 0;
    try {
        if (given.empty()) {
            std::printf("generating %lld MB in %s …\n", static_cast<long long>(megabytes),
                        projects.c_str());
            std::fflush(stdout);
            const auto began = Clock::now();
            bench::CorpusOptions options{projects, megabytes << 20, seed, mix.files};
            options.outputScale = mix.outputScale;
            options.largeShare = mix.largeShare;
            options.subagentShare = mix.subagentShare;
            options.projects = mix.projects;
            const bench::CorpusStats stats = bench::generateCorpus(options);
            std::printf("corpus: %d files (%d sessions, %d sub-agent), %lld lines, %.0f MB, "
                        "largest file %.0f MB, largest line %.0f KB (%.1f s)\n",
                        stats.files, stats.sessions, stats.subagentFiles,
                        static_cast<long long>(stats.lines), static_cast<double>(stats.bytes) / 1e6,
                        static_cast<double>(stats.largestFileBytes) / 1e6,
                        static_cast<double>(stats.largestLineBytes) / 1e3, secondsSince(began));
        }
        std::vector<std::string> files;
        std::string largest;
        std::uintmax_t largestBytes = 0, totalBytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(projects)) {
            if (!entry.is_regular_file() || entry.path().extension() != ".jsonl")
                continue;
            files.push_back(entry.path().string());
            totalBytes += entry.file_size();
            // The largest main transcript (not a sub-agent's) takes the append.
            if (entry.file_size() > largestBytes &&
                entry.path().string().find("/subagents/") == std::string::npos) {
                largestBytes = entry.file_size();
                largest = entry.path().string();
            }
        }
        const double totalMb = static_cast<double>(totalBytes) / 1e6;

        std::printf("\n%-36s %-48s %s\n", "", "measured", "target");
        const double catSeconds = readAll(files);
        row("read every file (cat)",
            format("%.2f s wall, %.0f MB/s", catSeconds, totalMb / catSeconds), "");

        const std::map<std::string, std::string> childEnv = {
            {"PATH", envOr("PATH", "/usr/bin:/bin")},
            {"HOME", home},
            {"QUORVANE_DATA_DIR", dataDir},
            {"QUORVANE_CLAUDE_PATHS", projects}};
        std::map<std::string, std::string> ccusageEnv = childEnv;
        ccusageEnv["CLAUDE_CONFIG_DIR"] = claudeDir;
        // Each side runs `rounds` times, the two in turn, each after the
        // writes before it are on disk (the corpus, the last database): the
        // kernel's write-back then lands in neither, and the run that comes
        // first after a corpus is made is no longer always ours. The median
        // run by wall time stands for each; the peak is the largest of all.
        const int rounds = std::max(1, std::atoi(envOr("QUORVANE_BENCH_ROUNDS", "3").c_str()));
        std::vector<ChildRun> ours, theirs;
        for (int round = 0; round < rounds && status == 0; ++round) {
            std::error_code cleared;
            fs::remove_all(dataDir, cleared);
            ::sync();
            ours.push_back(runChild({QUORVANE_BACKEND_EXE, "ingest", "--once"}, childEnv));
            if (ours.back().exitCode != 0) {
                std::fprintf(stderr, "quorvane-lite ingest --once failed (%d): %s\n",
                             ours.back().exitCode, ours.back().out.c_str());
                status = 1;
            }
            if (ccusage) {
                ::sync();
                theirs.push_back(runChild({*ccusage, "daily", "--offline", "--json"}, ccusageEnv));
            }
        }
        const ChildRun ingest = medianRun(ours);
        row(("first ingest, median of " + std::to_string(ours.size())).c_str(),
            format("%.2f s wall, %.2f s CPU, %.0f MB/s, %.0f MB peak", ingest.wall, ingest.cpu,
                   totalMb / ingest.wall, largestPeak(ours)),
            "< 100 MB peak");
        std::printf("  %-34s runs %s s; %s", "", walls(ours).c_str(), ingest.out.c_str());
        std::error_code sizeError;
        const auto dbBytes = fs::file_size(dataDir + "/quorvane-lite.db", sizeError);
        const double dbMb = sizeError ? 0.0 : static_cast<double>(dbBytes) / 1e6;
        row("database size", format("%.0f MB, %.0f MB per GB of logs", dbMb, dbMb / totalMb * 1e3),
            "");

        if (ccusage && !theirs.empty()) {
            const auto failed = std::find_if(theirs.begin(), theirs.end(),
                                             [](const ChildRun& run) { return run.exitCode != 0; });
            const ChildRun run = failed != theirs.end() ? *failed : medianRun(theirs);
            row(("ccusage daily, median of " + std::to_string(theirs.size())).c_str(),
                run.exitCode == 0
                    ? format("%.2f s wall, %.2f s CPU, %.0f MB/s, %.0f MB peak", run.wall, run.cpu,
                             totalMb / run.wall, largestPeak(theirs)) +
                          "; runs " + walls(theirs) + " s"
                    : "failed, exit code " + std::to_string(run.exitCode),
                "(reference)");
            if (run.exitCode == 0) {
                const double ratio = ingest.wall / run.wall;
                row("our wall / ccusage's",
                    format("%.2f× (CPU %.2f×)", ratio, ingest.cpu / run.cpu),
                    ratio <= 0.6   ? "≤ 0.6× (goal), met"
                    : ratio <= 1.0 ? "≤ 0.6× (goal), ≤ 1× met"
                                   : "≤ 1×, NOT MET");
            }
        } else {
            row("ccusage", "not installed (npm install ccusage@20.0.24)", "");
        }
        if (!inProcess) {
            std::error_code ignored;
            fs::remove_all(scratch, ignored);
            return status;
        }

        // The running service's view: a collector over the database just written.
        bench::InProcessCollector service(dataDir,
                                          {{"HOME", home}, {"QUORVANE_CLAUDE_PATHS", projects}});
        backend::Collector& collector = service.collector;
        auto began = Clock::now();
        const backend::PassSummary restart = collector.runPass();
        row("first pass after a restart",
            format("%.1f ms, %.0f bytes read", secondsSince(began) * 1e3,
                   static_cast<double>(restart.bytes)),
            "");

        // A reused corpus gets its transcript back as it was.
        const auto restoreSize = largestBytes;
        std::vector<double> appendMs;
        backend::PassSummary appended;
        for (int i = 0; i < 3; ++i) {
            bench::appendTurns(largest, 1 << 20, seed + 100 + static_cast<std::uint64_t>(i));
            began = Clock::now();
            appended = collector.runPass();
            appendMs.push_back(secondsSince(began) * 1e3);
        }
        row("append 1 MB to one transcript",
            format("%.1f ms per pass (median of 3), %.0f events", median(appendMs),
                   static_cast<double>(appended.events)),
            "< 30 ms");

        std::vector<double> idleMs;
        for (int i = 0; i < 9; ++i) {
            began = Clock::now();
            collector.runPass();
            idleMs.push_back(secondsSince(began) * 1e3);
        }
        row(("idle poll, " + std::to_string(files.size()) + " files").c_str(),
            format("%.2f ms (median of 9)", median(idleMs)), "< 10 ms");
        if (const auto error = collector.status().lastError)
            std::printf("  last collector error: %s\n", error->c_str());
        fs::resize_file(largest, restoreSize);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
    return status;
}

int main() {
    const std::int64_t megabytes = std::atoll(envOr("QUORVANE_BENCH_MB", "1024").c_str());
    const std::uint64_t seed =
        std::strtoull(envOr("QUORVANE_BENCH_SEED", "1").c_str(), nullptr, 10);
    const std::string tmp = envOr("TMPDIR", "/tmp");
    const std::string given = envOr("QUORVANE_BENCH_CORPUS", "");
    // QUORVANE_BENCH_MIXES: how many of the mixes to run (a given corpus is one).
    const int mixCount = given.empty()
                             ? std::clamp(std::atoi(envOr("QUORVANE_BENCH_MIXES", "3").c_str()), 1,
                                          static_cast<int>(std::size(kMixes)))
                             : 1;
    const auto ccusage = findProgram("ccusage");
    int status = 0;
    for (int m = 0; m < mixCount && status == 0; ++m)
        status = runMix(kMixes[m], megabytes, seed, tmp, given, ccusage, m == 0);
    return status;
}
