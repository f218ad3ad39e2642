/*
 * Runs the database deletion and the CSV export against real files in temporary directories. The
 * deletion tests share a fixture that creates a fresh data directory; each test fills it with
 * files and links, calls the deletion and checks both the error text and what is left on disk. The
 * export tests steer the target folder through HOME and USERPROFILE. Both kinds turn a finished
 * task into plain text with failureOf(), where the empty text stands for success.
 */
#include "services/platform_file_ops.h"
#include "utils/errors.h"

#include "support/qt_printers.h"
#include "support/scoped_env.h"
#include "support/task_outcome.h"

#include <QCoro/QCoroTask>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quorvane;
using quorvane::test::ScopedCurrentDir;
using quorvane::test::ScopedEnv;
using quorvane::test::waitForOutcome;

namespace {

void writeFile(const QString& path, const QByteArray& content = "x") {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// QFileInfo::exists() follows links and is false for a dangling one, so the link itself is asked
// for as well.
bool exists(const QString& path) {
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

// The failure text of a task, or the empty text when it succeeded.
template <typename T> QString failureOf(QCoro::Task<T> task) {
    const auto outcome = waitForOutcome(std::move(task));
    return outcome.error ? outcome.errorText() : QString();
}

class DeleteDatabaseFiles : public ::testing::Test {
protected:
    QString dir() const { return m_root.path() + "/data"; }
    // The suffix picks the file: "" is the database itself, "-shm" and "-wal" are its companions.
    QString file(const char* suffix) const { return dir() + "/quorvane-lite.db" + suffix; }
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(dir())); }

    QTemporaryDir m_root;
};

TEST_F(DeleteDatabaseFiles, DeletesWhatExistsAndSkipsTheRest) {
    writeFile(file(""));
    writeFile(dir() + "/admin-token");
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles("  " + dir() + " ")), "");
    EXPECT_FALSE(exists(file("")));
    EXPECT_TRUE(exists(dir() + "/admin-token"));

    // All three, with a dangling link and a directory standing in for files.
    writeFile(file(""));
    QDir().mkpath(file("-shm"));
    QFile::link(m_root.path() + "/nowhere", file("-wal"));
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles(dir())), "");
    EXPECT_FALSE(exists(file("")));
    EXPECT_TRUE(QFileInfo(file("-shm")).isDir());
    EXPECT_TRUE(QFileInfo(file("-wal")).isSymLink());
}

TEST_F(DeleteDatabaseFiles, ALinkInsideTheDirectoryIsRemovedNotItsTarget) {
    writeFile(file(""));
    writeFile(dir() + "/real-wal");
    // The target lies in the data directory, so the link passes the location check; what must go
    // is the link, while real-wal keeps its content.
    QFile::link(dir() + "/real-wal", file("-wal"));
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles(dir())), "");
    EXPECT_FALSE(exists(file("-wal")));
    EXPECT_TRUE(exists(dir() + "/real-wal"));
}

TEST_F(DeleteDatabaseFiles, ACompanionLinkingOutsideStopsEverything) {
    const QString outside = m_root.path() + "/elsewhere/victim";
    QDir().mkpath(m_root.path() + "/elsewhere");
    writeFile(outside);
    writeFile(file(""));
    // The database and this companion are valid on their own. Deleting each file right after its
    // own check would already have removed the database by the time the bad link was found.
    writeFile(file("-shm"));
    ASSERT_TRUE(QFile::link(outside, file("-wal")));

    // The message names the resolved target, not the link. The expected path is canonical too,
    // because the temporary directory may itself be reached through a link.
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles(dir())),
              "File outside data directory: " + QFileInfo(outside).canonicalFilePath());
    // Nothing is half deleted.
    EXPECT_TRUE(exists(file("")));
    EXPECT_TRUE(exists(file("-shm")));
    EXPECT_TRUE(exists(file("-wal")));
    EXPECT_TRUE(exists(outside));
}

TEST_F(DeleteDatabaseFiles, ADirectoryReachedThroughALinkFailsOnTheFirstFile) {
    writeFile(file(""));
    writeFile(file("-wal"));
    const QString viaLink = m_root.path() + "/link-to-data";
    ASSERT_TRUE(QFile::link(dir(), viaLink));

    // Both files resolve into the real directory, which is not the path that was passed in. The
    // error names the database, so it is checked before -wal.
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles(viaLink)),
              "File outside data directory: " + QFileInfo(file("")).canonicalFilePath());
    EXPECT_TRUE(exists(file("")));
    EXPECT_TRUE(exists(file("-wal")));
}

TEST_F(DeleteDatabaseFiles, RejectsUnsafeDirectories) {
    writeFile(file(""));
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles(" ")), "Data directory path is empty");
    // This leads back to the very same directory, yet it is refused for the ".." in its text.
    const QString sneaky = dir() + "/../data";
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles(sneaky)),
              "Invalid data directory path: " + sneaky);
    EXPECT_TRUE(exists(file("")));

    // A relative directory is taken from the current directory.
    ScopedCurrentDir inRoot(m_root.path());
    EXPECT_EQ(failureOf(deleteSqliteDatabaseFiles("data")), "");
    EXPECT_FALSE(exists(file("")));
}

TEST(SaveCsvExport, WritesIntoDownloadsOrHome) {
    QTemporaryDir home;
    ScopedEnv env;
    env.set("HOME", home.path());
    const QString csv = QStringLiteral("id,title\n1,Café ☕\n");

    // No Downloads folder: the home directory itself.
    QString path = *waitForOutcome(saveCsvExport(csv, "quorvane-tasks-1.csv")).value;
    EXPECT_EQ(path, home.path() + "/quorvane-tasks-1.csv");

    ASSERT_TRUE(QDir(home.path()).mkdir("Downloads"));
    const QString target = home.path() + "/Downloads/quorvane-tasks-1.csv";
    // Longer than the new content, so a write that did not truncate would leave a tail behind and
    // fail the comparison below.
    writeFile(target, "an older and much longer content that must not survive");
    path = *waitForOutcome(saveCsvExport(csv, "quorvane-tasks-1.csv")).value;
    EXPECT_EQ(path, target);
    QFile written(target);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(), csv.toUtf8());

    // USERPROFILE stands in for an unset HOME.
    env.unset("HOME");
    env.set("USERPROFILE", home.path());
    EXPECT_EQ(waitForOutcome(saveCsvExport(csv, "b.csv")).value, home.path() + "/Downloads/b.csv");
}

TEST(SaveCsvExport, Failures) {
    QTemporaryDir home;
    ScopedEnv env;
    env.unset("HOME");
    env.unset("USERPROFILE");
    EXPECT_EQ(failureOf(saveCsvExport("a", "a.csv")),
              "Could not determine a home directory to save into");
    // A HOME that is set but empty is an error of its own: USERPROFILE is valid here and still not
    // used, as the empty directory below shows.
    env.set("HOME", "");
    env.set("USERPROFILE", home.path());
    EXPECT_EQ(failureOf(saveCsvExport("a", "a.csv")),
              "Could not determine a home directory to save into");
    EXPECT_TRUE(QDir(home.path()).isEmpty());

    // A file-system failure reaches the caller.
    env.set("HOME", home.path() + "/missing");
    // The export does not create a missing home directory, so opening the file fails.
    EXPECT_TRUE(failureOf(saveCsvExport("a", "a.csv")).startsWith("Could not write "));
}

} // namespace
