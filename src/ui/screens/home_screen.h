#pragma once

#include "models/dashboard.h"
#include "screens/page_input.h"
#include "screens/supervisor_follower.h"
#include "services/backend_service.h"
#include "state/graph.h"
#include "widgets/cursor_shell.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QStackedLayout;

namespace quorvane {

class CrossFade;
class CursorStatusItem;
class LoadingError;

// The navigation state that crosses pages: the selected page and task.
struct HomeNavigation {
    int pageIndex = 0;
    std::optional<QString> taskId;

    // Leaving the tasks page forgets the open task; re-selecting it keeps it.
    void selectPage(int index);
    void openTask(const QString& id);
    void selectTask(const QString& id);
    void clearTask();
    // The page area cross-fades only when this changes.
    QString pageKey() const { return QStringLiteral("page_") + QString::number(pageIndex); }
};

// Whether the shell shows the backend as healthy: the health reply when one
// is held (also while it reloads), else whether the supervisor runs.
bool backendHealthy(const std::optional<HealthStatus>& health, BackendState supervisorState);

// The page area: shows one keyed page and cross-fades (200 ms) when the key
// changes. While the key stays, a page that takes input receives the new
// input in place. The outgoing page is hidden at once and deleted from the
// event loop, so a page may navigate away from inside its own click handler.
// A null page leaves the area empty.
class PageArea : public QWidget {
public:
    using Build = std::function<QWidget*(const PageInput&)>;

    explicit PageArea(QWidget* parent = nullptr);
    void setPage(const QString& key, const PageInput& input, const Build& build);
    QString key() const { return m_key; }
    QWidget* page() const { return m_page; }
    bool isFading() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QString m_key;
    std::optional<QString> m_taskId; // the input the shown page has
    QPointer<QWidget> m_page;
    CrossFade* m_fade;
};

// The window's one screen: the frame (activity bar, title bar, page area,
// status bar) over the mesh background, and the navigation state.
class HomeScreen : public QWidget {
public:
    explicit HomeScreen(state::Container& container, QWidget* parent = nullptr);
    ~HomeScreen() override;

    static const std::vector<CursorNavItem>& navItems();

    void selectPage(int index);
    void _openTask(const QString& taskId);
    void selectTask(const QString& taskId);
    void _clearTask();
    void _refreshAll();

    // Builds the page of an index; tests put their own pages in.
    using PageFactory = std::function<QWidget*(int index, const PageInput& input)>;
    void setPageFactory(PageFactory factory) { m_pageFactory = std::move(factory); }

    const HomeNavigation& navigation() const { return m_nav; }
    bool isBackendHealthy() const { return m_healthy; }
    // Which of loading, error or the shell is shown.
    enum class View { loading, error, shell };
    View view() const;
    CursorActivityBar* activityBar() const { return m_activityBar; }
    CursorTitleBar* titleBar() const { return m_titleBar; }
    PageArea* pageArea() const { return m_pageArea; }
    LoadingError* errorView() const { return m_errorView; }
    QString baseUrlText() const;

private:
    void rebuild();
    QWidget* buildPage(int index, const PageInput& input);
    PageInput pageInput();

    state::Container& m_container;
    state::Watcher m_watcher;
    HomeNavigation m_nav;
    PageFactory m_pageFactory;
    bool m_healthy = false;
    SupervisorFollower m_supervisor{this, [this] { rebuild(); }};

    QStackedLayout* m_stack;
    QWidget* m_loadingView;
    QWidget* m_errorPage;
    LoadingError* m_errorView;
    QWidget* m_shell;
    CursorActivityBar* m_activityBar;
    CursorTitleBar* m_titleBar;
    PageArea* m_pageArea;
    CursorStatusItem* m_baseUrl;
};

} // namespace quorvane
