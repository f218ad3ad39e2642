/*
 * Lays out, blends, hit-tests and paints a line chart. layoutLines turns values into points in
 * widget units, and interpolate mixes two such layouts. Hovering and painting both read m_shown,
 * so they agree on where the spots are: onPointer stores the touched spots in m_hovered, and
 * paintChart draws the axis, lines and marker, then those spots with their tooltip. Lines go
 * through a cached raster image where the painter allows it and through painter paths otherwise.
 */
#include "widgets/charts/line_chart.h"

#include "utils/chart_utils.h"
#include "widgets/charts/line_raster.h"

#include <QPaintDevice>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

struct XRange {
    double min;
    double max;
};

// A range of one value is widened so its spot sits in the middle.
XRange xRangeOf(const LineChartSpec& spec) {
    // An empty range would make xOf divide by zero; with −0.5 to 0.5, index 0 lands at (0 + 0.5) /
    // 1, half the plot's width.
    if (spec.xMax > 0)
        return {0, spec.xMax};
    return {-0.5, 0.5};
}

} // namespace

// Maps value i to x = i, and measures y upwards from the plot's bottom because widget y grows
// downwards. On a plot 300 wide and 200 high with xMax 6 and yMax 10, the value 5 at index 3 lies
// 150 from the left and 100 above the bottom. Values outside 0 to yMax sit on the nearer edge.
LineLayout layoutLines(const LineChartSpec& spec, QSizeF size) {
    LineLayout layout;
    const double yMax = spec.yMax > 0 ? spec.yMax : 1;
    layout.axis = layoutAxis(size, spec.reserved, yMax, spec.leftFormat);
    const QRectF plot = layout.axis.plot;
    const XRange range = xRangeOf(spec);
    auto xOf = [&](double x) {
        return plot.left() + (x - range.min) / (range.max - range.min) * plot.width();
    };
    auto yOf = [&](double value) {
        return plot.bottom() - std::clamp(value, 0.0, yMax) / yMax * plot.height();
    };
    for (const LineSeries& series : spec.series) {
        std::vector<QPointF> points;
        points.reserve(series.values.size());
        for (size_t i = 0; i < series.values.size(); ++i)
            points.emplace_back(xOf(static_cast<double>(i)), yOf(series.values[i]));
        layout.points.push_back(std::move(points));
    }
    for (int index : labelIndices(spec.bottom, range.min, range.max))
        layout.axis.bottomLabels.push_back({QPointF(xOf(index), plot.bottom() + spec.bottom.gap),
                                            spec.bottom.texts[static_cast<size_t>(index)]});
    if (spec.marker)
        layout.axis.markerX = xOf(spec.marker->x);
    return layout;
}

// Axis, labels and marker are taken from the target at once; just the points move. A point with no
// counterpart rises from the baseline: with the base at 200 and a target of 50, it is at 125 when
// t is 0.5. Points that exist in `from` alone vanish immediately.
LineLayout interpolate(const LineLayout& from, const LineLayout& to, qreal t) {
    if (t >= 1)
        return to;
    LineLayout shown = to;
    const qreal base = to.axis.plot.bottom();
    for (size_t s = 0; s < shown.points.size(); ++s) {
        for (size_t i = 0; i < shown.points[s].size(); ++i) {
            const QPointF target = shown.points[s][i];
            const QPointF start = s < from.points.size() && i < from.points[s].size()
                                      ? from.points[s][i]
                                      : QPointF(target.x(), base);
            shown.points[s][i] = lerp(start, target, t);
        }
    }
    return shown;
}

// Adds one cubic per pair of neighbours, with the direction at an inner point taken from the two
// points around it. With smoothness 0.35 and points at x 0, 100 and 200, the tangent at the middle
// is 200 / 2 × 0.35 = 35, so its control points are at 65 and 135. Points must be ordered by x,
// because std::clamp needs its bounds in order.
QPainterPath curvePath(const std::vector<QPointF>& points, double smoothness, qreal top,
                       qreal base) {
    QPainterPath path;
    if (points.empty())
        return path;
    path.moveTo(points.front());
    auto clampY = [&](QPointF p) { return QPointF(p.x(), std::clamp(p.y(), top, base)); };
    QPointF tangent(0, 0);
    for (size_t i = 1; i < points.size(); ++i) {
        const QPointF previous = points[i - 1];
        const QPointF current = points[i];
        const QPointF next = points[std::min(i + 1, points.size() - 1)];
        QPointF first = clampY(previous + tangent);
        tangent = (next - previous) / 2 * smoothness;
        QPointF second = clampY(current - tangent);
        // Keeping the controls between the two ends in x stops the curve from folding back. The y
        // clamp holds it between top and base in the same way, as a cubic stays inside the hull of
        // its four points.
        first.setX(std::clamp(first.x(), previous.x(), current.x()));
        second.setX(std::clamp(second.x(), previous.x(), current.x()));
        path.cubicTo(first, second, current);
    }
    return path;
}

// Finds at most one spot per series. With spots at 0, 50 and 100 and the pointer at 70, the search
// gives index 2; the left neighbour is nearer (20 against 30), so index 1 is hit, within the half
// step of 25.
std::vector<SpotHit> spotsAt(const LineLayout& layout, QPointF point) {
    std::vector<SpotHit> hits;
    const QRectF& plot = layout.axis.plot;
    if (point.y() < plot.top() || point.y() > plot.bottom())
        return hits;
    for (size_t s = 0; s < layout.points.size(); ++s) {
        const std::vector<QPointF>& points = layout.points[s];
        if (points.empty())
            continue;
        // Spots are ordered by x: binary search, then the closer neighbour.
        auto it = std::lower_bound(points.begin(), points.end(), point.x(),
                                   [](const QPointF& p, qreal x) { return p.x() < x; });
        size_t index = static_cast<size_t>(it - points.begin());
        if (index == points.size() ||
            (index > 0 && point.x() - points[index - 1].x() < points[index].x() - point.x()))
            --index;
        // Beyond the ends only within half a step (or 12 units for one spot).
        const qreal step = points.size() > 1 ? (points.back().x() - points.front().x()) /
                                                   static_cast<qreal>(points.size() - 1)
                                             : 24;
        if (std::abs(points[index].x() - point.x()) > std::max<qreal>(step / 2, 1))
            continue;
        hits.push_back({static_cast<int>(s), static_cast<int>(index)});
    }
    return hits;
}

// Spots without a text are skipped, so a series may have fewer tooltips than values.
std::vector<TooltipItem> lineTooltipItems(const LineChartSpec& spec,
                                          const std::vector<SpotHit>& spots) {
    std::vector<TooltipItem> items;
    for (const SpotHit& spot : spots) {
        if (spot.series < 0 || static_cast<size_t>(spot.series) >= spec.series.size())
            continue;
        const LineSeries& series = spec.series[static_cast<size_t>(spot.series)];
        if (spot.index < 0 || static_cast<size_t>(spot.index) >= series.tooltips.size())
            continue;
        const QString& text = series.tooltips[static_cast<size_t>(spot.index)];
        if (!text.isEmpty())
            items.push_back({text, argb(chart_color::tooltipText)});
    }
    return items;
}

namespace {

QPainterPath areaUnder(const QPainterPath& curve, const std::vector<QPointF>& points, qreal base) {
    QPainterPath area = curve;
    area.lineTo(points.back().x(), base);
    area.lineTo(points.front().x(), base);
    area.closeSubpath();
    return area;
}

// Areas and lines through the column scan converter, composed in device
// pixels and drawn as one image. Only for painters that do not rotate or
// shear; false when it cannot be used.
bool rasterisedLines(QPainter& painter, const LineLayout& layout, const LineChartSpec& spec,
                     LineRasterCache* cache) {
    // The world transform and the device's pixel ratio; not deviceTransform(),
    // which also holds the offset of a widget inside its window's backing
    // store, an offset that drawing applies again.
    const QTransform world = painter.worldTransform();
    if (world.type() > QTransform::TxScale || world.m11() != world.m22() || world.m11() <= 0)
        return false;
    const qreal ratio = painter.device()->devicePixelRatioF();
    const QTransform device = world * QTransform::fromScale(ratio, ratio);
    const qreal scale = device.m11();
    const QRectF& plot = layout.axis.plot;
    const QRect deviceRect(0, 0, static_cast<int>(std::ceil(painter.device()->width() * ratio)),
                           static_cast<int>(std::ceil(painter.device()->height() * ratio)));
    LineRasterCache::Key key;
    if (cache) {
        // The key must hold everything that influences the pixels; an input left out would show an
        // old image after it changes. Repaints where just the hovered spots differ find the same
        // key and skip the scan conversion.
        key = {layout.points, {}, spec.smoothness, spec.lineWidth, plot, device, deviceRect};
        for (const LineSeries& s : spec.series)
            key.colours.insert(key.colours.end(), {s.color.rgba(), s.area.rgba()});
    }
    const auto draw = [&](const QImage& image, QPoint at) {
        painter.save();
        // With the transform reset the painter still scales by the device ratio, so the device
        // position is divided by it: pixel 30 at ratio 2 is drawn at 15.
        painter.resetTransform();
        painter.drawImage(QPointF(at) / ratio, image);
        painter.restore();
    };
    if (cache && cache->key == key) {
        // A null image is a valid entry too: it records that there was nothing to draw.
        if (!cache->image.isNull())
            draw(cache->image, cache->at);
        return true;
    }
    std::vector<RasterSeries> series;
    for (size_t s = 0; s < layout.points.size() && s < spec.series.size(); ++s) {
        const std::vector<QPointF>& points = layout.points[s];
        if (points.size() < 2)
            continue;
        const QPainterPath curve = curvePath(points, spec.smoothness, plot.top(), plot.bottom());
        const QList<QPolygonF> flattened = curve.toSubpathPolygons(device);
        if (flattened.isEmpty())
            continue;
        // curvePath makes a single subpath, so the first polygon is the entire curve, now in
        // device pixels.
        series.push_back({std::vector<QPointF>(flattened.front().begin(), flattened.front().end()),
                          spec.series[s].color, spec.series[s].area});
    }
    // The plot and the pen's reach beyond it, within the device.
    const qreal reach = spec.lineWidth / 2 + 1;
    const QRect bounds =
        device.mapRect(plot.adjusted(-reach, -reach, reach, reach)).toAlignedRect();
    const QRect region = bounds & deviceRect;
    QImage image;
    if (!series.empty() && !region.isEmpty()) {
        image = rasterLines(series, spec.lineWidth * scale,
                            device.map(QPointF(0, plot.bottom())).y(), region);
        // Without the ratio the image, already in device pixels, would be drawn enlarged by it.
        image.setDevicePixelRatio(ratio);
        draw(image, region.topLeft());
    }
    if (cache) {
        cache->key = std::move(key);
        cache->image = std::move(image);
        cache->at = region.topLeft();
    }
    return true;
}

} // namespace

void paintLines(QPainter& painter, const LineLayout& layout, const LineChartSpec& spec,
                const ChartInk& ink, LineRasterCache* cache) {
    paintAxis(painter, layout.axis, spec.bottom, ink);
    const QRectF& plot = layout.axis.plot;
    painter.setRenderHint(QPainter::Antialiasing, true);
    // The loop below runs even after a successful raster pass, since that pass skips lone spots.
    const bool rasterised = rasterisedLines(painter, layout, spec, cache);
    for (size_t s = 0; s < layout.points.size() && s < spec.series.size(); ++s) {
        const std::vector<QPointF>& points = layout.points[s];
        const LineSeries& series = spec.series[s];
        if (points.size() == 1) {
            // A lone spot has no line to draw: show it as a dot.
            painter.setPen(Qt::NoPen);
            painter.setBrush(series.color);
            painter.drawEllipse(points.front(), spec.lineWidth, spec.lineWidth);
            continue;
        }
        if (points.empty() || rasterised)
            continue;
        const QPainterPath curve = curvePath(points, spec.smoothness, plot.top(), plot.bottom());
        // The area is filled first so that the line covers its upper edge.
        painter.fillPath(areaUnder(curve, points, plot.bottom()), series.area);
        QPen pen(series.color, spec.lineWidth);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.strokePath(curve, pen);
    }
    if (spec.marker)
        paintMarker(painter, layout.axis, *spec.marker);
}

// ---- LineChart ----------------------------------------------------------------

LineChart::LineChart(const QString& emptyText, QWidget* parent) : SpecChart(emptyText, parent) {}

// Returns whether the touched spots changed. No spec or no pointer gives an empty list, which
// clears an earlier hover.
bool LineChart::onPointer() {
    std::vector<SpotHit> hits;
    if (m_spec && pointer())
        hits = spotsAt(m_shown, *pointer());
    const bool changed = hits != m_hovered;
    m_hovered = std::move(hits);
    return changed;
}

void LineChart::paintChart(QPainter& painter) {
    if (!m_spec)
        return;
    paintLines(painter, m_shown, *m_spec, ink(), &m_raster);
    if (m_hovered.empty())
        return;
    // The touched spots, then the tooltip centred above the highest of them.
    painter.setRenderHint(QPainter::Antialiasing, true);
    std::optional<QPointF> anchor;
    // The indexes are used directly, so m_hovered has to stem from the layout now in m_shown and
    // the spec in m_spec.
    for (const SpotHit& spot : m_hovered) {
        const QPointF p =
            m_shown.points[static_cast<size_t>(spot.series)][static_cast<size_t>(spot.index)];
        const QColor color = m_spec->series[static_cast<size_t>(spot.series)].color;
        painter.setPen(QPen(withOpacity(color, 0.5), 1));
        painter.drawLine(p, QPointF(p.x(), m_shown.axis.plot.bottom()));
        painter.setPen(QPen(argb(chart_color::tooltipBackground), 1.5));
        painter.setBrush(color);
        painter.drawEllipse(p, 4, 4);
        // A smaller y is higher on the widget. m_hovered is not empty here, so the anchor is set
        // by the time the tooltip is laid out.
        if (!anchor || p.y() < anchor->y())
            anchor = p;
    }
    const TooltipSettings settings = monitorLineTooltip();
    if (auto tooltip =
            layoutTooltip(lineTooltipItems(*m_spec, m_hovered), *anchor, QRectF(rect()), settings))
        paintTooltip(painter, *tooltip, settings);
}

} // namespace quorvane
