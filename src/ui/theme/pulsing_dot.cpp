#include "theme/pulsing_dot.h"

#include "theme/satellite.h"

#include <QEasingCurve>
#include <QPainter>
#include <QPointer>
#include <QVariantAnimation>

#include <cmath>

namespace quorvane {

class PulsingHalo : public QWidget {
public:
    PulsingHalo(PulsingDot* dot) : m_dot(dot) {}

protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_dot)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_dot->m_color);
        const qreal d = m_dot->m_size * m_dot->m_scale;
        const QPointF centre = QRectF(rect()).center();
        p.drawEllipse(centre, d / 2, d / 2);
    }

private:
    QPointer<PulsingDot> m_dot;
};

PulsingDot::PulsingDot(QColor color, qreal size, QWidget* parent)
    : QWidget(parent), m_color(color), m_size(size), m_ctrl(new QVariantAnimation(this)) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_halo = new PulsingHalo(this);
    const int reach = static_cast<int>(std::ceil(m_size * 0.3)) + 1;
    new Satellite(this, m_halo, QMargins(reach, reach, reach, reach), Satellite::Layer::above);
    // One run is the full cycle; the ease-in-out curve applies to each half.
    m_ctrl->setStartValue(0.0);
    m_ctrl->setEndValue(1.0);
    m_ctrl->setDuration(2400);
    m_ctrl->setLoopCount(-1);
    QObject::connect(m_ctrl, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        static const QEasingCurve anim = [] {
            QEasingCurve curve(QEasingCurve::BezierSpline);
            curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
            return curve;
        }();
        const qreal t = v.toReal();
        const qreal half = t < 0.5 ? t * 2 : 2 - t * 2;
        m_scale = 1.0 + 0.6 * anim.valueForProgress(half);
        if (m_halo)
            m_halo->update();
    });
}

QSize PulsingDot::sizeHint() const {
    const int edge = static_cast<int>(std::ceil(m_size));
    return QSize(edge, edge);
}

void PulsingDot::setColor(QColor color) {
    m_color = color;
    if (m_halo)
        m_halo->update();
}

void PulsingDot::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_ctrl->state() != QAbstractAnimation::Running)
        m_ctrl->start();
}

void PulsingDot::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_ctrl->stop();
    m_scale = 1.0;
}

// ---- Dot ----------------------------------------------------------------------

Dot::Dot(QColor color, qreal size, QWidget* parent)
    : QWidget(parent), m_color(color), m_size(size) {
    const int edge = static_cast<int>(std::ceil(size));
    setFixedSize(edge, edge);
}

void Dot::setColor(QColor color) {
    m_color = color;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()).center(), m_size / 2, m_size / 2);
}

} // namespace quorvane
