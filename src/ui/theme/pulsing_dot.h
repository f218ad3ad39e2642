#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace quorvane {

// A dot that breathes (scale 1.0 → 1.6 → 1.0 every 2.4 s) while shown. It
// takes `size` units in its row; the pulse is drawn by a small halo above it
// and repaints only that rectangle.
class PulsingDot : public QWidget {
public:
    PulsingDot(QColor color, qreal size = 6, QWidget* parent = nullptr);
    void setColor(QColor color);
    QColor color() const { return m_color; }
    qreal dotSize() const { return m_size; }
    // The current scale factor (1.0 to 1.6).
    qreal scale() const { return m_scale; }
    QSize sizeHint() const override;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class PulsingHalo;
    QColor m_color;
    qreal m_size;
    qreal m_scale = 1.0;
    QWidget* m_halo = nullptr;
    QVariantAnimation* m_ctrl;
};

// AppTheme.animatedDot.
inline PulsingDot* animatedDot(QColor color, qreal size = 6, QWidget* parent = nullptr) {
    return new PulsingDot(color, size, parent);
}

// A still filled circle.
class Dot : public QWidget {
public:
    Dot(QColor color, qreal size, QWidget* parent = nullptr);
    void setColor(QColor color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
    qreal m_size;
};

} // namespace quorvane
