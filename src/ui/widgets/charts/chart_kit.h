#pragma once

// The shared parts of our chart kit: value axis, reserved title sizes, grid,
// marker lines, tooltips and the widget base that owns the 150 ms transition.
// Everything except ChartWidget is a pure function of its arguments, so layouts
// and hit-tests are tested without showing a window.

#include "theme/app_theme.h"

#include <QColor>
#include <QFont>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>
#include <vector>

class QPainter;

namespace quorvane {

// Colours that differ by brightness: the dark theme uses the light text
// 0xFFF3EEE6 and the white-at-8 % grid; on the light theme's white cards they
// would vanish, so that theme takes its own text and hairline colours.
struct ChartInk {
    QColor categoryText;
    QColor grid;
    static ChartInk forBrightness(Brightness brightness);
};

// How values on the left axis are written.
enum class AxisFormat { wholeNumber, tokens, percent };
QString axisLabel(AxisFormat format, double value);

// The automatic interval between value labels and grid lines: a round number
// (1, 2, 2.5 or 5 times a power of ten) giving about one line per 40 units.
// `whole`: at least 1 and never 2.5 × 10^k, for labels cut to whole numbers.
double autoInterval(double axisMax, qreal plotHeight, bool whole = false);

// What stays free around the plot: value labels on the left, category or time
// labels below. A few units at the top and right keep the top label and the
// last point inside the widget.
struct Reserved {
    qreal left = 32;
    qreal bottom = 40;
    bool operator==(const Reserved&) const = default;
};
QRectF plotRectFor(QSizeF size, const Reserved& reserved);

// Positioned texts shared by the bar and line layouts.
struct PlacedText {
    QPointF anchor; // value labels: right end, vertical centre; others: top centre
    QString text;
    bool operator==(const PlacedText&) const = default;
};

// Labels under the plot: one text per item index, shown at the positions
// 0, interval, 2 × interval … of the x range; the label at position x is the
// text of item ⌊x⌋, drawn under that item. Positions that are no item index
// within the list get no label.
struct BottomLabels {
    std::vector<QString> texts;
    double interval = 1;
    bool muted = false; // muted grey (time labels) or the category text colour
    qreal size = 10;
    qreal gap = 4; // from the axis to the text
    bool operator==(const BottomLabels&) const = default;
};
std::vector<int> labelIndices(const BottomLabels& labels, double xMin, double xMax);
// When neighbouring labels would touch, every second one moves one line down,
// provided the reserved height below the plot holds two lines.
void staggerCrowdedLabels(std::vector<PlacedText>& labels, const BottomLabels& style,
                          qreal reservedHeight);

// A dashed vertical line with a label at its top centre ("now").
struct MarkerLine {
    double x = 0;
    qreal dash = 4; // on and off lengths
    QString label;
    bool operator==(const MarkerLine&) const = default;
};

struct AxisLayout {
    QRectF plot;
    std::vector<qreal> gridY;
    std::vector<PlacedText> valueLabels;
    std::vector<PlacedText> bottomLabels;
    std::optional<qreal> markerX;
};
// The plot inside `size` with its grid and value labels. The left side keeps
// its reserved width unless a value label is wider: then the plot moves right,
// since a label cut at the widget's edge would read as another number.
AxisLayout layoutAxis(QSizeF size, const Reserved& reserved, double yMax, AxisFormat format);

// ---- tooltips ---------------------------------------------------------------

// The look every chart tooltip shares; the two builders fix what differs
// between line and bar charts. `fallback` is the kit's own default tooltip for
// charts that set none: the touched bar's value in its colour.
struct TooltipSettings {
    QColor background;
    QColor border;
    qreal borderWidth = 1;
    qreal radius = 6;
    qreal padH = 10;
    qreal padV = 6;
    qreal gap = 8;
    qreal maxContentWidth = 120;
    QFont font;
    qreal lineHeight = 1.35;
};
QFont chartTooltipTextStyle();
QColor chartTooltipBackground();
TooltipSettings monitorLineTooltip();
TooltipSettings monitorBarTooltip();
TooltipSettings defaultBarTooltip();

struct TooltipItem {
    QString text;
    QColor color; // text colour
};
struct TooltipLayout {
    QRectF box;
    struct Line {
        QPointF baseline; // left end of the text's baseline
        QString text;
        QColor color;
    };
    std::vector<Line> lines;
};
// Wraps every item into the largest content width, then places the box
// centred above `anchor` with the gap, moved inside `bounds` (horizontally and
// vertically) when it would leave it. Empty when there is no item.
std::optional<TooltipLayout> layoutTooltip(const std::vector<TooltipItem>& items, QPointF anchor,
                                           const QRectF& bounds, const TooltipSettings& settings);
void paintTooltip(QPainter& painter, const TooltipLayout& layout, const TooltipSettings& settings);

// Paints the grid and the value and bottom labels of an axis layout; the
// marker goes over the data, after it.
void paintAxis(QPainter& painter, const AxisLayout& axis, const BottomLabels& style,
               const ChartInk& ink);
void paintMarker(QPainter& painter, const AxisLayout& axis, const MarkerLine& marker);

// Fractional position between two values.
inline qreal lerp(qreal a, qreal b, qreal t) {
    return a + (b - a) * t;
}
QRectF lerp(const QRectF& a, const QRectF& b, qreal t);
QPointF lerp(QPointF a, QPointF b, qreal t);

// ---- the widget base --------------------------------------------------------

// Shows either the chart or, for empty input, a centred muted text. Owns the
// one transition animation (150 ms, linear) that subclasses run when their
// data changes, and tracks the pointer for tooltips.
class ChartWidget : public QWidget {
public:
    static constexpr int transitionMs = 150;

    bool isEmptyState() const { return m_empty; }
    QString emptyText() const { return m_emptyText; }
    bool isAnimating() const;
    std::optional<QPointF> pointer() const { return m_pointer; }

protected:
    ChartWidget(const QString& emptyText, QWidget* parent);

    void setEmptyState(bool empty);
    // Runs the transition from 0 to 1; `frame` is called with each progress.
    void startTransition();
    void stopTransition();
    qreal progress() const { return m_progress; }
    ChartInk ink() const;

    virtual void onTransitionFrame() = 0;
    virtual void paintChart(QPainter& painter) = 0;
    virtual void relayout() = 0;
    // Called when the pointer moves or leaves; returns whether to repaint.
    virtual bool onPointer() { return true; }

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QString m_emptyText;
    bool m_empty = true;
    qreal m_progress = 1;
    std::optional<QPointF> m_pointer;
    QVariantAnimation m_transition;
};

// A chart widget of one kind: its spec (none: the empty text), the layout
// shown and the two layouts a transition runs between. An equal spec changes
// nothing; a new one animates from what is shown, except after the empty text.
template <typename Spec, typename Layout, Layout (*layOut)(const Spec&, QSizeF)>
class SpecChart : public ChartWidget {
public:
    void setSpec(std::optional<Spec> spec) {
        if (!spec) {
            m_spec.reset();
            stopTransition();
            onPointer();
            setEmptyState(true);
            return;
        }
        if (m_spec && *m_spec == *spec)
            return;
        const bool animate = m_spec.has_value();
        m_spec = std::move(spec);
        m_to = layOut(*m_spec, size());
        if (animate) {
            m_from = m_shown;
            m_shown = interpolate(m_from, m_to, 0);
            startTransition();
        } else {
            stopTransition();
            m_shown = m_to;
        }
        onPointer();
        setEmptyState(false);
        update();
    }
    const std::optional<Spec>& currentSpec() const { return m_spec; }
    const Layout& shownLayout() const { return m_shown; }

protected:
    using ChartWidget::ChartWidget;

    void onTransitionFrame() override { m_shown = interpolate(m_from, m_to, progress()); }
    void relayout() override {
        if (!m_spec)
            return;
        m_to = layOut(*m_spec, size());
        m_shown = m_to;
        onPointer();
    }

    std::optional<Spec> m_spec;
    Layout m_from;
    Layout m_to;
    Layout m_shown;
};

} // namespace quorvane
