// The write-ahead log is copied into the database beside the writer: the copy
// reaches the database file without the writer's help, the log stays bounded
// while the writer commits without pause, and what was committed stays
// readable throughout.
#include "backend_process.h"

#include "store/database.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>

namespace quorvane::backend::test {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kKiB = 1024;
constexpr int kRowBytes = 8 * 1024;

std::int64_t fileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : 0;
}

// One transaction of `rows` new rows of kRowBytes each.
void writeRows(Database& database, int first, int rows) {
    database.write([&](Connection& db) {
        for (int i = first; i < first + rows; ++i)
            db.cached("INSERT INTO blobs(id, body) VALUES(?1, zeroblob(?2))")
                .bind(1, i)
                .bind(2, kRowBytes)
                .run();
    });
}

std::int64_t rowCount(Database& database) {
    return database.read([](Connection& db) {
        auto& count = db.cached("SELECT COUNT(*) FROM blobs");
        count.step();
        const std::int64_t rows = count.integer(0);
        count.reset();
        return rows;
    });
}

TEST(DatabaseLog, TheCopyReachesTheDatabaseWhileTheWriterNeverWaits) {
    TempDir dir;
    const std::string path = dir.path() + "/log.db";
    // The writer itself never copies: only the thread beside it does.
    Database database(path, LogLimits{64 * kKiB, 1024 * 1024 * kKiB});
    database.write(
        [](Connection& db) { db.exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, body BLOB)"); });
    const std::int64_t before = fileSize(path);
    constexpr int kRows = 200;
    for (int i = 0; i < kRows; i += 10)
        writeRows(database, i, 10);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (fileSize(path) < before + kRows * kRowBytes &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(fileSize(path), before + kRows * kRowBytes) << "the log was not copied";
    EXPECT_EQ(rowCount(database), kRows);
}

TEST(DatabaseLog, StaysBoundedAndReadableWhileTheWriterCommitsWithoutPause) {
    TempDir dir;
    const std::string path = dir.path() + "/log.db";
    const std::int64_t waitAt = 512 * kKiB;
    Database database(path, LogLimits{128 * kKiB, waitAt});
    database.write(
        [](Connection& db) { db.exec("CREATE TABLE blobs(id INTEGER PRIMARY KEY, body BLOB)"); });

    constexpr int kRowsPerCommit = 16;
    constexpr int kCommits = 100;
    std::int64_t longest = 0;
    for (int c = 0; c < kCommits; ++c) {
        writeRows(database, c * kRowsPerCommit, kRowsPerCommit);
        longest = std::max(longest, fileSize(path + "-wal"));
        // Another connection sees every committed transaction at once.
        ASSERT_EQ(rowCount(database), (c + 1) * kRowsPerCommit);
    }
    // At most the limit and the transaction that passed it (its pages and
    // the frames' headers); without the writer's wait the log would hold all
    // of the 12 MB written.
    EXPECT_LE(longest, waitAt + 2 * kRowsPerCommit * kRowBytes + 256 * kKiB);

    database.truncateLog();
    EXPECT_EQ(fileSize(path + "-wal"), 0);
    EXPECT_GE(fileSize(path), kCommits * kRowsPerCommit * kRowBytes);
    EXPECT_EQ(rowCount(database), kCommits * kRowsPerCommit);
}

} // namespace
} // namespace quorvane::backend::test
