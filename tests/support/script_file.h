#pragma once

#include <QDir>
#include <QFile>
#include <QString>

namespace quorvane::test {

// Writes an executable shell script (a stand-in program for a test).
inline QString writeScript(const QString& dir, const QString& name, const QString& body) {
    QDir().mkpath(dir);
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    file.write("#!/bin/sh\n");
    file.write(body.toUtf8());
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

inline QString readText(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// Whether a process with this id still exists (and is not a zombie).
bool processAlive(qint64 pid);

} // namespace quorvane::test
