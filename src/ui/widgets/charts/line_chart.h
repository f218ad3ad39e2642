#pragma once

// Curved line charts: each series is a line over x = 0 … n − 1 with the area
// between it and the bottom filled; an optional dashed "now" marker.

#include "widgets/charts/chart_kit.h"

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointF>
#include <QTransform>

#include <optional>
#include <vector>

namespace quorvane {

struct LineSeries {
    std::vector<double> values; // spot i is (i, values[i])
    QColor color;
    QColor area;
    std::vector<QString> tooltips; // per spot; empty: that spot adds no line
    bool operator==(const LineSeries&) const = default;
};

struct LineChartSpec {
    std::vector<LineSeries> series; // drawn in this order
    double xMax = 0;                // the x range is 0 … xMax
    double yMax = 1;
    qreal lineWidth = 2.5;
    double smoothness = 0.35;
    Reserved reserved{36, 28};
    AxisFormat leftFormat = AxisFormat::wholeNumber;
    BottomLabels bottom;
    std::optional<MarkerLine> marker;
    bool operator==(const LineChartSpec&) const = default;
};

struct LineLayout {
    AxisLayout axis;
    std::vector<std::vector<QPointF>> points; // per series
};

LineLayout layoutLines(const LineChartSpec& spec, QSizeF size);
// Spots move from their old places; spots new in `to` rise from the base.
LineLayout interpolate(const LineLayout& from, const LineLayout& to, qreal t);

// A smooth curve through the points: the tangent at a point is the chord of
// its neighbours times `smoothness`. Control points are kept between `top` and
// `base` (and each between its two points horizontally), so the curve never
// dips below the base line however the data jumps.
QPainterPath curvePath(const std::vector<QPointF>& points, double smoothness, qreal top,
                       qreal base);

struct SpotHit {
    int series = 0;
    int index = 0;
    bool operator==(const SpotHit&) const = default;
};
// For a pointer over the plot: the spot nearest in x of every series.
std::vector<SpotHit> spotsAt(const LineLayout& layout, QPointF point);

// One tooltip line per touched spot whose series has a text for it.
std::vector<TooltipItem> lineTooltipItems(const LineChartSpec& spec,
                                          const std::vector<SpotHit>& spots);

// The last areas and lines rasterised for a chart, with what they were drawn
// from: a repaint with the same lines (the page repainted around the chart,
// the marker moved, a picture taken) draws the image again.
struct LineRasterCache {
    struct Key {
        std::vector<std::vector<QPointF>> points;
        std::vector<QRgb> colours; // line and area of each series
        double smoothness = 0;
        qreal lineWidth = 0;
        QRectF plot;
        QTransform device;
        QRect deviceRect;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> key;
    QImage image;
    QPoint at; // the image's top left, in device pixels
};

void paintLines(QPainter& painter, const LineLayout& layout, const LineChartSpec& spec,
                const ChartInk& ink, LineRasterCache* cache = nullptr);

class LineChart : public SpecChart<LineChartSpec, LineLayout, &layoutLines> {
public:
    explicit LineChart(const QString& emptyText, QWidget* parent = nullptr);
    const std::vector<SpotHit>& hovered() const { return m_hovered; }

protected:
    void paintChart(QPainter& painter) override;
    bool onPointer() override;

private:
    std::vector<SpotHit> m_hovered;
    LineRasterCache m_raster;
};

} // namespace quorvane
