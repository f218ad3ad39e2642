/*
 * Shows one page of tasks, or the detail of the selected one, by switching a stacked layout
 * between spinner, error, empty note, list and detail. rebuild decides which: it runs at
 * construction, when a watched provider changes and when setInput brings another task id. A loaded
 * reply goes on to showList, which makes the row tiles and points the paging buttons at the
 * neighbouring pages. Those buttons only write tasksPageProvider, and the change comes back
 * through rebuild. The export runs beside this as a coroutine that does not touch the page.
 */
#include "screens/tasks_screen.h"

#include "models/task_view_logic.h"
#include "screens/task_detail_view.h"
#include "services/platform_file_ops.h"
#include "utils/tool_brand.h"
#include "widgets/common_widgets.h"
#include "widgets/cursor_shell.h"
#include "widgets/text_views.h"
#include "widgets/tool_icon.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace quorvane {

namespace {

namespace text {
const auto empty =
    QStringLiteral("No tasks. Start coding with Cursor/Claude or run quorvane-lite seed.");
const auto exportCsv = QStringLiteral("Export CSV");
const auto previous = QStringLiteral("Previous page");
const auto next = QStringLiteral("Next page");
const auto exportedTo = QStringLiteral("Exported to ");
const auto exportFailed = QStringLiteral("Export failed: ");
const auto retries = QStringLiteral(" · retries ");
const auto dot = QStringLiteral(" · ");
} // namespace text

constexpr char16_t kDownloadGlyph = 0xe2c4;
constexpr char16_t kChevronLeft = 0xe5cb;
constexpr char16_t kChevronRight = 0xe5cc;
constexpr quint32 kSurface = 0xFF16131C;

// The message area is the window's, taken before the first wait, so the
// outcome is reported even when the page is gone by then.
QCoro::Task<void> exportTasks(std::shared_ptr<const ApiService> api, DashboardFilters filters,
                              QPointer<QWidget> window) {
    // The parameters are held by value in the coroutine's frame, so the service and the filters
    // stay valid across both waits whatever becomes of the caller.
    QString message;
    QColor background = argb(kSurface);
    try {
        auto request = api->exportTasksCsv(filters);
        const QString csv = co_await std::move(request);
        // Named by the moment its own CSV arrived.
        const QString name = csvExportFileName(QDateTime::currentMSecsSinceEpoch());
        auto save = saveCsvExport(csv, name);
        const QString path = co_await std::move(save);
        message = text::exportedTo + path;
    } catch (...) {
        message = text::exportFailed + errorText(std::current_exception());
        background = argb(palette::red);
    }
    // Null once the window itself is destroyed; the outcome is then dropped.
    if (window)
        showTransientMessage(window, message, background);
}

} // namespace

TasksScreen::TasksScreen(state::Container& container, PageInput input, QWidget* parent)
    : QWidget(parent), m_container(container), m_watcher(container, [this] { rebuild(); }),
      m_input(std::move(input)) {
    AppTheme::applyStyleSheet(this);
    m_stack = new QStackedLayout(this);
    m_loading = centredSpinner();
    m_error = new LoadingError;
    auto* emptyText = new ThemedLabel(text::empty, AppTheme::uiFont(13), argb(palette::caption));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    m_empty = emptyText;

    m_list = new QWidget;
    auto* column = new QVBoxLayout(m_list);
    column->setContentsMargins(12, 8, 12, 0);
    column->setSpacing(6);
    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    m_pageText = new ThemedLabel(QString(), AppTheme::monoFont(11), argb(palette::caption));
    header->addWidget(m_pageText);
    header->addStretch();
    m_export = new GlyphButton(kDownloadGlyph, 16, text::exportCsv);
    // The filters are read at the click, so the export follows the ones in force then. The
    // returned task can be dropped: a QCoro coroutine starts at once and runs on without it.
    connect(m_export, &QPushButton::clicked, this,
            [this] { _exportCsv(m_container.read(dashboardFiltersProvider)); });
    header->addWidget(m_export);
    m_previous = new IconButton(kChevronLeft, 20, text::previous);
    m_next = new IconButton(kChevronRight, 20, text::next);
    header->addWidget(m_previous);
    header->addWidget(m_next);
    column->addLayout(header);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* rowsHost = new QWidget;
    m_rows = new QVBoxLayout(rowsHost);
    m_rows->setContentsMargins(0, 0, 0, 12);
    m_rows->setSpacing(0);
    // This stretch stays the last item of m_rows: showList inserts before it, clearRows stops at
    // it and rowCount leaves it out.
    m_rows->addStretch();
    scroll->setWidget(rowsHost);
    column->addWidget(scroll, 1);

    for (QWidget* w : {m_loading, static_cast<QWidget*>(m_error), m_empty, m_list})
        m_stack->addWidget(w);
    rebuild();
}

void TasksScreen::setInput(const PageInput& input) {
    // Only another task id needs a rebuild. New callbacks take effect by being stored, since the
    // lambdas read m_input when they are called.
    const bool changed = input.taskId != m_input.taskId;
    m_input = input;
    if (changed)
        rebuild();
}

TasksScreen::View TasksScreen::view() const {
    QWidget* current = m_stack->currentWidget();
    if (m_detail && current == m_detail)
        return View::detail;
    if (current == m_error)
        return View::error;
    if (current == m_empty)
        return View::empty;
    return current == m_list ? View::list : View::loading;
}

void TasksScreen::rebuild() {
    // Each pass watches anew just what it reads. With a task open it returns before any watch, so
    // changes to the list's providers do not rebuild the page behind the detail.
    m_watcher.clear();
    if (m_input.taskId) {
        if (!m_detail || m_detail->taskId() != *m_input.taskId) {
            delete m_detail;
            m_detail = new TaskDetailView(m_container, *m_input.taskId, [this] {
                if (m_input.clearTask)
                    m_input.clearTask();
            });
            m_stack->addWidget(m_detail);
        }
        m_stack->setCurrentWidget(m_detail);
        return;
    }
    if (m_detail) {
        // The back button that asked for this may still be on the stack.
        m_stack->removeWidget(m_detail);
        m_detail->deleteLater();
        m_detail = nullptr;
    }

    // All four are watched before the first return below, so a change in any of them runs rebuild
    // again even while the error or the spinner is up.
    const FiltersKey filters = m_watcher.watch(dashboardFiltersProvider);
    const int page = m_watcher.watch(tasksPageProvider);
    const auto ready = m_watcher.watch(backendReadyProvider);
    const auto snapshot = m_watcher.watch(tasksProvider(filters));

    if (snapshot.isError()) {
        m_error->setError(snapshot.errorText(),
                          [this, filters] { m_container.invalidate(tasksProvider(filters)); });
        m_stack->setCurrentWidget(m_error);
        return;
    }
    if (snapshot.isLoading()) {
        // A refresh or a retry of the same page keeps what is shown; a new
        // page, new filters or a backend coming back show the indicator.
        const bool samePage = filters == m_listFilters && page == m_listPage;
        // With page 2 listed, pressing next gives page 3, which differs from m_listPage, and the
        // spinner appears; refreshing page 2 with the backend ready leaves the list up.
        const bool shown = m_stack->currentWidget() != m_loading;
        if (!samePage || !shown || ready.isLoading() || !snapshot.isRefreshing())
            m_stack->setCurrentWidget(m_loading);
        return;
    }
    // Noted only when a reply is in, so that while a new page loads the comparison above is still
    // with the last one received.
    m_listFilters = filters;
    m_listPage = page;
    showList(*snapshot.valueOrNone(), page);
}

void TasksScreen::showList(const TaskListResponse& reply, int pageCell) {
    if (const auto last = pageAfterEmptyReply(reply, pageCell)) {
        // Past the last page (tasks aged out of the range): go to the last one.
        auto& container = m_container;
        const int target = *last;
        // Setting the page right here would change a provider that the running rebuild watches, so
        // it waits for the event loop. With this as context the call is dropped if the page is
        // destroyed first.
        QMetaObject::invokeMethod(
            this, [&container, target] { container.setState(tasksPageProvider, target); },
            Qt::QueuedConnection);
        m_stack->setCurrentWidget(m_loading);
        return;
    }
    if (reply.items.isEmpty()) {
        m_stack->setCurrentWidget(m_empty);
        return;
    }
    const TaskPaging paging = TaskPaging::of(reply.totalCount, pageCell);
    const bool controls = paging.showsControls();
    m_pageText->setText(controls ? paging.headerText() : QString());
    m_pageText->setVisible(controls);
    m_previous->setVisible(controls);
    m_next->setVisible(controls);
    m_previous->setEnabled(paging.hasPrevious());
    m_next->setEnabled(paging.hasNext());
    auto& container = m_container;
    const int shown = paging.shownPage;
    // Drops the handlers of the last reply. They would otherwise pile up, and one click would also
    // set pages counted from older replies.
    m_previous->disconnect(this);
    m_next->disconnect(this);
    // Targets are worked out from the page shown in this reply: on 2 the buttons set 1 and 3.
    // Bounds are not checked here; the enabled states above hold back a click.
    connect(m_previous, &QAbstractButton::clicked, this,
            [&container, shown] { container.setState(tasksPageProvider, shown - 1); });
    connect(m_next, &QAbstractButton::clicked, this,
            [&container, shown] { container.setState(tasksPageProvider, shown + 1); });

    clearRows();
    const ThemeColors& light = AppTheme::colors(Brightness::light);
    for (qsizetype i = 0; i < reply.items.size(); ++i) {
        const TaskSummary& task = reply.items[i];
        auto* number = new ThemedLabel(QString::number(paging.rowNumber(static_cast<int>(i))),
                                       AppTheme::monoFont(10), argb(palette::caption));
        number->setMinimumWidth(20);
        auto* title = new ElidedLabel(task.displayLabel(), AppTheme::uiFont(13), argb(0xFFF3EEE6),
                                      light.text);
        auto* subtitle = new QWidget;
        auto* line = new QHBoxLayout(subtitle);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(0);
        line->addWidget(new ToolIcon(task.sourceTool, 12));
        line->addSpacing(4);
        line->addWidget(new ThemedLabel(task.sourceTool, AppTheme::uiFont(11, QFont::DemiBold),
                                        argb(ToolBrand::colorFor(task.sourceTool))));
        auto* rest = new ElidedLabel(text::retries + QString::number(task.retryCount) + text::dot +
                                         task.status,
                                     AppTheme::uiFont(11), argb(palette::caption));
        line->addWidget(rest, 1);
        auto* chevron = new GlyphLabel(kChevronRight, 16, argb(palette::caption));
        // Copied, because the tile outlives this call and the reply is only borrowed.
        const QString id = task.id;
        auto* tile = new CursorListTile(number, title, subtitle, chevron, [this, id] {
            if (m_input.selectTask)
                m_input.selectTask(id);
        });
        m_rows->insertWidget(m_rows->count() - 1, tile);
    }
    m_stack->setCurrentWidget(m_list);
}

void TasksScreen::clearRows() {
    while (m_rows->count() > 1) {
        QLayoutItem* item = m_rows->takeAt(0);
        delete item->widget();
        delete item;
    }
}

QCoro::Task<void> TasksScreen::_exportCsv(FiltersKey filters) {
    // Service, filters and window are all fetched here, while the page still exists; this is a
    // plain function, and the coroutine it starts holds no pointer to the page.
    return exportTasks(m_container.read(apiServiceProvider), *filters, window());
}

QString TasksScreen::pageText() const {
    // isVisibleTo asks about the label's own state within m_list, so the answer holds even while
    // another view is on top or the window is hidden.
    return m_pageText->isVisibleTo(m_list) ? m_pageText->text() : QString();
}

bool TasksScreen::pagingShown() const {
    return m_previous->isVisibleTo(m_list) && m_next->isVisibleTo(m_list);
}

int TasksScreen::rowCount() const {
    return m_rows->count() - 1;
}

QStringList TasksScreen::rowTexts(int row) const {
    QStringList texts;
    // The stretch has no widget, so row == rowCount() gives an empty list; larger indexes must not
    // be passed, as itemAt then returns null.
    if (QWidget* tile = m_rows->itemAt(row)->widget())
        for (const QLabel* label : tile->findChildren<QLabel*>())
            if (!dynamic_cast<const GlyphLabel*>(label))
                texts.append(label->text());
    return texts;
}

void TasksScreen::tapRow(int row) {
    // Runs the callback given to the tile in showList, without any mouse event.
    if (auto* tile = dynamic_cast<CursorListTile*>(m_rows->itemAt(row)->widget()))
        if (tile->onTap)
            tile->onTap();
}

} // namespace quorvane
