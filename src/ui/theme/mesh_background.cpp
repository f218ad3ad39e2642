/*
 * Paints the page colour and two radial glows into a pixmap, then copies just the exposed part
 * from it on each repaint. A resize, style change or palette change empties the pixmap, and the
 * next paint event rebuilds it, as it does when the brightness differs.
 */
#include "theme/mesh_background.h"

#include "theme/app_theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>

namespace quorvane {

MeshBackground::MeshBackground(QWidget* parent) : QWidget(parent) {
    // Qt does not erase beneath this widget, so paintEvent has to cover the whole exposed area
    // itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void MeshBackground::setChild(QWidget* child) {
    child->setParent(this);
    child->setGeometry(rect());
    child->show();
}

void MeshBackground::resizeEvent(QResizeEvent*) {
    // Separate windows and children transparent to mouse events keep their own geometry.
    for (QObject* object : children())
        if (auto* w = qobject_cast<QWidget*>(object);
            w && !w->isWindow() && !w->testAttribute(Qt::WA_TransparentForMouseEvents))
            w->setGeometry(rect());
    m_cache = QPixmap();
}

void MeshBackground::changeEvent(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange) {
        m_cache = QPixmap();
        update();
    }
    QWidget::changeEvent(event);
}

void MeshBackground::paintEvent(QPaintEvent* event) {
    const Brightness b = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    if (m_cache.isNull() || m_cacheBrightness != b) {
        m_cacheBrightness = b;
        const ThemeColors& c = AppTheme::colors(b);
        QPixmap pixmap((QSizeF(size()) * dpr).toSize());
        pixmap.setDevicePixelRatio(dpr);
        // Assigned once painted: a pixmap still being painted on is copied deeply.
        QPainter p(&pixmap);
        p.fillRect(rect(), c.pageBackground);
        p.setPen(Qt::NoPen);
        auto glow = [&](QRectF square, QColor centre) {
            QRadialGradient gradient(square.center(), square.width() / 2);
            gradient.setColorAt(0, centre);
            gradient.setColorAt(1, withOpacity(centre, 0));
            p.setBrush(gradient);
            p.drawEllipse(square);
        };
        const bool dark = b == Brightness::dark;
        // At a width of 1000 the square spans x 540 to 1160, so its centre is at 850, 90.
        glow(QRectF(width() + 160 - 620, -220, 620, 620),
             withOpacity(c.accent, dark ? 0.18 : 0.14));
        glow(QRectF(-120, height() + 260 - 520, 520, 520),
             withOpacity(c.secondaryAccent, dark ? 0.10 : 0.08));
        p.end();
        m_cache = std::move(pixmap);
    }
    QPainter p(this);
    const QRect r = event->rect();
    // The source rectangle is in device pixels: at a ratio of 2, point (10, 20) reads from (20,
    // 40).
    p.drawPixmap(r, m_cache, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
}

} // namespace quorvane
