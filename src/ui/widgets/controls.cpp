/*
 * Paints the hand-drawn controls from a little state of their own. The spinner and the ink surface
 * each let QVariantAnimation callbacks write a progress value and request a repaint, so drawing
 * only reads the latest number; the switch jumps between its two positions. InkSurface draws
 * nothing by itself: a subclass calls paintRipple() and reads hoverProgress() in its own
 * paintEvent().
 */
#include "widgets/controls.h"

#include "theme/app_theme.h"

#include <QEnterEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace quorvane {

// ---- Spinner ----------------------------------------------------------------

Spinner::Spinner(QWidget* parent) : QWidget(parent), m_spin(new QVariantAnimation(this)) {
    setFixedSize(36, 36);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1400);
    // Minus one loops without end, so the show and hide handlers alone decide when the animation
    // runs.
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_angle = v.toReal();
        update();
    });
}

void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_spin->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_spin->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(AppTheme::currentColors().accent, 4);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    // An arc's pen is centred on the box edge, so a width of 4 reaches 2 units outside it; the
    // inset of 4 keeps the stroke within the widget.
    const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
    // The arc grows and shrinks while it turns.
    const qreal sweep = 40 + 230 * (0.5 - 0.5 * std::cos(m_angle * 2 * M_PI / 180));
    // Qt counts arc angles in sixteenths of a degree, counterclockwise, so the negative start
    // turns clockwise. One loop makes two full turns, and the sweep goes 40, 270, 40 twice (270 at
    // m_angle 90), so the wrap from 360 to 0 does not show.
    p.drawArc(box, static_cast<int>(-m_angle * 2 * 16), static_cast<int>(sweep * 16));
}

QWidget* centredSpinner(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->addStretch();
    layout->addWidget(new Spinner, 0, Qt::AlignCenter);
    layout->addStretch();
    return holder;
}

// ---- Switch -------------------------------------------------------------------

Switch::Switch(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

// Does not call onToggled, so code can set the state without triggering the callback.
void Switch::setOn(bool on) {
    m_on = on;
    update();
}

void Switch::mouseReleaseEvent(QMouseEvent* event) {
    // Letting go outside the switch leaves it as it was.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        setOn(!m_on);
        if (onToggled)
            onToggled(m_on);
    }
}

void Switch::paintEvent(QPaintEvent*) {
    const ThemeColors& c = AppTheme::currentColors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(c.hairline, 1));
    p.setBrush(m_on ? withOpacity(c.accent, 0.35) : c.surface);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 6;
    // At 40 by 22 the track is 38 by 20 and the thumb 14 wide, which puts its left edge at 4 when
    // off and 22 when on.
    const qreal x = m_on ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(m_on ? c.accent : c.muted);
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

// ---- InkSurface -------------------------------------------------------------

InkSurface::InkSurface(QWidget* parent)
    : QWidget(parent), m_hoverAnim(new QVariantAnimation(this)),
      m_rippleAnim(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    m_hoverAnim->setDuration(200);
    connect(m_hoverAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_hover = v.toReal();
        update();
    });
    m_rippleAnim->setDuration(450);
    m_rippleAnim->setStartValue(0.0);
    m_rippleAnim->setEndValue(1.0);
    m_rippleAnim->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_rippleAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_ripple = v.toReal();
        update();
    });
    connect(m_rippleAnim, &QVariantAnimation::finished, this, [this] {
        // Back to the "none" mark; otherwise progress would rest at 1 and paintRipple() would keep
        // drawing a fully transparent circle.
        m_ripple = -1;
        update();
    });
}

QPainterPath InkSurface::shape() const {
    QPainterPath path;
    path.addRect(rect());
    return path;
}

void InkSurface::paintRipple(QPainter& painter, QColor color) const {
    if (m_ripple < 0)
        return;
    painter.save();
    painter.setClipPath(shape());
    // The diagonal is the longest distance within the surface, so the circle covers it all at
    // progress 1 wherever the press was.
    const qreal reach = std::hypot(width(), height());
    color.setAlphaF(static_cast<float>(color.alphaF() * (1 - m_ripple)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(m_rippleCentre, reach * m_ripple, reach * m_ripple);
    painter.restore();
}

void InkSurface::setHovered(bool hovered) {
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    m_hoverAnim->stop();
    // Starts from the current progress so that a reversal midway does not jump: leaving at 0.6
    // runs from 0.6 to 0.
    m_hoverAnim->setStartValue(m_hover);
    m_hoverAnim->setEndValue(hovered ? 1.0 : 0.0);
    m_hoverAnim->start();
}

void InkSurface::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QWidget::enterEvent(event);
}

void InkSurface::leaveEvent(QEvent* event) {
    setHovered(false);
    QWidget::leaveEvent(event);
}

void InkSurface::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_rippleCentre = event->position();
    // start() does nothing on a running animation, so a quick second press needs the stop to
    // restart its ripple.
    m_rippleAnim->stop();
    m_rippleAnim->start();
}

void InkSurface::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
        onTap();
}

} // namespace quorvane
