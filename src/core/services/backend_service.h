#pragma once

#include "models/app_config.h"
#include "utils/app_paths.h"

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>

namespace quorvane {

enum class BackendState { stopped, starting, running, error };

// The value name shown after "Backend state: ".
QString backendStateName(BackendState state);

// How long a launch may take to become healthy, how long a child has to exit
// after SIGTERM, and how a child that dies on its own is brought back: after
// restartBaseMs, doubling up to restartMaxMs, until restartLimit failures fall
// within restartWindowMs.
struct BackendTiming {
    int healthAttempts = 30;
    int healthIntervalMs = 500;
    int killGraceMs = 5000;
    int restartBaseMs = 1000;
    int restartMaxMs = 60000;
    int restartLimit = 5;
    int restartWindowMs = 5 * 60 * 1000;
};

// Makes sure the local backend answers on the configured address, launching
// it as a child process when it does not and auto-start is on; keeps the
// child's recent output and stops it with SIGTERM, then SIGKILL.
//
// A child it launched that exits on its own turns the state into error at once
// and, with auto-start on, is launched again after a growing delay until too
// many failures fall within the restart window. A backend it did not launch is
// only ever health-checked. Children get SIGTERM from the kernel when the
// application dies, however it dies.
//
// Always held by a std::shared_ptr: every running operation keeps the
// supervisor alive until it ends, so a child whose launch completes after the
// supervisor was disposed is still stopped.
class BackendService : public QObject, public std::enable_shared_from_this<BackendService> {
    Q_OBJECT
public:
    using ConfigReader = std::function<AppConfig()>;
    // True when the backend at the configuration's address reports "ok".
    using HealthCheck = std::function<QCoro::Task<bool>(AppConfig)>;

    static constexpr int kLogLimit = 8000;

    using Timing = BackendTiming;

    static std::shared_ptr<BackendService> create(ConfigReader configReader,
                                                  HealthCheck healthCheck = {},
                                                  AppPaths paths = AppPaths(), Timing timing = {});
    ~BackendService() override;

    QCoro::Task<bool> ensureRunning();
    QCoro::Task<bool> start();
    QCoro::Task<void> stop();
    // Stops without waiting; the backend cell's dispose hook calls it.
    void dispose();

    BackendState state() const { return m_state; }
    QString log() const { return m_log; }
    // The child process currently held, for status display and tests.
    qint64 childPid() const;
    // Why the backend is down when a child died on its own: empty otherwise.
    // Once automatic restarts have given up it ends with the child's last
    // output.
    QString lastError() const { return m_lastError; }
    // Whether automatic restarts gave up; stop() (a restart by the user)
    // clears it.
    bool restartsExhausted() const { return m_restartsExhausted; }

    // Children of every supervisor that have not exited yet: the application
    // waits for them at exit.
    static int liveChildren();

    // The health check the application uses: ApiService.health on a client
    // made for the configuration.
    static QCoro::Task<bool> apiHealthCheck(AppConfig config);

Q_SIGNALS:
    void stateChanged(quorvane::BackendState state);
    void logChanged();
    void lastErrorChanged();
    // A held child exited on its own (or an automatic restart failed): what
    // was fetched from it is stale.
    void childLost();
    // An automatic restart brought the backend back.
    void childRestarted();

private:
    BackendService(ConfigReader configReader, HealthCheck healthCheck, AppPaths paths,
                   Timing timing);

    QCoro::Task<bool> launch();
    QCoro::Task<bool> waitForHealthy(QProcess* child, quint64 stopGeneration);
    static QCoro::Task<void> _killProcess(QPointer<QProcess> child, int graceMs);
    void _appendLog(const QString& piece);
    void setState(BackendState state);
    void setLastError(const QString& text);
    void onChildExit(QProcess* child, int exitCode, QProcess::ExitStatus status);
    // Counts a failure of a child of ours and schedules the next restart, or
    // gives up when too many fell within the window.
    void _childFailed(const QString& reason);
    QCoro::Task<void> _restart();

    ConfigReader m_configReader;
    HealthCheck m_healthCheck;
    AppPaths m_paths;
    Timing m_timing;
    QProcess* m_process = nullptr; // owned through QObject parenthood
    BackendState m_state = BackendState::stopped;
    QString m_log;
    QStringDecoder m_stdoutDecoder{QStringDecoder::Utf8};
    QStringDecoder m_stderrDecoder{QStringDecoder::Utf8};
    // Counts stop() calls: a launch begun before the latest stop gives up.
    quint64 m_stopGeneration = 0;
    QString m_lastError;
    // Why the held child exited on its own during the launch under way; empty
    // while it has not.
    QString m_launchExit;
    QTimer* m_restartTimer = nullptr;
    std::deque<qint64> m_failureTimes; // steady-clock milliseconds
    int m_restartStreak = 0;
    bool m_restartsExhausted = false;

public:
    // The outcome of an operation under way, awaited by later callers.
    struct LaunchGate;

private:
    // Launches of one supervisor are serialised: a second caller waits for the
    // first launch's outcome instead of starting another child.
    std::shared_ptr<LaunchGate> m_launch;
};

} // namespace quorvane
