#pragma once

// Ring (pie with a hole) charts: sections clockwise from 3 o'clock, a gap of
// fixed width between neighbours, each titled half-way along its radius. A
// title that does not fit inside its section (or would cover a larger
// section's title) goes beside the ring instead, next to its section.

#include "widgets/charts/chart_kit.h"

#include <QColor>
#include <QPainterPath>
#include <QPointF>

#include <optional>
#include <vector>

namespace quorvane {

struct PieSection {
    double value = 0; // 0 or less: not drawn (kept so transitions can match slots)
    QColor color;
    QString title; // may hold a line break
    QColor titleColor;
    bool operator==(const PieSection&) const = default;
};

struct PieChartSpec {
    std::vector<PieSection> sections;
    qreal holeRadius = 28;
    qreal radius = 56; // width of the ring
    qreal space = 2;   // between sections
    qreal titleSize = 11;
    bool operator==(const PieChartSpec&) const = default;
};

struct PieSectionGeometry {
    qreal startDegrees = 0; // clockwise from 3 o'clock
    qreal sweepDegrees = 0;
    QSizeF titleSize; // of the title's text block
    QPointF titleCentre;
    bool titleOutside = false; // beside the ring, on the card rather than the section
};
struct PieLayout {
    QPointF centre;
    QSizeF bounds; // the widget
    qreal inner = 0;
    qreal outer = 0;
    qreal space = 0;
    std::vector<PieSectionGeometry> sections; // one per section of the chart's data
};

// Centred in `size`; shrunk to fit when the widget is smaller than the ring.
PieLayout layoutPie(const PieChartSpec& spec, QSizeF size);
PieLayout interpolate(const PieLayout& from, const PieLayout& to, qreal t);
// The section under `point`; none in the hole, outside the ring or in a gap.
std::optional<int> sectionAt(const PieLayout& layout, QPointF point);
// The outline of section `index` with its half of the neighbouring gaps cut.
QPainterPath sectionPath(const PieLayout& layout, int index);
// Titles beside the ring are written in the chart's category text colour.
void paintPie(QPainter& painter, const PieLayout& layout, const PieChartSpec& spec,
              const ChartInk& ink);

class PieChart : public SpecChart<PieChartSpec, PieLayout, &layoutPie> {
public:
    explicit PieChart(const QString& emptyText, QWidget* parent = nullptr);

protected:
    void paintChart(QPainter& painter) override;
    // Touching the ring shows nothing.
    bool onPointer() override { return false; }
};

} // namespace quorvane
