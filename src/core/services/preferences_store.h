#pragma once

#include "utils/errors.h"

#include <QString>

#include <optional>

namespace quorvane {

// The preferences store cannot be read or written.
class PreferencesError : public Error {
public:
    using Error::Error;
};

// A key-value store of text preferences. Every failure throws
// PreferencesError; nothing is silently dropped.
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    // None when the key holds nothing.
    virtual std::optional<QString> getText(const QString& key) = 0;
    // Written through to disk before returning.
    virtual void setText(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;
};

// Preferences in an INI file, by default $XDG_CONFIG_HOME/QuorvaneLite/settings.ini.
class SettingsPreferencesStore : public PreferencesStore {
public:
    explicit SettingsPreferencesStore(const QString& filePath = defaultFilePath());

    static QString defaultFilePath();
    QString filePath() const { return m_filePath; }

    std::optional<QString> getText(const QString& key) override;
    void setText(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

private:
    QString m_filePath;
};

} // namespace quorvane
