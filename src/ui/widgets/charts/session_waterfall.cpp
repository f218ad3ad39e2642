/*
 * Shows a session as a timeline with one row per segment, figures above it and a colour legend
 * below. The chart widget turns events into segments once, on construction, and hands them with a
 * common start and span to a scrolling canvas and to the clock labels beneath it. The canvas
 * paints just the rows in the exposed area, using the same geometry that later maps a press back
 * to a row. A hit opens a popup on the top-level window, which removes itself after a fixed time.
 */
#include "widgets/charts/session_waterfall.h"

#include "models/task_view_logic.h"
#include "theme/app_theme.h"
#include "utils/chart_utils.h"
#include "widgets/common_widgets.h"
#include "widgets/text_views.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

namespace text {
const auto noTimedEvents = QStringLiteral("No timed events");
const auto duration = QStringLiteral("Duration");
const auto phases = QStringLiteral("Phases");
const auto retries = QStringLiteral("Retries");
const auto durationPrefix = QStringLiteral("Duration: ");
const auto arrow = QStringLiteral(" → ");
} // namespace text

constexpr quint32 kPink = 0xFFE88CA6;
constexpr double kRowHeight = WaterfallGeometry::rowHeight;

QColor typeColor(const QString& type, bool retry = false) {
    return argb(eventTypeColor(type, retry));
}

// The clock labels under the scrolling area; follows the canvas's chart width.
class TimeAxisLabels : public QWidget {
public:
    TimeAxisLabels(const WaterfallCanvas* canvas, qint64 startMs, qint64 spanMs)
        : m_canvas(canvas), m_startMs(startMs), m_spanMs(spanMs) {
        setFixedHeight(16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The width is read from the canvas on each paint, not from this widget: the scroll bar
        // takes room beside the canvas but not beside the labels, so their widths differ.
        const double c = m_canvas->chartWidth();
        if (c <= 0)
            return;
        QPainter p(this);
        p.setFont(AppTheme::monoFont(9));
        p.setPen(argb(palette::caption));
        const int count = waterfallTickCount(m_spanMs);
        for (int i = 0; i <= count; ++i) {
            // A label starts 28 to the left of its tick so that the text sits roughly around it.
            // With a chart 400 wide and 4 intervals, label 2 starts at labelWidth + 200 − 28.
            // There is one label more than there are intervals.
            const double x = WaterfallGeometry::labelWidth + i * c / count - 28;
            p.drawText(QRectF(x, 0, 80, height()), Qt::AlignLeft | Qt::AlignVCenter,
                       clockTime(m_startMs + tickOffsetMs(i, count, m_spanMs)));
        }
    }

private:
    const WaterfallCanvas* m_canvas;
    qint64 m_startMs;
    qint64 m_spanMs;
};

// One figure above the chart: the label in small capitals, the value under it.
QWidget* statChip(const QString& label, const QString& value) {
    return captionedValue(label, value, AppTheme::monoFont(14, QFont::DemiBold), 4);
}

// A legend entry: a 10 × 10 rounded square in the type's colour and the type.
class LegendEntry : public QWidget {
public:
    LegendEntry(const QString& type, QWidget* parent = nullptr)
        : QWidget(parent), m_color(typeColor(type)) {
        auto* row = new QHBoxLayout(this);
        // The left margin of 14 leaves room for the 10 wide square that paintEvent draws, plus a
        // gap of 4.
        row->setContentsMargins(14, 0, 0, 0);
        row->setSpacing(0);
        row->addWidget(new ThemedLabel(type, AppTheme::uiFont(11), argb(palette::caption)));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_color);
        p.drawRoundedRect(QRectF(0, (height() - 10) / 2.0, 10, 10), 2, 2);
    }

private:
    QColor m_color;
};

// The hairline frame with rounded corners around the body.
class BodyFrame : public QWidget {
public:
    explicit BodyFrame(QWidget* child) {
        auto* layout = new QVBoxLayout(this);
        // The margin of 1 keeps the child from covering the frame line at the sides.
        layout->setContentsMargins(1, 1, 1, 1);
        layout->addWidget(child);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(AppTheme::currentColors().hairline, 1));
        p.setBrush(Qt::NoBrush);
        // Moving the rectangle in by half a pixel centres the 1 wide pen on the outermost pixels;
        // without it half the line would fall outside the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

} // namespace

// ---- WaterfallPainter -----------------------------------------------------------

WaterfallPainter::WaterfallPainter(const QList<SessionSegment>& segments, qint64 chartStartMs,
                                   qint64 spanMs, double chartWidth)
    : m_segments(segments) {
    m_geometry.chartWidth = chartWidth;
    m_geometry.chartStartMs = chartStartMs;
    // A session whose events share one instant has a span of 0; at least 1 keeps the time scale
    // usable. WaterfallCanvas::_handleTap applies the same minimum.
    m_geometry.spanMs = std::max<qint64>(spanMs, 1);
}

void WaterfallPainter::_drawText(QPainter& painter, const QString& text, QPointF position,
                                 QColor color, qreal fontSize) {
    painter.setFont(AppTheme::monoFont(fontSize));
    painter.setPen(color);
    // The position is the top left of the text, not its baseline, and the box is as wide as the
    // label column and twice the font size high.
    painter.drawText(QRectF(position, QSizeF(WaterfallGeometry::labelWidth, fontSize * 2)),
                     Qt::AlignLeft | Qt::AlignTop, text);
}

// Paints in layers: background, grid, row separators, bars, type labels, then the bottom axis.
// Returns how many rows met the exposed area, which is 0 for an empty chart.
int WaterfallPainter::paint(QPainter& p, const QRectF& exposed, double canvasWidth) const {
    const auto n = static_cast<int>(m_segments.size());
    if (n == 0)
        return 0;
    const WaterfallGeometry& g = m_geometry;
    const double c = g.chartWidth;
    const double rowsBottom = n * kRowHeight;
    const ThemeColors& colors = AppTheme::currentColors();
    const QColor retryRed = argb(palette::red);
    const double left = WaterfallGeometry::labelWidth;

    // Only the rows that meet the exposed area.
    const int first = std::clamp(static_cast<int>(std::floor(exposed.top() / kRowHeight)), 0, n);
    // The two limits differ so that an area clear of the rows gives an empty range. With 10 rows
    // and an area starting 12 rows down, first is 10 and last is 9; an area wholly above gives 0
    // and −1.
    const int last =
        std::clamp(static_cast<int>(std::floor(exposed.bottom() / kRowHeight)), -1, n - 1);
    const double top = std::max(0.0, exposed.top());
    const double bottom = std::min(rowsBottom, exposed.bottom() + 1);

    if (bottom > top)
        p.fillRect(QRectF(0, top, canvasWidth, bottom - top), colors.pageBackground);

    const int ticks = waterfallTickCount(g.spanMs);
    // The straight grid lines are drawn without antialiasing so that they stay crisp; it is turned
    // on again for the rounded bars.
    p.setRenderHint(QPainter::Antialiasing, false);
    if (bottom > top && c > 0) {
        p.setPen(QPen(colors.hairline, 0.5));
        for (int i = 0; i <= ticks; ++i) {
            const double x = g.gridX(i, ticks);
            p.drawLine(QPointF(x, top), QPointF(x, bottom));
        }
    }
    if (c > 0) {
        p.setPen(QPen(withOpacity(QColor(Qt::white), 0.4), 0.5));
        for (int i = std::max(1, first); i <= std::min(n - 1, last + 1); ++i)
            p.drawLine(QPointF(left, i * kRowHeight), QPointF(left + c, i * kRowHeight));
    }

    p.setRenderHint(QPainter::Antialiasing, true);
    if (g.drawsBars()) {
        for (int i = first; i <= last; ++i) {
            const SessionSegment& s = m_segments[i];
            const QColor k = typeColor(s.eventType, s.isRetrySignal);
            const QRectF bar = g.barRect(s, i);
            const double x = bar.x();
            const double w = bar.width();
            // Needed for each bar, because the duration text of the previous row leaves its own
            // pen set and the next bar would get an outline.
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(k, 0.75));
            p.drawRoundedRect(bar, 3, 3);
            if (s.isRetrySignal) {
                // The retry diamond is centred on the bar's left edge, so its left half reaches
                // 4.8 beyond the start of the bar.
                const double m = i * kRowHeight + 12;
                QPainterPath diamond;
                diamond.moveTo(x, m - 8);
                diamond.lineTo(x + 4.8, m);
                diamond.lineTo(x, m + 8);
                diamond.lineTo(x - 4.8, m);
                diamond.closeSubpath();
                p.setBrush(retryRed);
                p.drawPath(diamond);
                // The outline is drawn with no brush, or it would fill the bar with solid red; the
                // faint red tint follows separately, inset from the outline.
                p.setBrush(Qt::NoBrush);
                p.setPen(QPen(retryRed, 2));
                p.drawRoundedRect(bar, 3, 3);
                p.setPen(Qt::NoPen);
                p.setBrush(withOpacity(retryRed, 0.15));
                p.drawRoundedRect(QRectF(x + 1, i * kRowHeight + 6, std::clamp(w - 2, 0.0, w), 12),
                                  2, 2);
            }
            // Narrower bars have no room for the duration; it can still be read in the popup.
            if (w > 40)
                _drawText(p, formatDurationMs(s.durationMs), QPointF(x + 4, i * kRowHeight + 7),
                          colors.pageBackground, 9);
        }
    }

    // Labels have their own loop after the bars: they appear even when no bars are drawn, and a
    // diamond reaching into the label column does not cover them.
    for (int i = first; i <= last; ++i) {
        const SessionSegment& s = m_segments[i];
        const QString label = cutText(s.eventType, 14, 13);
        _drawText(p, label, QPointF(4, i * kRowHeight + 7), typeColor(s.eventType, s.isRetrySignal),
                  10);
    }

    // The axis line and its ticks take up the 4 below the last row, so they are skipped unless the
    // exposed area touches that strip. The ticks use the same x positions as the grid lines.
    if (c > 0 && exposed.bottom() >= rowsBottom && exposed.top() <= rowsBottom + 4) {
        p.setRenderHint(QPainter::Antialiasing, false);
        p.setPen(QPen(withOpacity(argb(palette::caption), 0.5), 1));
        p.drawLine(QPointF(left, rowsBottom), QPointF(left + c, rowsBottom));
        for (int i = 0; i <= ticks; ++i) {
            const double x = g.gridX(i, ticks);
            p.drawLine(QPointF(x, rowsBottom), QPointF(x, rowsBottom + 4));
        }
    }
    return std::max(0, last - first + 1);
}

// ---- WaterfallCanvas --------------------------------------------------------------

WaterfallCanvas::WaterfallCanvas(const QList<SessionSegment>& segments, qint64 chartStartMs,
                                 qint64 spanMs, QWidget* parent)
    : QWidget(parent), m_segments(segments), m_chartStartMs(chartStartMs), m_spanMs(spanMs) {
    // Qt accepts no widget higher than QWIDGETSIZE_MAX. The limit is applied while the height is
    // still a double, so a very long session does not overflow the conversion to int.
    setFixedHeight(static_cast<int>(std::min<double>(
        WaterfallGeometry::canvasHeight(static_cast<int>(segments.size())), QWIDGETSIZE_MAX)));
}

void WaterfallCanvas::paintEvent(QPaintEvent* event) {
    QPainter p(this);
    // The painter is made anew for each paint because the chart width follows the width of the
    // canvas.
    const WaterfallPainter painter(m_segments, m_chartStartMs, m_spanMs, chartWidth());
    // The row count is kept so that it can be seen how much of the chart the latest paint really
    // drew.
    m_lastPainted = painter.paint(p, event->rect(), width());
}

void WaterfallCanvas::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        _handleTap(event->position(), chartWidth());
}

void WaterfallCanvas::_handleTap(QPointF pos, double chartWidth) {
    // These values must match those the WaterfallPainter constructor sets, including the minimum
    // span, or presses would land on different rows or times than the bars on screen.
    WaterfallGeometry g;
    g.chartWidth = chartWidth;
    g.chartStartMs = m_chartStartMs;
    g.spanMs = std::max<qint64>(m_spanMs, 1);
    const auto row = g.hitTest(pos, m_segments);
    if (!row)
        return;
    QWidget* window = this->window();
    const QPointF inWindow = mapTo(window, pos.toPoint());
    // As a child of the top-level window the popup is not clipped by the scroll area, and it does
    // not depend on the canvas staying alive. Its position therefore has to be in window
    // coordinates.
    auto* popup = new WaterfallPopup(m_segments[*row], window);
    popup->move(waterfallPopupPosition(inWindow, window->size()).toPoint());
    // A child added to a window that is already visible stays hidden until it is shown.
    popup->show();
    popup->raise();
    // Each popup lives its own three seconds; nothing else removes it.
    QTimer::singleShot(WaterfallPopup::lifetimeMs, popup, &QObject::deleteLater);
}

// ---- WaterfallBody ----------------------------------------------------------------

WaterfallBody::WaterfallBody(const QList<SessionSegment>& segments, qint64 chartStartMs,
                             qint64 spanMs, QWidget* parent)
    : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_scroll = new QScrollArea;
    // Without a frame or margins the canvas begins at the same x as the clock labels below, which
    // keeps labels and ticks aligned.
    m_scroll->setFrameShape(QFrame::NoFrame);
    // The canvas takes the width of the viewport while its fixed height stays, so the content
    // scrolls vertically and never needs to scroll sideways.
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A permanent scroll bar keeps the chart width independent of the number of rows.
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_canvas = new WaterfallCanvas(segments, chartStartMs, spanMs);
    m_scroll->setWidget(m_canvas);
    m_scroll->setFixedHeight(
        static_cast<int>(WaterfallGeometry::visibleHeight(static_cast<int>(segments.size()))));
    column->addWidget(m_scroll);
    auto* axis = new TimeAxisLabels(m_canvas, chartStartMs, spanMs);
    column->addWidget(axis);
}

// ---- SessionWaterfallChart --------------------------------------------------------

SessionWaterfallChart::SessionWaterfallChart(QList<TaskTimelineEvent> events, QWidget* parent)
    : QWidget(parent), m_events(std::move(events)) {
    // Everything below is built from this one list, so events passed in are not looked at again
    // after construction.
    m_segments = buildSessionSegments(m_events);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    if (m_segments.isEmpty()) {
        auto* none =
            new ThemedLabel(text::noTimedEvents, AppTheme::uiFont(12), argb(palette::caption));
        none->setAlignment(Qt::AlignCenter);
        column->addWidget(none);
        // Without segments there is no body, legend or figures, and the first() call further down
        // is never reached on an empty list.
        return;
    }
    m_spanMs = sessionSpanMs(m_segments);
    const auto retries = std::count_if(m_segments.begin(), m_segments.end(),
                                       [](const SessionSegment& s) { return s.isRetrySignal; });
    // The order is duration, phases, retries, and the chips below pick their values by index. Each
    // segment counts as a phase, retries included.
    m_statValues = {formatDurationMs(m_spanMs), QString::number(m_segments.size()),
                    QString::number(retries)};

    auto* stats = new QHBoxLayout;
    stats->setSpacing(12);
    stats->addWidget(statChip(text::duration, m_statValues[0]));
    stats->addWidget(statChip(text::phases, m_statValues[1]));
    stats->addWidget(statChip(text::retries, m_statValues[2]));
    stats->addStretch();
    column->addLayout(stats);

    // The first segment's start becomes the left edge of the time scale, so the segments must come
    // with the earliest one first.
    m_body = new WaterfallBody(m_segments, m_segments.first().startMs, m_spanMs);
    column->addWidget(new BodyFrame(m_body));

    auto* legend = new QWidget;
    auto* flow = new FlowLayout(12, 6, legend);
    // Entries are coloured by type without the retry flag, so they show the ordinary colour of a
    // type.
    for (const QString& type : legendTypes(m_segments))
        flow->addWidget(new LegendEntry(type));
    column->addWidget(legend);
}

// ---- WaterfallPopup ---------------------------------------------------------------

WaterfallPopup::WaterfallPopup(const SessionSegment& s, QWidget* window)
    : QWidget(window), m_color(typeColor(s.eventType, s.isRetrySignal)) {
    constexpr int width = 220;
    // Presses pass through to what lies beneath, so an open popup does not keep the user from
    // pressing another bar.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* shadow = new QGraphicsDropShadowEffect(this);
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 2);
    shadow->setColor(QColor(0, 0, 0, 90));
    setGraphicsEffect(shadow);

    auto* column = new QVBoxLayout(this);
    // The left margin is 3 wider than the right one to make room for the coloured stripe painted
    // there.
    column->setContentsMargins(13, 10, 10, 10);
    column->setSpacing(0);
    column->addWidget(new ElidedLabel(s.eventType, AppTheme::monoFont(11, QFont::Bold), m_color));
    column->addSpacing(4);
    const QColor grey = argb(palette::caption);
    column->addWidget(new ThemedLabel(clockTime(s.startMs) + text::arrow + clockTime(s.endMs),
                                      AppTheme::monoFont(10), grey));
    column->addSpacing(2);
    column->addWidget(new ThemedLabel(text::durationPrefix + formatDurationMs(s.durationMs),
                                      AppTheme::monoFont(10), grey));
    // A summary that merely repeats the type shown in the heading would add nothing, so it is left
    // out.
    if (!s.summary.isEmpty() && s.summary != s.eventType) {
        column->addSpacing(4);
        column->addWidget(
            new ClampedLabel(s.summary, AppTheme::uiFont(12), AppTheme::currentColors().text, 3));
    }
    if (s.payload && !s.payload->empty()) {
        QFont italic = AppTheme::uiFont(11);
        italic.setItalic(true);
        column->addSpacing(4);
        column->addWidget(new ClampedLabel(waterfallModDetail(s), italic,
                                           s.isRetrySignal ? argb(palette::red) : argb(kPink), 2));
    }
    setFixedWidth(width);
    // The height is worked out once, after the rows have been added, since the optional ones
    // change it. Wrapping text depends on the width, so the height is asked for at 220 where the
    // layout supports that, and taken from the size hint otherwise.
    setFixedHeight(column->hasHeightForWidth() ? column->totalHeightForWidth(width)
                                               : column->totalSizeHint().height());
}

QStringList WaterfallPopup::texts() const {
    QStringList texts;
    // Collects the text from the labels themselves, so rows the constructor left out are missing
    // here too.
    for (const QLabel* label : findChildren<QLabel*>())
        texts.append(label->text());
    return texts;
}

void WaterfallPopup::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    card.addRoundedRect(QRectF(rect()), 6, 6);
    p.fillPath(card, AppTheme::currentColors().surface);
    // The clip makes the stripe follow the card's rounded corners; a plain rectangle would stick
    // out at the top and bottom left.
    p.setClipPath(card);
    p.fillRect(QRectF(0, 0, 3, height()), m_color);
}

} // namespace quorvane
