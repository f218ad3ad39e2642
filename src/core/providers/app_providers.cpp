#include "providers/app_providers.h"

#include "services/preferences_store.h"
#include "services/secure_store.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

#include <coroutine>
#include <cstdio>
#include <functional>

namespace quorvane {

using state::AsyncValue;

AppConfigNotifier::AppConfigNotifier(std::shared_ptr<ConfigService> service)
    : state::Notifier<AsyncValue<AppConfig>>(AsyncValue<AppConfig>::loading()),
      m_service(std::move(service)) {
    _load(); // runs on by itself; the result arrives through setState
}

QCoro::Task<void> AppConfigNotifier::_load() {
    QPointer<AppConfigNotifier> self(this);
    const auto service = m_service;
    try {
        AppConfig config = co_await service->load();
        if (self)
            setState(AsyncValue<AppConfig>::data(std::move(config)));
    } catch (...) {
        if (self)
            setState(AsyncValue<AppConfig>::error(std::current_exception()));
    }
}

QCoro::Task<void> AppConfigNotifier::update(AppConfig config) {
    QPointer<AppConfigNotifier> self(this);
    const auto service = m_service;
    const auto& current = state().valueOrNone();
    if (config.adminToken.isEmpty() && current && !current->adminToken.isEmpty())
        config.adminToken = current->adminToken;
    co_await service->save(config);
    if (self)
        setState(AsyncValue<AppConfig>::data(std::move(config)));
}

QCoro::Task<void> AppConfigNotifier::clearAdminToken() {
    QPointer<AppConfigNotifier> self(this);
    const auto service = m_service;
    co_await service->clearAdminToken();
    if (!self)
        co_return;
    AppConfig base = state().valueOrNone().value_or(AppConfig::defaultConfig());
    setState(AsyncValue<AppConfig>::data(base.copyWith({.adminToken = QString()})));
}

QCoro::Task<void> AppConfigNotifier::syncAdminTokenFromBackend() {
    const auto& current = state().valueOrNone();
    if (!current)
        co_return;
    QPointer<AppConfigNotifier> self(this);
    const auto service = m_service;
    const AppConfig before = *current;
    try {
        AppConfig synced = co_await service->syncAdminTokenFromBackend(before);
        if (self && synced.adminToken != before.adminToken)
            setState(AsyncValue<AppConfig>::data(std::move(synced)));
    } catch (...) {
        // The one line the application writes to standard output.
        const QByteArray line =
            QByteArrayLiteral("[quorvane-lite] syncAdminTokenFromBackend failed: ") +
            errorText(std::current_exception()).toUtf8() + '\n';
        std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
        std::fflush(stdout);
    }
}

const state::Provider<std::shared_ptr<ConfigService>>
    configServiceProvider("configServiceProvider", [](state::Ref) {
        return std::make_shared<ConfigService>(std::make_shared<SettingsPreferencesStore>(),
                                               std::make_shared<KeychainSecureStore>());
    });

const state::Provider<std::shared_ptr<PreferencesStore>>
    preferencesStoreProvider("preferencesStoreProvider", [](state::Ref) {
        return std::static_pointer_cast<PreferencesStore>(
            std::make_shared<SettingsPreferencesStore>());
    });

const state::NotifierProvider<AppConfigNotifier>
    appConfigProvider("appConfigProvider", [](state::Ref ref) {
        return std::make_unique<AppConfigNotifier>(ref.watch(configServiceProvider));
    });

namespace {

// The configuration's value, or the default configuration while none is
// loaded; an error without a previous value raises it.
AppConfig configOrDefault(const state::AsyncValue<AppConfig>& snapshot) {
    return snapshot.value().value_or(AppConfig::defaultConfig());
}

// Ends a computation that a newer one replaced.
class Superseded : public Error {
public:
    Superseded() : Error(QStringLiteral("superseded by a newer computation")) {}
};

// Resumes a suspended computation once: from the event loop while the graph
// lives, so that whatever made it resume has run its course (a cell being
// recomputed, a configuration being taken in); at once when the graph is torn
// down, as no event loop may follow then.
class Resumer : public std::enable_shared_from_this<Resumer> {
public:
    Resumer(std::coroutine_handle<> waiter, std::shared_ptr<bool> graphAlive)
        : m_waiter(waiter), m_graphAlive(std::move(graphAlive)) {}
    virtual ~Resumer() = default;

    void resumeSoon() {
        if (m_done)
            return;
        if (!*m_graphAlive || !QCoreApplication::instance()) {
            resumeNow();
            return;
        }
        QTimer::singleShot(0, QCoreApplication::instance(),
                           [self = shared_from_this()] { self->resumeNow(); });
    }

protected:
    virtual void beforeResume() {}
    bool graphAlive() const { return *m_graphAlive; }

private:
    void resumeNow() {
        if (m_done)
            return;
        m_done = true;
        beforeResume();
        m_waiter.resume();
    }

    std::coroutine_handle<> m_waiter;
    std::shared_ptr<bool> m_graphAlive;
    bool m_done = false;
};

// Suspends a cell's computation until the cell drops it (it is computed anew,
// released, or the graph is torn down). The computation then finds itself
// outdated through Ref::isCurrent.
class UntilReplaced {
public:
    explicit UntilReplaced(state::Ref ref) : m_ref(std::move(ref)) {}
    bool await_ready() const { return !m_ref.isCurrent(); }
    void await_suspend(std::coroutine_handle<> waiter) {
        auto resumer = std::make_shared<Resumer>(waiter, m_ref.container().aliveFlag());
        m_ref.onDispose([resumer] { resumer->resumeSoon(); });
    }
    void await_resume() const noexcept {}

private:
    state::Ref m_ref;
};

bool configurationInFirstLoad(state::Container& graph) {
    return graph.read(appConfigProvider).isFirstLoad();
}

// Suspends a cell's computation while the configuration is in its first load.
// It goes on once the load has ended (with the configuration or its error)
// and the graph has taken in the new snapshot, or once the cell drops the
// computation (see UntilReplaced).
class ConfigurationLoaded {
public:
    explicit ConfigurationLoaded(state::Ref ref) : m_ref(std::move(ref)) {}
    bool await_ready() const {
        return !m_ref.isCurrent() || !configurationInFirstLoad(m_ref.container());
    }
    void await_suspend(std::coroutine_handle<> waiter) {
        state::Container& graph = m_ref.container();
        auto waiting = std::make_shared<Waiting>(waiter, graph);
        waiting->listener = graph.listen(&appConfigProvider.resolve(graph),
                                         [weak = std::weak_ptr<Waiting>(waiting), graph = &graph] {
                                             const auto waiting = weak.lock();
                                             if (waiting && !configurationInFirstLoad(*graph))
                                                 waiting->resumeSoon();
                                         });
        m_ref.onDispose([waiting] { waiting->resumeSoon(); });
    }
    void await_resume() const noexcept {}

private:
    class Waiting : public Resumer {
    public:
        Waiting(std::coroutine_handle<> waiter, state::Container& graph)
            : Resumer(waiter, graph.aliveFlag()), m_graph(&graph) {}
        uint64_t listener = 0;

    protected:
        void beforeResume() override {
            if (listener && graphAlive())
                m_graph->unlisten(&appConfigProvider.resolve(*m_graph), listener);
            listener = 0;
        }

    private:
        state::Container* m_graph;
    };

    state::Ref m_ref;
};

// Sends a data cell's request when the readiness check allows it, and throws
// Superseded when this computation was replaced meanwhile (its result is then
// never shown).
//
// While a check that replaced an earlier one runs, nothing is sent: the cell
// is computed again when the check ends, and a request sent now would only be
// repeated (so invalidating readiness fetches each cell once). During the
// first check the request goes out at once, as the backend is usually up
// already; the end of that check then leaves the cell alone, and only a failed
// request (a backend still starting) is sent again once the check has ended.
// So a healthy start fetches each cell once.
//
// The first check also covers the configuration's first load (see the
// readiness cell): until it has loaded, the client has the default address
// and no token, so nothing is sent and the cell stays loading. It goes on
// once the loaded configuration has reached the graph, when the check has
// started anew with it.
template <class T> QCoro::Task<T> whenReady(state::Ref ref, std::function<QCoro::Task<T>()> fetch) {
    auto ready = ref.read(backendReadyProvider);
    if (ready.isFirstLoad() && configurationInFirstLoad(ref.container())) {
        // No dependency on the check yet: its restart with the loaded
        // configuration must not start this cell over.
        co_await ConfigurationLoaded(ref);
        if (!ref.isCurrent())
            throw Superseded();
        ready = ref.read(backendReadyProvider);
    }
    if (ready.isFirstLoad()) {
        // A dependency on the check's restarts only, not on its results.
        auto settled = ref.watchFuture(backendReadyProvider);
        try {
            co_return co_await fetch();
        } catch (...) {
            if (!ref.isCurrent())
                throw Superseded();
        }
        try {
            [[maybe_unused]] const bool ok = co_await settled;
        } catch (...) {
            // The request below reports what is wrong.
        }
        if (!ref.isCurrent())
            throw Superseded();
        co_return co_await fetch();
    }
    ref.watch(backendReadyProvider);
    if (ready.isRefreshing()) {
        try {
            [[maybe_unused]] const bool ok = co_await ref.watchFuture(backendReadyProvider);
        } catch (...) {
            // The new computation that follows reports the failure.
        }
        if (!ref.isCurrent())
            throw Superseded();
    }
    co_return co_await fetch();
}

} // namespace

const state::Provider<std::shared_ptr<BackendService>>
    backendServiceProvider("backendServiceProvider", [](state::Ref ref) {
        ref.watch(appConfigProvider);
        // The install layout the configuration's defaults came from.
        const AppPaths paths = ref.watch(configServiceProvider)->paths();
        state::Container* graph = &ref.container();
        auto alive = graph->aliveFlag();
        // Reads, never watches: the supervisor asks afresh at every use.
        auto service = BackendService::create(
            [graph, alive] {
                if (!*alive)
                    throw state::DisposedError();
                return configOrDefault(graph->read(appConfigProvider));
            },
            {}, paths);
        ref.onDispose([service] { service->dispose(); });
        // A child that died, or came back through an automatic restart, makes
        // what the pages fetched stale: readiness is checked again and every
        // data cell fetches anew. Queued: the exit arrives inside QProcess.
        const auto recheck = [graph, alive] {
            if (*alive)
                graph->invalidate(backendReadyProvider);
        };
        QObject::connect(service.get(), &BackendService::childLost, service.get(), recheck,
                         Qt::QueuedConnection);
        QObject::connect(service.get(), &BackendService::childRestarted, service.get(), recheck,
                         Qt::QueuedConnection);
        return service;
    });

const state::AsyncProvider<bool>
    backendReadyProvider("backendReadyProvider", [](state::Ref ref) -> QCoro::Task<bool> {
        const auto service = ref.watch(backendServiceProvider);
        const auto config = ref.read(appConfigProvider);
        // Until the configuration is loaded nothing is launched: the cell is
        // recomputed with the loaded configuration's supervisor anyway, and a
        // launch from the default configuration would only be stopped again.
        // The check stays in its first load until then, so the data cells
        // wait for the configuration instead of taking a "not ready" for an
        // answer.
        if (config.isFirstLoad()) {
            co_await UntilReplaced(ref);
            co_return false; // never shown: this computation was replaced
        }
        const bool ready = co_await service->ensureRunning();
        if (ready && ref.isCurrent())
            co_await ref.container().notifier(appConfigProvider).syncAdminTokenFromBackend();
        co_return ready;
    });

const state::Provider<std::shared_ptr<const ApiService>>
    apiServiceProvider("apiServiceProvider", [](state::Ref ref) {
        const AppConfig config = configOrDefault(ref.watch(appConfigProvider));
        return std::make_shared<const ApiService>(config.baseUrl(), config.adminToken);
    });

const state::StateProvider<FiltersKey>
    dashboardFiltersProvider("dashboardFiltersProvider",
                             [](state::Ref) { return std::make_shared<const DashboardFilters>(); });

const state::StateProvider<int> tasksPageProvider("tasksPageProvider",
                                                  [](state::Ref) { return 0; });

const state::AsyncFamily<AgenticDashboard, FiltersKey>
    dashboardProvider("dashboardProvider", [](state::Ref ref, FiltersKey filters) {
        return whenReady<AgenticDashboard>(ref, [ref, filters]() -> QCoro::Task<AgenticDashboard> {
            const auto api = ref.watch(apiServiceProvider);
            const DashboardFilters query = filters->forQuery();
            co_return co_await api->dashboard(query);
        });
    });

const state::AsyncFamily<TaskListResponse, FiltersKey>
    tasksProvider("tasksProvider", [](state::Ref ref, FiltersKey filters) {
        return whenReady<TaskListResponse>(ref, [ref, filters]() -> QCoro::Task<TaskListResponse> {
            const int page = ref.watch(tasksPageProvider);
            const auto api = ref.watch(apiServiceProvider);
            const DashboardFilters query = filters->forQuery();
            co_return co_await api->tasks(query, page);
        });
    });

const state::AsyncFamily<TaskDetail, QString>
    taskDetailProvider("taskDetailProvider", [](state::Ref ref, QString id) {
        return whenReady<TaskDetail>(ref, [ref, id]() -> QCoro::Task<TaskDetail> {
            const auto api = ref.watch(apiServiceProvider);
            co_return co_await api->task(id);
        });
    });

const state::AsyncProvider<QList<Agent>> agentsProvider("agentsProvider", [](state::Ref ref) {
    return whenReady<QList<Agent>>(ref, [ref]() -> QCoro::Task<QList<Agent>> {
        const auto api = ref.watch(apiServiceProvider);
        co_return co_await api->agents();
    });
});

const state::AsyncProvider<CollectorStatus>
    collectorStatusProvider("collectorStatusProvider", [](state::Ref ref) {
        return whenReady<CollectorStatus>(ref, [ref]() -> QCoro::Task<CollectorStatus> {
            const auto api = ref.watch(apiServiceProvider);
            co_return co_await api->collectors();
        });
    });

const state::AsyncProvider<McpConfig> mcpConfigProvider("mcpConfigProvider", [](state::Ref ref) {
    return whenReady<McpConfig>(ref, [ref]() -> QCoro::Task<McpConfig> {
        const auto api = ref.watch(apiServiceProvider);
        co_return co_await api->mcpConfig();
    });
});

const state::AsyncProvider<std::optional<HealthStatus>>
    healthProvider("healthProvider",
                   [](state::Ref ref) -> QCoro::Task<std::optional<HealthStatus>> {
                       // Fails inside, so that a failure during the first readiness check is
                       // asked again after it like any cell's.
                       const auto fetch = [ref]() -> QCoro::Task<std::optional<HealthStatus>> {
                           const auto api = ref.watch(apiServiceProvider);
                           co_return co_await api->health();
                       };
                       try {
                           co_return co_await whenReady<std::optional<HealthStatus>>(ref, fetch);
                       } catch (...) {
                           co_return std::nullopt;
                       }
                   });

} // namespace quorvane
