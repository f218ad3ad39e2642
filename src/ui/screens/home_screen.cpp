/*
 * Builds the window's frame once and afterwards updates it in place. Navigation calls change the
 * HomeNavigation state and then run rebuild(), which the watcher and the supervisor follower also
 * trigger. Each rebuild() registers its watches afresh, picks the loading, error or shell view,
 * and hands the page key and input to PageArea. PageArea then keeps the page as it is, gives it
 * the new input, or replaces it with a cross-fade.
 */
#include "screens/home_screen.h"

#include "models/task.h"
#include "providers/app_providers.h"
#include "providers/notification_watcher_provider.h"
#include "screens/dashboard_screen.h"
#include "screens/mcp_screen.h"
#include "screens/settings_screen.h"
#include "screens/tasks_screen.h"
#include "services/notification_service.h"
#include "widgets/common_widgets.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quorvane {

// ---- navigation ---------------------------------------------------------------

void HomeNavigation::selectPage(int index) {
    pageIndex = index;
    if (index != 1)
        taskId.reset();
}

// Sets the page as well as the task, so it works from any page, unlike selectTask(), which leaves
// the page alone.
void HomeNavigation::openTask(const QString& id) {
    taskId = id;
    pageIndex = 1;
}

// pageIndex stays, so pageKey() stays too and PageArea updates the open page instead of fading to
// a new one.
void HomeNavigation::selectTask(const QString& id) {
    taskId = id;
}

void HomeNavigation::clearTask() {
    taskId.reset();
}

bool backendHealthy(const std::optional<HealthStatus>& health, BackendState supervisorState) {
    // A held reply wins in both directions: one that is not ok gives false even while the
    // supervisor is running.
    if (health)
        return health->isOk();
    return supervisorState == BackendState::running;
}

// ---- PageArea -----------------------------------------------------------------

namespace {

// Fixed background of the loading and error views, the same in both themes.
class DarkBackdrop : public QWidget {
public:
    explicit DarkBackdrop(QWidget* child) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(child);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), argb(palette::darkBackground));
    }
};

} // namespace

PageArea::PageArea(QWidget* parent) : QWidget(parent), m_fade(new CrossFade(this)) {}

bool PageArea::isFading() const {
    return m_fade->isRunning();
}

void PageArea::setPage(const QString& key, const PageInput& input, const Build& build) {
    if (key == m_key) {
        // Rebuilds for other reasons (a health reply) give a page nothing new.
        if (input.taskId == m_taskId)
            return;
        // Remembered even when the page takes no input, so the next call with the same task
        // returns early.
        m_taskId = input.taskId;
        // The cast gives null for a page that is no InputPage and for an empty area; both ignore
        // the new input.
        if (auto* inputPage = dynamic_cast<InputPage*>(m_page.data()))
            inputPage->setInput(input);
        return;
    }
    m_key = key;
    m_taskId = input.taskId;
    // The fade begins while the outgoing page is still visible, before it is hidden and the new
    // one is built.
    m_fade->begin();
    if (QWidget* old = m_page) {
        // Perhaps still inside one of its own handlers: it goes once they return.
        old->hide();
        old->deleteLater();
    }
    // From here on m_page follows only the new page. If build returns null the area stays empty,
    // and since the key is already stored, later calls with that key do not build again.
    m_page = build(input);
    if (m_page) {
        // setParent() leaves a widget hidden, so show() has to come after it. No layout manages
        // the page, hence the explicit geometry here and in resizeEvent().
        m_page->setParent(this);
        m_page->setGeometry(rect());
        m_page->show();
    }
}

void PageArea::resizeEvent(QResizeEvent*) {
    if (m_page)
        m_page->setGeometry(rect());
}

// ---- HomeScreen ---------------------------------------------------------------

const std::vector<CursorNavItem>& HomeScreen::navItems() {
    // The position in this list is the page index. buildPage() switches on the same numbers, and
    // index 1 is tested as the tasks page in the navigation, pageInput() and rebuild(), so a new
    // order must be carried through all of them.
    static const std::vector<CursorNavItem> items{
        {QStringLiteral("Dashboard"), glyph::barChart, glyph::barChart},
        {QStringLiteral("Tasks"), glyph::listBulleted, glyph::listBulleted},
        {QStringLiteral("MCP"), glyph::extension, glyph::extension},
        {QStringLiteral("Settings"), glyph::settings, glyph::settings},
    };
    return items;
}

HomeScreen::HomeScreen(state::Container& container, QWidget* parent)
    : QWidget(parent), m_container(container), m_watcher(container, [this] { rebuild(); }) {
    m_stack = new QStackedLayout(this);
    m_loadingView = new DarkBackdrop(centredSpinner());
    m_errorView = new LoadingError;
    m_errorPage = new DarkBackdrop(m_errorView);

    m_stack->addWidget(m_loadingView);
    m_stack->addWidget(m_errorPage);
    // The frame is built in place: a finished subtree given a new parent would
    // pass the style sheet's style through all of it again.
    auto* mesh = new MeshBackground;
    m_shell = mesh;
    m_stack->addWidget(m_shell);
    auto* frame = new QWidget;
    mesh->setChild(frame);
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_activityBar = new CursorActivityBar(navItems());
    m_activityBar->onSelect = [this](int index) { selectPage(index); };
    m_activityBar->onRefresh = [this] { _refreshAll(); };
    row->addWidget(m_activityBar);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    m_titleBar = new CursorTitleBar;
    m_pageArea = new PageArea;
    m_baseUrl = new CursorStatusItem(QString(), glyph::link);
    column->addWidget(m_titleBar);
    column->addWidget(m_pageArea, 1);
    column->addWidget(
        new CursorStatusBar({m_baseUrl}, {new CursorStatusItem(QStringLiteral("Quorvane Lite"))}));
    row->addLayout(column, 1);

    // The desktop-notification client gets ready in the background.
    m_container.read(notificationServiceProvider)->init();
    // Comes last because rebuild() uses the widgets created above without checking them; it also
    // registers the first watches.
    rebuild();
}

HomeScreen::~HomeScreen() = default;

void HomeScreen::selectPage(int index) {
    m_nav.selectPage(index);
    rebuild();
}

void HomeScreen::_openTask(const QString& taskId) {
    m_nav.openTask(taskId);
    rebuild();
}

void HomeScreen::selectTask(const QString& taskId) {
    m_nav.selectTask(taskId);
    rebuild();
}

void HomeScreen::_clearTask() {
    m_nav.clearTask();
    rebuild();
}

// The dashboard and task providers are keyed by filters, so only the entries for the current
// filters are invalidated; entries for other filters stay as they are.
void HomeScreen::_refreshAll() {
    const FiltersKey filters = m_container.read(dashboardFiltersProvider);
    m_container.invalidate(dashboardProvider(filters));
    m_container.invalidate(tasksProvider(filters));
    m_container.invalidate(mcpConfigProvider);
    m_container.invalidate(healthProvider);
    m_container.invalidate(collectorStatusProvider);
    m_container.invalidate(agentsProvider);
}

HomeScreen::View HomeScreen::view() const {
    QWidget* current = m_stack->currentWidget();
    return current == m_shell ? View::shell : current == m_errorPage ? View::error : View::loading;
}

QString HomeScreen::baseUrlText() const {
    return m_baseUrl->text();
}

QWidget* HomeScreen::buildPage(int index, const PageInput& input) {
    // A factory that is set replaces every page, and it also receives indexes outside the known
    // range.
    if (m_pageFactory)
        return m_pageFactory(index, input);
    // Any other index shows an empty area.
    switch (index) {
    case 0:
        return new DashboardScreen(m_container, input.openTask);
    case 1:
        return new TasksScreen(m_container, input);
    case 2:
        return new McpScreen(m_container);
    case 3:
        return new SettingsScreen(m_container);
    default:
        return nullptr;
    }
}

// The held task goes only to the tasks page: with pageIndex 0 and a task held, the page still gets
// no id. The callbacks capture this and end in rebuild(), so a page can change the navigation
// without knowing the screen.
PageInput HomeScreen::pageInput() {
    return PageInput{
        m_nav.pageIndex == 1 ? m_nav.taskId : std::nullopt,
        [this](const QString& id) { _openTask(id); },
        [this](const QString& id) { selectTask(id); },
        [this] { _clearTask(); },
    };
}

void HomeScreen::rebuild() {
    // The set of watches differs from run to run, for example the task detail only while a task is
    // open, so the old ones are dropped before any is added.
    m_watcher.clear();
    // Being watched is what keeps the notification watcher and its timer alive.
    m_watcher.watch(notificationWatcherProvider);
    const auto config = m_watcher.watch(appConfigProvider);
    std::shared_ptr<BackendService> backend;
    try {
        backend = m_watcher.watch(backendServiceProvider);
    } catch (...) {
        // Raised only with the configuration's own error, shown below.
    }
    // backend is still null here if the watch threw, and its state then counts as stopped below.
    m_supervisor.follow(backend);
    const auto health = m_watcher.watch(healthProvider);

    const auto& held = health.valueOrNone();
    m_healthy = backendHealthy(held ? *held : std::nullopt,
                               backend ? backend->state() : BackendState::stopped);

    // A held configuration keeps the shell up; the error view needs an error and no value.
    // Returning early leaves the current page and the navigation untouched.
    if (!config.hasValue()) {
        if (config.isError()) {
            m_errorView->setError(config.errorText());
            m_stack->setCurrentWidget(m_errorPage);
        } else {
            m_stack->setCurrentWidget(m_loadingView);
        }
        return;
    }

    const int index = m_nav.pageIndex;
    const auto& items = navItems();
    const bool known = index >= 0 && index < static_cast<int>(items.size());
    std::optional<QString> crumb;
    if (index == 1 && m_nav.taskId) {
        const QString id = *m_nav.taskId;
        const auto detail = m_watcher.watch(taskDetailProvider(id));
        // Until the detail has loaded, or if it fails, the crumb is the formatted id. The watch
        // above brings another rebuild() when the detail arrives, and the display label takes
        // over.
        crumb = !detail.isError() && detail.hasValue() ? detail.valueOrNone()->displayLabel()
                                                       : formatTaskId(id);
    }
    m_titleBar->setTitle(known ? items[static_cast<size_t>(index)].label : QString(), crumb);
    m_titleBar->statusChip()->setStatus(
        QStringLiteral("backend"), argb(m_healthy ? palette::green : palette::orange), m_healthy);
    m_activityBar->setSelectedIndex(index);
    m_baseUrl->setText(config.valueOrNone()->baseUrl());
    // The lambda runs inside this call, and only if the key has changed; an ordinary rebuild
    // creates no page.
    m_pageArea->setPage(m_nav.pageKey(), pageInput(),
                        [this, index](const PageInput& input) { return buildPage(index, input); });
    m_stack->setCurrentWidget(m_shell);
}

} // namespace quorvane
