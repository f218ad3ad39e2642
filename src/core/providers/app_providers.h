#pragma once

#include "models/agent.h"
#include "models/app_config.h"
#include "models/dashboard.h"
#include "models/task.h"
#include "services/api_service.h"
#include "services/backend_service.h"
#include "services/config_service.h"
#include "services/preferences_store.h"
#include "state/graph.h"

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

namespace quorvane {

// Holds the configuration as an async snapshot and offers the operations the
// settings page and the readiness cell use. Starts loading when created.
class AppConfigNotifier : public state::Notifier<state::AsyncValue<AppConfig>> {
public:
    explicit AppConfigNotifier(std::shared_ptr<ConfigService> service);

    // Saves and publishes a new configuration; an empty token keeps the
    // current one. A failing save reaches the caller and changes nothing.
    QCoro::Task<void> update(AppConfig config);
    // Removes the token everywhere and publishes the configuration without it.
    QCoro::Task<void> clearAdminToken();
    // Adopts a token that the backend wrote into its data directory. Never
    // fails: a failure is written to standard output as one line.
    QCoro::Task<void> syncAdminTokenFromBackend();

    ConfigService& service() const { return *m_service; }

private:
    QCoro::Task<void> _load();

    std::shared_ptr<ConfigService> m_service;
};

// The configuration store object.
extern const state::Provider<std::shared_ptr<ConfigService>> configServiceProvider;
// The configuration: loading, then data or the load's error.
extern const state::NotifierProvider<AppConfigNotifier> appConfigProvider;

// The preferences store of the cells that keep small settings of their own
// (the configuration service creates its own store).
extern const state::Provider<std::shared_ptr<PreferencesStore>> preferencesStoreProvider;

// The filters record is compared by identity: a family instance per record.
using FiltersKey = std::shared_ptr<const DashboardFilters>;

// The backend supervisor for the current configuration; a new one (and the old
// one stopped) on every configuration snapshot.
extern const state::Provider<std::shared_ptr<BackendService>> backendServiceProvider;
// Whether the backend answered healthy, starting it when needed; adopts the
// token the backend wrote once it is healthy.
extern const state::AsyncProvider<bool> backendReadyProvider;
// The API client for the current configuration.
extern const state::Provider<std::shared_ptr<const ApiService>> apiServiceProvider;
extern const state::StateProvider<FiltersKey> dashboardFiltersProvider;
extern const state::StateProvider<int> tasksPageProvider;

extern const state::AsyncFamily<AgenticDashboard, FiltersKey> dashboardProvider;
extern const state::AsyncFamily<TaskListResponse, FiltersKey> tasksProvider;
extern const state::AsyncFamily<TaskDetail, QString> taskDetailProvider;
extern const state::AsyncProvider<QList<Agent>> agentsProvider;
extern const state::AsyncProvider<CollectorStatus> collectorStatusProvider;
extern const state::AsyncProvider<McpConfig> mcpConfigProvider;
// Nothing when the health call fails in any way.
extern const state::AsyncProvider<std::optional<HealthStatus>> healthProvider;

} // namespace quorvane
