#include "theme/pulsing_dot.h"

#include "theme/satellite.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <vector>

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

// The one clock of every pulsing dot. It ticks only while some dot is shown
// in a window that is not minimised, and looks again whenever a window
// changes state, shows or hides.
class PulseClock : public QObject {
public:
    static PulseClock& instance() {
        static QPointer<PulseClock> clock;
        if (!clock)
            clock = new PulseClock(QCoreApplication::instance());
        return *clock;
    }
    static bool exists() { return QCoreApplication::instance() != nullptr; }

    qint64 now() const { return m_elapsed.elapsed(); }
    bool isRunning() const { return m_ticks->isActive(); }

    void add(PulsingDot* dot) {
        if (std::find(m_dots.begin(), m_dots.end(), dot) == m_dots.end())
            m_dots.push_back(dot);
        review();
    }
    void remove(PulsingDot* dot) {
        m_dots.erase(std::remove(m_dots.begin(), m_dots.end(), dot), m_dots.end());
        review();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
                review();
            break;
        default:
            break;
        }
        return false;
    }

private:
    // 25 frames a second: the halo grows by a few pixels over 1.2 s, so more
    // frames add nothing visible, and every frame repaints the cards under
    // each dot.
    explicit PulseClock(QObject* parent) : QObject(parent), m_ticks(new QTimer(this)) {
        m_elapsed.start();
        m_ticks->setInterval(40);
        m_ticks->setTimerType(Qt::PreciseTimer);
        connect(m_ticks, &QTimer::timeout, this, [this] {
            const qint64 t = now();
            for (PulsingDot* dot : m_dots)
                dot->advance(t);
        });
    }

    static bool isLive(const PulsingDot* dot) {
        const QWidget* window = dot->window();
        return dot->isVisible() && !window->isMinimized() && !window->isHidden();
    }

    void review() {
        const bool live = std::any_of(m_dots.begin(), m_dots.end(), isLive);
        if (live && !isRunning())
            m_ticks->start();
        else if (!live && isRunning())
            m_ticks->stop();
        // Window state changes matter only while there are dots to wake.
        if (!m_dots.empty() && !m_filtering)
            QCoreApplication::instance()->installEventFilter(this);
        else if (m_dots.empty() && m_filtering)
            QCoreApplication::instance()->removeEventFilter(this);
        m_filtering = !m_dots.empty();
    }

    QTimer* m_ticks;
    QElapsedTimer m_elapsed;
    std::vector<PulsingDot*> m_dots;
    bool m_filtering = false;
};

PulsingDot::PulsingDot(QColor color, qreal size, QWidget* parent)
    : QWidget(parent), m_color(color), m_size(size) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_halo = new PulsingHalo(this);
    const int reach = static_cast<int>(std::ceil(m_size * 0.3)) + 1;
    new Satellite(this, m_halo, QMargins(reach, reach, reach, reach), Satellite::Layer::above);
}

PulsingDot::~PulsingDot() {
    if (PulseClock::exists())
        PulseClock::instance().remove(this);
}

bool PulsingDot::clockRunning() {
    return PulseClock::exists() && PulseClock::instance().isRunning();
}

void PulsingDot::advance(qint64 now) {
    static const QEasingCurve anim = [] {
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return curve;
    }();
    // A full cycle is 2400 ms; the ease-in-out curve applies to each half.
    const qreal t = static_cast<qreal>((now - m_shownAt) % 2400) / 2400.0;
    const qreal half = t < 0.5 ? t * 2 : 2 - t * 2;
    m_scale = 1.0 + 0.6 * anim.valueForProgress(half);
    // Near the turns the size hardly moves: skip repaints that change it by
    // less than a tenth of a pixel.
    const qreal diameter = m_size * m_scale;
    if (m_halo && std::abs(diameter - m_paintedDiameter) >= 0.1) {
        m_paintedDiameter = diameter;
        m_halo->update();
    }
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
    auto& clock = PulseClock::instance();
    if (!event->spontaneous())
        m_shownAt = clock.now();
    clock.add(this);
}

void PulsingDot::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    PulseClock::instance().remove(this);
    m_scale = 1.0;
    if (m_halo)
        m_halo->update();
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
