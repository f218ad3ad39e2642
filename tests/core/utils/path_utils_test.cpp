/*
 * Checks the path helpers and the places where the application looks for its data directory, admin
 * token and backend program. The textual helpers are compared with fixed results. The lookup tests
 * change environment variables or the working directory through scoped objects, and build small
 * file trees in temporary directories where real files matter. The expected lists are in order,
 * because the order of candidates decides which one is taken.
 */
#include "utils/app_paths.h"
#include "utils/errors.h"
#include "utils/path_utils.h"

#include "support/qt_printers.h"
#include "support/scoped_env.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

using namespace quorvane;
using quorvane::test::ScopedCurrentDir;
using quorvane::test::ScopedEnv;

namespace {

TEST(PathUtils, TextualRules) {
    // Empty parts add no separator, and an absolute part discards what came before it, so /a, /b,
    // c joins to /b/c.
    EXPECT_EQ(joinPath("", "admin-token"), "admin-token");
    EXPECT_EQ(joinPath("/a", "", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(joinPath("/a", "/b", "c"), "/b/c");
    EXPECT_EQ(joinPath("", ""), "");

    const struct {
        const char* in;
        const char* out;
    } normalizeRows[] = {{"/a/./b/../c/", "/a/c"},
                         {"a//b", "a/b"},
                         {"../../x", "../../x"},
                         {"a/../../x", "../x"},
                         {"/../x", "/x"},
                         {"/", "/"},
                         {"a/..", "."},
                         {"", "."},
                         {"./a", "a"},
                         {"/a/b/..", "/a"}};
    for (const auto& row : normalizeRows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(normalizePath(row.in), row.out);
    }

    EXPECT_EQ(parentPath("/a/b"), "/a");
    // A trailing slash does not count as a level of its own.
    EXPECT_EQ(parentPath("/a/b/"), "/a");
    EXPECT_EQ(parentPath("/a"), "/");
    EXPECT_EQ(parentPath("/"), "/");
    EXPECT_EQ(parentPath("a"), ".");

    EXPECT_EQ(absolutePath("/x"), "/x");
    EXPECT_EQ(absolutePath("x"), QDir::currentPath() + "/x");
}

TEST(PathUtils, ResolveSafeDataDir) {
    QTemporaryDir cwd;
    // Declared after cwd and so destroyed before it, which ends the stay in the directory before
    // that directory is removed.
    ScopedCurrentDir inCwd(cwd.path());
    // Read back instead of using cwd.path(), because the current path can be spelled differently
    // when the temporary directory lies behind a link.
    const QString here = QDir::currentPath();

    EXPECT_EQ(resolveSafeDataDir("  data \t"), here + "/data");
    EXPECT_EQ(resolveSafeDataDir("/srv//d/./e/"), "/srv/d/e");

    const struct {
        const char* in;
        const char* message;
    } failures[] = {
        {"   ", "Data directory path is empty"},
        {"", "Data directory path is empty"},
        {"/x/../y", "Invalid data directory path: /x/../y"},
        {" a..b ", "Invalid data directory path:  a..b "},
    };
    for (const auto& row : failures) {
        SCOPED_TRACE(row.in);
        try {
            resolveSafeDataDir(row.in);
            // Reached only when nothing was thrown, so an accepted bad path fails the row.
            ADD_FAILURE() << "accepted";
        } catch (const InvalidArgument& e) {
            EXPECT_EQ(e.text(), row.message);
        }
    }
}

using OptText = std::optional<QString>;

TEST(AppPaths, InstallLayoutFollowsTheEnvironment) {
    const struct Row {
        const char* name;
        OptText home, userProfile, appData, xdgDataHome;
        OptText expectedHome;
        QString dataDir;
        // In these rows {} stands for an unset variable and "" for one that is set but empty, and
        // the two can lead to different results. The home comes from HOME, then USERPROFILE, then
        // APPDATA, and an empty HOME ends the search. Without a home there is no layout at all,
        // even if XDG_DATA_HOME is set; the data directory is then an empty string, the others
        // nullopt.
        OptText prefix, bin, legacyBin;
    } rows[] = {
        {"HOME only",
         "/h",
         {},
         {},
         {},
         "/h",
         "/h/.local/share/QuorvaneLite/data",
         "/h/.local/share/QuorvaneLite",
         "/h/.local/share/QuorvaneLite/bin",
         "/h/.local/share/quorvane-lite/bin"},
        {"XDG_DATA_HOME and HOME",
         "/h",
         {},
         {},
         "/d",
         "/h",
         "/d/QuorvaneLite/data",
         "/d/QuorvaneLite",
         "/d/QuorvaneLite/bin",
         "/d/quorvane-lite/bin"},
        {"empty XDG_DATA_HOME is ignored",
         "/h",
         {},
         {},
         "",
         "/h",
         "/h/.local/share/QuorvaneLite/data",
         "/h/.local/share/QuorvaneLite",
         "/h/.local/share/QuorvaneLite/bin",
         "/h/.local/share/quorvane-lite/bin"},
        {"USERPROFILE when HOME is unset",
         {},
         "/u",
         "/a",
         {},
         "/u",
         "/u/.local/share/QuorvaneLite/data",
         "/u/.local/share/QuorvaneLite",
         "/u/.local/share/QuorvaneLite/bin",
         "/u/.local/share/quorvane-lite/bin"},
        {"APPDATA last",
         {},
         {},
         "/a",
         {},
         "/a",
         "/a/.local/share/QuorvaneLite/data",
         "/a/.local/share/QuorvaneLite",
         "/a/.local/share/QuorvaneLite/bin",
         "/a/.local/share/quorvane-lite/bin"},
        {"empty HOME means no home, without looking further",
         "",
         "/u",
         "/a",
         {},
         {},
         "",
         {},
         {},
         {}},
        {"XDG_DATA_HOME without any home", {}, {}, {}, "/d", {}, "", {}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Made anew for each row, so its lifetime ends before the next row begins.
        ScopedEnv env;
        env.assign("HOME", row.home);
        env.assign("USERPROFILE", row.userProfile);
        env.assign("APPDATA", row.appData);
        env.assign("XDG_DATA_HOME", row.xdgDataHome);
        EXPECT_EQ(AppPaths::homeDir(), row.expectedHome);
        EXPECT_EQ(AppPaths::installedDataDir(), row.dataDir);
        EXPECT_EQ(AppPaths::installedPrefixDir(), row.prefix);
        EXPECT_EQ(AppPaths::installedBinDir(), row.bin);
        EXPECT_EQ(AppPaths::legacyLinuxInstallBinDir(), row.legacyBin);
        // The candidate list follows from the two bin directories, with the current one ahead of
        // the legacy one. It is empty when there is no home.
        QStringList installed;
        if (row.bin)
            installed << *row.bin + "/quorvane-lite";
        if (row.legacyBin)
            installed << *row.legacyBin + "/quorvane-lite";
        EXPECT_EQ(AppPaths::installedBackendBinaryCandidates(), installed);
    }
}

TEST(AppPaths, AdminTokenFileCandidatesAreDistinct) {
    ScopedEnv env;
    env.set("HOME", "/h");
    env.unset("XDG_DATA_HOME");

    // The directory /srv/m/data is passed in the list and also lies under the last argument, yet
    // its token file is expected once.
    QStringList all;
    for (const QString& path :
         AppPaths::adminTokenFileCandidates("/srv/a", {"/srv/m/data"}, "/srv/m"))
        all << path;
    EXPECT_EQ(all, QStringList({"/srv/a/admin-token", "/srv/m/data/admin-token",
                                "/h/.local/share/QuorvaneLite/data/admin-token"}));

    // With no home and no directories given, what remains is the bare relative name, again only
    // once. It matches joinPath, which adds no slash after an empty part.
    env.set("HOME", "");
    all.clear();
    for (const QString& path : AppPaths::adminTokenFileCandidates("", {}, ""))
        all << path;
    EXPECT_EQ(all, QStringList({"admin-token"}));
}

void touch(const QString& path) {
    // Opening a file for writing does not create its directories, so they are made first.
    QDir().mkpath(parentPath(path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
}

TEST(AppPaths, ResolveBackendBinaryPrefersTheShippedExecutable) {
    QTemporaryDir root;
    ScopedEnv env;
    env.set("HOME", root.path() + "/home");
    // A set XDG_DATA_HOME would replace .local/share under the temporary home, and the files
    // created below would not be found.
    env.unset("XDG_DATA_HOME");
    const QString appDir = root.path() + "/app";
    touch(appDir + "/quorvane-lite-app");
    // The application is started through a link; its real directory counts.
    QDir().mkpath(root.path() + "/links");
    QFile::link(appDir + "/quorvane-lite-app", root.path() + "/links/app");
    const AppPaths paths(root.path() + "/links/app");
    // The expected path lies beside the link's target. Taking the directory of the link itself
    // would give links/quorvane-lite.
    EXPECT_EQ(paths.bundledBackendBinaryCandidates(), QStringList{appDir + "/quorvane-lite"});

    EXPECT_EQ(paths.resolveBackendBinary(), std::nullopt);

    // The candidates appear from least to most preferred and the earlier ones stay in place, so
    // each new one must win over those already there.
    const QString legacy = root.path() + "/home/.local/share/quorvane-lite/bin/quorvane-lite";
    touch(legacy);
    EXPECT_EQ(paths.resolveBackendBinary(), legacy);

    // A directory of that name is not an executable; a link to a file is.
    const QString installed = root.path() + "/home/.local/share/QuorvaneLite/bin/quorvane-lite";
    // This also creates the bin directory, which outlives the removal below and is needed for the
    // link.
    QDir().mkpath(installed);
    EXPECT_EQ(paths.resolveBackendBinary(), legacy);
    // A link cannot be created while something else has its name.
    QDir(installed).removeRecursively();
    QFile::link(legacy, installed);
    EXPECT_EQ(paths.resolveBackendBinary(), installed);

    touch(appDir + "/quorvane-lite");
    EXPECT_EQ(paths.resolveBackendBinary(), appDir + "/quorvane-lite");
}

TEST(AppPaths, HasManagerDist) {
    QTemporaryDir root;
    touch(root.path() + "/m/dist/index.js");
    QDir().mkpath(root.path() + "/n/dist/index.js"); // a directory, not a file
    EXPECT_TRUE(AppPaths::hasManagerDist(root.path() + "/m"));
    EXPECT_FALSE(AppPaths::hasManagerDist(root.path() + "/n"));
    EXPECT_FALSE(AppPaths::hasManagerDist(root.path() + "/missing"));

    // An empty manager path stands for the current directory, which now holds dist/index.js.
    ScopedCurrentDir inM(root.path() + "/m");
    EXPECT_TRUE(AppPaths::hasManagerDist(""));
}

} // namespace
