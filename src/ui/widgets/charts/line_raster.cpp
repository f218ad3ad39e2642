/*
 * Turns polylines into pixels one image column at a time, with each column split into four
 * vertical strips. The line's height is sampled at the middle of each strip; from those samples
 * come one span from the line down to the base for the area, and one span covered by the round
 * pen. The four spans of a pixel column are then blended together, area before line, over whatever
 * earlier series left there. Spans are measured from the top of the region, and pixels stay
 * premultiplied throughout.
 */
#include "widgets/charts/line_raster.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {

namespace {

constexpr int kSub = 4; // sub-columns per pixel
constexpr qreal kNone = std::numeric_limits<qreal>::quiet_NaN();

// Each 8-bit channel of a premultiplied pixel times a / 256 (a in 0 … 256).
inline QRgb scaled(QRgb x, uint a) {
    // Two channels are multiplied at once in one 32-bit word, with an empty byte above each to
    // take the carry. At a = 256 the largest product, 0xff00ff × 256 = 0xff00ff00, still fits, and
    // the pixel comes back unchanged.
    uint low = (x & 0xff00ffu) * a;
    low = (low >> 8) & 0xff00ffu;
    uint high = ((x >> 8) & 0xff00ffu) * a;
    high &= 0xff00ff00u;
    return high | low;
}

// Source-over of a premultiplied colour at `coverage` (0 … 1).
inline void over(QRgb& pixel, QRgb colour, qreal coverage) {
    const auto c = static_cast<uint>(std::clamp<qreal>(coverage, 0, 1) * 256 + 0.5);
    if (c == 0)
        return;
    const QRgb source = c >= 256 ? colour : scaled(colour, c);
    const uint inverse = 255 - qAlpha(source);
    // Adding inverse >> 7 stretches 0 … 255 to 0 … 256: a clear source gives 256 and leaves the
    // pixel as it was, an opaque one gives 0 and replaces it.
    pixel = source + scaled(pixel, inverse + (inverse >> 7));
}

struct Span {
    qreal top = kNone; // NaN: this sub-column is not covered at all
    qreal bottom = kNone;
};

// Blends `colour` into column `x` where covered by the sub-column spans:
// exact coverage at the ends of each span, full coverage between.
void blendColumn(std::vector<QRgb*>& rowStarts, int x, const Span (&spans)[kSub], QRgb colour) {
    // The outermost ends bound the rows touched at all, the innermost ends the rows inside every
    // counted span. For tops 2.3, 2.6, 2.9, 3.2 and bottoms of 8.5, rows 2 … 8 are touched and
    // rows 4 … 7 are wholly covered.
    qreal lowest = std::numeric_limits<qreal>::max();
    qreal highest = std::numeric_limits<qreal>::lowest();
    qreal innerTop = std::numeric_limits<qreal>::lowest();
    qreal innerBottom = std::numeric_limits<qreal>::max();
    int count = 0;
    for (const Span& span : spans) {
        if (std::isnan(span.top) || !(span.bottom > span.top))
            continue;
        ++count;
        lowest = std::min(lowest, span.top);
        highest = std::max(highest, span.bottom);
        innerTop = std::max(innerTop, span.top);
        innerBottom = std::min(innerBottom, span.bottom);
    }
    if (count == 0)
        return;
    const auto rows = static_cast<int>(rowStarts.size());
    const int first = std::max(0, static_cast<int>(std::floor(lowest)));
    const int last = std::min(rows, static_cast<int>(std::ceil(highest)));
    const int fullFrom = static_cast<int>(std::ceil(innerTop));
    const int fullTo = static_cast<int>(std::floor(innerBottom));
    // Strips without a usable span still count in the divisor: three spans out of four give the
    // shared rows a coverage of 0.75.
    const qreal full = static_cast<qreal>(count) / kSub;
    const int solidFrom = std::clamp(fullFrom, first, last);
    const int solidTo = std::clamp(fullTo, solidFrom, last);
    // Rows wholly inside every span share one coverage.
    if (count == kSub && qAlpha(colour) == 255) {
        for (int y = solidFrom; y < solidTo; ++y)
            rowStarts[static_cast<size_t>(y)][x] = colour;
    } else {
        for (int y = solidFrom; y < solidTo; ++y)
            over(rowStarts[static_cast<size_t>(y)][x], colour, full);
    }
    // The partly covered rows above and below.
    for (int y = first; y < last; ++y) {
        // Jumps over the rows already blended, since blending twice would make a translucent
        // colour too dense; the loop's own step then lands on solidTo.
        if (y >= solidFrom && y < solidTo) {
            y = solidTo - 1;
            continue;
        }
        qreal coverage = 0;
        for (const Span& span : spans)
            if (!std::isnan(span.top))
                coverage += std::max<qreal>(0, std::min<qreal>(y + 1, span.bottom) -
                                                   std::max<qreal>(y, span.top));
        over(rowStarts[static_cast<size_t>(y)][x], colour, coverage / kSub);
    }
}

// The polyline's height at the centre of every sub-column of the image
// (NaN outside the polyline's x range).
std::vector<qreal> sampleHeights(const std::vector<QPointF>& line, int columns, qreal left,
                                 qreal top) {
    std::vector<qreal> heights(static_cast<size_t>(columns) * kSub, kNone);
    // x grows with k, so the segment index only moves forward and the polyline is walked once for
    // the whole image. The line must not be empty, because its first and last points are read for
    // each sample.
    size_t segment = 0;
    for (size_t k = 0; k < heights.size(); ++k) {
        const qreal x = left + (static_cast<qreal>(k) + 0.5) / kSub;
        if (x < line.front().x() || x > line.back().x())
            continue;
        while (segment + 2 < line.size() && line[segment + 1].x() < x)
            ++segment;
        const QPointF a = line[segment];
        const QPointF b = line[std::min(segment + 1, line.size() - 1)];
        // Two points sharing one x would divide by zero here; the later point's height is taken
        // instead.
        const qreal t = b.x() > a.x() ? (x - a.x()) / (b.x() - a.x()) : 1;
        heights[k] = a.y() + (b.y() - a.y()) * t - top;
    }
    return heights;
}

} // namespace

QImage rasterLines(const std::vector<RasterSeries>& series, qreal lineWidth, qreal base,
                   QRect region) {
    QImage image(region.size(), QImage::Format_ARGB32_Premultiplied);
    // An empty region, or a failed allocation, gives a null image, which the caller receives as it
    // is.
    if (image.isNull())
        return image;
    image.fill(Qt::transparent);
    std::vector<QRgb*> rowStarts(static_cast<size_t>(image.height()));
    for (int y = 0; y < image.height(); ++y)
        rowStarts[static_cast<size_t>(y)] = reinterpret_cast<QRgb*>(image.scanLine(y));
    const int columns = region.width();
    const qreal left = region.left();
    const qreal top = region.top();
    const qreal localBase = base - top;
    const qreal radius = lineWidth / 2;
    // Half the height of the round pen at each sub-column offset.
    const int reach = static_cast<int>(std::ceil(radius * kSub));
    std::vector<qreal> halfHeight(static_cast<size_t>(2 * reach + 1));
    for (int d = -reach; d <= reach; ++d) {
        const qreal dx = static_cast<qreal>(d) / kSub;
        halfHeight[static_cast<size_t>(d + reach)] =
            std::abs(dx) <= radius ? std::sqrt(radius * radius - dx * dx) : kNone;
    }
    for (const RasterSeries& s : series) {
        if (s.polyline.size() < 2)
            continue;
        const std::vector<qreal> heights = sampleHeights(s.polyline, columns, left, top);
        const auto subColumns = static_cast<int>(heights.size());
        // Samples beyond the line's ends are NaN, so the end points are kept apart to let their
        // circles reach past the ends.
        const QPointF ends[2] = {s.polyline.front() - QPointF(left, top),
                                 s.polyline.back() - QPointF(left, top)};
        const QRgb area = qPremultiply(s.area.rgba());
        const QRgb line = qPremultiply(s.line.rgba());
        for (int x = 0; x < columns; ++x) {
            Span fill[kSub];
            Span stroke[kSub];
            for (int i = 0; i < kSub; ++i) {
                const int k = x * kSub + i;
                const qreal centre = (static_cast<qreal>(k) + 0.5) / kSub;
                if (!std::isnan(heights[static_cast<size_t>(k)]))
                    fill[i] = {heights[static_cast<size_t>(k)], localBase};
                // The round pen swept along the line: the extent of every
                // sample within its radius, and of the two end points (caps).
                qreal high = std::numeric_limits<qreal>::max();
                // y grows downwards, so high is the smaller value. The two start the wrong way
                // round, so a strip the pen does not reach fails the test below and its span stays
                // NaN.
                qreal low = std::numeric_limits<qreal>::lowest();
                for (int d = -reach; d <= reach; ++d) {
                    const int j = k + d;
                    if (j < 0 || j >= subColumns)
                        continue;
                    const qreal y = heights[static_cast<size_t>(j)];
                    const qreal h = halfHeight[static_cast<size_t>(d + reach)];
                    if (std::isnan(y) || std::isnan(h))
                        continue;
                    high = std::min(high, y - h);
                    low = std::max(low, y + h);
                }
                for (const QPointF& end : ends) {
                    const qreal dx = end.x() - centre;
                    if (std::abs(dx) > radius)
                        continue;
                    const qreal h = std::sqrt(radius * radius - dx * dx);
                    high = std::min(high, end.y() - h);
                    low = std::max(low, end.y() + h);
                }
                if (low > high)
                    stroke[i] = {high, low};
            }
            if (qAlpha(area) > 0)
                blendColumn(rowStarts, x, fill, area);
            blendColumn(rowStarts, x, stroke, line);
        }
    }
    return image;
}

} // namespace quorvane
