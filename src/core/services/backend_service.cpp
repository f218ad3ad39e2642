#include "services/backend_service.h"

#include "services/api_service.h"
#include "utils/path_utils.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTimer>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <chrono>

#include <algorithm>
#include <coroutine>
#include <vector>

Q_LOGGING_CATEGORY(lcSupervisor, "quorvane.supervisor", QtWarningMsg)

namespace quorvane {

QString backendStateName(BackendState state) {
    switch (state) {
    case BackendState::stopped:
        return QStringLiteral("stopped");
    case BackendState::starting:
        return QStringLiteral("starting");
    case BackendState::running:
        return QStringLiteral("running");
    case BackendState::error:
        return QStringLiteral("error");
    }
    return QStringLiteral("error");
}

// The outcome of the launch in progress, for callers that arrive meanwhile.
struct BackendService::LaunchGate {
    bool done = false;
    bool result = false;
    std::vector<std::coroutine_handle<>> waiters;

    void finish(bool ok) {
        done = true;
        result = ok;
        auto pending = std::move(waiters);
        waiters.clear();
        for (auto waiter : pending)
            waiter.resume();
    }
    struct Awaiter {
        std::shared_ptr<LaunchGate> gate;
        bool await_ready() const noexcept { return gate->done; }
        void await_suspend(std::coroutine_handle<> waiter) { gate->waiters.push_back(waiter); }
        bool await_resume() const noexcept { return gate->result; }
    };
};

namespace {

QCoro::Task<void> sleepMs(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await qCoro(timer).waitForTimeout();
}

} // namespace

std::shared_ptr<BackendService> BackendService::create(ConfigReader configReader,
                                                       HealthCheck healthCheck, AppPaths paths,
                                                       Timing timing) {
    return std::shared_ptr<BackendService>(new BackendService(
        std::move(configReader), std::move(healthCheck), std::move(paths), timing));
}

BackendService::BackendService(ConfigReader configReader, HealthCheck healthCheck, AppPaths paths,
                               Timing timing)
    : m_configReader(std::move(configReader)),
      m_healthCheck(healthCheck ? std::move(healthCheck) : HealthCheck(&apiHealthCheck)),
      m_paths(std::move(paths)), m_timing(timing) {}

BackendService::~BackendService() {
    // Every operation holds the supervisor alive, so a child still held here
    // was never stopped (the graph went away without an event loop): do not
    // leave it running.
    if (m_process) {
        m_process->disconnect(this);
        m_process->terminate();
        if (!m_process->waitForFinished(m_timing.killGraceMs))
            m_process->kill();
    }
}

qint64 BackendService::childPid() const {
    return m_process ? m_process->processId() : 0;
}

QCoro::Task<bool> BackendService::apiHealthCheck(AppConfig config) {
    try {
        ApiService api(config.baseUrl(), config.adminToken);
        const HealthStatus health = co_await api.health();
        co_return health.isOk();
    } catch (...) {
        co_return false;
    }
}

void BackendService::setState(BackendState state) {
    if (m_state == state)
        return;
    m_state = state;
    Q_EMIT stateChanged(state);
}

void BackendService::_appendLog(const QString& piece) {
    if (piece.isEmpty())
        return;
    m_log += piece;
    if (m_log.size() > kLogLimit)
        m_log = m_log.right(kLogLimit);
    Q_EMIT logChanged();
}

namespace {

// Stops of children still under way, across all supervisors: a supervisor
// that replaced another waits for them before it checks the address, or it
// could find the old child still answering while it shuts down and then be
// left with nothing serving.
std::vector<std::shared_ptr<BackendService::LaunchGate>>& stopsUnderWay() {
    static std::vector<std::shared_ptr<BackendService::LaunchGate>> stops;
    return stops;
}

} // namespace

QCoro::Task<bool> BackendService::ensureRunning() {
    auto self = shared_from_this();
    // Named awaiters only: g++ 12 destroys a temporary with a destructor in a
    // co_await expression twice.
    const auto pendingStops = stopsUnderWay();
    for (std::size_t i = 0; i < pendingStops.size(); ++i) {
        LaunchGate::Awaiter stopped{pendingStops[i]};
        co_await stopped;
    }
    const AppConfig config = m_configReader();
    if (co_await m_healthCheck(config)) {
        setState(BackendState::running);
        co_return true;
    }
    if (!config.autoStartBackend) {
        setState(BackendState::stopped);
        co_return false;
    }
    co_return co_await start();
}

QCoro::Task<bool> BackendService::start() {
    auto self = shared_from_this();
    if (m_launch) {
        // Another launch is under way: its outcome is ours.
        LaunchGate::Awaiter launched{m_launch};
        const bool result = co_await launched;
        co_return result;
    }
    if (m_process) {
        // A child is held already: one health check decides, without another
        // launch (asking ensureRunning again would loop without bound).
        const bool healthy = co_await m_healthCheck(m_configReader());
        if (healthy)
            setState(BackendState::running);
        co_return healthy;
    }
    auto gate = std::make_shared<LaunchGate>();
    m_launch = gate;
    bool ok = false;
    try {
        ok = co_await launch();
    } catch (const std::exception& e) {
        qCWarning(lcSupervisor) << "launch failed:" << e.what();
        setState(BackendState::error);
        ok = false;
    }
    m_launch.reset();
    gate->finish(ok);
    co_return ok;
}

QCoro::Task<bool> BackendService::launch() {
    const AppConfig config = m_configReader();
    const std::optional<QString> executable = m_paths.resolveBackendBinary();
    const QString managerPath = config.managerPath;
    const QString entry = joinPath(managerPath, QStringLiteral("dist"), QStringLiteral("index.js"));
    // Created for every mode; the executable also runs in it.
    const QString backendDir = AppPaths::backendWorkingDir(config.dataDir, managerPath);

    QString program;
    QStringList arguments;
    QString workingDir;
    if (executable) {
        program = *executable;
        arguments = {QStringLiteral("--headless")};
        workingDir = backendDir;
    } else if (AppPaths::hasManagerDist(managerPath)) {
        program = QStringLiteral("node");
        arguments = {entry};
        workingDir = managerPath;
    } else if (!managerPath.isEmpty() && QFileInfo(managerPath).isDir()) {
        program = QStringLiteral("npm");
        arguments = {QStringLiteral("run"), QStringLiteral("start:api")};
        workingDir = managerPath;
    } else {
        setState(BackendState::error);
        co_return false;
    }

    setState(BackendState::starting);
    m_log.clear();
    m_stdoutDecoder.resetState();
    m_stderrDecoder.resetState();
    Q_EMIT logChanged();

    QDir().mkpath(backendDir); // a failure shows up as a failed start

    const quint64 stopGeneration = m_stopGeneration;
    auto* child = new QProcess(this);
    child->setProcessEnvironment(AppPaths::backendEnvironment(config));
    child->setWorkingDirectory(workingDir);
    child->setProgram(program);
    child->setArguments(arguments);
    m_process = child;
    connect(child, &QProcess::readyReadStandardOutput, this,
            [this, child] { _appendLog(m_stdoutDecoder.decode(child->readAllStandardOutput())); });
    connect(child, &QProcess::readyReadStandardError, this,
            [this, child] { _appendLog(m_stderrDecoder.decode(child->readAllStandardError())); });
    connect(child, &QProcess::finished, this, [this, child] { onChildExit(child); });
    connect(child, &QProcess::errorOccurred, this, [this, child](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart)
            onChildExit(child);
    });

    QPointer<QProcess> guard(child);
    const bool started = co_await qCoro(child).start();
    if (!started || !guard) {
        qCWarning(lcSupervisor) << "could not start" << program;
        if (m_process == child)
            m_process = nullptr;
        if (guard)
            guard->deleteLater();
        setState(BackendState::error);
        co_return false;
    }
    if (stopGeneration != m_stopGeneration) {
        // Stopped (or disposed) while the child was being started.
        if (m_process == child)
            m_process = nullptr;
        co_await _killProcess(child, m_timing.killGraceMs);
        co_return false;
    }
    co_return co_await waitForHealthy(child, stopGeneration);
}

QCoro::Task<bool> BackendService::waitForHealthy(QProcess* child, quint64 stopGeneration) {
    QPointer<QProcess> guard(child);
    for (int attempt = 0; attempt < m_timing.healthAttempts; ++attempt) {
        co_await sleepMs(m_timing.healthIntervalMs);
        if (stopGeneration != m_stopGeneration)
            co_return false; // stop() has dealt with the child
        const bool healthy = co_await m_healthCheck(m_configReader());
        if (stopGeneration != m_stopGeneration)
            co_return false;
        if (healthy) {
            setState(BackendState::running);
            co_return true;
        }
    }
    co_await _killProcess(guard, m_timing.killGraceMs);
    setState(BackendState::error);
    co_return false;
}

void BackendService::onChildExit(QProcess* child) {
    // Output still buffered arrives before the exit is handled.
    _appendLog(m_stdoutDecoder.decode(child->readAllStandardOutput()));
    _appendLog(m_stderrDecoder.decode(child->readAllStandardError()));
    if (m_process == child) {
        m_process = nullptr;
        if (m_state == BackendState::running || m_state == BackendState::starting)
            setState(BackendState::error);
    }
    child->deleteLater();
}

QCoro::Task<void> BackendService::_killProcess(QPointer<QProcess> child, int graceMs) {
    if (!child || child->state() == QProcess::NotRunning)
        co_return;
    child->terminate();
    // Polled rather than awaited on the process object: the exit handler may
    // delete that object before a waiting coroutine would resume.
    constexpr int kPollMs = 50;
    for (int waited = 0; waited < graceMs; waited += kPollMs) {
        co_await sleepMs(kPollMs);
        if (!child || child->state() == QProcess::NotRunning)
            co_return;
    }
    if (child && child->state() != QProcess::NotRunning)
        child->kill();
}

QCoro::Task<void> BackendService::stop() {
    auto self = shared_from_this();
    ++m_stopGeneration;
    QPointer<QProcess> child = m_process;
    m_process = nullptr;
    if (child) {
        auto done = std::make_shared<LaunchGate>();
        stopsUnderWay().push_back(done);
        co_await _killProcess(child, m_timing.killGraceMs);
        auto& stops = stopsUnderWay();
        stops.erase(std::remove(stops.begin(), stops.end(), done), stops.end());
        done->finish(true);
    }
    setState(BackendState::stopped);
}

void BackendService::dispose() {
    stop();
}

} // namespace quorvane
