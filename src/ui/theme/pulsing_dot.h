#pragma once

#include <QColor>
#include <QWidget>

namespace quorvane {

// A dot that breathes (scale 1.0 → 1.6 → 1.0 every 2.4 s), from the moment it
// is shown. It takes `size` units in its row; the pulse is drawn by a small
// opaque halo above it, so a frame repaints only that rectangle. All dots run
// on one shared clock, which wakes only when some dot's size has changed by a
// step, paints every dot due then in one repaint pass, and stops while no dot
// is in sight (shown in an exposed window, not scrolled or clipped away).
class PulsingDot : public QWidget {
public:
    PulsingDot(QColor color, qreal size = 6, QWidget* parent = nullptr);
    ~PulsingDot() override;
    void setColor(QColor color);
    // Whether the shared clock is ticking (tests).
    static bool clockRunning();
    // How many times the shared clock has woken to paint (tests).
    static quint64 clockWakeUps();
    QColor color() const { return m_color; }
    // The scale of a dot `elapsed` ms after it was shown.
    static qreal scaleAt(qint64 elapsed);
    qreal dotSize() const { return m_size; }
    // The current scale factor (1.0 to 1.6).
    qreal scale() const;
    // The widget that paints the dot (tests).
    QWidget* halo() const { return m_halo; }
    QSize sizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    friend class PulsingHalo;
    friend class PulseClock;
    // Repaints the halo at `scale` if it is in sight; false when it is not.
    bool paintFrame(qreal scale);

    QColor m_color;
    qreal m_size;
    qreal m_scale = 1.0;             // the scale of the last frame
    qreal m_paintedDiameter = 0;     // the halo's size at its last repaint
    qint64 m_shownAt = 0;            // on the shared clock
    qint64 m_nextFrameAt = 0;        // on the shared clock
    bool m_pulseFromNextShow = true; // shown for the first time, or after hiding itself
    bool m_inSight = false;          // takes part in the clock's timing
    QWidget* m_halo = nullptr;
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
