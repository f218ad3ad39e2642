#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

namespace quorvane {

// Deletes the backend's database files ("quorvane-lite.db" and its -shm and
// -wal companions) from the data directory. Every existing file is checked
// first, symbolic links resolved, and nothing is deleted unless all of them
// lie inside the directory. Throws InvalidArgument (unusable directory),
// InvalidState (a file outside it) or FileSystemError.
QCoro::Task<void> deleteSqliteDatabaseFiles(QString dataDir);

// Writes the CSV text as UTF-8 into ~/Downloads (or the home directory when
// there is no Downloads folder), replacing an existing file of that name.
// Returns the written path. Throws InvalidState without a home directory and
// FileSystemError when writing fails.
QCoro::Task<QString> saveCsvExport(QString csv, QString fileName);

} // namespace quorvane
