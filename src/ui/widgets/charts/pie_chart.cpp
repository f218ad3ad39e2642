/*
 * Lays out, animates, hit-tests and paints a ring of sections. Layout turns values into start and
 * sweep angles in data order, measures the titles and then places them; a transition blends the
 * angles of two layouts and places the titles anew for each step. Hit-testing and painting work
 * from the finished layout, so they agree on radii, angles and gap width. Section i of a layout
 * belongs to section i of the data, including those with no sweep, and that pairing has to be
 * kept.
 */
#include "widgets/charts/pie_chart.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QtMath>

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

QPointF polar(QPointF centre, qreal radius, qreal degrees) {
    // Screen y grows downwards, so a growing angle turns clockwise: 90 degrees points to the
    // bottom of the ring.
    const qreal radians = qDegreesToRadians(degrees);
    return centre + QPointF(radius * std::cos(radians), radius * std::sin(radians));
}

QFont titleFont(const PieChartSpec& spec) {
    // Layout measures with this font and painting draws with it; different fonts would make the
    // measured title boxes wrong.
    return AppTheme::uiFont(spec.titleSize, QFont::DemiBold);
}

int visibleCount(const PieLayout& layout) {
    // Slots with no sweep stay in the layout, so the number of sections alone cannot tell whether
    // there are neighbours to leave a gap for.
    return static_cast<int>(std::count_if(layout.sections.begin(), layout.sections.end(),
                                          [](const auto& s) { return s.sweepDegrees > 0; }));
}

// Whether a title block centred at `centre` lies within the section's angle:
// all four corners between its two edges.
bool withinSection(const PieLayout& layout, const PieSectionGeometry& section, QRectF box) {
    if (section.sweepDegrees >= 360)
        return true;
    for (QPointF corner : {box.topLeft(), box.topRight(), box.bottomLeft(), box.bottomRight()}) {
        const QPointF d = corner - layout.centre;
        qreal angle = qRadiansToDegrees(std::atan2(d.y(), d.x()));
        // Adding 720 keeps the dividend positive, since atan2 can give −180 while a start can
        // approach 360. For a section starting at 300 and sweeping 100, a corner at 20 gives 440,
        // so an offset of 80, which lies inside. The test concerns angles only, not the ring's
        // inner and outer radius.
        const qreal offset = std::fmod(angle - section.startDegrees + 720.0, 360.0);
        if (offset > section.sweepDegrees)
            return false;
    }
    return true;
}

QRectF boxAround(QPointF centre, QSizeF size) {
    return QRectF(centre - QPointF(size.width() / 2, size.height() / 2), size);
}

void placeTitles(PieLayout& layout) {
    const qreal middle = layout.inner + (layout.outer - layout.inner) / 2;
    // Larger sections choose first; a small one gives way.
    std::vector<size_t> order;
    for (size_t i = 0; i < layout.sections.size(); ++i)
        if (layout.sections[i].sweepDegrees > 0 && !layout.sections[i].titleSize.isEmpty())
            order.push_back(i);
    // The stable sort keeps data order between sections of equal sweep, so equal titles do not
    // swap places from one layout to the next.
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return layout.sections[a].sweepDegrees > layout.sections[b].sweepDegrees;
    });
    std::vector<QRectF> taken;
    auto collides = [&](const QRectF& box) {
        return std::any_of(taken.begin(), taken.end(),
                           [&](const QRectF& other) { return other.intersects(box); });
    };
    constexpr qreal outsideGap = 6;
    for (size_t i : order) {
        PieSectionGeometry& section = layout.sections[i];
        const qreal angle = section.startDegrees + section.sweepDegrees / 2;
        section.titleCentre = polar(layout.centre, middle, angle);
        section.titleOutside = false;
        QRectF box = boxAround(section.titleCentre, section.titleSize);
        if (!withinSection(layout, section, box) || collides(box)) {
            // Beside the ring: the block's near side at the section's middle
            // angle, just outside the ring, kept inside the widget and moved
            // off any title already placed, away from the centre line.
            const QPointF anchor = polar(layout.centre, layout.outer + outsideGap, angle);
            // The side of the centre decides which way the title grows: on the right its left edge
            // sits at the anchor, on the left its right edge does, so the text leads away from the
            // ring.
            const qreal radians = qDegreesToRadians(angle);
            const QSizeF size = section.titleSize;
            const qreal left = std::cos(radians) >= 0 ? anchor.x() : anchor.x() - size.width();
            const qreal top = anchor.y() - size.height() / 2;
            box = QRectF(QPointF(left, top), size);
            const qreal down = std::sin(radians) >= 0 ? 1 : -1;
            // Each step moves the box by half its height plus 2: a title 14 high moves 9 at a
            // time. The limit of eight steps ends the search in a crowded chart.
            for (int attempt = 0; attempt < 8 && collides(box); ++attempt)
                box.translate(0, down * (size.height() / 2 + 2));
            // Clamping comes after the shifts, so staying inside the widget takes precedence over
            // keeping clear of other titles. The inner max keeps the range valid for a title wider
            // than the widget, which then starts at 0.
            box.moveLeft(
                std::clamp(box.left(), 0.0, std::max(0.0, layout.bounds.width() - size.width())));
            box.moveTop(
                std::clamp(box.top(), 0.0, std::max(0.0, layout.bounds.height() - size.height())));
            section.titleCentre = box.center();
            section.titleOutside = true;
        }
        // The final box is recorded for titles inside the ring as well, so later, smaller sections
        // avoid both kinds.
        taken.push_back(box);
    }
}

} // namespace

PieLayout layoutPie(const PieChartSpec& spec, QSizeF size) {
    PieLayout layout;
    layout.centre = QPointF(size.width() / 2, size.height() / 2);
    layout.bounds = size;
    const qreal wanted = spec.holeRadius + spec.radius;
    const qreal available = std::min(size.width(), size.height()) / 2;
    // The ring only ever shrinks. With a hole of 28 and a ring of 56, 84 is wanted; a widget 120
    // high offers 60, so the radii become 20 and 60. The gap width is not scaled.
    const qreal scale =
        wanted > 0 && available < wanted ? std::max<qreal>(0, available / wanted) : 1;
    layout.inner = spec.holeRadius * scale;
    layout.outer = wanted * scale;
    layout.space = spec.space;

    double total = 0;
    // Negative values count as zero here and in the sweep below, so the sweeps add up to 360
    // whenever anything is positive. Values 1 and 3 give 90 and 270 degrees; a total of 0 gives no
    // sweep at all.
    for (const PieSection& section : spec.sections)
        total += std::max(0.0, section.value);
    const QFontMetricsF metrics(titleFont(spec));
    qreal start = 0;
    for (const PieSection& section : spec.sections) {
        const qreal sweep = total > 0 ? std::max(0.0, section.value) / total * 360.0 : 0;
        PieSectionGeometry geometry;
        geometry.startDegrees = start;
        geometry.sweepDegrees = sweep;
        if (!section.title.isEmpty()) {
            const QStringList lines = section.title.split(QLatin1Char('\n'));
            qreal width = 0;
            for (const QString& line : lines)
                width = std::max(width, metrics.horizontalAdvance(line));
            geometry.titleSize =
                QSizeF(std::ceil(width), metrics.height() * static_cast<qreal>(lines.size()));
        }
        // Sections without a sweep are added too, because callers pair layout and data by index.
        layout.sections.push_back(geometry);
        start += sweep;
    }
    placeTitles(layout);
    return layout;
}

PieLayout interpolate(const PieLayout& from, const PieLayout& to, qreal t) {
    // Sections are matched by index, so with a different number of them there is nothing sensible
    // to blend and the new layout appears at once.
    if (t >= 1 || from.sections.size() != to.sections.size())
        return to;
    // Starting from a copy of the target means centre, radii, gap and title sizes take their new
    // values immediately; only the angles move.
    PieLayout shown = to;
    for (size_t i = 0; i < shown.sections.size(); ++i) {
        shown.sections[i].startDegrees =
            lerp(from.sections[i].startDegrees, to.sections[i].startDegrees, t);
        shown.sections[i].sweepDegrees =
            lerp(from.sections[i].sweepDegrees, to.sections[i].sweepDegrees, t);
    }
    // Title places depend on the angles, so those copied from the target would not fit the blended
    // sections.
    placeTitles(shown);
    return shown;
}

std::optional<int> sectionAt(const PieLayout& layout, QPointF point) {
    const QPointF d = point - layout.centre;
    const qreal distance = std::hypot(d.x(), d.y());
    if (distance < layout.inner || distance > layout.outer)
        return std::nullopt;
    qreal angle = qRadiansToDegrees(std::atan2(d.y(), d.x()));
    if (angle < 0)
        angle += 360;
    const bool gaps = visibleCount(layout) > 1;
    for (size_t i = 0; i < layout.sections.size(); ++i) {
        const PieSectionGeometry& section = layout.sections[i];
        if (section.sweepDegrees <= 0)
            continue;
        const qreal offset = std::fmod(angle - section.startDegrees + 360.0, 360.0);
        // The end angle is excluded, so a point exactly on a shared edge belongs to the section
        // that starts there.
        if (offset >= section.sweepDegrees)
            continue;
        if (gaps) {
            // Perpendicular distance to the two edge rays of the section.
            for (qreal edge : {section.startDegrees, section.startDegrees + section.sweepDegrees}) {
                const qreal radians = qDegreesToRadians(edge);
                const qreal across =
                    std::abs(d.x() * std::sin(radians) - d.y() * std::cos(radians));
                // A point in a gap belongs to no section, so the search ends here instead of
                // trying the neighbours.
                if (across < layout.space / 2)
                    return std::nullopt;
            }
        }
        return static_cast<int>(i);
    }
    return std::nullopt;
}

QPainterPath sectionPath(const PieLayout& layout, int index) {
    const PieSectionGeometry& section = layout.sections[static_cast<size_t>(index)];
    QPainterPath path;
    const QRectF outerRect(layout.centre - QPointF(layout.outer, layout.outer),
                           QSizeF(2 * layout.outer, 2 * layout.outer));
    const QRectF innerRect(layout.centre - QPointF(layout.inner, layout.inner),
                           QSizeF(2 * layout.inner, 2 * layout.inner));
    // With one visible section the whole ring is returned, whatever its sweep, and without gaps.
    // The path's default odd-even fill leaves the inner ellipse empty as the hole.
    if (visibleCount(layout) == 1 || section.sweepDegrees >= 360) {
        path.addEllipse(outerRect);
        path.addEllipse(innerRect);
        return path;
    }
    // Qt counts angles counter-clockwise; ours run clockwise on screen.
    path.arcMoveTo(outerRect, -section.startDegrees);
    // The outline runs clockwise along the outer arc, joins the inner arc at the section's end and
    // follows it back, which is why the second sweep has the opposite sign.
    path.arcTo(outerRect, -section.startDegrees, -section.sweepDegrees);
    path.arcTo(innerRect, -(section.startDegrees + section.sweepDegrees), section.sweepDegrees);
    path.closeSubpath();

    // Parallel-sided gaps: cut a strip of half the space along each edge.
    QPainterPath cuts;
    for (qreal edge : {section.startDegrees, section.startDegrees + section.sweepDegrees}) {
        const QPointF along = polar(QPointF(), 1, edge);
        const QPointF across(-along.y() * layout.space / 2, along.x() * layout.space / 2);
        // Each strip starts at the centre and runs outwards only, so the far side of the ring is
        // not cut; the extra 2 carries it past the outer arc.
        const QPointF far = along * (layout.outer + 2);
        QPolygonF strip;
        strip << layout.centre + across << layout.centre + far + across
              << layout.centre + far - across << layout.centre - across;
        cuts.addPolygon(strip);
        cuts.closeSubpath();
    }
    return path.subtracted(cuts);
}

void paintPie(QPainter& painter, const PieLayout& layout, const PieChartSpec& spec,
              const ChartInk& ink) {
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(Qt::NoPen);
    // Layout and data may differ in length, so only the indices both have are read.
    const auto count = std::min(layout.sections.size(), spec.sections.size());
    for (size_t i = 0; i < count; ++i) {
        if (layout.sections[i].sweepDegrees <= 0)
            continue;
        painter.setBrush(spec.sections[i].color);
        painter.drawPath(sectionPath(layout, static_cast<int>(i)));
    }
    const QFont font = titleFont(spec);
    painter.setFont(font);
    const QFontMetricsF metrics(font);
    // Titles get a pass of their own after all the fills, so no later section is painted over an
    // earlier title.
    for (size_t i = 0; i < count; ++i) {
        if (layout.sections[i].sweepDegrees <= 0 || spec.sections[i].title.isEmpty())
            continue;
        const QStringList lines = spec.sections[i].title.split(QLatin1Char('\n'));
        const qreal lineHeight = metrics.height();
        // drawText takes the baseline, hence the ascent. For two lines of height 14 with ascent 11
        // centred at 50, the baselines are 50 − 14 + 11 = 47 and 61.
        qreal y = layout.sections[i].titleCentre.y() -
                  lineHeight * static_cast<qreal>(lines.size()) / 2 + metrics.ascent();
        painter.setPen(layout.sections[i].titleOutside ? ink.categoryText
                                                       : spec.sections[i].titleColor);
        for (const QString& line : lines) {
            const qreal width = metrics.horizontalAdvance(line);
            painter.drawText(QPointF(layout.sections[i].titleCentre.x() - width / 2, y), line);
            y += lineHeight;
        }
    }
}

// ---- PieChart -----------------------------------------------------------------

PieChart::PieChart(const QString& emptyText, QWidget* parent) : SpecChart(emptyText, parent) {}

void PieChart::paintChart(QPainter& painter) {
    if (m_spec)
        paintPie(painter, m_shown, *m_spec, ink());
}

} // namespace quorvane
