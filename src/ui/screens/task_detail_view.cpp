/*
 * Shows one task's detail and follows its provider. Each change runs rebuild(), which reads a
 * snapshot and puts one of three pages on the stack: spinner, error or detail. The spinner and
 * error pages are made once, while showDetail() builds a new detail page for new data and drops
 * the old one. The waterfall, timeline and title pointers refer to widgets inside the current
 * page, so they are renewed with it. A tap on a timeline row opens ChangePopup over the window.
 */
#include "screens/task_detail_view.h"

#include "providers/app_providers.h"
#include "screens/task_change_popup.h"
#include "screens/task_timeline.h"
#include "utils/formatters.h"
#include "utils/tool_brand.h"
#include "widgets/charts/session_waterfall.h"
#include "widgets/common_widgets.h"
#include "widgets/cursor_shell.h"
#include "widgets/text_views.h"
#include "widgets/tool_icon.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane {

namespace {

namespace text {
const auto back = QStringLiteral("Back to tasks");
const auto taskInfo = QStringLiteral("Task info");
const auto waterfall = QStringLiteral("Session waterfall");
const auto timeline = QStringLiteral("Event timeline");
// The backend sends a very long timeline only up to its limit.
const auto timelineCut = QStringLiteral("Showing the first %1 of %2 events.");
const auto noEvents =
    QStringLiteral("No events yet — task is still active or no telemetry was recorded.");
const auto status = QStringLiteral("Status");
const auto retries = QStringLiteral("Retries");
const auto inputTokens = QStringLiteral("Input tokens");
const auto outputTokens = QStringLiteral("Output tokens");
// The agent logs no token counts for the task.
const auto unknownFigure = QStringLiteral("unknown");
const auto project = QStringLiteral("Project");
const auto repo = QStringLiteral("Repo");
const auto branch = QStringLiteral("Branch");
const auto started = QStringLiteral("Started");
const auto ended = QStringLiteral("Ended");
} // namespace text

constexpr char16_t kArrowBack = 0xe5c4;
constexpr int kTimelineMaxHeight = 560;

// The fixed bar above the scrolling detail, with a hairline at its bottom.
class DetailHeader : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), AppTheme::currentColors().hairline);
    }
};

// _MetaChip: the label in small capitals, the value in monospace under it.
QWidget* metaChip(const QString& label, const QString& value) {
    return captionedValue(label, value, AppTheme::monoFont(12), 3);
}

} // namespace

// The stack and its two fixed pages must exist before rebuild(), which switches between them. This
// first call also makes the first watch; later calls come from the watcher's callback.
TaskDetailView::TaskDetailView(state::Container& container, QString taskId,
                               std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), m_watcher(container, [this] { rebuild(); }), m_taskId(std::move(taskId)),
      m_onBack(std::move(onBack)) {
    m_stack = new QStackedLayout(this);
    m_loading = centredSpinner();
    m_error = new LoadingError;
    m_stack->addWidget(m_loading);
    m_stack->addWidget(m_error);
    rebuild();
}

// Told from the visible page and not from a separate flag, so it cannot disagree with the screen.
// What is neither error nor spinner counts as detail.
TaskDetailView::View TaskDetailView::view() const {
    QWidget* current = m_stack->currentWidget();
    return current == m_error ? View::error : current == m_loading ? View::loading : View::detail;
}

QString TaskDetailView::headerTitle() const {
    // qobject_cast gives null for a null pointer, so the result is an empty string when there is
    // no title label.
    auto* label = qobject_cast<QLabel*>(m_title);
    return label ? label->text() : QString();
}

void TaskDetailView::rebuild() {
    // Drops the earlier watches before watching again, so they do not pile up with each rebuild.
    m_watcher.clear();
    const auto snapshot = m_watcher.watch(taskDetailProvider(m_taskId));
    // Tested first, so an error is shown whatever value the snapshot may hold.
    if (snapshot.isError()) {
        auto& container = m_watcher.container();
        const QString id = m_taskId;
        m_error->setError(snapshot.errorText(),
                          [&container, id] { container.invalidate(taskDetailProvider(id)); });
        m_stack->setCurrentWidget(m_error);
        return;
    }
    const auto& detail = snapshot.valueOrNone();
    if (!detail) {
        m_stack->setCurrentWidget(m_loading);
        return;
    }
    // A reload keeps the detail shown until the new one arrives.
    if (snapshot.isData() || !m_content)
        showDetail(*detail);
    // Needed even when the page was not rebuilt, for example to return from the error page.
    // showDetail() adds its page to the stack without selecting it.
    m_stack->setCurrentWidget(m_content);
}

void TaskDetailView::showDetail(const TaskDetail& detail) {
    if (m_content) {
        // The page leaves the stack at once but is deleted only when control is back in the event
        // loop. A signal handler of one of its own widgets, if it led here, can still finish.
        m_stack->removeWidget(m_content);
        m_content->deleteLater();
    }
    // Both pointed into the old page. Without a timeline nothing below sets them again, and they
    // would dangle.
    m_waterfall = nullptr;
    m_timeline = nullptr;
    m_chips.clear();

    m_content = new QWidget;
    auto* page = new QVBoxLayout(m_content);
    page->setContentsMargins(0, 0, 0, 0);
    page->setSpacing(0);

    // Header: back, name, tool, status and retries; it does not scroll.
    auto* header = new DetailHeader;
    auto* bar = new QHBoxLayout(header);
    bar->setContentsMargins(8, 6, 16, 6);
    bar->setSpacing(8);
    auto* back = new IconButton(kArrowBack, 20, text::back);
    connect(back, &QAbstractButton::clicked, this, [this] {
        // Calling an empty std::function throws, so a view made without a callback ignores the
        // button.
        if (m_onBack)
            m_onBack();
    });
    m_back = back;
    bar->addWidget(back);
    const ThemeColors& dark = AppTheme::colors(Brightness::dark);
    const ThemeColors& light = AppTheme::colors(Brightness::light);
    auto* title = new ElidedLabel(detail.displayLabel(), AppTheme::uiFont(14, QFont::DemiBold),
                                  dark.strongText, light.strongText);
    m_title = title;
    bar->addWidget(title, 1);
    bar->addWidget(new ToolIcon(detail.sourceTool, 13));
    // The tool and the grey status run on as one text.
    auto* facts = new QHBoxLayout;
    facts->setSpacing(0);
    facts->addWidget(new ThemedLabel(detail.sourceTool, AppTheme::monoFont(12, QFont::DemiBold),
                                     argb(ToolBrand::colorFor(detail.sourceTool))));
    facts->addWidget(new ThemedLabel(QStringLiteral(" · ") + detail.status +
                                         QStringLiteral(" · r=") +
                                         QString::number(detail.retryCount),
                                     AppTheme::monoFont(12), argb(palette::caption)));
    bar->addLayout(facts);
    page->addWidget(header);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(12);

    auto* chips = new QWidget;
    auto* flow = new FlowLayout(24, 8, chips);
    // Adds the chip and also records it in m_chips as plain text, for example "RETRIES=2", so the
    // two stay in step and in the same order.
    const auto addChip = [&](const QString& label, const QString& value) {
        flow->addWidget(metaChip(label, value));
        m_chips.append(label.toUpper() + u'=' + value);
    };
    addChip(text::status, detail.status);
    addChip(text::retries, QString::number(detail.retryCount));
    // One flag covers both counts. When it is false the chips say "unknown", since a 0 would claim
    // that the task used no tokens.
    const auto tokens = [&](qint64 count) {
        return detail.tokensKnown ? QString::number(count) : text::unknownFigure;
    };
    addChip(text::inputTokens, tokens(detail.inputTokens));
    addChip(text::outputTokens, tokens(detail.outputTokens));
    // From here on a chip appears only if its optional value is set; the ones above are shown for
    // each task.
    if (detail.projectRoot)
        addChip(text::project, *detail.projectRoot);
    if (detail.repoName)
        addChip(text::repo, *detail.repoName);
    if (detail.gitBranch)
        addChip(text::branch, *detail.gitBranch);
    if (detail.startedAt)
        addChip(text::started, fmtTs(detail.startedAt));
    if (detail.endedAt)
        addChip(text::ended, fmtTs(detail.endedAt));
    column->addWidget(new CursorPanel(text::taskInfo, chips));

    m_noEvents = detail.timeline.isEmpty();
    if (m_noEvents) {
        auto* none = new ThemedLabel(text::noEvents, AppTheme::uiFont(13), argb(palette::caption));
        none->setAlignment(Qt::AlignCenter);
        none->setWordWrap(true);
        // The layout adds its own spacing of 12 between the panel and the text, so 28 more makes a
        // gap of 40. Below the text, the other 28 meets the bottom margin of 12 in the same way.
        column->addSpacing(40 - 12);
        column->addWidget(none);
        column->addSpacing(40 - 12);
    } else {
        m_waterfall = new SessionWaterfallChart(detail.timeline);
        column->addWidget(new CursorPanel(text::waterfall, m_waterfall));
        m_timeline = new TimelineList(detail.timeline);
        // The callback outlives the detail passed in, so it holds its own copy of the list. A
        // QList copy shares its data until one side changes, so this is cheap. The row is an index
        // into the same list that the TimelineList was built from.
        const QList<TaskTimelineEvent> events = detail.timeline;
        m_timeline->onEventTapped = [this, events](int row) { _showChangePopup(events[row]); };
        // The timeline scrolls inside a panel of bounded height, like the
        // waterfall, so the panels under it stay in reach.
        auto* lines = new QScrollArea;
        lines->setWidgetResizable(true);
        lines->setFrameShape(QFrame::NoFrame);
        lines->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        lines->setWidget(m_timeline);
        // Makes the scroll area as high as the list up to 560: a list of 300 gets 300, one of 2000
        // gets 560 and scrolls.
        const auto fit = [lines](int height) {
            lines->setFixedHeight(std::min(height, kTimelineMaxHeight));
        };
        // Called once by hand because the callback is set only after the list was built; later
        // changes come through onHeightChanged.
        fit(m_timeline->height());
        m_timeline->onHeightChanged = fit;
        column->addWidget(new CursorPanel(text::timeline, lines));
        // Appears only when the list is shorter than the total. With 1000 of 5000 events and an
        // English locale it reads "Showing the first 1,000 of 5,000 events."
        if (detail.timelineTotal > detail.timeline.size()) {
            auto* cut = new ThemedLabel(
                text::timelineCut.arg(QLocale().toString(qint64(detail.timeline.size())),
                                      QLocale().toString(detail.timelineTotal)),
                AppTheme::uiFont(12), argb(palette::caption));
            // Lets the note be found among the page's children by name.
            cut->setObjectName(QStringLiteral("timelineCut"));
            column->addWidget(cut);
        }
    }
    column->addStretch();
    scroll->setWidget(body);
    page->addWidget(scroll, 1);
    m_stack->addWidget(m_content);
}

// The popup belongs to the window and not to this view's page, so a rebuild of the detail leaves
// an open popup alone. The returned pointer is not kept here, since the popup deletes itself on
// closing.
ChangePopup* TaskDetailView::_showChangePopup(const TaskTimelineEvent& event) {
    return ChangePopup::open(this, event);
}

} // namespace quorvane
