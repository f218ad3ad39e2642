#pragma once

// Bar charts: one group of rods per item at x = its index, groups spread
// evenly over the width; a rod is one bar from 0 to its value, made of one
// segment or of stacked segments, top corners rounded, bottom square.

#include "widgets/charts/chart_kit.h"

#include <QColor>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

namespace quorvane {

struct BarSegment {
    double from = 0;
    double to = 0;
    QColor color;
    bool operator==(const BarSegment&) const = default;
};

struct BarRod {
    std::vector<BarSegment> segments; // bottom first
    QString tooltip;                  // the chart's own text; empty: no tooltip
    double value() const { return segments.empty() ? 0 : segments.back().to; }
    bool operator==(const BarRod&) const = default;
};

struct BarGroup {
    std::vector<BarRod> rods;
    bool operator==(const BarGroup&) const = default;
};

enum class BarTooltipKind { chart, fallback };

struct BarChartSpec {
    std::vector<BarGroup> groups;
    double yMax = 1;
    qreal rodWidth = 16;
    qreal rodSpace = 2; // between the rods of a group
    qreal radius = 4;
    Reserved reserved;
    AxisFormat leftFormat = AxisFormat::wholeNumber;
    BottomLabels bottom;
    // chart: the rods' own texts with monitorBarTooltip; fallback: the kit's
    // default tooltip with the rod's value.
    BarTooltipKind tooltip = BarTooltipKind::chart;
    std::optional<MarkerLine> marker;
    bool operator==(const BarChartSpec&) const = default;
};

// A single rod, with the largest value for a one-colour bar chart.
BarRod singleRod(double value, QColor color, QString tooltip = {});

// The laid out chart. Rods are listed group by group.
struct RodGeometry {
    int group = 0;
    int rod = 0;
    QRectF rect; // the whole rod, 0 … value
    struct Segment {
        QRectF rect;
        QColor color;
    };
    std::vector<Segment> segments;
};
struct BarLayout {
    AxisLayout axis;
    qreal rodWidth = 0; // after the 70 % cap
    qreal radius = 0;
    std::vector<RodGeometry> rods;
};

// Layout of `spec` in a widget of `size`. A group never takes more than 70 % of
// its slot (the plot width over the number of groups), so rods of many items
// shrink rather than overlap.
BarLayout layoutBars(const BarChartSpec& spec, QSizeF size);
// Geometry part way from `from` to `to`; rods new in `to` grow from the base.
BarLayout interpolate(const BarLayout& from, const BarLayout& to, qreal t);

struct BarHit {
    int group = 0;
    int rod = 0;
    bool operator==(const BarHit&) const = default;
};
// The rod under `point`: within its width and anywhere from the top of the
// plot down to the axis, so short bars are easy to touch. Gaps hit nothing.
std::optional<BarHit> barAt(const BarLayout& layout, QPointF point);

void paintBars(QPainter& painter, const BarLayout& layout, const BarChartSpec& spec,
               const ChartInk& ink);

// The tooltip lines of a rod, by the chart's tooltip kind (empty: none).
std::vector<TooltipItem> barTooltipItems(const BarChartSpec& spec, BarHit hit);

class BarChart : public SpecChart<BarChartSpec, BarLayout, &layoutBars> {
public:
    explicit BarChart(const QString& emptyText, QWidget* parent = nullptr);
    std::optional<BarHit> hovered() const { return m_hovered; }

protected:
    void paintChart(QPainter& painter) override;
    bool onPointer() override;

private:
    std::optional<BarHit> m_hovered;
};

} // namespace quorvane
