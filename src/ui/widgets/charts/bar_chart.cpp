/*
 * Turns a bar chart's spec into rectangles, and draws and hit-tests those. layoutBars() places
 * axis, rods and labels for a size, interpolate() blends two such layouts for an animation, and
 * barAt() and paintBars() work on whichever layout is shown. BarChart joins them: onPointer()
 * stores the rod under the pointer, and paintChart() draws the bars and then that rod's tooltip.
 * Rods are identified throughout by group and rod index, which must mean the same in the spec and
 * the layout.
 */
#include "widgets/charts/bar_chart.h"

#include "utils/chart_utils.h"
#include "utils/formatters.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace quorvane {

BarRod singleRod(double value, QColor color, QString tooltip) {
    BarRod rod;
    rod.segments.push_back({0, value, color});
    rod.tooltip = std::move(tooltip);
    return rod;
}

BarLayout layoutBars(const BarChartSpec& spec, QSizeF size) {
    BarLayout layout;
    // A maximum of zero or less would make yOf() below divide by zero or turn the bars over.
    const double yMax = spec.yMax > 0 ? spec.yMax : 1;
    layout.axis = layoutAxis(size, spec.reserved, yMax, spec.leftFormat);
    const QRectF plot = layout.axis.plot;

    const auto groupCount = static_cast<qsizetype>(spec.groups.size());
    // An empty chart keeps its axis. Returning here also avoids dividing by the group count.
    if (groupCount == 0)
        return layout;
    // The fullest group sets the width of all groups, so one with fewer rods fills its place from
    // the left.
    size_t rodsPerGroup = 1;
    for (const BarGroup& group : spec.groups)
        rodsPerGroup = std::max(rodsPerGroup, group.rods.size());
    const auto k = static_cast<qreal>(rodsPerGroup);
    const qreal natural = k * spec.rodWidth + (k - 1) * spec.rodSpace;
    const qreal slot = plot.width() / static_cast<qreal>(groupCount);
    // Groups shrink, but never grow, to fit 70 % of their slot. Ten groups of two rods, 16 wide
    // and 4 apart, in a plot 300 wide: natural is 36 and slot 30, so scale is 21 / 36 = 0.583 and
    // a group is 21 wide.
    const qreal scale = natural > 0 ? std::min<qreal>(1, 0.7 * slot / natural) : 1;
    const qreal rodWidth = spec.rodWidth * scale;
    const qreal rodSpace = spec.rodSpace * scale;
    const qreal groupWidth = natural * scale;
    layout.rodWidth = rodWidth;
    layout.radius = std::min(spec.radius, rodWidth / 2);

    // Equal space before, between and after the groups.
    const qreal gap = (plot.width() - static_cast<qreal>(groupCount) * groupWidth) /
                      static_cast<qreal>(groupCount + 1);
    // Accepts fractions, which the marker may use. With the numbers above the gap is 90 / 11 =
    // 8.18, so group 0 is centred at 18.7, group 1 at 47.9, and 0.5 falls midway at 33.3.
    auto centreAt = [&](double x) { return plot.left() + gap * (x + 1) + groupWidth * (x + 0.5); };
    // Values outside the axis are cut to it: with a maximum of 50 and a plot 200 high, 10 rises 40
    // pixels, 75 stops at the top edge and a negative value stays on the baseline.
    auto yOf = [&](double value) {
        return plot.bottom() - std::clamp(value, 0.0, yMax) / yMax * plot.height();
    };

    layout.rods.reserve(static_cast<size_t>(groupCount) * rodsPerGroup);
    for (qsizetype g = 0; g < groupCount; ++g) {
        const BarGroup& group = spec.groups[static_cast<size_t>(g)];
        const qreal left = centreAt(static_cast<double>(g)) - groupWidth / 2;
        for (size_t r = 0; r < group.rods.size(); ++r) {
            const BarRod& rod = group.rods[r];
            RodGeometry geometry;
            geometry.group = static_cast<int>(g);
            geometry.rod = static_cast<int>(r);
            const qreal x = left + static_cast<qreal>(r) * (rodWidth + rodSpace);
            const qreal top = yOf(rod.value());
            geometry.rect = QRectF(x, top, rodWidth, plot.bottom() - top);
            for (const BarSegment& segment : rod.segments) {
                const qreal segmentTop = yOf(segment.to);
                const qreal segmentBottom = yOf(segment.from);
                geometry.segments.push_back(
                    {QRectF(x, segmentTop, rodWidth, segmentBottom - segmentTop), segment.color});
            }
            // Rods are added in ascending order of group, then rod. interpolate() depends on this
            // order.
            layout.rods.push_back(std::move(geometry));
        }
    }

    for (int index : labelIndices(spec.bottom, 0, static_cast<double>(groupCount - 1)))
        layout.axis.bottomLabels.push_back(
            {QPointF(centreAt(index), plot.bottom() + spec.bottom.gap),
             spec.bottom.texts[static_cast<size_t>(index)]});
    staggerCrowdedLabels(layout.axis.bottomLabels, spec.bottom, spec.reserved.bottom);
    if (spec.marker)
        layout.axis.markerX = centreAt(spec.marker->x);
    return layout;
}

// The result has the rods, axis and labels of the target; only the rod width and the rectangles
// move. Rods that exist only in the old layout are gone from the first frame.
BarLayout interpolate(const BarLayout& from, const BarLayout& to, qreal t) {
    if (t >= 1)
        return to;
    BarLayout shown = to;
    shown.rodWidth = lerp(from.rodWidth, to.rodWidth, t);
    // Both lists are ordered group by group: walk them together.
    size_t j = 0;
    for (RodGeometry& rod : shown.rods) {
        // Skips old rods that come before this one and never steps back. Going from (0,0), (1,0)
        // to (0,0), (0,1), (1,0), the new (0,1) stops at the old (1,0) and counts as unmatched,
        // and (1,0) then still finds its partner.
        while (j < from.rods.size() &&
               std::pair(from.rods[j].group, from.rods[j].rod) < std::pair(rod.group, rod.rod))
            ++j;
        const bool matched =
            j < from.rods.size() && from.rods[j].group == rod.group && from.rods[j].rod == rod.rod;
        const qreal base = to.axis.plot.bottom();
        // New rods and segments start flat on the target's baseline and grow up from there.
        auto collapsed = [&](const QRectF& rect) {
            return QRectF(rect.left(), base, rect.width(), 0);
        };
        const QRectF target = rod.rect;
        rod.rect = lerp(matched ? from.rods[j].rect : collapsed(target), target, t);
        for (size_t s = 0; s < rod.segments.size(); ++s) {
            const QRectF segmentTarget = rod.segments[s].rect;
            const QRectF start = matched && s < from.rods[j].segments.size()
                                     ? from.rods[j].segments[s].rect
                                     : collapsed(segmentTarget);
            rod.segments[s].rect = lerp(start, segmentTarget, t);
        }
    }
    return shown;
}

// Only the column counts, not the bar's height: a pointer in the plot above a short or even empty
// bar still hits it.
std::optional<BarHit> barAt(const BarLayout& layout, QPointF point) {
    const QRectF& plot = layout.axis.plot;
    if (point.y() < plot.top() || point.y() > plot.bottom())
        return std::nullopt;
    // Hair-thin rods of long series still get a touchable width.
    std::optional<BarHit> best;
    qreal bestDistance = 0;
    for (const RodGeometry& rod : layout.rods) {
        const qreal centre = rod.rect.center().x();
        // At least 2 pixels to each side of the centre. Where such widened columns overlap, the
        // nearest centre wins, and the earlier rod on a tie.
        const qreal half = std::max<qreal>(rod.rect.width(), 4) / 2;
        const qreal distance = std::abs(point.x() - centre);
        if (distance <= half && (!best || distance < bestDistance)) {
            best = BarHit{rod.group, rod.rod};
            bestDistance = distance;
        }
    }
    return best;
}

namespace {

// A rectangle with its two top corners rounded.
QPainterPath roundedTop(const QRectF& rect, qreal radius) {
    QPainterPath path;
    // The corners may not be larger than the rectangle: with a radius of 4, one 10 wide and 3 high
    // gets corners of 3.
    radius = std::min({radius, rect.height(), rect.width() / 2});
    if (radius <= 0) {
        path.addRect(rect);
        return path;
    }
    path.moveTo(rect.bottomLeft());
    path.lineTo(rect.left(), rect.top() + radius);
    // Qt measures angles anticlockwise from three o'clock, so this runs from the left side up to
    // the top edge.
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * radius, 2 * radius), 180, -90);
    path.lineTo(rect.right() - radius, rect.top());
    path.arcTo(QRectF(rect.right() - 2 * radius, rect.top(), 2 * radius, 2 * radius), 90, -90);
    path.lineTo(rect.bottomRight());
    path.closeSubpath();
    return path;
}

QString valueText(double value) {
    // Whole numbers are shown without decimals. The limit stays below the largest qint64, about
    // 9.22e18, because converting a double beyond it is undefined; such values, infinities and NaN
    // go to toFixed.
    if (std::isfinite(value) && value == std::floor(value) && std::abs(value) < 9e18)
        return QString::number(static_cast<qint64>(value));
    return toFixed(value, 2);
}

} // namespace

void paintBars(QPainter& painter, const BarLayout& layout, const BarChartSpec& spec,
               const ChartInk& ink) {
    // The axis is painted first so that the bars cover its lines, and the marker last so that it
    // stays on top.
    paintAxis(painter, layout.axis, spec.bottom, ink);
    painter.setPen(Qt::NoPen);
    for (const RodGeometry& rod : layout.rods) {
        if (rod.rect.height() <= 0)
            continue;
        // Whole pixels across: rods of long series stay evenly spaced instead
        // of smearing into their neighbours.
        const qreal pixels = std::max<qreal>(1, std::round(rod.rect.width()));
        // A rod 2.6 wide centred at 20.3 becomes 3 pixels wide, from 19 to 22.
        const qreal x0 = std::round(rod.rect.center().x() - pixels / 2);
        const qreal x1 = x0 + pixels;
        const QRectF column(x0, rod.rect.top(), x1 - x0, rod.rect.height());
        const qreal radius = std::min({layout.radius, column.height(), column.width() / 2});
        // Plain rectangles need no antialiasing; the rounded tops do.
        for (const RodGeometry::Segment& segment : rod.segments) {
            if (segment.rect.height() <= 0)
                continue;
            const QRectF part(x0, segment.rect.top(), x1 - x0, segment.rect.height());
            // With a radius of 4 and a column top at 50, a segment starting at 52 touches the
            // curve, while one starting at 60 is a plain rectangle.
            const bool reachesTop = part.top() - column.top() < radius;
            if (!reachesTop || radius < 1) {
                painter.setRenderHint(QPainter::Antialiasing, false);
                painter.fillRect(part, segment.color);
                continue;
            }
            painter.setRenderHint(QPainter::Antialiasing, true);
            painter.setBrush(segment.color);
            // The small tolerance absorbs rounding between the rod's top and that of its segment.
            if (part.top() <= column.top() + 0.01) {
                painter.drawPath(roundedTop(
                    QRectF(x0, column.top(), column.width(), part.bottom() - column.top()),
                    radius));
            } else {
                // A lower segment that reaches into the rounded corners.
                painter.save();
                // Drawing the whole column's outline clipped to this part continues the curve of
                // the segment above. The restore removes the clip before the next segment.
                painter.setClipRect(part);
                painter.drawPath(roundedTop(column, radius));
                painter.restore();
            }
        }
    }
    painter.setRenderHint(QPainter::Antialiasing, false);
    if (spec.marker)
        paintMarker(painter, layout.axis, *spec.marker);
}

std::vector<TooltipItem> barTooltipItems(const BarChartSpec& spec, BarHit hit) {
    // A hit may be older than the spec, so indices out of range give no items.
    if (hit.group < 0 || static_cast<size_t>(hit.group) >= spec.groups.size())
        return {};
    const BarGroup& group = spec.groups[static_cast<size_t>(hit.group)];
    if (hit.rod < 0 || static_cast<size_t>(hit.rod) >= group.rods.size())
        return {};
    const BarRod& rod = group.rods[static_cast<size_t>(hit.rod)];
    // The fallback shows the value in the colour of the last segment. Other kinds show the rod's
    // own text, and an empty text gives no items.
    if (spec.tooltip == BarTooltipKind::fallback) {
        const QColor color = rod.segments.empty() ? QColor(Qt::white) : rod.segments.back().color;
        return {{valueText(rod.value()), color}};
    }
    if (rod.tooltip.isEmpty())
        return {};
    return {{rod.tooltip, argb(chart_color::tooltipText)}};
}

// ---- BarChart -----------------------------------------------------------------

BarChart::BarChart(const QString& emptyText, QWidget* parent) : SpecChart(emptyText, parent) {}

// Tests against the layout on screen, so a moving bar is hit where it is seen. Returns whether the
// hovered rod changed; moves within one bar return false.
bool BarChart::onPointer() {
    std::optional<BarHit> hit;
    if (m_spec && pointer())
        hit = barAt(m_shown, *pointer());
    const bool changed = hit != m_hovered;
    m_hovered = hit;
    return changed;
}

void BarChart::paintChart(QPainter& painter) {
    if (!m_spec)
        return;
    paintBars(painter, m_shown, *m_spec, ink());
    if (!m_hovered)
        return;
    const auto items = barTooltipItems(*m_spec, *m_hovered);
    // The tooltip is anchored to the top centre of the rod as now shown, so it follows an
    // animation. A hovered rod that the layout no longer has gets none.
    for (const RodGeometry& rod : m_shown.rods) {
        if (rod.group != m_hovered->group || rod.rod != m_hovered->rod)
            continue;
        const TooltipSettings settings =
            m_spec->tooltip == BarTooltipKind::fallback ? defaultBarTooltip() : monitorBarTooltip();
        if (auto tooltip = layoutTooltip(items, QPointF(rod.rect.center().x(), rod.rect.top()),
                                         QRectF(rect()), settings))
            paintTooltip(painter, *tooltip, settings);
        break;
    }
}

} // namespace quorvane
