#pragma once

#include "collect/dir_watch.h"
#include "collect/watch_paths.h"
#include "util/iso_time.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct stat;

namespace quorvane::backend {

class Connection;
class Database;
class EventStore;
struct ToolInfo;

struct PassSummary {
    std::int64_t files = 0;  // files read (that had something new)
    std::int64_t lines = 0;  // a document or store counts as one line once read to its end
    std::int64_t events = 0; // new events stored
    std::int64_t tasks = 0;  // tasks those lines touched
    std::int64_t bytes = 0;
    std::int64_t errors = 0; // malformed lines, unreadable files, failed commits
    double seconds = 0;
    // The files and tasks counted: passes add up by them, since a store read
    // a portion per pass touches other tasks in each and is one file.
    std::set<std::string> filePaths, taskKeys;

    // Adds a later pass.
    void add(const PassSummary& later);
};

// One tool's collector as the API reports it.
struct ToolCollectorStatus {
    std::string key;
    bool enabled = false;           // at least one of its watch paths exists
    bool configured = false;        // it has watch paths at all
    std::vector<std::string> paths; // the watch paths that exist
    std::int64_t files = 0;         // files the last full look found
    std::int64_t errors = 0;        // malformed records and unreadable files met since start
    std::optional<std::string> lastError;
    std::optional<Millis> lastErrorAt;
};

struct CollectorStatus {
    bool running = false;
    bool enabled = false;
    std::vector<std::string> collectors; // keys of the enabled tools
    std::optional<Millis> lastPollAt;
    std::optional<Millis> lastFlushAt;
    std::optional<std::string> lastError;
    std::vector<ToolCollectorStatus> tools; // all eight, in the order of kTools
};

inline constexpr auto kDefaultPollInterval = std::chrono::milliseconds(2000);

// Reads every tool's watch paths and the data directory's hooks folder,
// appending what is new to the database: one transaction per pass holding
// the events and the files' new offsets.
class Collector {
public:
    Collector(Database& database, EventStore& events, std::string dataDir,
              EnvLookup env = processEnvironment());
    ~Collector();

    PassSummary runPass();

    // Polls on its own thread until stop(); stop() ends a pass early, after
    // committing what it read.
    void start(std::chrono::milliseconds interval = kDefaultPollInterval);
    void stop();

    CollectorStatus status() const;

    // The last pass left files to read again (a portion of a large store,
    // records held back, a failure); call from the thread that runs passes.
    bool unfinished() const { return m_lookAgain; }

    // How much one write transaction holds at most (whole lines; at least
    // one read). Tests use small slices.
    void setSliceBytes(std::int64_t bytes) { m_sliceBytes = bytes; }

private:
    struct FileMark {
        std::uint64_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t size = -1;
        std::int64_t mtime = 0;
    };
    struct Job;
    struct ScanItem;

    // A file's identity, size and time; a SQLite store's include its write-ahead log.
    static FileMark markOf(const std::string& path, const struct stat& info);

    // Reads what is new in one file through `buffer` (a chunk and its
    // padding), handing its events and checkpoints to emit (false: stop);
    // runs on one of the pass's reading threads.
    bool scanFile(std::size_t index, const Job& job, char* buffer,
                  const std::function<bool(ScanItem&&)>& emit);
    void storeFileRow(Connection& db, const Job& job, const ScanItem& item);
    void setError(std::string text);
    // An error met in one of the tool's files (nullptr: the hooks folder).
    void setFileError(const ToolInfo* tool, const std::string& text, std::int64_t count = 1);

    Database& m_database;
    EventStore& m_events;
    std::string m_dataDir;
    EnvLookup m_env;

    // What each file looked like when last committed: unchanged files are
    // skipped without touching the database.
    std::map<std::string, FileMark> m_marks;
    // A read buffer per reading thread, reused from pass to pass.
    std::vector<std::unique_ptr<char[]>> m_buffers;
    std::int64_t m_sliceBytes;

    // An idle poll reads the kernel's change events instead of every file's
    // status, unless the watch paths or settings changed, a file was left
    // unfinished, or a periodic full look is due.
    DirectoryWatch m_watch;
    std::vector<Job> m_jobs; // the files the last full look found
    std::map<std::string, std::size_t> m_jobIndex;
    std::string m_scanKey;
    bool m_lookAgain = true;
    std::chrono::steady_clock::time_point m_lastScan;

    mutable std::mutex m_statusMutex;
    CollectorStatus m_status;

    std::atomic<bool> m_stopping{false};
    std::mutex m_wakeMutex;
    std::condition_variable m_wake;
    std::thread m_thread;
};

// Poll interval from QUORVANE_POLL_MS (50 to 60000), else the default.
std::chrono::milliseconds pollIntervalFrom(const EnvLookup& env);

} // namespace quorvane::backend
