/*
 * Derives the install layout, backend executable, admin-token files and child environment from
 * environment variables and the executable's location. The installed paths build on each other:
 * homeDir feeds installedDataDir, whose parent is the prefix, which in turn holds bin. A missing
 * home directory travels down that chain as an empty text or nullopt. The backend lookup tries the
 * executable's own directory before the installed ones.
 */
#include "utils/app_paths.h"

#include "models/app_config.h"
#include "utils/errors.h"
#include "utils/path_utils.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSet>

namespace quorvane {

namespace {

const QString kBackendExecutable = QStringLiteral("quorvane-lite");

QString resolvedExecutablePath(const QString& given) {
    const QString path = given.isEmpty() ? QCoreApplication::applicationFilePath() : given;
    // canonicalFilePath returns an empty text when the file does not exist; the unresolved path is
    // then kept, so a made-up path still works.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

// XDG_DATA_HOME when set and not empty, else home/.local/share.
QString dataHome(const QString& home) {
    // An unset variable reads as empty here, so unset and empty take the same fallback.
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    return xdg.isEmpty() ? joinPath(home, ".local", "share") : xdg;
}

} // namespace

AppPaths::AppPaths(const QString& executablePath)
    : m_executablePath(resolvedExecutablePath(executablePath)) {}

std::optional<QString> AppPaths::homeDir() {
    for (const char* name : {"HOME", "USERPROFILE", "APPDATA"}) {
        if (!qEnvironmentVariableIsSet(name))
            continue;
        const QString value = qEnvironmentVariable(name);
        // A variable that is set but empty ends the search: with HOME empty, USERPROFILE is not
        // consulted.
        if (value.isEmpty())
            return std::nullopt;
        return value;
    }
    return std::nullopt;
}

QString AppPaths::installedDataDir() {
    const auto home = homeDir();
    if (!home)
        return {};
    return joinPath(dataHome(*home), "QuorvaneLite", "data");
}

std::optional<QString> AppPaths::installedPrefixDir() {
    const QString data = installedDataDir();
    if (data.isEmpty())
        return std::nullopt;
    // For home /home/u without XDG_DATA_HOME, data is /home/u/.local/share/QuorvaneLite/data and
    // the prefix is the QuorvaneLite directory above it.
    return parentPath(data);
}

std::optional<QString> AppPaths::installedBinDir() {
    const auto prefix = installedPrefixDir();
    if (!prefix)
        return std::nullopt;
    return joinPath(*prefix, "bin");
}

std::optional<QString> AppPaths::legacyLinuxInstallBinDir() {
    const auto home = homeDir();
    if (!home)
        return std::nullopt;
    // Differs from the current layout in the directory name, so both can exist side by side under
    // the same data home.
    return joinPath(dataHome(*home), "quorvane-lite", "bin");
}

QString AppPaths::executableDir() const {
    return parentPath(m_executablePath);
}

QStringList AppPaths::bundledBackendBinaryCandidates() const {
    return {joinPath(executableDir(), kBackendExecutable)};
}

QStringList AppPaths::installedBackendBinaryCandidates() {
    QStringList candidates;
    if (const auto bin = installedBinDir())
        candidates.append(joinPath(*bin, kBackendExecutable));
    if (const auto legacy = legacyLinuxInstallBinDir())
        candidates.append(joinPath(*legacy, kBackendExecutable));
    return candidates;
}

std::optional<QString> AppPaths::resolveBackendBinary() const {
    // Order decides the result: a backend shipped beside the executable wins over an installed
    // one.
    for (const QString& candidate :
         bundledBackendBinaryCandidates() + installedBackendBinaryCandidates()) {
        if (fileExists(candidate))
            return candidate;
    }
    return std::nullopt;
}

bool AppPaths::hasManagerDist(const QString& directory) {
    try {
        return fileExists(joinPath(directory, "dist", "index.js"));
    } catch (const FileSystemError&) {
        // An unreachable directory is simply not a manager checkout.
        return false;
    }
}

// The parameters are taken by value because the coroutine runs later, on iteration; references to
// a caller's temporaries could dangle by then.
QCoro::Generator<QString> AppPaths::adminTokenFileCandidates(QString dataDir, QStringList extraDirs,
                                                             QString managerPath) {
    QStringList dirs;
    if (!dataDir.isEmpty())
        dirs.append(dataDir);
    if (!managerPath.isEmpty())
        dirs.append(joinPath(managerPath, "data"));
    dirs.append(installedDataDir());
    dirs.append(extraDirs);

    QSet<QString> produced;
    for (const QString& dir : dirs) {
        QString candidate = joinPath(dir, "admin-token");
        // Repeats are found by comparing path text, so two different spellings of one directory,
        // such as a symbolic link and its target, are both produced.
        if (produced.contains(candidate))
            continue;
        produced.insert(candidate);
        co_yield candidate;
    }
}

QProcessEnvironment AppPaths::backendEnvironment(const AppConfig& config) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // insert replaces an inherited variable of the same name, so a NODE_OPTIONS set in the user's
    // shell does not reach the child.
    env.insert(QStringLiteral("NODE_OPTIONS"), QStringLiteral("--experimental-sqlite"));
    env.insert(QStringLiteral("QUORVANE_HEADLESS"), QStringLiteral("1"));
    env.insert(QStringLiteral("QUORVANE_HOST"), config.host);
    env.insert(QStringLiteral("QUORVANE_PORT"), QString::number(config.port));
    // With no data directory configured, both variables keep whatever value the process inherited,
    // if any.
    if (!config.dataDir.isEmpty()) {
        env.insert(QStringLiteral("QUORVANE_DATA_DIR"), config.dataDir);
        env.insert(QStringLiteral("QUORVANE_DB_PATH"),
                   joinPath(config.dataDir, QStringLiteral("quorvane-lite.db")));
    }
    // The table holds pointers into config, avoiding copies; it is used only within this call,
    // while config is still alive.
    const std::pair<const char*, const QString*> watchPaths[] = {
        {"QUORVANE_CURSOR_PATHS", &config.cursorWatchPaths},
        {"QUORVANE_CLAUDE_PATHS", &config.claudeWatchPaths},
        {"QUORVANE_WARP_PATHS", &config.warpWatchPaths},
        {"QUORVANE_WINDSURF_PATHS", &config.windsurfWatchPaths},
        {"QUORVANE_CLINE_PATHS", &config.clineWatchPaths},
        {"QUORVANE_AIDER_PATHS", &config.aiderWatchPaths},
        {"QUORVANE_CONTINUE_PATHS", &config.continueWatchPaths},
        {"QUORVANE_COPILOT_PATHS", &config.copilotWatchPaths},
    };
    for (const auto& [name, value] : watchPaths)
        if (!value->isEmpty())
            env.insert(QString::fromLatin1(name), *value);
    return env;
}

QString AppPaths::backendWorkingDir(const QString& dataDir, const QString& managerPath) {
    // The working directory is the one containing the data: /srv/q/data gives /srv/q. The
    // configured directory is tried before the installed one.
    if (!dataDir.isEmpty())
        return parentPath(dataDir);
    const QString installed = installedDataDir();
    if (!installed.isEmpty())
        return parentPath(installed);
    if (!managerPath.isEmpty())
        return managerPath;
    return QDir::currentPath();
}

} // namespace quorvane
