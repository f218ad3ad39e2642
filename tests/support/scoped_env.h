#pragma once

#include <QByteArray>
#include <QDir>
#include <QString>

#include <map>
#include <optional>
#include <string>

namespace quorvane::test {

// Sets or unsets environment variables for one scope and restores the
// previous values (including "unset") when it ends.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (const auto& [name, value] : m_saved) {
            if (value)
                qputenv(name.c_str(), *value);
            else
                qunsetenv(name.c_str());
        }
    }

    void set(const char* name, const QString& value) {
        remember(name);
        qputenv(name, value.toUtf8());
    }
    void unset(const char* name) {
        remember(name);
        qunsetenv(name);
    }
    // Sets the value, or unsets the variable when there is none.
    void assign(const char* name, const std::optional<QString>& value) {
        if (value)
            set(name, *value);
        else
            unset(name);
    }

private:
    void remember(const char* name) {
        if (m_saved.count(name))
            return;
        m_saved[name] = qEnvironmentVariableIsSet(name) ? std::optional<QByteArray>(qgetenv(name))
                                                        : std::nullopt;
    }

    std::map<std::string, std::optional<QByteArray>> m_saved;
};

// Changes the process's current directory for one scope.
class ScopedCurrentDir {
public:
    explicit ScopedCurrentDir(const QString& dir) : m_previous(QDir::currentPath()) {
        QDir::setCurrent(dir);
    }
    ScopedCurrentDir(const ScopedCurrentDir&) = delete;
    ScopedCurrentDir& operator=(const ScopedCurrentDir&) = delete;
    ~ScopedCurrentDir() { QDir::setCurrent(m_previous); }

private:
    QString m_previous;
};

} // namespace quorvane::test
