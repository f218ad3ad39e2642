#pragma once

// A scan converter for the trend lines: an x-monotone polyline with the area
// down to a base line filled and the line drawn with a round pen, rendered
// column by column into an image. General vector stroking of a long, jagged
// series (hundreds of steep segments) costs tens of milliseconds per frame;
// this costs about one, and looks the same: four sub-columns per pixel across,
// exact coverage down each sub-column.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QRect>

#include <vector>

namespace quorvane {

struct RasterSeries {
    std::vector<QPointF> polyline; // x never decreasing
    QColor line;
    QColor area; // transparent: no area
};

// Paints the series in order (each area, then its line) into a transparent
// premultiplied image covering `region` (device pixels; the image's pixel
// (0, 0) is `region`'s top left). Coordinates of the polylines and `base` are
// in device pixels.
QImage rasterLines(const std::vector<RasterSeries>& series, qreal lineWidth, qreal base,
                   QRect region);

} // namespace quorvane
