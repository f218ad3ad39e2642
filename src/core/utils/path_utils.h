#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Textual path rules (POSIX, "/" as separator): join, normalise and parent
// never touch the file system; absolutePath reads the current directory and
// fileExists asks the file system.
namespace quorvane {

// Joins segments with "/"; empty segments are skipped and a later absolute
// segment replaces everything before it.
QString joinPathSegments(const QStringList& segments);

template <typename... Segments> QString joinPath(const Segments&... segments) {
    return joinPathSegments(QStringList{QString(segments)...});
}

// Removes "." and empty segments, lets ".." remove the segment before it (a
// leading ".." of a relative path stays) and drops a trailing separator.
// Symbolic links are not resolved. The empty path normalises to ".".
QString normalizePath(const QString& path);

// A relative path joined onto the process's current directory (not normalised).
QString absolutePath(const QString& path);

// The path without its last segment; the parent of "/" is "/", of a single
// relative segment ".".
QString parentPath(const QString& path);

bool isAbsolutePath(const QString& path);

// Validates a data directory before anything in it is deleted: trimmed, not
// empty, no ".." anywhere; returns it absolute and normalised.
// Throws InvalidArgument.
QString resolveSafeDataDir(const QString& path);

// True when something that is not a directory exists at the path, following
// symbolic links (a dangling or looping link counts as nothing). Throws
// FileSystemError when the file system cannot answer (e.g. no permission to
// search a parent directory).
bool fileExists(const QString& path);

} // namespace quorvane
