#include "collect/collector.h"

#include "collect/log_reader.h"
#include "store/database.h"
#include "store/event_store.h"
#include "store/settings_store.h"
#include "util/errors.h"
#include "util/log.h"
#include "util/text.h"
#include "util/tools.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <set>
#include <system_error>
#include <utility>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// What is handed over at a time: a chunk's events. Files are read in smaller
// pieces into a small buffer that stays in the processor's cache: the
// kernel's copy into a 1 MB buffer took three times as long.
constexpr std::size_t kChunkBytes = 1024 * 1024;
constexpr std::size_t kReadBytes = 64 * 1024;
// Events are applied in batches of about this many: the per-batch work (turn
// figures) is then paid rarely, while memory stays bounded. What is re-derived
// per task (retry signals, its model, roll-ups) is done once per slice.
constexpr std::size_t kBatchEvents = 2048;
// One write transaction holds about this much of what was read. A commit
// writes to the log every page the slice touched, and the indexes on the
// events' and calls' keys take their entries all over, so fewer slices write
// less (the keys' numbers keep those indexes small: 64 MB slices are now as
// fast). The writer's cache, not the slice, bounds the memory.
constexpr std::int64_t kSliceBytes = 128 * 1024 * 1024;
// Even when the kernel reported nothing, every file is looked at this often
// (file systems that report no changes, such as network mounts).
constexpr auto kRescanEvery = std::chrono::seconds(30);
// What one reader may hold read ahead, in bytes of memory its items take
// (estimated), and in items. The writer stores files in order, so while one
// reader parses a long file the other can go on only as far as its lane
// holds: counted in memory rather than in chunks, it reads on through the
// files after it (a chunk of large tool outputs holds a few small events).
// A lane may also take what the others leave of their share: the lane the
// writer is at is emptied as it fills, and the one ahead then holds more.
constexpr std::size_t kLaneBytes = 2 * 1024 * 1024;
constexpr std::size_t kLaneItems = 256;
// Reading threads at most: parsing is most of an ingest's work, storing runs
// on a thread of its own and is then the slower half. Each reader holds a
// parser as large as its file's longest line, so more would cost memory for
// no gain.
constexpr unsigned kMaxReaders = 2;
// How much lower the reading threads run than the storing one (added to
// their nice value): on a busy machine, or a pass with more threads than
// cores, the storing thread is the slower half and readers that take its
// core only fill a queue that then waits for it.
constexpr int kReaderNiceness = 5;
// How long the storing thread, holding the write lock, waits for the reading
// one before it commits what it has and waits without the lock.
constexpr auto kWriterPatience = std::chrono::milliseconds(20);

// Moves from's elements to the end of into. An empty into takes from's buffer
// as it is: a store's read hands over tens of thousands of events at once,
// and copying them element by element would hold them twice.
template <typename T> void appendTo(std::vector<T>& into, std::vector<T>& from) {
    if (into.empty())
        into.swap(from);
    else
        std::move(from.begin(), from.end(), std::back_inserter(into));
    from.clear();
}

// Hands what several reading threads read to the one storing thread, in file
// order: files are handed out in turn, each reader queues what it reads in its
// own lane, and the writer takes from the lane of the file it has come to. A
// lane's reader waits while the lane is full (`perLane` items, or `laneBytes`
// of what the items weigh while all lanes together hold their shares of it,
// whichever comes first; one item always fits), so what is read ahead stays
// bounded (under twice the lanes' shares in all); a lane's own share is
// always its own, so the reader of the writer's file never waits on another
// lane, and nothing can block for good. close() ends it:
// pushes fail, the writer drains what it can still take in order.
template <typename T> class ReadAhead {
public:
    ReadAhead(std::size_t files, std::size_t lanes, std::size_t perLane, std::size_t laneBytes)
        : m_owner(files, kUnclaimed), m_lanes(lanes), m_held(lanes), m_perLane(perLane),
          m_laneBytes(laneBytes), m_running(lanes) {}

    // The next file for a lane's reader; nullopt when none is left or it was closed.
    std::optional<std::size_t> claim(std::size_t lane) {
        std::lock_guard lock(m_mutex);
        if (m_closed || m_claimed >= m_owner.size())
            return std::nullopt;
        m_owner[m_claimed] = lane;
        if (m_claimed == m_current)
            m_ready.notify_all();
        return m_claimed++;
    }

    bool push(std::size_t lane, T&& item, std::size_t bytes) {
        std::unique_lock lock(m_mutex);
        std::deque<std::pair<T, std::size_t>>& queue = m_lanes[lane];
        std::size_t& held = m_held[lane];
        m_notFull.wait(lock, [&] {
            return m_closed || queue.empty() ||
                   (queue.size() < m_perLane && (held + bytes <= m_laneBytes ||
                                                 m_allHeld + bytes <= m_laneBytes * m_held.size()));
        });
        if (m_closed)
            return false;
        queue.emplace_back(std::move(item), bytes);
        held += bytes;
        m_allHeld += bytes;
        if (m_current < m_owner.size() && m_owner[m_current] == lane)
            m_ready.notify_all();
        return true;
    }

    // A reader that ends, for whatever reason, says so: a file it claimed and
    // did not finish then ends the writer's pass.
    void readerDone() {
        std::lock_guard lock(m_mutex);
        --m_running;
        m_ready.notify_all();
    }

    // The next item in file order; `isLast(item)` tells when a file ends.
    template <typename Last> std::optional<T> pop(Last&& isLast) {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return available() || finishedLocked(); });
        return take(isLast);
    }

    // Waits at most `patience`; nullopt when nothing came (see drained()).
    template <typename Last>
    std::optional<T> popWithin(std::chrono::milliseconds patience, Last&& isLast) {
        std::unique_lock lock(m_mutex);
        m_ready.wait_for(lock, patience, [&] { return available() || finishedLocked(); });
        return take(isLast);
    }

    // Nothing more will come.
    bool drained() {
        std::lock_guard lock(m_mutex);
        return !available() && finishedLocked();
    }

    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_notFull.notify_all();
        m_ready.notify_all();
    }

private:
    static constexpr std::size_t kUnclaimed = SIZE_MAX;

    bool available() const {
        return m_current < m_owner.size() && m_owner[m_current] != kUnclaimed &&
               !m_lanes[m_owner[m_current]].empty();
    }
    // Whether the writer's file can get no further item: everything was
    // handed over, the readers stopped, or it was closed.
    bool finishedLocked() const {
        return m_closed || m_current >= m_owner.size() || m_running == 0;
    }

    template <typename Last> std::optional<T> take(Last& isLast) {
        if (!available())
            return std::nullopt;
        const std::size_t lane = m_owner[m_current];
        std::deque<std::pair<T, std::size_t>>& queue = m_lanes[lane];
        T item = std::move(queue.front().first);
        m_held[lane] -= queue.front().second;
        m_allHeld -= queue.front().second;
        queue.pop_front();
        if (isLast(item))
            ++m_current;
        m_notFull.notify_all();
        return item;
    }

    std::mutex m_mutex;
    std::condition_variable m_notFull, m_ready;
    std::vector<std::size_t> m_owner; // per file, the lane reading it
    std::vector<std::deque<std::pair<T, std::size_t>>> m_lanes;
    std::vector<std::size_t> m_held; // per lane, the bytes its items weigh
    std::size_t m_allHeld = 0;       // in all lanes
    const std::size_t m_perLane, m_laneBytes;
    std::size_t m_running;     // readers not yet done
    std::size_t m_claimed = 0; // files handed out
    std::size_t m_current = 0; // the file the writer is at
    bool m_closed = false;
};
// A line begun in an earlier read, with room for the padding a parser reads
// past its end.
class Carry {
public:
    Carry() = default;
    ~Carry() { std::free(m_bytes); }
    Carry(const Carry&) = delete;
    Carry& operator=(const Carry&) = delete;

    char* data() const { return m_bytes; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::string_view view() const { return {m_bytes, m_size}; }

    // Where `more` bytes can follow those held (then counted with grow()).
    char* room(std::size_t more) {
        if (m_size + more > m_capacity) {
            const std::size_t capacity = std::max(m_size + more, 2 * m_capacity);
            void* grown = std::realloc(m_bytes, capacity + kLinePadding);
            if (!grown)
                throw std::bad_alloc();
            m_bytes = static_cast<char*>(grown);
            m_capacity = capacity;
        }
        return m_bytes + m_size;
    }
    void grow(std::size_t bytes) { m_size += bytes; }
    void append(std::string_view bytes) {
        if (bytes.empty())
            return;
        std::memcpy(room(bytes.size()), bytes.data(), bytes.size());
        m_size += bytes.size();
    }
    // Keeps the bytes from `at` on, moved to the front.
    void keepFrom(std::size_t at) {
        std::memmove(m_bytes, m_bytes + at, m_size - at);
        m_size -= at;
    }
    void clear() { m_size = 0; }
    void release() {
        std::free(m_bytes);
        m_bytes = nullptr;
        m_size = m_capacity = 0;
    }

private:
    char* m_bytes = nullptr;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// A longer line is skipped as malformed: memory stays bounded whatever the file holds.
constexpr std::size_t kMaxLineBytes = 16 * 1024 * 1024;
// The file's first bytes identify its content across a rewrite in place.
constexpr std::int64_t kHeadBytes = 64;

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// "<length>:<hash>" of the first bytes up to `upTo` (at most kHeadBytes).
std::string headOf(int fd, std::int64_t upTo) {
    char buffer[kHeadBytes];
    const std::int64_t want = std::min(upTo, kHeadBytes);
    const ssize_t got = want > 0 ? ::pread(fd, buffer, static_cast<std::size_t>(want), 0) : 0;
    if (got < 0)
        return {};
    return std::to_string(got) + ":" +
           sha256Hex(std::string_view(buffer, static_cast<std::size_t>(got)));
}

// Error texts name a file and what went wrong; a reader's message may quote
// the line, so they are kept short and valid text.
std::string shortError(std::string_view text) {
    constexpr std::size_t kMaxErrorChars = 300;
    return truncateUtf8(repairUtf8(text), kMaxErrorChars);
}

std::int64_t headLength(const std::string& head) {
    const auto colon = head.find(':');
    return colon == std::string::npos ? -1 : parseWholeNumber(head.substr(0, colon)).value_or(-1);
}

// SQLite stores an application keeps open write to a `-wal` file beside them
// and copy it into the store only now and then.
bool mayHaveWriteAheadLog(std::string_view path) {
    return path.ends_with(".sqlite") || path.ends_with(".vscdb") || path.ends_with(".db");
}

// About the memory a payload tree takes: a node per value, and its texts.
// (Only what storing reads of a payload is kept as a tree; see prepareForStore.)
std::size_t treeBytes(const nlohmann::ordered_json& value) {
    std::size_t bytes = 64;
    if (value.is_string()) {
        bytes += value.get_ref<const std::string&>().size();
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it)
            bytes += it.key().size() + treeBytes(it.value());
    } else if (value.is_array()) {
        for (const auto& element : value)
            bytes += treeBytes(element);
    }
    return bytes;
}

} // namespace

Collector::FileMark Collector::markOf(const std::string& path, const struct stat& info) {
    FileMark mark{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                  info.st_size, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
    struct stat wal {};
    if (mayHaveWriteAheadLog(path) && ::stat((path + "-wal").c_str(), &wal) == 0) {
        mark.size += wal.st_size;
        mark.mtime = std::max<std::int64_t>(mark.mtime, wal.st_mtim.tv_sec * 1'000'000'000LL +
                                                            wal.st_mtim.tv_nsec);
    }
    return mark;
}

struct Collector::Job {
    std::string path;
    const ToolInfo* tool = nullptr; // nullptr: the hooks folder, generic schema only
    std::string format;
};

// What the reading thread hands to the storing one, in file order: events of
// whole lines, and at checkpoints the file's row as of the end of those lines.
struct Collector::ScanItem {
    std::size_t job = 0;  // index in the pass's changed files
    std::size_t lane = 0; // of the reading thread, which frees the events once stored
    ReaderOutput out;
    std::int64_t files = 0; // 1 on the first item of a file with something new
    std::int64_t lines = 0;
    std::int64_t errors = 0;
    bool checkpoint = false;
    bool opened = true; // false: the file could not be opened; no row
    bool final = true;  // false: the file goes on after this checkpoint
    FileMark mark;
    std::int64_t size = 0;
    std::int64_t offset = 0;
    std::int64_t line = 0;
    std::int64_t bytes = 0; // of whole lines since the previous checkpoint
    std::optional<std::string> fileError;
    std::string state;
    std::string head;
};

std::chrono::milliseconds pollIntervalFrom(const EnvLookup& env) {
    if (auto text = env("QUORVANE_POLL_MS")) {
        if (auto ms = parseWholeNumber(*text); ms && *ms >= 50 && *ms <= 60000)
            return std::chrono::milliseconds(*ms);
        logWarning("collect", "QUORVANE_POLL_MS: '" + *text +
                                  "' is not a whole number from 50 to 60000; polling every 2 s");
    }
    return kDefaultPollInterval;
}

Collector::Collector(Database& database, EventStore& events, std::string dataDir, EnvLookup env)
    : m_database(database), m_events(events), m_dataDir(std::move(dataDir)), m_env(std::move(env)),
      m_sliceBytes(kSliceBytes) {
    for (const ToolInfo& tool : kTools) {
        ToolCollectorStatus entry;
        entry.key = tool.key;
        m_status.tools.push_back(std::move(entry));
    }
}

Collector::~Collector() {
    stop();
}

void Collector::setError(std::string text) {
    std::lock_guard lock(m_statusMutex);
    m_status.lastError = shortError(text);
}

void Collector::setFileError(const ToolInfo* tool, const std::string& text, std::int64_t count) {
    std::lock_guard lock(m_statusMutex);
    m_status.lastError = shortError(text);
    if (!tool)
        return;
    for (ToolCollectorStatus& entry : m_status.tools) {
        if (entry.key == tool->key) {
            entry.errors += count;
            entry.lastError = m_status.lastError;
            entry.lastErrorAt = nowMillis();
        }
    }
}

CollectorStatus Collector::status() const {
    std::lock_guard lock(m_statusMutex);
    return m_status;
}

void Collector::start(std::chrono::milliseconds interval) {
    if (m_thread.joinable())
        return;
    m_stopping = false;
    {
        std::lock_guard lock(m_statusMutex);
        m_status.running = true;
    }
    m_thread = std::thread([this, interval] {
        while (!m_stopping) {
            runPass();
            std::unique_lock lock(m_wakeMutex);
            m_wake.wait_for(lock, interval, [this] { return m_stopping.load(); });
        }
    });
}

void Collector::stop() {
    {
        std::lock_guard lock(m_wakeMutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard lock(m_statusMutex);
    m_status.running = false;
}

PassSummary Collector::runPass() {
    const auto began = std::chrono::steady_clock::now();
    PassSummary summary;
    const auto finish = [&] {
        {
            std::lock_guard lock(m_statusMutex);
            m_status.lastPollAt = nowMillis();
        }
        summary.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return summary;
    };

    // Events are taken before anything is looked at: a change made while
    // this pass runs is reported to the next one.
    const DirectoryWatch::Changes onDisk = m_watch.changes();

    // Which watch paths exist, and how each tool's files are read: when none
    // of that changed and the kernel reported nothing, there is nothing to do;
    // when it reported only known files' contents, only those are looked at.
    std::vector<std::string> enabled;
    std::vector<std::pair<const ToolInfo*, std::vector<std::string>>> scans;
    std::string scanKey;
    Json config;
    std::vector<std::vector<std::string>> paths(kTools.size()); // per tool, those that exist
    std::vector<bool> configured(kTools.size());
    try {
        config = m_database.read([](Connection& db) { return loadCollectorConfig(db); });
        for (std::size_t t = 0; t < kTools.size(); ++t) {
            const ToolInfo& tool = kTools[t];
            std::vector<std::string> existing;
            const std::vector<std::string> watchPaths = watchPathsFor(tool, m_env);
            configured[t] = !watchPaths.empty();
            for (const std::string& path : watchPaths) {
                struct stat info {};
                if (::stat(path.c_str(), &info) == 0)
                    existing.push_back(path);
            }
            paths[t] = existing;
            if (existing.empty())
                continue;
            enabled.emplace_back(tool.key);
            const Json& entry = config.at(std::string(tool.key));
            scanKey += std::string(tool.key) + '\n' + entry.dump() + '\n';
            for (const std::string& path : existing)
                scanKey += path + '\n';
            scans.emplace_back(&tool, std::move(existing));
        }
    } catch (const std::exception& error) {
        setError(std::string("cannot read the collector settings: ") + error.what());
        ++summary.errors;
        scanKey = "unreadable settings"; // look at everything the hooks folder holds
        scans.clear();
    }
    {
        std::lock_guard lock(m_statusMutex);
        m_status.enabled = !enabled.empty();
        m_status.collectors = enabled;
        for (std::size_t t = 0; t < kTools.size(); ++t) {
            ToolCollectorStatus& entry = m_status.tools[t];
            entry.enabled = !paths[t].empty();
            entry.configured = configured[t];
            entry.paths = std::move(paths[t]);
        }
    }
    const auto now = std::chrono::steady_clock::now();
    const bool lookAtAll =
        onDisk.anything || m_lookAgain || scanKey != m_scanKey || now - m_lastScan >= kRescanEvery;
    if (!lookAtAll && onDisk.files.empty())
        return finish();

    std::vector<const Job*> candidates;
    if (lookAtAll) {
        m_lookAgain = false;
        m_scanKey = scanKey;
        m_lastScan = now;
        m_jobs.clear();
        m_jobIndex.clear();
        std::vector<std::string> watched;
        const auto take = [&](std::string file, const ToolInfo* tool, const std::string& format) {
            if (m_jobIndex.emplace(file, m_jobs.size()).second)
                m_jobs.push_back(Job{std::move(file), tool, format});
        };
        try {
            for (const auto& [tool, paths] : scans) {
                const Json& entry = config.at(std::string(tool->key));
                const std::string format = entry.at("format").get<std::string>();
                for (std::string& file :
                     findFiles(paths, entry.at("filePattern").get<std::string>(), &watched))
                    take(std::move(file), tool, format);
            }
        } catch (const std::exception& error) {
            setError(std::string("cannot read the collector settings: ") + error.what());
            ++summary.errors;
            m_lookAgain = true;
        }
        for (std::string& file : findFiles({m_dataDir + "/hooks"}, "*.jsonl", &watched))
            take(std::move(file), nullptr, "jsonl");
        // Watched before the files are looked at, so no change falls in between.
        for (const std::string& path : watched) {
            m_watch.add(path);
            // A store named as a watch path changes through its log first.
            struct stat wal {};
            if (mayHaveWriteAheadLog(path) && ::stat((path + "-wal").c_str(), &wal) == 0)
                m_watch.add(path + "-wal");
        }
        std::vector<std::int64_t> found(kTools.size());
        for (const Job& job : m_jobs) {
            candidates.push_back(&job);
            if (job.tool)
                ++found[static_cast<std::size_t>(job.tool - kTools.data())];
        }
        std::lock_guard lock(m_statusMutex);
        for (std::size_t t = 0; t < kTools.size(); ++t)
            m_status.tools[t].files = found[t];
    } else {
        // Files that are not ours (another pattern) are of no interest.
        for (const std::string& path : onDisk.files) {
            auto it = m_jobIndex.find(path);
            // A SQLite store's writes land in its write-ahead log first.
            if (it == m_jobIndex.end() && path.size() > 4 && path.ends_with("-wal"))
                it = m_jobIndex.find(path.substr(0, path.size() - 4));
            if (it != m_jobIndex.end())
                candidates.push_back(&m_jobs[it->second]);
        }
    }

    // Only files whose identity, size or time changed are opened.
    std::vector<const Job*> changed;
    for (const Job* candidate : candidates) {
        const Job& job = *candidate;
        struct stat info {};
        if (::stat(job.path.c_str(), &info) != 0)
            continue; // deleted: what it held stays in the database
        const FileMark now = markOf(job.path, info);
        const auto mark = m_marks.find(job.path);
        if (mark != m_marks.end() && mark->second.device == now.device &&
            mark->second.inode == now.inode && mark->second.size == now.size &&
            mark->second.mtime == now.mtime)
            continue;
        changed.push_back(&job);
    }

    if (changed.empty())
        return finish();

    // Reading threads parse the files while this one stores what they hand
    // over, file by file in the order of `changed`.
    // Stored in slices of about m_sliceBytes, each holding its events with the
    // offsets and reader states that reach exactly them: the database writer
    // is never held for a whole first ingest, and a crash at any point loses
    // or repeats nothing.
    // Parsing is the larger half of a first ingest: each reader takes other files.
    const std::size_t readers = std::min<std::size_t>(
        {changed.size(), std::clamp(std::thread::hardware_concurrency(), 1U, kMaxReaders)});
    ReadAhead<ScanItem> queue(changed.size(), readers, kLaneItems, kLaneBytes);
    // About the memory an item read ahead takes: its events, their texts, and
    // the payloads kept as trees (a few times their text).
    const auto heldBytes = [](const ScanItem& item) {
        std::size_t bytes = sizeof(item) + item.state.size() + item.head.size() +
                            item.out.notes.size() * sizeof(TaskNote);
        for (const GenericEvent& event : item.out.events) {
            bytes += sizeof(GenericEvent) + event.taskId.size() + event.summary.size() +
                     event.uniqueKey.size() + event.payloadText.size();
            if (event.callKey)
                bytes += event.callKey->size();
            if (event.turnKey)
                bytes += event.turnKey->size();
            if (!event.payload.empty())
                bytes += treeBytes(event.payload);
        }
        return bytes;
    };

    const auto fileEnds = [](const ScanItem& item) { return item.checkpoint && item.final; };
    std::atomic<bool> abandon{false};
    // Events once stored go back to the reading thread that made them to be
    // freed: the storing one is the busier, and memory returns to the arena
    // it came from without waiting for the other reader's lock on it.
    std::mutex spentMutex;
    std::vector<std::vector<std::vector<GenericEvent>>> spent(readers);
    const auto freeSpent = [&](std::size_t lane) {
        std::vector<std::vector<GenericEvent>> drop;
        std::lock_guard lock(spentMutex);
        drop.swap(spent[lane]);
    };
    while (m_buffers.size() < readers)
        m_buffers.push_back(std::make_unique<char[]>(kReadBytes + kLinePadding));
    const auto read = [&](std::size_t lane) {
        {
            // On Linux each thread has its own nice value. A failure leaves it as it is.
            const auto self = static_cast<id_t>(::gettid());
            errno = 0;
            const int nice = ::getpriority(PRIO_PROCESS, self);
            if (errno == 0)
                ::setpriority(PRIO_PROCESS, self, std::min(nice + kReaderNiceness, 19));
        }
        try {
            while (!abandon && !m_stopping) {
                const std::optional<std::size_t> file = queue.claim(lane);
                if (!file ||
                    !scanFile(*file, *changed[*file], m_buffers[lane].get(), [&](ScanItem&& item) {
                        freeSpent(lane);
                        item.lane = lane;
                        const std::size_t bytes = heldBytes(item);
                        return !abandon && queue.push(lane, std::move(item), bytes);
                    }))
                    break;
            }
        } catch (const std::exception& error) {
            setError(std::string("could not read the watched files: ") + error.what());
            logError("collect", std::string("reading stopped: ") + error.what());
            queue.close();
        }
        queue.readerDone();
    };
    std::vector<std::thread> scanners;
    try {
        for (std::size_t lane = 0; lane < readers; ++lane)
            scanners.emplace_back(read, lane);
    } catch (const std::system_error& error) {
        if (scanners.empty()) {
            // No thread to read with (the system is out of threads): try next pass.
            setError(std::string("cannot start reading the watched files: ") + error.what());
            ++summary.errors;
            m_lookAgain = true;
            return finish();
        }
        // Fewer readers than planned: the lanes never started end at once.
        for (std::size_t lane = scanners.size(); lane < readers; ++lane)
            queue.readerDone();
    }

    std::size_t finished = 0;
    int slices = 0;
    bool largePass = false; // more than one slice stored
    for (bool more = true; more;) {
        // The write lock is taken only once something parsed is at hand: a
        // read that stalls (a network mount, a huge file) never holds up the
        // API's or the MCP server's writes.
        std::optional<ScanItem> first = queue.pop(fileEnds);
        if (!first)
            break;
        std::map<std::string, FileMark> marks;
        PassSummary attempt;
        try {
            m_database.write([&](Connection& db) {
                largePass = largePass || slices > 0;
                // The tasks' sums are re-derived once per slice, not per batch.
                EventStore::Batch upkeep(db);
                ReaderOutput batch;
                std::vector<std::pair<std::size_t, std::size_t>>
                    lanes;              // of the batch's events: lane, count
                bool uncovered = false; // events stored that no offset reaches yet
                const auto apply = [&] {
                    if (batch.events.empty() && batch.notes.empty())
                        return;
                    const GenericEvent* previous = nullptr;
                    for (const GenericEvent& event : batch.events) {
                        // Runs of one task's events are the rule.
                        if (!event.isHeartbeat() && !(previous && previous->tool == event.tool &&
                                                      previous->taskId == event.taskId))
                            attempt.taskKeys.insert(std::string(event.tool->key) + ":" +
                                                    event.taskId);
                        previous = &event;
                    }
                    attempt.events += m_events.applyIn(db, batch.events, upkeep).inserted;
                    m_events.noteIn(db, batch.notes, upkeep);
                    {
                        std::lock_guard lock(spentMutex);
                        if (lanes.size() == 1) {
                            spent[lanes.front().first].push_back(std::move(batch.events));
                        } else {
                            auto from = batch.events.begin();
                            for (const auto& [lane, count] : lanes) {
                                const auto to = from + static_cast<std::ptrdiff_t>(count);
                                spent[lane].emplace_back(std::make_move_iterator(from),
                                                         std::make_move_iterator(to));
                                from = to;
                            }
                        }
                    }
                    batch.clear();
                    lanes.clear();
                    uncovered = true;
                };
                std::int64_t bytes = 0;
                while (bytes < m_sliceBytes) {
                    // Items end at whole lines with their offsets, so the
                    // slice can end after any of them.
                    std::optional<ScanItem> item = first ? std::exchange(first, std::nullopt)
                                                   : uncovered
                                                       ? queue.pop(fileEnds)
                                                       : queue.popWithin(kWriterPatience, fileEnds);
                    if (!item) {
                        if (!queue.drained())
                            break; // the reader is slow: commit, wait without the lock
                        more = false;
                        if (uncovered || !batch.events.empty())
                            throw BackendError("reading stopped in the middle of a file");
                        break;
                    }
                    if (item->files > 0)
                        attempt.filePaths.insert(changed[item->job]->path);
                    attempt.lines += item->lines;
                    attempt.errors += item->errors;
                    if (const std::size_t count = item->out.events.size(); count > 0) {
                        if (!lanes.empty() && lanes.back().first == item->lane)
                            lanes.back().second += count;
                        else
                            lanes.emplace_back(item->lane, count);
                    }
                    appendTo(batch.events, item->out.events);
                    appendTo(batch.notes, item->out.notes);
                    if (batch.events.size() + batch.notes.size() >= kBatchEvents)
                        apply();
                    if (!item->checkpoint)
                        continue;
                    apply();
                    uncovered = false;
                    const Job& job = *changed[item->job];
                    if (item->opened)
                        storeFileRow(db, job, *item);
                    attempt.bytes += item->bytes;
                    bytes += item->bytes;
                    if (item->final) {
                        marks[job.path] = item->mark;
                        ++finished;
                    }
                }
                upkeep.finish();
            });
        } catch (const std::exception& error) {
            // Nothing of this slice was stored; the next pass reads its lines again.
            setError(std::string("could not store what was read: ") + error.what());
            logError("collect", std::string("slice rolled back: ") + error.what());
            summary.errors += attempt.errors + 1;
            m_lookAgain = true;
            abandon = true;
            queue.close();
            break;
        }
        ++slices;
        for (auto& [path, mark] : marks) {
            m_marks[path] = mark;
            m_lookAgain = m_lookAgain || mark.size < 0;
        }
        const bool readFiles = !attempt.filePaths.empty();
        summary.add(attempt);
        if (readFiles) {
            std::lock_guard lock(m_statusMutex);
            m_status.lastFlushAt = nowMillis();
        }
    }
    for (std::thread& scanner : scanners)
        scanner.join();
    if (largePass) {
        // The pages it cached are not what the next passes change.
        try {
            m_database.write([&](Connection& db) { db.exec("PRAGMA shrink_memory"); });
        } catch (const std::exception& error) {
            logWarning("collect", std::string("cannot shrink the writer's cache: ") + error.what());
        }
        // A large pass leaves a long log behind: copied now, and its file emptied.
        try {
            m_database.truncateLog();
        } catch (const std::exception& error) {
            logWarning("collect", error.what());
        }
    }
    // Files not finished (a stop, a failure) are looked at again next time.
    m_lookAgain = m_lookAgain || finished < changed.size();
    return finish();
}

void PassSummary::add(const PassSummary& later) {
    filePaths.insert(later.filePaths.begin(), later.filePaths.end());
    taskKeys.insert(later.taskKeys.begin(), later.taskKeys.end());
    files = static_cast<std::int64_t>(filePaths.size());
    tasks = static_cast<std::int64_t>(taskKeys.size());
    lines += later.lines;
    events += later.events;
    bytes += later.bytes;
    errors += later.errors;
    seconds += later.seconds;
}

void Collector::storeFileRow(Connection& db, const Job& job, const ScanItem& item) {
    db.cached("INSERT INTO files(path, device, inode, size, offset, mtime, last_error, line, "
              "reader_state, head) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
              "ON CONFLICT(path) DO UPDATE SET device = excluded.device, inode = excluded.inode, "
              "size = excluded.size, offset = excluded.offset, mtime = excluded.mtime, "
              "last_error = COALESCE(excluded.last_error, files.last_error), "
              "line = excluded.line, reader_state = excluded.reader_state, head = excluded.head")
        .bind(1, job.path)
        .bind(2, static_cast<std::int64_t>(item.mark.device))
        .bind(3, static_cast<std::int64_t>(item.mark.inode))
        .bind(4, item.size)
        .bind(5, item.offset)
        .bind(6, item.mark.mtime)
        .bind(7, item.fileError)
        .bind(8, item.line)
        .bind(9, item.state)
        .bind(10, item.head)
        .run();
}

bool Collector::scanFile(std::size_t index, const Job& job, char* buffer,
                         const std::function<bool(ScanItem&&)>& emit) {
    ScanItem pending;
    pending.job = index;
    // Non-blocking, so a pipe or device put where a log was cannot stall the open.
    const FileDescriptor fd(::open(job.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat info {};
    const bool opened = fd.get() >= 0 && ::fstat(fd.get(), &info) == 0;
    if (!opened || !S_ISREG(info.st_mode)) {
        setFileError(job.tool, job.path + (opened ? ": not a regular file" : ": cannot read: ") +
                                   (opened ? "" : std::strerror(errno)));
        pending.errors = 1;
        pending.checkpoint = true;
        pending.opened = false;
        pending.mark.size = -1; // try again next pass
        return emit(std::move(pending));
    }
    const FileMark mark = markOf(job.path, info);

    std::unique_ptr<LogReader> reader =
        job.tool ? makeLogReader(*job.tool, job.format, job.path) : makeGenericReader();
    const bool whole = reader->readsWholeFile();

    // Where the last stored slice left the file. Rows of files not yet
    // handed over are not written in this pass, so the committed row is current.
    std::int64_t offset = 0, line = 0;
    Json state;
    m_database.read([&](Connection& db) {
        auto& stored = db.cached("SELECT device, inode, offset, line, reader_state, head FROM "
                                 "files WHERE path = ?1");
        stored.bind(1, job.path);
        if (stored.step()) {
            const std::string head = stored.optionalText(5).value_or("");
            const std::int64_t storedOffset = stored.integer(2);
            // The same file, not shrunk, starting with the same bytes: go on where we were.
            // A file read as a whole keeps its reader's state while it is the same file.
            if (static_cast<std::uint64_t>(stored.integer(0)) == mark.device &&
                static_cast<std::uint64_t>(stored.integer(1)) == mark.inode &&
                (whole ||
                 (storedOffset <= info.st_size && headOf(fd.get(), headLength(head)) == head))) {
                offset = storedOffset;
                line = stored.integer(3);
                if (auto text = stored.optionalText(4)) {
                    try {
                        state = Json::parse(*text);
                    } catch (const Json::exception&) {
                        state = nullptr; // the reader starts afresh; keys keep re-reads harmless
                    }
                }
            }
        }
        stored.reset();
    });

    reader->restore(state);

    std::optional<std::string> fileError;
    std::int64_t consumed = offset;     // end of the last complete line
    std::int64_t checkpointed = offset; // what the last checkpoint reached
    Carry carry;                        // a line begun in an earlier chunk
    bool overlong = false;
    bool readAll = true;
    std::string head;

    const auto checkpoint = [&](bool final) {
        pending.checkpoint = true;
        pending.final = final;
        pending.mark = mark;
        // Not finished, or the reader holds lines back: look again next pass.
        if (final && (!readAll || reader->holdsBack()))
            pending.mark.size = -1;
        pending.size = info.st_size;
        pending.offset = consumed;
        pending.line = line;
        pending.fileError = fileError;
        pending.state = reader->save().dump(-1, ' ', false, Json::error_handler_t::replace);
        // Past its first bytes, a file's head is read once.
        if (head.empty() || consumed < kHeadBytes)
            head = headOf(fd.get(), consumed);
        pending.head = head;
        prepareForStore(pending.out.events);
        // Bytes that made lines; a partial line is counted when it is complete.
        pending.bytes = consumed - checkpointed;
        checkpointed = consumed;
        ScanItem next;
        next.job = index;
        return emit(std::exchange(pending, std::move(next)));
    };
    // `tooLong`: the line's bytes were dropped as they came; it is an error, not a blank.
    const auto takeLine = [&](std::string_view text, bool tooLong) {
        ++line;
        if (!text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        if (!tooLong && text.find_first_not_of(" \t") == std::string_view::npos)
            return;
        ++pending.lines;
        std::optional<LineError> error;
        if (tooLong)
            error = LineError{"line longer than " + std::to_string(kMaxLineBytes) + " bytes"};
        else
            error = reader->readPaddedLine(text, pending.out); // in the buffer or the carry
        if (error) {
            ++pending.errors;
            fileError = shortError(job.path + ":" + std::to_string(line) + ": " + error->reason);
            setFileError(job.tool, *fileError);
            logDebug("collect", *fileError);
        }
    };

    if (whole) {
        pending.files = 1;
        std::vector<std::string> errors;
        reader->readWholeFile(job.path, pending.out, errors);
        for (const std::string& reason : errors) {
            ++pending.errors;
            fileError = job.path + ": " + reason;
            logDebug("collect", *fileError);
        }
        if (fileError)
            setFileError(job.tool, *fileError, static_cast<std::int64_t>(errors.size()));
        consumed = info.st_size;
        // A store read a portion per pass counts once, with the portion that ends it.
        checkpointed = reader->holdsBack() ? consumed : 0;
        pending.lines = reader->holdsBack() ? 0 : 1;
    } else if (offset < info.st_size) {
        pending.files = 1;
        std::int64_t position = offset;
        std::int64_t handedAt = offset; // where the last chunk ended
        while (true) {
            if (m_stopping) {
                readAll = false;
                break;
            }
            // A slice's worth: stored up to the end of the last whole line.
            if (consumed - checkpointed >= m_sliceBytes && !checkpoint(false))
                return false;
            // The rest of a line begun earlier is read straight after its
            // first bytes, not copied there from the buffer: long lines
            // hold most of a transcript's bytes.
            const bool intoCarry = !carry.empty() && !overlong;
            char* into = intoCarry ? carry.room(kReadBytes) : buffer;
            const ssize_t got = ::pread(fd.get(), into, kReadBytes, position);
            if (got < 0) {
                ++pending.errors;
                fileError = job.path + ": cannot read: " + std::strerror(errno);
                setFileError(job.tool, *fileError);
                readAll = false;
                break;
            }
            if (got == 0)
                break;
            const std::string_view chunk(into, static_cast<std::size_t>(got));
            if (intoCarry)
                carry.grow(chunk.size());
            std::size_t from = 0;
            for (std::size_t newline; (newline = chunk.find('\n', from)) != std::string_view::npos;
                 from = newline + 1) {
                const std::string_view piece = chunk.substr(from, newline - from);
                if (intoCarry && from == 0) {
                    // The carried line ends here; what follows it in the carry
                    // is read in place like the buffer.
                    const std::string_view whole(carry.data(),
                                                 carry.size() - chunk.size() + newline);
                    takeLine(whole, whole.size() > kMaxLineBytes);
                } else if (intoCarry || (carry.empty() && !overlong)) {
                    takeLine(piece, piece.size() > kMaxLineBytes);
                } else {
                    if (!overlong)
                        carry.append(piece);
                    takeLine(carry.view(), overlong || carry.size() > kMaxLineBytes);
                    carry.clear();
                    overlong = false;
                }
                consumed = position + static_cast<std::int64_t>(newline) + 1;
            }
            if (intoCarry) {
                // The line goes on past this read, or a new one began in it.
                if (from > 0)
                    carry.keepFrom(carry.size() - (chunk.size() - from));
            } else if (!overlong) {
                carry.append(chunk.substr(from));
            }
            if (!overlong && carry.size() > kMaxLineBytes) {
                overlong = true;
                carry.release();
            }
            position += got;
            // Handed over chunk by chunk with the offset reached, so storing
            // overlaps reading and any item can end a write transaction. At
            // the size the file had, the final checkpoint follows at once.
            if (position != info.st_size && position - handedAt >= std::int64_t(kChunkBytes)) {
                handedAt = position;
                if ((consumed > checkpointed || !pending.out.events.empty() ||
                     !pending.out.notes.empty()) &&
                    !checkpoint(false))
                    return false;
            }
        }
    }
    reader->finish(pending.out);
    return checkpoint(true);
}

} // namespace quorvane::backend
