/*
 * Deletes the backend's database files and writes CSV exports into the user's folders. The two
 * coroutines share no state; they do their file work synchronously and report failures by
 * throwing, which reaches the caller when it awaits the task. Making sure that the backend has let
 * go of the database is left to the caller, as resetDatabase() does before it deletes.
 */
#include "services/platform_file_ops.h"

#include "utils/errors.h"
#include "utils/path_utils.h"

#include <QFile>
#include <QFileInfo>

namespace quorvane {

namespace {

const char* const kDatabaseFiles[] = {"quorvane-lite.db", "quorvane-lite.db-shm",
                                      "quorvane-lite.db-wal"};

} // namespace

QCoro::Task<void> deleteSqliteDatabaseFiles(QString dataDir) {
    const QString dir = resolveSafeDataDir(dataDir);

    // Check every file before deleting any, so a companion that leads out of
    // the directory cannot leave the database half deleted.
    QStringList toDelete;
    for (const char* name : kDatabaseFiles) {
        const QString path = joinPath(dir, name);
        // An absent file is skipped, so a directory without a database succeeds with nothing
        // deleted.
        if (!fileExists(path))
            continue;
        const QString canonical = QFileInfo(path).canonicalFilePath();
        if (canonical.isEmpty())
            continue; // gone since the check above
        const QString resolved = normalizePath(canonical);
        // The added slash keeps siblings out: with /srv/q as the directory, /srv/q-old/x shares
        // the text but does not start with /srv/q/.
        if (resolved != dir && !resolved.startsWith(dir + QLatin1Char('/')))
            throw InvalidState(QStringLiteral("File outside data directory: ") + resolved);
        toDelete.append(path);
    }

    for (const QString& path : toDelete) {
        // QFile::remove unlinks a symbolic link itself, never its target.
        QFile file(path);
        if (!file.remove())
            throw FileSystemError(
                QStringLiteral("Could not delete %1: %2").arg(path, file.errorString()));
    }
    co_return;
}

QCoro::Task<QString> saveCsvExport(QString csv, QString fileName) {
    // HOME wins whenever it is set, even to an empty text; USERPROFILE counts only when HOME is
    // unset.
    const QString home = qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME")
                                                           : qEnvironmentVariable("USERPROFILE");
    if (home.isEmpty())
        throw InvalidState(QStringLiteral("Could not determine a home directory to save into"));

    const QString downloads = joinPath(home, "Downloads");
    const QString target = joinPath(QFileInfo(downloads).isDir() ? downloads : home, fileName);

    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw FileSystemError(
            QStringLiteral("Could not write %1: %2").arg(target, file.errorString()));
    const QByteArray bytes = csv.toUtf8();
    // write() may only fill a buffer, so the flush brings a full disk to light before success is
    // reported.
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw FileSystemError(
            QStringLiteral("Could not write %1: %2").arg(target, file.errorString()));
    file.close();
    co_return target;
}

} // namespace quorvane
