#include "services/backend_service.h"

#include "services/api_service.h"
#include "utils/path_utils.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>
#include <QTimer>

#include <qcoro/qcoroprocess.h>
#include <qcoro/qcorotimer.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <coroutine>
#include <csignal>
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

// Children started by any supervisor that have not been seen to exit.
QSet<const QProcess*>& liveChildSet() {
    static QSet<const QProcess*> children;
    return children;
}

// Marks a child that the supervisor itself is ending: its exit is expected.
constexpr char kStopRequested[] = "quorvaneStopRequested";

qint64 steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

QString spanText(int ms) {
    if (ms >= 60000 && ms % 60000 == 0)
        return ms == 60000 ? QStringLiteral("1 minute")
                           : QStringLiteral("%1 minutes").arg(ms / 60000);
    return QStringLiteral("%1 s").arg((ms + 999) / 1000);
}

// The last lines of the child's output, for a message.
QString lastLines(const QString& log, int lines) {
    const QString trimmed = log.trimmed();
    int from = trimmed.size();
    for (int i = 0; i < lines && from > 0; ++i)
        from = trimmed.lastIndexOf(QLatin1Char('\n'), from - 1);
    return from <= 0 ? trimmed : trimmed.mid(from + 1);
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
      m_paths(std::move(paths)), m_timing(timing), m_restartTimer(new QTimer(this)) {
    m_restartTimer->setSingleShot(true);
    connect(m_restartTimer, &QTimer::timeout, this, [this] { _restart(); });
}

BackendService::~BackendService() {
    // Every operation holds the supervisor alive, so a child still held here
    // was never stopped (the graph went away without an event loop): do not
    // leave it running.
    if (m_process) {
        m_process->disconnect(this);
        m_process->terminate();
        if (!m_process->waitForFinished(m_timing.killGraceMs))
            m_process->kill();
        liveChildSet().remove(m_process);
    }
}

qint64 BackendService::childPid() const {
    return m_process ? m_process->processId() : 0;
}

int BackendService::liveChildren() {
    return static_cast<int>(liveChildSet().size());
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

void BackendService::setLastError(const QString& text) {
    if (m_lastError == text)
        return;
    m_lastError = text;
    Q_EMIT lastErrorChanged();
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
    // A child of ours died: the restart schedule decides when the next one is
    // launched, and after too many failures only stop() starts afresh.
    if (m_restartTimer->isActive() || m_restartsExhausted)
        co_return false;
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
    m_launchExit.clear();
    const quint64 stopGeneration = m_stopGeneration;
    bool ok = false;
    try {
        ok = co_await launch();
    } catch (const std::exception& e) {
        qCWarning(lcSupervisor) << "launch failed:" << e.what();
        setState(BackendState::error);
        ok = false;
    }
    m_launch.reset();
    // A child that died on its own while it was being waited for counts once
    // the launch is over.
    if (!ok && !m_launchExit.isEmpty() && stopGeneration == m_stopGeneration)
        _childFailed(m_launchExit);
    gate->finish(ok);
    co_return ok;
}

void BackendService::_childFailed(const QString& reason) {
    const qint64 now = steadyMs();
    if (!m_failureTimes.empty() && now - m_failureTimes.back() > m_timing.restartWindowMs)
        m_restartStreak = 0;
    m_failureTimes.push_back(now);
    while (now - m_failureTimes.front() > m_timing.restartWindowMs)
        m_failureTimes.pop_front();
    ++m_restartStreak;

    bool autoStart = false;
    try {
        autoStart = m_configReader().autoStartBackend;
    } catch (...) {
        // The graph is gone: nobody to restart for.
    }
    if (!autoStart) {
        setLastError(reason);
    } else if (static_cast<int>(m_failureTimes.size()) >= m_timing.restartLimit) {
        m_restartsExhausted = true;
        QString text = QStringLiteral("%1 It stopped %2 times within %3 and is not started again "
                                      "automatically.")
                           .arg(reason)
                           .arg(m_failureTimes.size())
                           .arg(spanText(m_timing.restartWindowMs));
        const QString output = lastLines(m_log, 20);
        if (!output.isEmpty())
            text += QStringLiteral("\n\nLast output:\n") + output;
        setLastError(text);
    } else {
        qint64 delay = m_timing.restartBaseMs;
        for (int i = 1; i < m_restartStreak && delay < m_timing.restartMaxMs; ++i)
            delay *= 2;
        delay = std::min<qint64>(delay, m_timing.restartMaxMs);
        setLastError(QStringLiteral("%1 Starting it again in %2.")
                         .arg(reason, spanText(static_cast<int>(delay))));
        m_restartTimer->start(static_cast<int>(delay));
    }
    Q_EMIT childLost();
}

QCoro::Task<void> BackendService::_restart() {
    auto self = shared_from_this();
    // Someone else launched meanwhile: that launch's outcome counts.
    if (m_process || m_launch)
        co_return;
    const quint64 stopGeneration = m_stopGeneration;
    const bool ok = co_await start();
    if (stopGeneration != m_stopGeneration)
        co_return;
    if (ok) {
        setLastError({});
        Q_EMIT childRestarted();
    } else if (m_launchExit.isEmpty()) {
        // Not counted by start(): the child never became healthy, or there was
        // nothing to launch.
        _childFailed(QStringLiteral("The backend could not be started again."));
    }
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
    // The kernel ends the child when the application dies, even by SIGKILL.
    // Runs in the forked child before exec: async-signal-safe calls only.
    const pid_t parent = ::getpid();
    child->setChildProcessModifier([parent] {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) // the application died before prctl took effect
            ::_exit(127);
    });
    m_process = child;
    liveChildSet().insert(child);
    connect(child, &QProcess::readyReadStandardOutput, this,
            [this, child] { _appendLog(m_stdoutDecoder.decode(child->readAllStandardOutput())); });
    connect(child, &QProcess::readyReadStandardError, this,
            [this, child] { _appendLog(m_stderrDecoder.decode(child->readAllStandardError())); });
    connect(child, &QProcess::finished, this,
            [this, child](int exitCode, QProcess::ExitStatus status) {
                onChildExit(child, exitCode, status);
            });
    connect(child, &QProcess::errorOccurred, this, [this, child](QProcess::ProcessError error) {
        // A program that never ran did not exit on its own: no exit status.
        if (error == QProcess::FailedToStart) {
            child->setProperty(kStopRequested, true);
            onChildExit(child, -1, QProcess::CrashExit);
        }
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

void BackendService::onChildExit(QProcess* child, int exitCode, QProcess::ExitStatus status) {
    liveChildSet().remove(child);
    // Output still buffered arrives before the exit is handled.
    _appendLog(m_stdoutDecoder.decode(child->readAllStandardOutput()));
    _appendLog(m_stderrDecoder.decode(child->readAllStandardError()));
    if (m_process == child) {
        m_process = nullptr;
        const bool wasUp = m_state == BackendState::running || m_state == BackendState::starting;
        if (wasUp)
            setState(BackendState::error);
        if (wasUp && !child->property(kStopRequested).toBool()) {
            const QString reason =
                status == QProcess::NormalExit
                    ? QStringLiteral("The backend exited with code %1.").arg(exitCode)
                    : QStringLiteral("The backend was ended by signal %1.").arg(exitCode);
            qCWarning(lcSupervisor).noquote() << reason;
            if (m_launch)
                m_launchExit = reason; // the launch under way counts it when it ends
            else
                _childFailed(reason);
        }
    }
    child->deleteLater();
}

QCoro::Task<void> BackendService::_killProcess(QPointer<QProcess> child, int graceMs) {
    if (!child || child->state() == QProcess::NotRunning)
        co_return;
    child->setProperty(kStopRequested, true);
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
    // A stop by the user starts the restart schedule afresh.
    m_restartTimer->stop();
    m_failureTimes.clear();
    m_restartStreak = 0;
    m_restartsExhausted = false;
    setLastError({});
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
