/*
 * Turns sizes, ranges and texts into positions for a chart's axis, labels and tooltip, and paints
 * from those positions in separate functions. An axis is laid out first, with grid step, value
 * labels and plot edge depending on each other in that order; painting then reads the finished
 * layout and measures with the same fonts. The widget base at the end holds the progress, the
 * pointer and the empty flag, and calls its subclass when one of the first two changes or the size
 * does. It stores the new state before each such call, since the subclass reads it back.
 */
#include "widgets/charts/chart_kit.h"

#include "utils/chart_utils.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

namespace quorvane {

ChartInk ChartInk::forBrightness(Brightness brightness) {
    if (brightness == Brightness::dark)
        return {argb(chart_color::lightText), argb(chart_color::grid)};
    const ThemeColors& colors = AppTheme::colors(Brightness::light);
    return {colors.text, colors.hairline};
}

// Whole numbers leave the switch by break, so the function returns a label for any format value.
QString axisLabel(AxisFormat format, double value) {
    switch (format) {
    case AxisFormat::tokens:
        return tokenAxisLabel(value);
    case AxisFormat::percent:
        return percentAxisLabel(value);
    case AxisFormat::wholeNumber:
        break;
    }
    return wholeNumberLabel(value);
}

// Example: axisMax 12 on a height of 200 gives 5 lines and raw 2.4, so magnitude is 1. The first
// step reaching 2.4 is 2.5, or 5 when `whole` is set.
double autoInterval(double axisMax, qreal plotHeight, bool whole) {
    // The negated test also catches NaN. Zero, negative or infinite input would give the logarithm
    // below nothing usable.
    if (!(axisMax > 0) || !std::isfinite(axisMax))
        return 1;
    // At least one line, so a plot lower than 40 units does not divide by zero.
    const double lines = std::max(1.0, std::floor(plotHeight / 40.0));
    const double raw = axisMax / lines;
    if (whole && raw <= 1)
        return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    for (double step : {1.0, 2.0, 2.5, 5.0}) {
        // From magnitude 10 on the step is whole (25, 250), so only smaller magnitudes skip it.
        if (whole && step == 2.5 && magnitude < 10)
            continue;
        if (step * magnitude >= raw)
            return step * magnitude;
    }
    // Reached when raw lies above 5 magnitudes: 7 becomes 10.
    return 10 * magnitude;
}

// With the default reserved sizes, 300 × 200 gives a plot at (32, 8) of 262 × 152. A widget
// smaller than its margins gets a zero width or height, not a negative one.
QRectF plotRectFor(QSizeF size, const Reserved& reserved) {
    constexpr qreal top = 8;
    constexpr qreal right = 6;
    return QRectF(reserved.left, top, std::max<qreal>(0, size.width() - reserved.left - right),
                  std::max<qreal>(0, size.height() - reserved.bottom - top));
}

// Example: 10 texts, interval 2.5 and the range 0 to 9 visit 0, 2.5, 5 and 7.5, giving the indices
// 0, 2, 5 and 7.
std::vector<int> labelIndices(const BottomLabels& labels, double xMin, double xMax) {
    std::vector<int> indices;
    const auto count = static_cast<qint64>(labels.texts.size());
    if (count == 0 || !(labels.interval > 0))
        return indices;
    // The tolerance grows with the interval. It keeps a position that rounding puts just past
    // xMax, or just below a whole index.
    const double epsilon = labels.interval * 1e-9;
    for (qint64 k = std::max<qint64>(0, static_cast<qint64>(std::ceil(xMin / labels.interval)));;
         ++k) {
        // Multiplying, rather than adding the interval each round, keeps rounding errors from
        // piling up.
        const double position = static_cast<double>(k) * labels.interval;
        if (position > xMax + epsilon)
            break;
        const auto index = static_cast<qint64>(std::floor(position + epsilon));
        if (index >= count)
            break;
        // An interval below 1 reaches the same item more than once: with 0.5, positions 0 and 0.5
        // both mean item 0, which is listed once.
        if (index >= 0 && (indices.empty() || indices.back() != index))
            indices.push_back(static_cast<int>(index));
    }
    return indices;
}

// Expects the labels in ascending x, since each is compared only with the one before it. One
// crowded pair is enough to stagger the whole row, so the two rows alternate evenly.
void staggerCrowdedLabels(std::vector<PlacedText>& labels, const BottomLabels& style,
                          qreal reservedHeight) {
    if (labels.size() < 2)
        return;
    const QFontMetricsF metrics(AppTheme::uiFont(style.size));
    if (style.gap + 2 * metrics.height() > reservedHeight)
        return;
    constexpr qreal minimumSpace = 4;
    bool crowded = false;
    for (size_t i = 1; i < labels.size() && !crowded; ++i) {
        const qreal halfWidths = (metrics.horizontalAdvance(labels[i - 1].text) +
                                  metrics.horizontalAdvance(labels[i].text)) /
                                 2;
        // Texts are centred on their anchors, so two of them need half of each width plus the
        // minimum space between the anchors.
        crowded = labels[i].anchor.x() - labels[i - 1].anchor.x() < halfWidths + minimumSpace;
    }
    if (!crowded)
        return;
    for (size_t i = 1; i < labels.size(); i += 2)
        labels[i].anchor.ry() += metrics.height();
}

// The height is settled before the labels, and moving the left edge later changes only the width,
// so the grid positions stay valid.
AxisLayout layoutAxis(QSizeF size, const Reserved& reserved, double yMax, AxisFormat format) {
    constexpr qreal labelGap = 4;
    AxisLayout axis;
    QRectF plot = plotRectFor(size, reserved);
    // Counts and tokens are whole: a finer or half step would write labels
    // that differ from their grid lines' values.
    const double interval = autoInterval(yMax, plot.height(), format != AxisFormat::percent);
    const double epsilon = interval * 1e-9;
    const QFontMetricsF metrics(AppTheme::uiFont(10));
    qreal widest = 0;
    // The cap ends the loop even for a yMax that no value can exceed, such as infinity.
    for (int k = 0;; ++k) {
        const double value = k * interval;
        if (value > yMax + epsilon || k > 1000)
            break;
        // Example: a plot from 8 to 160 with yMax 100 gets the interval 50, so 0, 50 and 100 lie
        // at y 160, 84 and 8.
        const qreal y = plot.bottom() - value / yMax * plot.height();
        axis.gridY.push_back(y);
        axis.valueLabels.push_back({QPointF(0, y), axisLabel(format, value)});
        widest = std::max(widest, metrics.horizontalAdvance(axis.valueLabels.back().text));
    }
    // A widest label of 30.4 needs 31 + 4 + 2 = 37 units, so a plot starting at 32 moves to 37.
    // The right edge stays, and the left never passes it.
    const qreal needed = std::ceil(widest) + labelGap + 2;
    if (needed > plot.left())
        plot.setLeft(std::min(needed, plot.right()));
    // The anchors get their x only now, because the left edge depends on the widest label.
    for (PlacedText& label : axis.valueLabels)
        label.anchor.setX(plot.left() - labelGap);
    axis.plot = plot;
    return axis;
}

// ---- tooltips -----------------------------------------------------------------

QFont chartTooltipTextStyle() {
    return AppTheme::uiFont(11);
}

QColor chartTooltipBackground() {
    return argb(chart_color::tooltipBackground);
}

TooltipSettings monitorLineTooltip() {
    TooltipSettings settings;
    settings.background = chartTooltipBackground();
    settings.border = argb(chart_color::tooltipBorder);
    settings.maxContentWidth = 120;
    settings.font = chartTooltipTextStyle();
    return settings;
}

TooltipSettings monitorBarTooltip() {
    TooltipSettings settings = monitorLineTooltip();
    settings.maxContentWidth = 220;
    return settings;
}

TooltipSettings defaultBarTooltip() {
    TooltipSettings settings;
    settings.background = argb(0xF0263238);
    settings.border = Qt::transparent;
    settings.borderWidth = 0;
    settings.radius = 4;
    settings.padH = 16;
    settings.padV = 8;
    settings.maxContentWidth = 120;
    settings.font = AppTheme::uiFont(13, QFont::Bold);
    settings.lineHeight = 1.2;
    return settings;
}

std::optional<TooltipLayout> layoutTooltip(const std::vector<TooltipItem>& items, QPointF anchor,
                                           const QRectF& bounds, const TooltipSettings& settings) {
    if (items.empty())
        return std::nullopt;
    const QFontMetricsF metrics(settings.font);
    // pixelSize() is -1 for a font set in points; the line height then scales the measured font
    // height.
    const qreal lineHeight = settings.font.pixelSize() > 0
                                 ? settings.font.pixelSize() * settings.lineHeight
                                 : metrics.height() * settings.lineHeight;
    struct Wrapped {
        QString text;
        qreal width;
        QColor color;
    };
    std::vector<Wrapped> wrapped;
    for (const TooltipItem& item : items) {
        for (const QString& paragraph : item.text.split(QLatin1Char('\n'))) {
            QTextLayout layout(paragraph, settings.font);
            QTextOption option(Qt::AlignHCenter);
            option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
            layout.setTextOption(option);
            layout.beginLayout();
            bool any = false;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                // The width decides how much text the line takes, so it must be set before the
                // line's range is read and the next line is created.
                line.setLineWidth(settings.maxContentWidth);
                // Spaces left at a wrap would count in the width and push the centred line
                // sideways.
                const QString text = paragraph.mid(line.textStart(), line.textLength()).trimmed();
                wrapped.push_back({text, metrics.horizontalAdvance(text), item.color});
                any = true;
            }
            layout.endLayout();
            // A paragraph that yields no line still takes up one row.
            if (!any)
                wrapped.push_back({QString(), 0, item.color});
        }
    }
    qreal contentWidth = 0;
    for (const Wrapped& line : wrapped)
        contentWidth = std::max(contentWidth, line.width);
    contentWidth = std::min(contentWidth, settings.maxContentWidth);
    const qreal width = contentWidth + 2 * settings.padH;
    const qreal height = static_cast<qreal>(wrapped.size()) * lineHeight + 2 * settings.padV;

    // Example: a box of 80 × 30 with gap 8 above the anchor (100, 50) starts at (60, 12).
    qreal left = anchor.x() - width / 2;
    qreal top = anchor.y() - settings.gap - height;
    // The outer max comes last, so a box larger than the bounds keeps its left and top edges
    // inside and runs over on the right or below.
    left = std::max(bounds.left(), std::min(left, bounds.right() - width));
    top = std::max(bounds.top(), std::min(top, bounds.bottom() - height));

    TooltipLayout result;
    result.box = QRectF(left, top, width, height);
    const qreal ascent = metrics.ascent();
    // Half of the extra row height goes above the text; it is negative when the font is taller
    // than the row.
    const qreal leading = (lineHeight - metrics.height()) / 2;
    for (size_t i = 0; i < wrapped.size(); ++i) {
        const qreal x = left + settings.padH + (contentWidth - wrapped[i].width) / 2;
        const qreal y = top + settings.padV + static_cast<qreal>(i) * lineHeight + leading + ascent;
        result.lines.push_back({QPointF(x, y), wrapped[i].text, wrapped[i].color});
    }
    return result;
}

void paintTooltip(QPainter& painter, const TooltipLayout& layout, const TooltipSettings& settings) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    // A stroke is centred on its path, so moving the path in by half the border keeps the whole
    // border inside the box.
    const qreal half = settings.borderWidth / 2;
    painter.setPen(settings.borderWidth > 0 ? QPen(settings.border, settings.borderWidth)
                                            : QPen(Qt::NoPen));
    painter.setBrush(settings.background);
    painter.drawRoundedRect(layout.box.adjusted(half, half, -half, -half), settings.radius,
                            settings.radius);
    painter.setFont(settings.font);
    for (const TooltipLayout::Line& line : layout.lines) {
        painter.setPen(line.color);
        painter.drawText(line.baseline, line.text);
    }
    painter.restore();
}

// Leaves antialiasing off and its own font and pen set on the painter, so whatever is painted next
// must set what it needs.
void paintAxis(QPainter& painter, const AxisLayout& axis, const BottomLabels& style,
               const ChartInk& ink) {
    const QRectF& plot = axis.plot;
    painter.setRenderHint(QPainter::Antialiasing, false);
    // One pixel row per line, filled: a stroked line costs far more.
    const qreal left = std::round(plot.left());
    const qreal width = std::round(plot.right()) - left;
    for (qreal y : axis.gridY)
        painter.fillRect(QRectF(left, std::floor(y), width, 1), ink.grid);

    painter.setFont(AppTheme::uiFont(10));
    painter.setPen(argb(chart_color::muted));
    const QFontMetricsF valueMetrics(painter.font());
    for (const PlacedText& label : axis.valueLabels) {
        const qreal width = valueMetrics.horizontalAdvance(label.text);
        // Puts the middle of the text on the grid line: with ascent 10 and descent 2 the baseline
        // lies 4 below the anchor.
        const qreal baseline =
            label.anchor.y() + (valueMetrics.ascent() - valueMetrics.descent()) / 2;
        painter.drawText(QPointF(label.anchor.x() - width, baseline), label.text);
    }

    QFont bottomFont = AppTheme::uiFont(style.size);
    painter.setFont(bottomFont);
    painter.setPen(style.muted ? argb(chart_color::muted) : ink.categoryText);
    const QFontMetricsF bottomMetrics(bottomFont);
    for (const PlacedText& label : axis.bottomLabels) {
        const qreal width = bottomMetrics.horizontalAdvance(label.text);
        painter.drawText(
            QPointF(label.anchor.x() - width / 2, label.anchor.y() + bottomMetrics.ascent()),
            label.text);
    }
}

// The position comes from the axis layout, not from marker.x; without a markerX nothing is drawn.
void paintMarker(QPainter& painter, const AxisLayout& axis, const MarkerLine& marker) {
    const QRectF& plot = axis.plot;
    if (axis.markerX) {
        painter.setRenderHint(QPainter::Antialiasing, false);
        const QColor amber = argb(chart_color::amber);
        QPen pen(withOpacity(amber, 0.6), 1.5);
        // The default square cap would lengthen each dash and shorten the gaps.
        pen.setCapStyle(Qt::FlatCap);
        // Dash lengths are in units of the pen width.
        pen.setDashPattern({marker.dash / 1.5, marker.dash / 1.5});
        painter.setPen(pen);
        painter.drawLine(QPointF(*axis.markerX, plot.top()), QPointF(*axis.markerX, plot.bottom()));
        if (!marker.label.isEmpty()) {
            const QFont font = AppTheme::uiFont(8);
            const QFontMetricsF metrics(font);
            const qreal width = metrics.horizontalAdvance(marker.label);
            qreal left = *axis.markerX - width / 2;
            // std::clamp needs its upper limit at or above the lower one; the max ensures this
            // when the label is wider than the plot, and the label then starts at the left edge.
            left = std::clamp(left, plot.left(), std::max(plot.left(), plot.right() - width));
            painter.setFont(font);
            painter.setPen(withOpacity(amber, 0.8));
            painter.drawText(QPointF(left, plot.top() + 6 + metrics.ascent()), marker.label);
        }
    }
}

QRectF lerp(const QRectF& a, const QRectF& b, qreal t) {
    return QRectF(lerp(a.left(), b.left(), t), lerp(a.top(), b.top(), t),
                  lerp(a.width(), b.width(), t), lerp(a.height(), b.height(), t));
}

QPointF lerp(QPointF a, QPointF b, qreal t) {
    return QPointF(lerp(a.x(), b.x(), t), lerp(a.y(), b.y(), t));
}

// ---- ChartWidget --------------------------------------------------------------

ChartWidget::ChartWidget(const QString& emptyText, QWidget* parent)
    : QWidget(parent), m_emptyText(emptyText) {
    // Without tracking, move events arrive only while a button is held.
    setMouseTracking(true);
    m_transition.setDuration(transitionMs);
    m_transition.setStartValue(0.0);
    m_transition.setEndValue(1.0);
    m_transition.setEasingCurve(QEasingCurve::Linear);
    // The progress is stored first because onTransitionFrame reads it through progress() to build
    // the layout that update() then paints.
    connect(&m_transition, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toReal();
        onTransitionFrame();
        update();
    });
}

bool ChartWidget::isAnimating() const {
    return m_transition.state() == QAbstractAnimation::Running;
}

void ChartWidget::setEmptyState(bool empty) {
    if (m_empty == empty)
        return;
    m_empty = empty;
    update();
}

// Starting a running animation has no effect, so it is stopped first; a change in mid transition
// then runs the full time again.
void ChartWidget::startTransition() {
    m_transition.stop();
    m_progress = 0;
    m_transition.start();
}

// Sets the progress to its end without calling onTransitionFrame, so the caller must put the final
// layout in place itself.
void ChartWidget::stopTransition() {
    m_transition.stop();
    m_progress = 1;
}

ChartInk ChartWidget::ink() const {
    return ChartInk::forBrightness(AppTheme::current());
}

// In the empty state paintChart is not called, so a subclass needs no handling for missing data
// there.
void ChartWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (m_empty) {
        painter.setFont(AppTheme::uiFont(12));
        painter.setPen(argb(chart_color::muted));
        painter.drawText(rect(), Qt::AlignCenter, m_emptyText);
        return;
    }
    paintChart(painter);
}

void ChartWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // A new size lays the current data out again; a running transition would
    // interpolate from geometry of the old size.
    stopTransition();
    relayout();
}

void ChartWidget::mouseMoveEvent(QMouseEvent* event) {
    m_pointer = event->position();
    if (onPointer())
        update();
}

// The pointer is cleared before onPointer runs, so a subclass sees no position and can drop its
// hover state.
void ChartWidget::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    m_pointer.reset();
    if (onPointer())
        update();
}

} // namespace quorvane
