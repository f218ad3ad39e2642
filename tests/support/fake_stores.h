/*
 * Provides credential and preferences stores that live in memory or fail on demand, for tests of
 * code that uses the real interfaces. The maps and switches are public, so a test can fill a
 * store, change its behaviour midway and inspect the result. The credential store works through
 * coroutines and reports failure by throwing SecureStoreError, while the preferences stores are
 * synchronous and throw PreferencesError.
 */
#pragma once

#include "services/config_service.h"
#include "services/preferences_store.h"
#include "services/secure_store.h"

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <chrono>
#include <map>
#include <optional>

namespace quorvane::test {

// An in-memory keyring that can be switched to "unavailable" and made slow.
class FakeSecureStore : public SecureStore {
public:
    // The key is taken by value because the coroutine may be suspended on the timer after the
    // caller's own string is gone.
    QCoro::Task<std::optional<QString>> read(QString key) override {
        if (readDelay.count() > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(readDelay);
            co_await qCoro(timer).waitForTimeout();
        }
        // Checked after the delay, so a test can start a slow read, clear `available` while it
        // waits and see that read fail. The throw happens inside the coroutine and reaches whoever
        // awaits the task.
        check();
        const auto it = entries.find(key);
        co_return it == entries.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    QCoro::Task<void> write(QString key, QString value) override {
        check();
        // Counts only writes that got past the availability check.
        ++writes;
        entries[key] = value;
        co_return;
    }
    QCoro::Task<void> remove(QString key) override {
        if (removeDelay.count() > 0) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(removeDelay);
            co_await qCoro(timer).waitForTimeout();
        }
        check();
        entries.erase(key);
        co_return;
    }

    // Looks straight into the map, without delay or availability check, so a test can see what is
    // stored even while the store is "unavailable".
    std::optional<QString> token() const {
        const auto it = entries.find(ConfigService::kSecureTokenKey);
        return it == entries.end() ? std::nullopt : std::optional<QString>(it->second);
    }

    std::map<QString, QString> entries;
    bool available = true;
    int writes = 0;
    std::chrono::milliseconds readDelay{0};
    std::chrono::milliseconds removeDelay{0};

private:
    void check() const {
        if (!available)
            throw SecureStoreError(QStringLiteral("Secure credential store unavailable: test"));
    }
};

// A preferences store whose every operation fails.
class BrokenPreferencesStore : public PreferencesStore {
public:
    std::optional<QString> getText(const QString&) override { fail(); }
    void setText(const QString&, const QString&) override { fail(); }
    void remove(const QString&) override { fail(); }

private:
    // Being noreturn lets getText() call it without returning a value.
    [[noreturn]] static void fail() { throw PreferencesError(QStringLiteral("store is broken")); }
};

// Preferences in memory; writes can be made to fail.
class MemoryPreferencesStore : public PreferencesStore {
public:
    std::optional<QString> getText(const QString& key) override {
        const auto it = entries.find(key);
        return it == entries.end() ? std::nullopt : std::optional<QString>(it->second);
    }
    void setText(const QString& key, const QString& value) override {
        // Thrown before the map is touched, so a failed write leaves the old value in place. Reads
        // ignore the flag.
        if (failWrites)
            throw PreferencesError(QStringLiteral("disk full"));
        entries[key] = value;
    }
    void remove(const QString& key) override {
        if (failWrites)
            throw PreferencesError(QStringLiteral("disk full"));
        entries.erase(key);
    }

    std::map<QString, QString> entries;
    bool failWrites = false;
};

} // namespace quorvane::test
