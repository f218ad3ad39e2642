#pragma once

// What the settings page does, without the page: reading its fields,
// storing the configuration, the budget, the token, restarting the backend
// and resetting its database. Each action reports one message for the page.

#include "models/app_config.h"
#include "models/collector_config.h"
#include "state/graph.h"
#include "utils/app_paths.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <array>
#include <map>
#include <optional>

namespace quorvane {

// The fixed texts of the settings page and its actions.
namespace settings_text {
inline const QString saved = QStringLiteral("Settings saved");
inline const QString savedCollectorsFailed =
    QStringLiteral("Settings saved, but collector settings failed: ");
inline const QString savedCollectorsNotLoaded = QStringLiteral(
    "Settings saved; collector settings were not loaded from the backend and were left unchanged");
inline const QString saveFailed = QStringLiteral("Failed to save settings: ");
inline const QString portInvalid = QStringLiteral("Enter a port from 1 to 65535");
inline const QString budgetInvalid = QStringLiteral("Enter a valid number for the budget");
inline const QString budgetNegative = QStringLiteral("The budget cannot be negative");
inline const QString budgetNotFinite = QStringLiteral("The budget must be a finite number");
inline const QString budgetSaved = QStringLiteral("Budget saved");
inline const QString budgetCleared = QStringLiteral("Budget cleared");
inline const QString budgetFailed = QStringLiteral("Failed to save budget: ");
inline const QString tokenCleared = QStringLiteral("Admin token cleared");
inline const QString tokenClearFailed = QStringLiteral("Failed to clear token: ");
inline const QString restarted = QStringLiteral("Backend restarted");
inline const QString stoppedAutoStartOff = QStringLiteral("Backend stopped; auto-start is off");
inline const QString restartFailed = QStringLiteral("Failed to restart backend: state ");
inline const QString resetDone = QStringLiteral("Database reset successfully");
inline const QString resetFailed = QStringLiteral("Failed to reset database: ");
inline const QString foreignBackend =
    QStringLiteral("a backend that this application did not start is still running at ");
inline const QString relativeDataDir =
    QStringLiteral("The data directory must be an absolute path: ");
inline const QString noDataDir =
    QStringLiteral("The backend's data directory is not known (set the data directory)");
inline const QString dbPathElsewhere = QStringLiteral(
    "The backend keeps its database outside its data directory (QUORVANE_DB_PATH): ");
} // namespace settings_text

// The question the reset dialog asks; it promises a restart only when the
// backend will be started again.
QString resetConfirmationText(bool autoStartBackend);

// One line of the page's collector settings.
struct CollectorTool {
    QString key;        // "cursor"
    QString label;      // "Cursor"
    QString backendKey; // "CURSOR"
    QString AppConfig::*watchPaths;
};

// The eight tools in display order.
const std::array<CollectorTool, 8>& collectorTools();

// The text of a tool's watch-paths field; empty for an unknown tool key.
QString _pathValue(const AppConfig& config, const QString& toolKey);

// The values "jsonl" and "plaintext" shown as "jsonl" and "log".
struct LogFormatChoice {
    QString value;
    QString label;
};
const std::array<LogFormatChoice, 2>& logFormatChoices();

// A field's value, or the message that refuses it.
template <class T> struct FieldValue {
    T value{};
    QString error;
    bool ok() const { return error.isEmpty(); }
};

// The port field: a whole number from 1 to 65535 (blanks around it ignored);
// text that is no whole number keeps `currentPort`; a whole number outside
// that range is refused.
FieldValue<int> parsePortField(const QString& text, int currentPort);

// The budget field: blank means no budget; otherwise a finite decimal number
// of at least 0.
FieldValue<std::optional<double>> parseBudgetField(const QString& text);

// A budget as the field shows it: empty, or two decimals (25 → "25.00").
QString budgetFieldText(const std::optional<double>& usd);

// What the page's form holds when Save is pressed.
struct SettingsForm {
    QString host;
    QString port;
    QString adminToken;
    QString managerPath;
    QString dataDir;
    bool useTls = false;
    bool autoStartBackend = true;
    std::map<QString, QString> watchPaths;   // tool key → text
    std::map<QString, QString> filePatterns; // tool key → text
    std::map<QString, QString> formats;      // tool key → format value
};

// The configuration to store: `current` with the form's fifteen fields.
// An empty host or token keeps the current one. Refused when the port is.
FieldValue<AppConfig> configFromForm(const AppConfig& current, const SettingsForm& form);

// The collector settings to send, one per tool in display order under its
// backend key; a missing format is "jsonl".
CollectorConfigMap collectorConfigsFromForm(const SettingsForm& form);

// The directory whose database files a reset deletes: the one the backend
// child works in. The configured data directory; else the one the child
// inherits from this process's environment; else, for a backend executable,
// its default data directory, and for a manager checkout its "data" folder.
// Throws InvalidArgument when it is unknown or relative, or when the child
// would keep its database elsewhere.
QString resetDataDirectory(const AppConfig& config, const AppPaths& paths);

// The outcome of an action, as the page shows it.
struct SettingsMessage {
    QString text;
    bool error = false;
};

// Waits until the readiness cell has settled its newest computation and
// returns its result (false on an error or when the graph goes away).
QCoro::Task<bool> awaitBackendReady(state::Container& container);

// Whether anything answers HTTP at the configuration's address.
QCoro::Task<bool> backendAnswers(AppConfig config);

// Stores the configuration, restarts the backend under it, and once that is
// ready sends the collector settings (only when they were loaded).
QCoro::Task<SettingsMessage> saveSettings(state::Container& container, SettingsForm form,
                                          bool collectorsLoaded);
QCoro::Task<SettingsMessage> saveBudget(state::Container& container, QString text);
QCoro::Task<SettingsMessage> clearToken(state::Container& container);
QCoro::Task<SettingsMessage> restartBackend(state::Container& container);
// Stops the backend and deletes the database files of its data directory;
// nothing is deleted while something still answers at the address.
QCoro::Task<SettingsMessage> resetDatabase(state::Container& container);

} // namespace quorvane
