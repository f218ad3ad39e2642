// The readers of documents, patch logs and SQLite stores on generated corpora
// of their formats: the first ingest of each persisted to SQLite (a child
// `quorvane-lite ingest --once`, so its peak memory is the ingest's alone),
// then the idle poll of a collector with all eight tools watching.
//
// Environment: QUORVANE_BENCH_READER_MB (120, per reader), QUORVANE_BENCH_SEED
// (1), TMPDIR (where the scratch folder goes), QUORVANE_BENCH_READERS (only
// these readers' first ingest, by name, comma-separated; no idle poll),
// QUORVANE_BENCH_KEEP=1 (the scratch folder stays, for a profiler).
#include "bench_child.h"
#include "corpus.h"
#include "corpus_kit.h"
#include "in_process.h"
#include "reader_corpus.h"

#include "collect/collector.h"
#include "pricing/prices.h"
#include "store/database.h"
#include "store/event_store.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace quorvane;
using Clock = std::chrono::steady_clock;

namespace {

struct Reader {
    const char* name;
    const char* pathsVariable;
    std::function<bench::ReaderCorpus(const std::string&, std::int64_t, std::uint64_t)> generate;
};

// Thrown to skip what follows the selected readers.
struct Done {};

void writeText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// The first ingest of everything in-process, then single idle passes timed.
void idlePoll(const std::string& dataDir, const std::string& home,
              const std::map<std::string, std::string>& paths) {
    auto env = paths;
    env["HOME"] = home;
    bench::InProcessCollector service(dataDir, std::move(env));
    backend::Collector& collector = service.collector;
    auto began = Clock::now();
    // Stores read a portion per pass: passes until nothing new comes.
    std::int64_t files = 0;
    for (backend::PassSummary pass; (pass = collector.runPass()).events > 0;)
        files = std::max(files, pass.files);
    std::printf("all eight: first ingest %.1f s\n", bench::secondsSince(began));
    std::vector<double> idleMs;
    for (int i = 0; i < 9; ++i) {
        began = Clock::now();
        collector.runPass();
        idleMs.push_back(bench::secondsSince(began) * 1e3);
    }
    const backend::CollectorStatus state = collector.status();
    std::int64_t watched = 0;
    for (const backend::ToolCollectorStatus& tool : state.tools)
        watched += tool.files;
    bench::row(("idle poll, all eight, " + std::to_string(watched) + " files").c_str(),
               bench::format("%.2f ms (median of 9)", bench::median(idleMs)), "< 10 ms");
    if (const auto error = state.lastError)
        std::printf("  last collector error: %s\n", error->c_str());
}

// The service itself over what idlePoll stored, polling at its default
// interval: the CPU it uses over a minute once its start-up look at every
// file has settled (a minute holds two full looks at every file).
void idleService(const std::string& dataDir, const std::string& home,
                 std::map<std::string, std::string> env) {
    env["PATH"] = bench::envOr("PATH", "/usr/bin:/bin");
    env["HOME"] = home;
    env["QUORVANE_DATA_DIR"] = dataDir;
    env["QUORVANE_HEADLESS"] = "1";
    env["QUORVANE_HOST"] = "127.0.0.1";
    env["QUORVANE_PORT"] = bench::envOr("QUORVANE_BENCH_IDLE_PORT", "18203");
    const pid_t service = bench::startChild({QUORVANE_BACKEND_EXE, "--headless"}, env);
    if (service <= 0)
        throw std::runtime_error("cannot start the service");
    const auto cpuSeconds = [&] {
        return static_cast<double>(bench::childCpuTicks(service)) /
               static_cast<double>(::sysconf(_SC_CLK_TCK));
    };
    // Settled: under 2 % of a core over 5 s (at most two minutes of start-up).
    const auto began = Clock::now();
    for (double before = cpuSeconds(); bench::secondsSince(began) < 120;) {
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const double after = cpuSeconds();
        if (after - before < 0.1)
            break;
        before = after;
    }
    const double settled = bench::secondsSince(began);
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double used = cpuSeconds() - before;
    ::kill(service, SIGTERM);
    ::waitpid(service, nullptr, 0);
    bench::row("service idle, all eight, poll 2 s",
               bench::format("%.2f %% of a core over 60 s (%.0f ms CPU; settled after %.0f s)",
                             used / 60 * 100, used * 1e3, settled),
               "< 1 %");
}

} // namespace

int main() {
    using bench::envOr;
    // Figures appear as they are measured, also when the output is a file.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::int64_t megabytes = std::atoll(envOr("QUORVANE_BENCH_READER_MB", "120").c_str());
    const std::uint64_t seed =
        std::strtoull(envOr("QUORVANE_BENCH_SEED", "1").c_str(), nullptr, 10);
    std::string scratchTemplate = envOr("TMPDIR", "/tmp") + "/quorvane-readers-bench.XXXXXX";
    if (!::mkdtemp(scratchTemplate.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string scratch = scratchTemplate;
    const std::string home = scratch + "/home";
    fs::create_directories(home);

    const std::vector<Reader> readers = {
        {"Cline", "QUORVANE_CLINE_PATHS", bench::generateClineCorpus},
        {"GitHub Copilot", "QUORVANE_COPILOT_PATHS", bench::generateCopilotCorpus},
        {"Cursor", "QUORVANE_CURSOR_PATHS", bench::generateCursorCorpus},
        {"Warp", "QUORVANE_WARP_PATHS", bench::generateWarpCorpus},
    };

    const std::string only = envOr("QUORVANE_BENCH_READERS", "");
    const bool keep = envOr("QUORVANE_BENCH_KEEP", "") == "1";
    int status = 0;
    try {
        std::printf("%-36s %-58s %s\n", "", "measured", "target");
        for (const Reader& reader : readers) {
            if (!only.empty() &&
                ("," + only + ",").find(std::string(",") + reader.name + ",") == std::string::npos)
                continue;
            const std::string root = scratch + "/" + reader.pathsVariable;
            const auto began = Clock::now();
            const bench::ReaderCorpus corpus = reader.generate(root, megabytes << 20, seed);
            const double mb = static_cast<double>(corpus.bytes) / 1e6;
            std::printf("%s: %d files, %d sessions, %.0f MB (generated in %.1f s)\n", reader.name,
                        corpus.files, corpus.sessions, mb, bench::secondsSince(began));
            const std::string dataDir = scratch + "/data-" + reader.pathsVariable;
            const bench::ChildRun ingest =
                bench::runChild({QUORVANE_BACKEND_EXE, "ingest", "--once"},
                                {{"PATH", envOr("PATH", "/usr/bin:/bin")},
                                 {"HOME", home},
                                 {"QUORVANE_DATA_DIR", dataDir},
                                 {reader.pathsVariable, corpus.watchPath}});
            if (ingest.exitCode != 0) {
                std::fprintf(stderr, "ingest --once failed (%d): %s\n", ingest.exitCode,
                             ingest.out.c_str());
                status = 1;
            }
            bench::row("  first ingest, persisted",
                       bench::format("%.2f s wall, %.2f s CPU, %.0f MB/s, %.0f MB peak",
                                     ingest.wall, ingest.cpu, mb / ingest.wall, ingest.peakMb),
                       "< 100 MB peak");
            std::printf("  %-34s %s", "", ingest.out.c_str());
            // The corpus stays for the idle poll below; its database goes.
            if (!keep)
                fs::remove_all(dataDir);
        }
        if (!only.empty())
            throw Done{};

        // All eight watching: the four corpora above, a Claude Code corpus of
        // 2,000 files, and small folders for the other three.
        const std::string claude = scratch + "/claude/projects";
        bench::generateCorpus({claude, 64 << 20, seed, 2000});
        const std::string aider = scratch + "/aider/repo";
        writeText(aider + "/.aider.chat.history.md",
                  "\n# aider chat started at 2026-09-14 08:00:00\n\n#### fix the test\n\nDone.\n\n"
                  "> Tokens: 1.2k sent, 80 received. Cost: $0.0042 message, $0.0042 session.\n");
        const std::string continueDir = scratch + "/continue";
        const std::string windsurf = scratch + "/windsurf";
        const std::string line = "{\"v\":1,\"tool\":\"WINDSURF\",\"taskId\":\"t\",\"type\":"
                                 "\"USER_PROMPT\",\"occurredAt\":\"2026-09-14T08:00:00Z\"}\n";
        writeText(continueDir + "/chatInteraction.jsonl", "");
        writeText(windsurf + "/hooks.jsonl", line);

        std::map<std::string, std::string> paths = {{"QUORVANE_CLAUDE_PATHS", claude},
                                                    {"QUORVANE_AIDER_PATHS", aider},
                                                    {"QUORVANE_CONTINUE_PATHS", continueDir},
                                                    {"QUORVANE_WINDSURF_PATHS", windsurf}};
        for (const Reader& reader : readers) {
            const std::string root = scratch + "/" + reader.pathsVariable;
            paths[reader.pathsVariable] =
                std::string(reader.pathsVariable) == "QUORVANE_CURSOR_PATHS" ? root + "/state.vscdb"
                                                                             : root;
        }
        const std::string dataDir = scratch + "/data-all";
        fs::create_directories(dataDir);
        idlePoll(dataDir, home, paths);
        idleService(dataDir, home, paths);
    } catch (const Done&) {
    } catch (const std::exception& error) {
        std::fprintf(stderr, "benchmark failed: %s\n", error.what());
        status = 1;
    }
    std::error_code ignored;
    if (keep)
        std::printf("kept %s\n", scratch.c_str());
    else
        fs::remove_all(scratch, ignored);
    return status;
}
