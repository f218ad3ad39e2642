#pragma once

#include "models/dashboard.h"
#include "models/notification_settings.h"
#include "services/notification_service.h"
#include "state/graph.h"

#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

class QTimer;

namespace quorvane {

// The id under which a condition's notification is shown: a fixed hash of
// `key`, non-negative and below 2^31 (agent ids, "budget", "retrySpike").
int notificationIdFor(const QString& key);

// Looks at the last 24 hours' dashboard on every tick and raises a desktop
// notification when an agent goes stale, the spend reaches the budget or the
// retry rate reaches the threshold: once when a condition begins, and again
// only after it has ended and begun anew. Nothing is kept across restarts.
class NotificationWatcher : public std::enable_shared_from_this<NotificationWatcher> {
public:
    static constexpr std::chrono::milliseconds kDefaultInterval{30000};

    // Reads notificationSettingsProvider and apiServiceProvider of `graph` at
    // every check. Not started: see start().
    static std::shared_ptr<NotificationWatcher>
    create(state::Container& graph, std::shared_ptr<NotificationService> service,
           std::chrono::milliseconds interval = kDefaultInterval);
    ~NotificationWatcher();
    NotificationWatcher(const NotificationWatcher&) = delete;
    NotificationWatcher& operator=(const NotificationWatcher&) = delete;

    // Starts the periodic timer and one check at once, or as soon as the
    // configuration has loaded. Until then checks send nothing.
    void start();
    // Stops the timer; a check under way runs to its end.
    void stop();
    bool isRunning() const;

    // One check. Never fails: any error ends it quietly, keeping the state
    // as far as it got. Checks may overlap; none sends a notification twice.
    QCoro::Task<void> check();

    // The conditions already reported.
    const QSet<QString>& notifiedStaleAgents() const { return m_notifiedStale; }
    bool budgetNotified() const { return m_budgetNotified; }
    bool spikeNotified() const { return m_spikeNotified; }

private:
    NotificationWatcher(state::Container& graph, std::shared_ptr<NotificationService> service,
                        std::chrono::milliseconds interval);

    void stopWaitingForConfiguration();
    QCoro::Task<void> checkStaleAgents(const AgenticDashboard& dashboard);
    QCoro::Task<void> checkBudget(const AgenticDashboard& dashboard);
    QCoro::Task<void> checkRetrySpike(const AgenticDashboard& dashboard,
                                      const NotificationSettings& settings);

    state::Container* m_graph;
    std::shared_ptr<bool> m_graphAlive;
    std::shared_ptr<NotificationService> m_service;
    std::unique_ptr<QTimer> m_timer;
    uint64_t m_configListener = 0; // while the first check waits for the configuration
    QSet<QString> m_notifiedStale;
    bool m_budgetNotified = false;
    bool m_spikeNotified = false;
};

// The sender the watcher uses: NotificationService::instance().
extern const state::Provider<std::shared_ptr<NotificationService>> notificationServiceProvider;
// The watcher's period, 30 s.
extern const state::Provider<std::chrono::milliseconds> notificationWatchIntervalProvider;
// Creating this cell starts the watcher (the home screen watches it); its
// disposal stops the timer. The value is the watcher itself.
extern const state::Provider<std::shared_ptr<NotificationWatcher>> notificationWatcherProvider;

} // namespace quorvane
