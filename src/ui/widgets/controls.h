#pragma once

#include <QPainterPath>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace quorvane {

// The circular progress indicator in the accent colour; spins only while shown.
class Spinner : public QWidget {
public:
    explicit Spinner(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(36, 36); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QVariantAnimation* m_spin;
    qreal m_angle = 0;
};

// A spinner centred in the space it is given.
QWidget* centredSpinner(QWidget* parent = nullptr);

// A thumb-and-track switch in the accent colour.
class Switch : public QWidget {
public:
    explicit Switch(QWidget* parent = nullptr);
    bool isOn() const { return m_on; }
    void setOn(bool on);
    std::function<void(bool)> onToggled;
    QSize sizeHint() const override { return QSize(40, 22); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool m_on = false;
};

// A surface that remembers whether the pointer is over it (the fill follows
// over 200 ms), shows an ink ripple clipped to its shape when pressed, and
// calls onTap on a click.
class InkSurface : public QWidget {
public:
    explicit InkSurface(QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }
    std::function<void()> onTap;

protected:
    // 0 idle … 1 hovered, animated.
    qreal hoverProgress() const { return m_hover; }
    virtual QPainterPath shape() const;
    void paintRipple(QPainter& painter, QColor color) const;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void setHovered(bool hovered);
    bool m_hovered = false;
    qreal m_hover = 0;
    QVariantAnimation* m_hoverAnim;
    QVariantAnimation* m_rippleAnim;
    QPointF m_rippleCentre;
    qreal m_ripple = -1; // progress, or -1 when none
};

} // namespace quorvane
