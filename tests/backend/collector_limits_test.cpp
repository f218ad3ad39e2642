// What the collector must not do with hostile or odd watch paths: follow
// links out of them, lose an overlong line silently, hold the database's
// write lock while a read stalls, or match names in exponential time.
#include "collect_fixture.h"

#include "collect/watch_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <filesystem>
#include <future>
#include <thread>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each step of n adds 1000 to the last argument: n = 2 gives 1709287202000, so lines with
// different n differ.
std::string hookLine(const std::string& task, int n) {
    return event("WINDSURF", task, "EDIT", 1709287200000 + n * 1000).dump() + "\n";
}

TEST(CollectorLimits, LinksAreFollowedOnlyInsideTheWatchRoots) {
    CollectFixture fx;
    const std::string root = fx.root() + "/repos";
    const std::string elsewhere = fx.root() + "/elsewhere";
    for (const std::string& path :
         {root + "/a.jsonl", root + "/shared/b.jsonl", elsewhere + "/secret.jsonl"})
        CollectFixture::write(path, "");
    // This link leads to the whole disk and, through it, back to the root itself: a walk that
    // followed it would leave the tree and could come round again.
    fs::create_directory_symlink("/", root + "/everything");
    fs::create_directory_symlink(elsewhere, root + "/out");
    fs::create_symlink(elsewhere + "/secret.jsonl", root + "/secret-link.jsonl");
    // Gives b.jsonl a second path inside the root. Directories reached twice count once, while a
    // link to a file is listed under its own name beside its target, as a-link.jsonl is.
    fs::create_directory_symlink(root + "/shared", root + "/in");
    fs::create_symlink(root + "/a.jsonl", root + "/a-link.jsonl");

    std::vector<std::string> watched;
    std::vector<std::string> found;
    for (const std::string& path : findFiles({root}, "*.jsonl", &watched)) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // check.
        EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
        found.push_back(fs::path(path).filename().string());
    }
    // The order of a directory walk is not fixed, so the names are sorted before they are
    // compared.
    std::sort(found.begin(), found.end());
    // b.jsonl once, through its directory or the link inside the root to it.
    EXPECT_EQ(found, (std::vector<std::string>{"a-link.jsonl", "a.jsonl", "b.jsonl"}));
    for (const std::string& dir : watched) {
        EXPECT_EQ(dir.find("/everything"), std::string::npos) << dir;
        EXPECT_EQ(dir.find("/out"), std::string::npos) << dir;
    }
    // A root that is itself a link is resolved, and walked.
    fs::create_directory_symlink(root, fx.root() + "/root-link");
    // The result keeps the root as the caller spelled it, root-link and not repos.
    EXPECT_EQ(findFiles({fx.root() + "/root-link"}, "a.jsonl"),
              (std::vector<std::string>{fx.root() + "/root-link/a.jsonl"}));
}

TEST(CollectorLimits, NamePatternsMatchLikeTheShellInLinearTime) {
    struct Row {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The rows hold bare pointers into these two strings, so both must outlive the table. The name
    // has no b, so a backtracking matcher would try every way of sharing the letters among the
    // stars before giving up.
    const std::string as(64, 'a');
    const std::string stars = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
    // A pattern has to cover the whole name, an unclosed bracket stands for itself, and a
    // backslash makes the star an ordinary character.
    const Row rows[] = {
        {"*.jsonl", "s.jsonl", true},
        {"*.jsonl", "s.jsonl.bak", false},
        {"*.jsonl", ".jsonl", true},
        {".aider.chat.history.md", ".aider.chat.history.md", true},
        {"warp.sqlite", "warp.sqlite-wal", false},
        {"?.json", "a.json", true},
        {"?.json", "ab.json", false},
        {"log-[0-9].txt", "log-7.txt", true},
        {"log-[!0-9].txt", "log-7.txt", false},
        {"log-[!0-9].txt", "log-x.txt", true},
        {"a[b", "a[b", true},
        {"\\*.md", "*.md", true},
        {"\\*.md", "x.md", false},
        {"*", "", true},
        {"", "x", false},
        // Exponential for a backtracking matcher; immediate here.
        {stars.c_str(), as.c_str(), false},
        {"*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a", as.c_str(), true},
    };
    for (const Row& row : rows)
        EXPECT_EQ(nameMatches(row.pattern, row.name), row.matches)
            << row.pattern << " vs " << row.name;
}

TEST(CollectorLimits, ALineOverTheLimitIsCountedAndReportedAndTheNextLineIsRead) {
    CollectFixture fx;
    const std::string file = fx.dataDir() + "/hooks/big.jsonl";
    // One byte over the limit: 16777217 against 16777216. The good lines on either side show that
    // neither is lost with it.
    CollectFixture::write(file, hookLine("t", 1) + std::string(16 * 1024 * 1024 + 1, 'x') + "\n" +
                                    hookLine("t", 2));
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.events, 2);
    EXPECT_EQ(summary.errors, 1);
    const auto error = fx.collector().status().lastError;
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, file + ":2: line longer than 16777216 bytes");
    // The stored offset is at the end of the file, so the overlong line has been passed and not
    // left to be read again.
    EXPECT_EQ(fx.count("SELECT offset FROM files WHERE path = '" + file + "'"),
              static_cast<std::int64_t>(fs::file_size(file)));
}

TEST(CollectorLimits, ReadingAFileThatNeverEndsDoesNotHoldTheWriteLock) {
    CollectFixture fx;
    CollectFixture::write(fx.dataDir() + "/hooks/a.jsonl", hookLine("t", 1));
    // Zeros without a newline, read for minutes: a stand-in for a stalled mount.
    const std::string endless = fx.dataDir() + "/hooks/endless.jsonl";
    const int fd = ::open(endless.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Extends the empty file to 512 GiB without writing any data; the part never written reads as
    // zeros.
    ASSERT_EQ(::ftruncate(fd, 512LL * 1024 * 1024 * 1024), 0);
    ::close(fd);

    fx.collector().start(50ms);
    // Gives the background pass time to get into the endless file, since the write proves
    // something only while that read is going on.
    std::this_thread::sleep_for(500ms);
    // Runs on its own thread so that a blocked write shows up as a timeout below. The statement
    // changes nothing; getting through write() is what counts.
    auto write = std::async(std::launch::async, [&] {
        fx.database().write([](Connection& db) { db.exec("PRAGMA user_version"); });
    });
    EXPECT_EQ(write.wait_for(2s), std::future_status::ready);
    fx.collector().stop(); // ends the read, so a failure above does not hang
    // Rethrows whatever the write threw, so a failed write is not taken for a quick one.
    write.get();
}

TEST(CollectorLimits, ProcessesOpeningANewDatabaseTogetherAllMigrateIt) {
    TempDir dir;
    // The outcome depends on timing, so the race is run many times, each on a fresh path.
    for (int round = 0; round < 50; ++round) {
        const std::string path = dir.path() + "/db" + std::to_string(round) + ".db";
        // Holds both threads until each is running, so that they open the missing file as nearly
        // together as possible.
        std::barrier start(2);
        std::atomic<int> opened{0};
        std::vector<std::string> errors(2);
        std::vector<std::thread> openers;
        for (int i = 0; i < 2; ++i) {
            openers.emplace_back([&, i] {
                start.arrive_and_wait();
                try {
                    Database database(path);
                    ++opened;
                } catch (const std::exception& error) {
                    // Each thread writes only its own slot, so no lock is needed. An exception
                    // leaving the thread would end the whole process.
                    errors[static_cast<std::size_t>(i)] = error.what();
                }
            });
        }
        for (std::thread& opener : openers)
            opener.join();
        ASSERT_EQ(opened, 2) << "round " << round << ": " << errors[0] << errors[1];
    }
}

} // namespace
} // namespace quorvane::backend::test
