/*
 * Handles POSIX paths as text, cutting and joining at slashes, with a leading slash alone making a
 * path absolute. A data directory passes the checks on its raw text first, then absolutePath(),
 * then normalizePath().
 */
#include "utils/path_utils.h"

#include "utils/errors.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace quorvane {

QString joinPathSegments(const QStringList& segments) {
    QString result;
    for (const QString& segment : segments) {
        if (segment.isEmpty())
            continue;
        // "a", "/b", "c" gives "/b/c".
        if (isAbsolutePath(segment) || result.isEmpty()) {
            result = segment;
            continue;
        }
        if (!result.endsWith(QLatin1Char('/')))
            result += QLatin1Char('/');
        result += segment;
    }
    return result;
}

bool isAbsolutePath(const QString& path) {
    return path.startsWith(QLatin1Char('/'));
}

QString normalizePath(const QString& path) {
    const bool absolute = isAbsolutePath(path);
    QStringList kept;
    for (const QString& segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            // The relative "a/../../b" becomes "../b": the first ".." removes "a", the second
            // finds nothing to remove and stays. "/a/../../b" becomes "/b".
            if (!kept.isEmpty() && kept.last() != QLatin1String(".."))
                kept.removeLast();
            else if (!absolute)
                kept.append(segment);
            // ".." above the root stays at the root.
            continue;
        }
        kept.append(segment);
    }
    const QString joined = kept.join(QLatin1Char('/'));
    if (absolute)
        return QLatin1Char('/') + joined;
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

QString absolutePath(const QString& path) {
    if (isAbsolutePath(path))
        return path;
    return joinPath(QDir::currentPath(), path);
}

QString parentPath(const QString& path) {
    QString trimmed = path;
    // The size check keeps "/" from being trimmed to nothing.
    while (trimmed.size() > 1 && trimmed.endsWith(QLatin1Char('/')))
        trimmed.chop(1);
    const qsizetype slash = trimmed.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    if (slash == 0)
        return QStringLiteral("/");
    QString parent = trimmed.left(slash);
    // "a//b" is cut at its last slash to "a/", so the doubled separator has to be trimmed here to
    // give "a".
    while (parent.size() > 1 && parent.endsWith(QLatin1Char('/')))
        parent.chop(1);
    return parent;
}

QString resolveSafeDataDir(const QString& path) {
    const QString trimmed = path.trimmed();
    if (trimmed.isEmpty())
        throw InvalidArgument(QStringLiteral("Data directory path is empty"));
    // This must run before normalizePath(), which would resolve ".." away. It is a substring test,
    // so a name such as "a..b" is refused too.
    if (trimmed.contains(QLatin1String("..")))
        throw InvalidArgument(QStringLiteral("Invalid data directory path: ") + path);
    return normalizePath(absolutePath(trimmed));
}

bool fileExists(const QString& path) {
    struct stat info {};
    const QByteArray native = QFile::encodeName(path);
    if (::stat(native.constData(), &info) == 0)
        return !S_ISDIR(info.st_mode);
    // errno is saved at once, since later calls may overwrite it before the message is built.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR || error == ELOOP)
        return false;
    throw FileSystemError(QStringLiteral("Could not check %1: %2")
                              .arg(path, QString::fromLocal8Bit(::strerror(error))));
}

} // namespace quorvane
