#include "providers/notification_watcher_provider.h"

#include "providers/app_providers.h"
#include "providers/notification_settings_provider.h"

#include <QLoggingCategory>
#include <QTimer>

#include <cmath>

Q_LOGGING_CATEGORY(lcWatcher, "quorvane.notifications.watcher", QtWarningMsg)

namespace quorvane {

namespace {

const QString kStaleTitle = QStringLiteral("Agent went stale");
const QString kStaleBody = QStringLiteral(" has stopped reporting heartbeats.");
const QString kBudgetTitle = QStringLiteral("Cost budget exceeded");
const QString kBudgetKey = QStringLiteral("budget");
const QString kSpikeTitle = QStringLiteral("Retry rate spike");
const QString kSpikeKey = QStringLiteral("retrySpike");

// No decimals, exact halves away from zero (std::round), never "-0".
QString whole(double value) {
    const double rounded = std::round(value);
    return QString::number(rounded == 0.0 ? 0.0 : rounded, 'f', 0);
}

} // namespace

int notificationIdFor(const QString& key) {
    // 32-bit FNV-1a over the UTF-8 form, top bit cleared.
    std::uint32_t hash = 2166136261u;
    for (const char byte : key.toUtf8()) {
        hash ^= static_cast<unsigned char>(byte);
        hash *= 16777619u;
    }
    return static_cast<int>(hash & 0x7fffffffu);
}

std::shared_ptr<NotificationWatcher>
NotificationWatcher::create(state::Container& graph, std::shared_ptr<NotificationService> service,
                            std::chrono::milliseconds interval) {
    return std::shared_ptr<NotificationWatcher>(
        new NotificationWatcher(graph, std::move(service), interval));
}

NotificationWatcher::NotificationWatcher(state::Container& graph,
                                         std::shared_ptr<NotificationService> service,
                                         std::chrono::milliseconds interval)
    : m_graph(&graph), m_graphAlive(graph.aliveFlag()), m_service(std::move(service)),
      m_timer(std::make_unique<QTimer>()) {
    m_timer->setInterval(interval);
    // The timer belongs to the watcher, so `this` outlives every tick.
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] { check(); });
}

NotificationWatcher::~NotificationWatcher() {
    stopWaitingForConfiguration();
}

namespace {

// Until the configuration has loaded, the API client is the default
// configuration's: the default address and no token.
bool configurationLoaded(state::Container& graph) {
    return !graph.read(appConfigProvider).isFirstLoad();
}

} // namespace

void NotificationWatcher::start() {
    m_timer->start();
    if (configurationLoaded(*m_graph)) {
        check(); // runs on by itself
        return;
    }
    // The first check waits for the configuration.
    auto* node = &appConfigProvider.resolve(*m_graph);
    m_configListener = m_graph->listen(node, [this] {
        if (!configurationLoaded(*m_graph))
            return;
        stopWaitingForConfiguration();
        // From the event loop: the listener runs inside the configuration's change.
        QTimer::singleShot(0, m_timer.get(), [this] {
            if (isRunning())
                check();
        });
    });
}

void NotificationWatcher::stopWaitingForConfiguration() {
    if (m_configListener && *m_graphAlive)
        m_graph->unlisten(&appConfigProvider.resolve(*m_graph), m_configListener);
    m_configListener = 0;
}

void NotificationWatcher::stop() {
    m_timer->stop();
    stopWaitingForConfiguration();
}

bool NotificationWatcher::isRunning() const {
    return m_timer->isActive();
}

QCoro::Task<void> NotificationWatcher::check() {
    const auto self = shared_from_this(); // a check outlives the cell's disposal
    try {
        if (!*m_graphAlive)
            co_return;
        const NotificationSettings settings = m_graph->read(notificationSettingsProvider);
        if (!settings.anyEnabled() || !configurationLoaded(*m_graph))
            co_return;
        const auto api = m_graph->read(apiServiceProvider);
        const DashboardFilters query = DashboardFilters().forQuery();
        const AgenticDashboard dashboard = co_await api->dashboard(query);

        if (settings.staleAgentEnabled)
            co_await checkStaleAgents(dashboard);
        if (settings.budgetEnabled)
            co_await checkBudget(dashboard);
        if (settings.retrySpikeEnabled)
            co_await checkRetrySpike(dashboard, settings);
    } catch (...) {
        // The next tick tries again; nothing reaches the user.
        qCDebug(lcWatcher) << "check failed:" << errorText(std::current_exception());
    }
}

QCoro::Task<void> NotificationWatcher::checkStaleAgents(const AgenticDashboard& dashboard) {
    QSet<QString> stale;
    for (const AgentHealth& agent : dashboard.agentHealth) {
        if (!agent.stale)
            continue;
        stale.insert(agent.agentId);
        if (m_notifiedStale.contains(agent.agentId))
            continue;
        // Marked before sending, so an overlapping check does not send it too.
        m_notifiedStale.insert(agent.agentId);
        const QString body = agent.agentName + kStaleBody;
        co_await m_service->show(notificationIdFor(agent.agentId), kStaleTitle, body);
    }
    // An agent that recovered or left the list is reported when it next goes stale.
    m_notifiedStale.intersect(stale);
}

QCoro::Task<void> NotificationWatcher::checkBudget(const AgenticDashboard& dashboard) {
    if (!dashboard.budgetUsedFraction)
        co_return;
    const double fraction = *dashboard.budgetUsedFraction;
    if (fraction < 1.0) {
        m_budgetNotified = false;
        co_return;
    }
    if (m_budgetNotified)
        co_return;
    // A fraction without the budget it is a fraction of cannot be put into
    // words; the flag stays clear so a complete reply is still reported.
    if (!dashboard.budgetUsd) {
        qCDebug(lcWatcher) << "budget fraction without a budget; not reported";
        co_return;
    }
    m_budgetNotified = true;
    const QString body = QStringLiteral("Estimated spend is at ") + whole(fraction * 100.0) +
                         QStringLiteral("% of your $") + whole(*dashboard.budgetUsd) +
                         QStringLiteral(" budget.");
    co_await m_service->show(notificationIdFor(kBudgetKey), kBudgetTitle, body);
}

QCoro::Task<void> NotificationWatcher::checkRetrySpike(const AgenticDashboard& dashboard,
                                                       const NotificationSettings& settings) {
    // The threshold is a percentage, the rate a fraction.
    const bool spike = dashboard.retryRate >= settings.retrySpikeThresholdPct / 100.0;
    if (!spike) {
        m_spikeNotified = false;
        co_return;
    }
    if (m_spikeNotified)
        co_return;
    m_spikeNotified = true;
    const QString body = QStringLiteral("Retry rate over the last 24h is ") +
                         whole(dashboard.retryRate * 100.0) + QStringLiteral("%, over your ") +
                         whole(settings.retrySpikeThresholdPct) + QStringLiteral("% threshold.");
    co_await m_service->show(notificationIdFor(kSpikeKey), kSpikeTitle, body);
}

const state::Provider<std::shared_ptr<NotificationService>>
    notificationServiceProvider("notificationServiceProvider",
                                [](state::Ref) { return NotificationService::instance(); });

const state::Provider<std::chrono::milliseconds>
    notificationWatchIntervalProvider("notificationWatchIntervalProvider", [](state::Ref) {
        return NotificationWatcher::kDefaultInterval;
    });

const state::Provider<std::shared_ptr<NotificationWatcher>>
    notificationWatcherProvider("notificationWatcherProvider", [](state::Ref ref) {
        // Read, not watched: nothing recreates the watcher while the graph lives.
        auto watcher =
            NotificationWatcher::create(ref.container(), ref.read(notificationServiceProvider),
                                        ref.read(notificationWatchIntervalProvider));
        ref.onDispose([watcher] { watcher->stop(); });
        watcher->start();
        return watcher;
    });

} // namespace quorvane
