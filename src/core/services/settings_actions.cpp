/*
 * Turns the text of the settings form into configuration values and carries out the page's
 * actions: save, budget, token, restart and reset. The parsers are plain functions that return a
 * value or an error text; the actions are coroutines that read services from the container and
 * turn the failures they catch into a SettingsMessage, whose second field marks an error. An
 * action that uses the container again after a wait first checks the alive flag, and returns an
 * empty message if the container is gone. Changes that affect the backend invalidate
 * backendReadyProvider so that its state is worked out anew.
 */
#include "services/settings_actions.h"

#include "providers/app_providers.h"
#include "services/api_service.h"
#include "services/backend_service.h"
#include "services/platform_file_ops.h"
#include "utils/formatters.h"
#include "utils/path_utils.h"

#include <QRegularExpression>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <cmath>

namespace quorvane {

namespace {

// Yields the default configuration while the provider has no value, so callers need no case for
// that.
AppConfig currentConfig(state::Container& container) {
    return container.read(appConfigProvider).valueOrNone().value_or(AppConfig::defaultConfig());
}

// Suspends only the calling coroutine; the event loop keeps running. The timer lives in the
// coroutine's frame and so lasts through the wait.
QCoro::Task<void> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await qCoro(timer).waitForTimeout();
}

// The last line the backend wrote, which names why it stopped or never came up.
QString lastLogLine(const QString& log) {
    // Searched from the end, because output often closes with blank lines: "started\nport in use\n
    // \n" gives "port in use". The cut at 200 characters keeps a long line from flooding the
    // message.
    const QStringList lines = log.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const QString line = it->trimmed();
        if (!line.isEmpty())
            return line.left(200);
    }
    return {};
}

} // namespace

QString resetConfirmationText(bool autoStartBackend) {
    return autoStartBackend
               ? QStringLiteral("This will delete all data and restart the backend. Continue?")
               : QStringLiteral("This will delete all data. Continue?");
}

// The one table that ties a tool's form key, its backend key and its AppConfig member together.
// The form conversions below loop over it, so a new tool needs an entry here and a larger array
// size, not another branch there.
const std::array<CollectorTool, 8>& collectorTools() {
    static const std::array<CollectorTool, 8> tools{{
        {QStringLiteral("cursor"), QStringLiteral("Cursor"), QStringLiteral("CURSOR"),
         &AppConfig::cursorWatchPaths},
        {QStringLiteral("claude"), QStringLiteral("Claude Code"), QStringLiteral("CLAUDE_CODE"),
         &AppConfig::claudeWatchPaths},
        {QStringLiteral("warp"), QStringLiteral("Warp/Oz"), QStringLiteral("WARP"),
         &AppConfig::warpWatchPaths},
        {QStringLiteral("windsurf"), QStringLiteral("Windsurf"), QStringLiteral("WINDSURF"),
         &AppConfig::windsurfWatchPaths},
        {QStringLiteral("cline"), QStringLiteral("Cline"), QStringLiteral("CLINE"),
         &AppConfig::clineWatchPaths},
        {QStringLiteral("aider"), QStringLiteral("Aider"), QStringLiteral("AIDER"),
         &AppConfig::aiderWatchPaths},
        {QStringLiteral("continue"), QStringLiteral("Continue"), QStringLiteral("CONTINUE"),
         &AppConfig::continueWatchPaths},
        {QStringLiteral("copilot"), QStringLiteral("GitHub Copilot"),
         QStringLiteral("GITHUB_COPILOT"), &AppConfig::copilotWatchPaths},
    }};
    return tools;
}

// An unknown key gives an empty text, the same as a tool without a configured path.
QString _pathValue(const AppConfig& config, const QString& toolKey) {
    for (const CollectorTool& tool : collectorTools())
        if (tool.key == toolKey)
            return config.*tool.watchPaths;
    return {};
}

const std::array<LogFormatChoice, 2>& logFormatChoices() {
    static const std::array<LogFormatChoice, 2> choices{{
        {QStringLiteral("jsonl"), QStringLiteral("jsonl")},
        {QStringLiteral("plaintext"), QStringLiteral("log")},
    }};
    return choices;
}

// Text that is not a whole number, blank included, keeps the current port without an error; only a
// number out of range is reported. So "abc" leaves 8080 in place, "+9000" gives 9000, and "70000"
// is an error.
FieldValue<int> parsePortField(const QString& text, int currentPort) {
    static const QRegularExpression wholeNumber(QStringLiteral("^[+-]?[0-9]+$"));
    const QString trimmed = text.trimmed();
    if (!wholeNumber.match(trimmed).hasMatch())
        return {currentPort, {}};
    bool ok = false;
    const qlonglong port = trimmed.toLongLong(&ok);
    // ok is false when the digits overflow 64 bits, which makes an overlong number an invalid port
    // as well.
    if (!ok || port < 1 || port > 65535)
        return {currentPort, settings_text::portInvalid};
    return {static_cast<int>(port), {}};
}

// Blank text is a valid answer meaning no budget. On an error the value is empty too, so callers
// must look at ok() before using it.
FieldValue<std::optional<double>> parseBudgetField(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty())
        return {std::nullopt, {}};
    bool ok = false;
    const double usd = trimmed.toDouble(&ok);
    // A number too large for a double, such as 1e999, fails the conversion but comes back as
    // infinity, which tells it apart from text that is no number.
    if (!ok)
        return {std::nullopt,
                std::isinf(usd) ? settings_text::budgetNotFinite : settings_text::budgetInvalid};
    // The words "inf" and "nan" convert successfully, so they have to be caught separately. NaN
    // would also slip through the comparison with zero below.
    if (!std::isfinite(usd))
        return {std::nullopt, settings_text::budgetNotFinite};
    if (usd < 0)
        return {std::nullopt, settings_text::budgetNegative};
    return {usd + 0.0, {}}; // -0 goes out as 0
}

// No budget becomes an empty field, which parseBudgetField() reads back as no budget.
QString budgetFieldText(const std::optional<double>& usd) {
    return usd ? toFixed(*usd, 2) : QString();
}

// A blank host or token keeps the current one, so an empty token field never erases the token;
// clearToken() is the way to do that. Blank manager and data directories are handed on as empty.
// With an invalid port the current configuration comes back unchanged beside the error.
FieldValue<AppConfig> configFromForm(const AppConfig& current, const SettingsForm& form) {
    const FieldValue<int> port = parsePortField(form.port, current.port);
    if (!port.ok())
        return {current, port.error};
    const QString host = form.host.trimmed();
    const QString token = form.adminToken.trimmed();
    AppConfigChanges changes{
        .host = host.isEmpty() ? current.host : host,
        .port = port.value,
        .adminToken = token.isEmpty() ? current.adminToken : token,
        .useTls = form.useTls,
        .managerPath = form.managerPath.trimmed(),
        .autoStartBackend = form.autoStartBackend,
        .dataDir = form.dataDir.trimmed(),
    };
    AppConfig next = current.copyWith(changes);
    for (const CollectorTool& tool : collectorTools()) {
        const auto it = form.watchPaths.find(tool.key);
        // A tool missing from the form gets an empty path rather than keeping its present one, so
        // the form has to carry all the paths.
        next.*tool.watchPaths = it == form.watchPaths.end() ? QString() : it->second.trimmed();
    }
    return {next, {}};
}

// Each tool in the table gets an entry, with an empty pattern and "jsonl" where the form says
// nothing. The map is keyed by the backend's name, so the form's "claude" is sent as
// "CLAUDE_CODE".
CollectorConfigMap collectorConfigsFromForm(const SettingsForm& form) {
    CollectorConfigMap configs;
    for (const CollectorTool& tool : collectorTools()) {
        CollectorConfig config;
        const auto pattern = form.filePatterns.find(tool.key);
        config.filePattern =
            pattern == form.filePatterns.end() ? QString() : pattern->second.trimmed();
        const auto format = form.formats.find(tool.key);
        config.format = format == form.formats.end() ? QStringLiteral("jsonl") : format->second;
        configs.insert(tool.backendKey, config);
    }
    return configs;
}

// Works out which directory the backend uses, in falling order: the configured one, the inherited
// variable, the installed directory if a binary is found, then "data" under the manager path. With
// only a manager path of /opt/q, that gives /opt/q/data. It throws rather than guess, because the
// files in the result get deleted.
QString resetDataDirectory(const AppConfig& config, const AppPaths& paths) {
    // What the child is started with; a variable we do not set is inherited.
    const QProcessEnvironment env = AppPaths::backendEnvironment(config);
    QString dir = config.dataDir.trimmed();
    if (dir.isEmpty())
        dir = env.value(QStringLiteral("QUORVANE_DATA_DIR")).trimmed();
    if (dir.isEmpty()) {
        if (paths.resolveBackendBinary())
            dir = AppPaths::installedDataDir();
        else if (!config.managerPath.trimmed().isEmpty())
            dir = joinPath(config.managerPath.trimmed(), QStringLiteral("data"));
    }
    if (dir.isEmpty())
        throw InvalidArgument(settings_text::noDataDir);
    // The child runs in another working directory: a relative path would
    // name a different directory here.
    if (!isAbsolutePath(dir))
        throw InvalidArgument(settings_text::relativeDataDir + dir);
    const QString safe = resolveSafeDataDir(dir);
    // A configured directory also sets the database path; an inherited
    // database path may lead elsewhere.
    const QString dbPath = config.dataDir.trimmed().isEmpty()
                               ? env.value(QStringLiteral("QUORVANE_DB_PATH"))
                               : QString();
    // If the database path names another place, a reset of this directory would miss the database
    // in use, so it is refused. For /srv/q the only accepted value is /srv/q/quorvane-lite.db.
    if (!dbPath.isEmpty() &&
        normalizePath(dbPath) != joinPath(safe, QStringLiteral("quorvane-lite.db")))
        throw InvalidArgument(settings_text::dbPathElsewhere + dbPath);
    return safe;
}

// Waits for the readiness check to settle and returns its result; a failed check and a destroyed
// container both count as not ready.
QCoro::Task<bool> awaitBackendReady(state::Container& container) {
    const auto alive = container.aliveFlag();
    auto& node = backendReadyProvider.resolve(container);
    node.get(); // starts the computation when the cell is stale
    // Looped because a new computation may have begun by the time this resumes. The flag is tested
    // first, since node belongs to the container and must not be touched after it is gone.
    while (*alive && node.current().isLoading()) {
        auto settled = node.settled();
        co_await settled;
    }
    if (!*alive)
        co_return false;
    const auto& snapshot = node.current();
    co_return snapshot.isData() && snapshot.valueOrNone().value_or(false);
}

// Leans towards true: only a refused connection, an unknown host or an unusable address means that
// nobody is there. For resetDatabase() a wrong false would be the costly mistake, as it allows the
// deletion.
QCoro::Task<bool> backendAnswers(AppConfig config) {
    ApiTimeLimits limits;
    limits.health = std::chrono::milliseconds(2000);
    const ApiService api(config.baseUrl(), config.adminToken, limits);
    try {
        co_await api.health();
        co_return true;
    } catch (const TimeoutError&) {
        co_return true; // accepted the connection, then said nothing
    } catch (const NetworkError& e) {
        co_return e.code() != QNetworkReply::ConnectionRefusedError&& e.code() !=
            QNetworkReply::HostNotFoundError;
    } catch (const InvalidArgument&) {
        co_return false; // no usable address: nothing can answer there
    } catch (...) {
        co_return true; // an HTTP reply of any kind
    }
}

// Saves the configuration first and the collector settings second, since the latter go to the
// backend over its API. A failure in the second step leaves the configuration saved, which its
// separate message says.
QCoro::Task<SettingsMessage> saveSettings(state::Container& container, SettingsForm form,
                                          bool collectorsLoaded) {
    using namespace settings_text;
    // Taken before the first wait: container is a reference and may be dead on resuming, while
    // this flag can still be read.
    const auto alive = container.aliveFlag();
    const FieldValue<AppConfig> next = configFromForm(currentConfig(container), form);
    if (!next.ok())
        co_return SettingsMessage{next.error, true};
    try {
        co_await container.notifier(appConfigProvider).update(next.value);
    } catch (...) {
        co_return SettingsMessage{saveFailed + errorText(std::current_exception()), true};
    }
    if (!*alive)
        co_return SettingsMessage{};
    // Must come before the wait below, which would otherwise accept the readiness found under the
    // old configuration.
    container.invalidate(backendReadyProvider);
    // Sending the empty fields of a page that never loaded the backend's
    // collector settings would overwrite them.
    if (!collectorsLoaded)
        co_return SettingsMessage{savedCollectorsNotLoaded, false};
    // The update restarts the backend: send once it answers under the new
    // configuration (a refused connection is reported like any failure).
    co_await awaitBackendReady(container);
    if (!*alive)
        co_return SettingsMessage{};
    try {
        // Read only after the update and the wait, so the request does not go through a service
        // fetched under the old configuration.
        const auto api = container.read(apiServiceProvider);
        const CollectorConfigMap configs = collectorConfigsFromForm(form);
        co_await api->saveCollectorConfigs(configs);
    } catch (...) {
        co_return SettingsMessage{savedCollectorsFailed + errorText(std::current_exception()),
                                  true};
    }
    co_return SettingsMessage{saved, false};
}

QCoro::Task<SettingsMessage> saveBudget(state::Container& container, QString text) {
    using namespace settings_text;
    const auto alive = container.aliveFlag();
    const FieldValue<std::optional<double>> budget = parseBudgetField(text);
    if (!budget.ok())
        co_return SettingsMessage{budget.error, true};
    try {
        const auto api = container.read(apiServiceProvider);
        co_await api->setCostBudget(budget.value);
        // Checked before the container is touched again; the budget has already been accepted by
        // then, and only the message is dropped.
        if (!*alive)
            co_return SettingsMessage{};
        container.invalidate(backendReadyProvider);
    } catch (...) {
        co_return SettingsMessage{budgetFailed + errorText(std::current_exception()), true};
    }
    co_return SettingsMessage{budget.value ? budgetSaved : budgetCleared, false};
}

// Needs no alive flag, because nothing touches the container after the wait.
QCoro::Task<SettingsMessage> clearToken(state::Container& container) {
    using namespace settings_text;
    try {
        co_await container.notifier(appConfigProvider).clearAdminToken();
    } catch (...) {
        co_return SettingsMessage{tokenClearFailed + errorText(std::current_exception()), true};
    }
    co_return SettingsMessage{tokenCleared, false};
}

// Stops the backend and starts it again, then explains a failure from the service's state and the
// last line of its log. The shared pointer keeps the service alive across both waits.
QCoro::Task<SettingsMessage> restartBackend(state::Container& container) {
    using namespace settings_text;
    const auto alive = container.aliveFlag();
    std::shared_ptr<BackendService> service;
    try {
        service = container.read(backendServiceProvider);
    } catch (...) {
        co_return SettingsMessage{restartFailed + backendStateName(BackendState::error) +
                                      QStringLiteral(" — ") + errorText(std::current_exception()),
                                  true};
    }
    co_await service->stop();
    if (!*alive)
        co_return SettingsMessage{};
    container.invalidate(backendReadyProvider);
    const bool running = co_await service->ensureRunning();
    // Success is reported without checking the flag, as it needs nothing from the container; the
    // failure path below reads the configuration and does.
    if (running)
        co_return SettingsMessage{restarted, false};
    if (!*alive)
        co_return SettingsMessage{};
    const BackendState state = service->state();
    // A stopped backend with automatic start switched off is not a crash, so it gets its own
    // message instead of a log line.
    if (state == BackendState::stopped && !currentConfig(container).autoStartBackend)
        co_return SettingsMessage{stoppedAutoStartOff, true};
    const QString detail = lastLogLine(service->log());
    co_return SettingsMessage{restartFailed + backendStateName(state) +
                                  (detail.isEmpty() ? QString() : QStringLiteral(" — ") + detail),
                              true};
}

// The order protects the data: settle the directory, stop the backend, prove that nothing answers
// at its address, and only then delete. An exception at any of these steps ends in the failure
// message.
QCoro::Task<SettingsMessage> resetDatabase(state::Container& container) {
    using namespace settings_text;
    const auto alive = container.aliveFlag();
    try {
        const AppConfig config = currentConfig(container);
        // Checked before the backend is stopped: a directory we would refuse
        // anyway is no reason to stop it.
        const QString dir =
            resetDataDirectory(config, container.read(configServiceProvider)->paths());
        const auto service = container.read(backendServiceProvider);
        co_await service->stop();
        if (!*alive)
            co_return SettingsMessage{};
        // A backend we did not start (or one that would not stop) still has
        // the database open: deleting its files under it would corrupt what it
        // writes next and report a reset that did not happen. A freshly
        // stopped child may take a moment to let go of its port.
        bool answers = true;
        // Ends at the first probe that finds nobody, and otherwise tries three times with 250 ms
        // between tries. If each probe uses its full 2000 ms, that comes to about 6.5 seconds.
        for (int attempt = 0; attempt < 3 && answers; ++attempt) {
            if (attempt > 0)
                co_await pause(250);
            answers = co_await backendAnswers(config);
        }
        if (answers)
            co_return SettingsMessage{resetFailed + foreignBackend + config.baseUrl(), true};
        co_await deleteSqliteDatabaseFiles(dir);
        if (!*alive)
            co_return SettingsMessage{};
        // Only after the deletion, so that the next readiness check does not bring the backend
        // back while its files are being removed.
        container.invalidate(backendReadyProvider);
    } catch (...) {
        co_return SettingsMessage{resetFailed + errorText(std::current_exception()), true};
    }
    co_return SettingsMessage{resetDone, false};
}

} // namespace quorvane
