#include "theme/glass_panel.h"

#include "theme/app_theme.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

namespace quorvane {

namespace {

qreal blurSigma(qreal blurRadius) {
    return blurRadius * 0.57735 + 0.5;
}

int boxRadius(qreal sigma) {
    return std::max(1, static_cast<int>(std::lround(sigma * 0.94)));
}

// Three box blurs approximate a Gaussian of the given sigma.
void blurAlpha(std::vector<float>& data, int width, int height, qreal sigma) {
    const int radius = boxRadius(sigma);
    std::vector<float> line(static_cast<size_t>(std::max(width, height)));
    auto pass = [&](int count, int length, auto at) {
        for (int i = 0; i < count; ++i) {
            float sum = 0;
            for (int k = -radius; k <= radius; ++k)
                sum += (k >= 0 && k < length) ? at(i, k) : 0.f;
            for (int k = 0; k < length; ++k) {
                line[static_cast<size_t>(k)] = sum / static_cast<float>(2 * radius + 1);
                const int out = k - radius;
                const int in = k + radius + 1;
                sum += (in < length ? at(i, in) : 0.f) - (out >= 0 ? at(i, out) : 0.f);
            }
            for (int k = 0; k < length; ++k)
                at(i, k) = line[static_cast<size_t>(k)];
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(height, width,
             [&](int y, int x) -> float& { return data[static_cast<size_t>(y) * width + x]; });
        pass(width, height,
             [&](int x, int y) -> float& { return data[static_cast<size_t>(y) * width + x]; });
    }
}

QMargins shadowOverhang(const GlassDecoration& d) {
    const int reach = static_cast<int>(std::ceil(3 * blurSigma(d.shadowBlur) + d.shadowSpread));
    const int dy = static_cast<int>(d.shadowOffset.y());
    return QMargins(reach, std::max(0, reach - dy), reach, std::max(0, reach + dy));
}

// Distance from a panel edge, inward, beyond which the shadow no longer
// changes along that edge: past the offset, the spread, the corner and the
// reach of the three box blurs.
int shadowCornerExtent(const GlassDecoration& d) {
    return static_cast<int>(std::ceil(std::abs(d.shadowOffset.x()) + std::abs(d.shadowOffset.y()) +
                                      std::abs(d.shadowSpread) + d.radius)) +
           3 * boxRadius(blurSigma(d.shadowBlur)) + 1;
}

// One axis of the nine-patch: the template's first `a` units are drawn as
// they are, its unit at `a` is stretched over the middle of the widget, and
// the rest ends flush with the far edge.
struct PatchAxis {
    int source[4]; // boundaries in the template
    int target[4]; // boundaries in the widget

    PatchAxis(int templateLength, int widgetLength, int cornerEnd)
        : source{0, cornerEnd, cornerEnd + 1, templateLength},
          target{0, cornerEnd, widgetLength - (templateLength - cornerEnd - 1), widgetLength} {}
    bool stretched(int cell) const { return cell == 1; }
};

// Draws the template over the widget, cell by cell, where it meets `exposed`.
// `middle` may paint the middle cell itself and return true.
template <class Middle>
void drawNinePatch(QPainter& p, const QImage& image, const PatchAxis& across, const PatchAxis& down,
                   const QRect& exposed, Middle middle) {
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            const QRect target =
                QRect(QPoint(across.target[column], down.target[row]),
                      QPoint(across.target[column + 1] - 1, down.target[row + 1] - 1));
            const QRect shown = target & exposed;
            if (shown.isEmpty())
                continue;
            if (row == 1 && column == 1 && middle(shown))
                continue;
            // A stretched cell repeats its one unit; the others are copied as
            // they are, offset like the exposed part.
            const int sx = across.source[column] +
                           (across.stretched(column) ? 0 : shown.left() - target.left());
            const int sy =
                down.source[row] + (down.stretched(row) ? 0 : shown.top() - target.top());
            const int sw = across.stretched(column) ? 1 : shown.width();
            const int sh = down.stretched(row) ? 1 : shown.height();
            p.drawImage(shown, image, QRect(sx, sy, sw, sh));
        }
    }
}

// The templates rendered so far, shared by every panel: most panels are
// longer than two corners both ways and so draw from the same one. Images
// are implicitly shared, so a panel holds a reference, not a copy.
QImage sharedShadowTemplate(QSize panel, QMargins overhang, Brightness brightness,
                            const GlassDecoration& d) {
    using Key = std::tuple<int, int, int, int, int, int, Brightness>;
    static std::map<Key, QImage> templates;
    const Key key{panel.width(),    panel.height(),    overhang.left(), overhang.top(),
                  overhang.right(), overhang.bottom(), brightness};
    auto it = templates.find(key);
    if (it != templates.end())
        return it->second;
    // Panels shorter than two corners have templates of their own sizes.
    if (templates.size() >= 64)
        templates.clear();
    return templates.emplace(key, renderGlassShadow(panel, overhang, d)).first->second;
}

} // namespace

QImage renderGlassShadow(QSize panel, QMargins overhang, const GlassDecoration& d) {
    const int w = panel.width() + overhang.left() + overhang.right();
    const int h = panel.height() + overhang.top() + overhang.bottom();
    if (panel.isEmpty() || w <= 0 || h <= 0)
        return QImage();
    const QRectF panelRect(QPointF(overhang.left(), overhang.top()), QSizeF(panel));
    QImage shape(w, h, QImage::Format_Alpha8);
    shape.fill(0);
    {
        QPainter p(&shape);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF cast =
            panelRect.translated(d.shadowOffset)
                .adjusted(-d.shadowSpread, -d.shadowSpread, d.shadowSpread, d.shadowSpread);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(cast, d.radius, d.radius);
    }
    std::vector<float> alpha(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y) {
        const uchar* row = shape.constScanLine(y);
        for (int x = 0; x < w; ++x)
            alpha[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] =
                row[x];
    }
    blurAlpha(alpha, w, h, blurSigma(d.shadowBlur));
    // The panel's own area stays clear: its fill is translucent.
    QImage hole(w, h, QImage::Format_Alpha8);
    hole.fill(0);
    {
        QPainter p(&hole);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::black);
        p.drawRoundedRect(panelRect, d.radius, d.radius);
    }
    QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
    // The colour's parts are read once: QColor's accessors are calls, and
    // this loop runs for every unit of the template.
    const QColor c = d.shadowColor;
    const qreal colourAlpha = c.alphaF();
    const int red = c.red();
    const int green = c.green();
    const int blue = c.blue();
    for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
        const uchar* holeRow = hole.constScanLine(y);
        const float* alphaRow = alpha.data() + static_cast<size_t>(y) * static_cast<size_t>(w);
        for (int x = 0; x < w; ++x) {
            const float a = alphaRow[x] / 255.f * colourAlpha * (1.f - holeRow[x] / 255.f);
            const int ai = std::clamp(static_cast<int>(a * 255.f + 0.5f), 0, 255);
            row[x] = qRgba(red * ai / 255, green * ai / 255, blue * ai / 255, ai);
        }
    }
    return out;
}

GlassShadow::GlassShadow(QWidget* parent, QMargins overhang)
    : QWidget(parent), m_overhang(overhang) {}

void GlassShadow::paintEvent(QPaintEvent* event) {
    const Brightness brightness = AppTheme::current();
    const GlassDecoration d = AppTheme::glassDecoration(brightness);
    const QSize panel = size().shrunkBy(m_overhang);
    if (panel.isEmpty())
        return;
    // A panel longer than two corners is drawn from a template two corners
    // and one unit long: what it costs depends on the shadow, not the panel.
    const int corner = shadowCornerExtent(d);
    const QSize templatePanel(std::min(panel.width(), 2 * corner + 1),
                              std::min(panel.height(), 2 * corner + 1));
    if (m_template.isNull() || m_templatePanel != templatePanel || m_brightness != brightness) {
        m_brightness = brightness;
        m_templatePanel = templatePanel;
        m_template = sharedShadowTemplate(templatePanel, m_overhang, brightness, d);
    }
    const PatchAxis across(m_template.width(), width(),
                           m_overhang.left() + templatePanel.width() / 2);
    const PatchAxis down(m_template.height(), height(),
                         m_overhang.top() + templatePanel.height() / 2);
    QPainter p(this);
    // The middle lies inside the panel, which the shadow leaves clear.
    const bool clearMiddle =
        panel.width() > templatePanel.width() && panel.height() > templatePanel.height();
    drawNinePatch(p, m_template, across, down, event->rect(),
                  [clearMiddle](const QRect&) { return clearMiddle; });
}

GlassPanel::GlassPanel(QWidget* parent) : QWidget(parent) {
    // One overhang for both themes, so a change of theme moves nothing.
    const QMargins overhang = shadowOverhang(AppTheme::glassDecoration(Brightness::dark)) |
                              shadowOverhang(AppTheme::glassDecoration(Brightness::light));
    m_shadow = new GlassShadow(parent, overhang);
    new Satellite(this, m_shadow, overhang, Satellite::Layer::below);
}

bool GlassPanel::event(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange)
        m_shadow->update();
    return QWidget::event(event);
}

namespace {

void paintGlass(QPainter& p, QSizeF size, const GlassDecoration& d) {
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(QPointF(), size).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(d.sideEdge, 1));
    p.setBrush(d.fill);
    p.drawRoundedRect(box, d.radius, d.radius);
    // The highlight runs along the top edge and round the upper corners.
    QPainterPath top;
    const qreal r = d.radius;
    top.moveTo(box.left(), box.top() + r);
    top.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 180, -90);
    top.lineTo(box.right() - r, box.top());
    top.arcTo(QRectF(box.right() - 2 * r, box.top(), 2 * r, 2 * r), 90, -90);
    p.setPen(QPen(d.topEdge, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(top);
}

} // namespace

QImage renderGlassPanel(QSize size, const GlassDecoration& d) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintGlass(p, size, d);
    return image;
}

namespace {

// Units from a panel's edge, inward, that its rounded corners and edges
// reach: beyond them every row (column) of the panel looks the same.
int glassCornerExtent(const GlassDecoration& d) {
    return static_cast<int>(std::ceil(d.radius)) + 2;
}

// The smallest panel that holds both corners and one unit between them,
// shared by every panel of that decoration.
const QImage& glassTemplate(const GlassDecoration& d) {
    static std::map<std::tuple<QRgb, QRgb, QRgb, qreal>, QImage> templates;
    const int edge = 2 * glassCornerExtent(d) + 1;
    const auto key = std::make_tuple(d.fill.rgba(), d.sideEdge.rgba(), d.topEdge.rgba(), d.radius);
    auto it = templates.find(key);
    if (it == templates.end())
        it = templates.emplace(key, renderGlassPanel(QSize(edge, edge), d)).first;
    return it->second;
}

} // namespace

void GlassPanel::paintEvent(QPaintEvent* event) {
    const GlassDecoration d = AppTheme::glassDecoration(AppTheme::current());
    QPainter p(this);
    const int corner = glassCornerExtent(d);
    // A tall panel costs the rasteriser its whole outline on every repaint,
    // however little of it is exposed; drawn from the template, a repaint
    // costs only the exposed pixels. On a scaled screen the template would
    // blur the edges, so the panel is drawn as it is there.
    if (width() <= 2 * corner + 1 || height() <= 2 * corner + 1 || devicePixelRatioF() != 1.0) {
        paintGlass(p, size(), d);
        return;
    }
    const QImage& image = glassTemplate(d);
    const PatchAxis across(image.width(), width(), corner);
    const PatchAxis down(image.height(), height(), corner);
    drawNinePatch(p, image, across, down, event->rect(), [&](const QRect& shown) {
        p.fillRect(shown, d.fill);
        return true;
    });
}

} // namespace quorvane
