#include "theme/glass_panel.h"

#include "theme/app_theme.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quorvane {

namespace {

// Three box blurs approximate a Gaussian of the given sigma.
void blurAlpha(std::vector<float>& data, int width, int height, qreal sigma) {
    const int radius = std::max(1, static_cast<int>(std::lround(sigma * 0.94)));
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
             [&](int y, int x) -> float& { return data[static_cast<size_t>(y * width + x)]; });
        pass(width, height,
             [&](int x, int y) -> float& { return data[static_cast<size_t>(y * width + x)]; });
    }
}

qreal blurSigma(qreal blurRadius) {
    return blurRadius * 0.57735 + 0.5;
}

QMargins shadowOverhang(const GlassDecoration& d) {
    const int reach = static_cast<int>(std::ceil(3 * blurSigma(d.shadowBlur) + d.shadowSpread));
    const int dy = static_cast<int>(d.shadowOffset.y());
    return QMargins(reach, std::max(0, reach - dy), reach, std::max(0, reach + dy));
}

class GlassShadow : public QWidget {
public:
    explicit GlassShadow(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const Brightness brightness = AppTheme::current();
        if (m_cache.size() != size() || m_brightness != brightness) {
            m_brightness = brightness;
            m_cache = render(brightness);
        }
        QPainter(this).drawImage(0, 0, m_cache);
    }

private:
    QImage render(Brightness brightness) const {
        const GlassDecoration d = AppTheme::glassDecoration(brightness);
        const QMargins m = shadowOverhang(d);
        const int w = width(), h = height();
        if (w <= 0 || h <= 0)
            return QImage();
        QImage shape(w, h, QImage::Format_Alpha8);
        shape.fill(0);
        {
            QPainter p(&shape);
            p.setRenderHint(QPainter::Antialiasing);
            QRectF panel = QRectF(rect()).marginsRemoved(QMarginsF(m));
            panel = panel.translated(d.shadowOffset)
                        .adjusted(-d.shadowSpread, -d.shadowSpread, d.shadowSpread, d.shadowSpread);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawRoundedRect(panel, d.radius, d.radius);
        }
        std::vector<float> alpha(static_cast<size_t>(w * h));
        for (int y = 0; y < h; ++y) {
            const uchar* row = shape.constScanLine(y);
            for (int x = 0; x < w; ++x)
                alpha[static_cast<size_t>(y * w + x)] = row[x];
        }
        blurAlpha(alpha, w, h, blurSigma(d.shadowBlur));
        QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
        const QColor c = d.shadowColor;
        // The panel's own area stays clear: its fill is translucent.
        QImage hole(w, h, QImage::Format_Alpha8);
        hole.fill(0);
        {
            QPainter p(&hole);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawRoundedRect(QRectF(rect()).marginsRemoved(QMarginsF(m)), d.radius, d.radius);
        }
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            const uchar* holeRow = hole.constScanLine(y);
            for (int x = 0; x < w; ++x) {
                const float a = alpha[static_cast<size_t>(y * w + x)] / 255.f * c.alphaF() *
                                (1.f - holeRow[x] / 255.f);
                const int ai = std::clamp(static_cast<int>(a * 255.f + 0.5f), 0, 255);
                row[x] = qRgba(c.red() * ai / 255, c.green() * ai / 255, c.blue() * ai / 255, ai);
            }
        }
        return out;
    }

    QImage m_cache;
    Brightness m_brightness = Brightness::dark;
};

} // namespace

GlassPanel::GlassPanel(QWidget* parent) : QWidget(parent) {
    m_shadow = new GlassShadow(parent);
    new Satellite(this, m_shadow,
                  shadowOverhang(AppTheme::glassDecoration(Brightness::dark)) |
                      shadowOverhang(AppTheme::glassDecoration(Brightness::light)),
                  Satellite::Layer::below);
}

bool GlassPanel::event(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange)
        m_shadow->update();
    return QWidget::event(event);
}

void GlassPanel::paintEvent(QPaintEvent*) {
    const GlassDecoration d = AppTheme::glassDecoration(AppTheme::current());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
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

} // namespace quorvane
