#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <qcoro/qcorogenerator.h>

#include <optional>

namespace quorvane {

struct AppConfig;

// Where things are on disk: the home directory, the install layout, the
// backend executable, built manager checkouts and admin-token files. Reads the
// environment on every call; the only state is the running executable's path,
// which tests may replace.
class AppPaths {
public:
    // executablePath: the running executable; empty means this process's own.
    // Symbolic links in it are resolved.
    explicit AppPaths(const QString& executablePath = {});

    // HOME, else USERPROFILE, else APPDATA (the first one that is set); none
    // when that value is empty.
    static std::optional<QString> homeDir();

    // The empty text without a home directory.
    static QString installedDataDir();
    static std::optional<QString> installedPrefixDir();
    static std::optional<QString> installedBinDir();
    static std::optional<QString> legacyLinuxInstallBinDir();

    // The resolved path of the running executable and its directory.
    QString executablePath() const { return m_executablePath; }
    QString executableDir() const;

    QStringList bundledBackendBinaryCandidates() const;
    static QStringList installedBackendBinaryCandidates();
    // The first candidate (shipped, then installed) at which a file exists.
    // Throws FileSystemError when a candidate cannot be checked.
    std::optional<QString> resolveBackendBinary() const;

    // True when directory/dist/index.js exists; false also when it cannot be
    // checked.
    static bool hasManagerDist(const QString& directory);

    // The admin-token files to try, in order, without repeats. Produced on
    // demand: stopping the iteration early asks nothing more of the disk.
    static QCoro::Generator<QString>
    adminTokenFileCandidates(QString dataDir, QStringList extraDirs, QString managerPath);

    // The backend child's environment: this process's own, with the
    // backend's settings from the configuration set on top.
    static QProcessEnvironment backendEnvironment(const AppConfig& config);
    // Where a backend executable is started: the parent of the data
    // directory, else of the installed data directory, else the manager
    // path, else the current directory.
    static QString backendWorkingDir(const QString& dataDir, const QString& managerPath);

private:
    QString m_executablePath;
};

} // namespace quorvane
