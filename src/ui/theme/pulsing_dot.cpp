#include "theme/pulsing_dot.h"

#include "theme/satellite.h"

#include <QCoreApplication>
#include <QEasingCurve>
#include <QElapsedTimer>
#include <QPaintEvent>
#include <QPainter>
#include <QPointer>
#include <QShowEvent>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quorvane {

// Whether some of the widget's rectangle lies inside its window, not clipped
// away by a scrolled area around it.
bool shownInWindow(const QWidget* widget) {
    QRect area = widget->rect();
    for (const QWidget* w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
        area = area.translated(w->pos()) & w->parentWidget()->rect();
        if (area.isEmpty())
            return false;
    }
    return true;
}

// Whether a visible widget stacked above `widget` overlaps it.
bool coveredFromAbove(const QWidget* widget) {
    for (const QWidget* w = widget; !w->isWindow() && w->parentWidget(); w = w->parentWidget()) {
        const QWidget* parent = w->parentWidget();
        const QRect area(widget->mapTo(parent, QPoint()), widget->size());
        const QObjectList& siblings = parent->children();
        for (qsizetype i = siblings.indexOf(const_cast<QWidget*>(w)) + 1; i < siblings.size();
             ++i) {
            const auto* above = qobject_cast<const QWidget*>(siblings[i]);
            if (above && !above->isWindow() && !above->isHidden() &&
                above->geometry().intersects(area))
                return true;
        }
    }
    return false;
}

// The dot at its current scale, stacked above the PulsingDot. Through
// translucent panels every frame of a plain widget repaints each layer under
// its rectangle, so the halo keeps a copy of what lies beneath it and paints
// opaquely over that: a frame then costs these few pixels alone. The copy is
// taken again when the halo moves in its window or when a widget beneath it
// repaints that area.
class PulsingHalo : public QWidget {
public:
    explicit PulsingHalo(PulsingDot* dot) : m_dot(dot) {}

    bool isOpaque() const { return testAttribute(Qt::WA_OpaquePaintEvent); }
    // Whether a widget beneath repainted since the copy was taken: the clock
    // then paints a frame soon even if the dot has not grown. (A move in the
    // window is caught when the next frame is prepared.)
    bool isStale() const { return m_stale && isOpaque(); }
    // Called by the clock before it repaints the halo.
    void prepareFrame();
    // Out of sight the copy is dropped: what lies beneath may change unseen,
    // and the halo paints translucently until the next frame takes a copy.
    void forgetBackdrop() {
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        m_backdrop = QPixmap();
        m_stale = false;
    }
    // A widget beneath repainted `area` (its own coordinates).
    void beneathRepainted(const QWidget* beneath, const QRect& area) {
        if (isOpaque() && !m_stale && area.intersects(QRect(mapTo(beneath, QPoint()), size())))
            m_stale = true;
    }
    static bool capturing() { return s_capturing; }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!m_dot || s_capturing)
            return;
        QPainter p(this);
        if (isOpaque())
            p.drawPixmap(0, 0, m_backdrop);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_dot->m_color);
        const qreal d = m_dot->m_size * m_dot->m_scale;
        const QPointF centre = QRectF(rect()).center();
        p.drawEllipse(centre, d / 2, d / 2);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ParentChange)
            setAttribute(Qt::WA_OpaquePaintEvent, false);
        QWidget::changeEvent(event);
    }
    void hideEvent(QHideEvent* event) override {
        // Anything may change beneath while it is hidden.
        setAttribute(Qt::WA_OpaquePaintEvent, false);
        QWidget::hideEvent(event);
    }

private:
    QPointer<PulsingDot> m_dot;
    QPixmap m_backdrop;
    QPoint m_backdropAt; // where the copy was taken, in window coordinates
    bool m_stale = false;
    static bool s_capturing;
};

bool PulsingHalo::s_capturing = false;

void PulsingHalo::prepareFrame() {
    if (isOpaque() && !m_stale && mapTo(window(), QPoint()) == m_backdropAt)
        return;
    // The widgets beneath paint this area again, translucently, until a copy is taken.
    forgetBackdrop();
    // A widget above (a fading picture, a message) would end up in the copy.
    if (size().isEmpty() || coveredFromAbove(this))
        return;
    QWidget* window = this->window();
    const QPoint at = mapTo(window, QPoint());
    const qreal dpr = devicePixelRatioF();
    QPixmap backdrop((QSizeF(size()) * dpr).toSize());
    backdrop.setDevicePixelRatio(dpr);
    backdrop.fill(Qt::transparent);
    s_capturing = true;
    window->render(&backdrop, QPoint(), QRegion(QRect(at, size())),
                   QWidget::DrawWindowBackground | QWidget::DrawChildren);
    s_capturing = false;
    m_backdrop = backdrop;
    m_backdropAt = at;
    m_stale = false;
    setAttribute(Qt::WA_OpaquePaintEvent, true);
}

// How far through its growth a dot is (0 at scale 1.0, 1 at 1.6) at each
// millisecond of the rising half of its cycle, along the ease-in-out curve;
// the falling half mirrors it. Looked up, not solved, on every frame.
const std::vector<qreal>& growthTable() {
    static const std::vector<qreal> table = [] {
        QEasingCurve curve(QEasingCurve::BezierSpline);
        curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        std::vector<qreal> growth(1201);
        for (size_t ms = 0; ms <= 1200; ++ms)
            growth[ms] = curve.valueForProgress(static_cast<qreal>(ms) / 1200.0);
        return growth;
    }();
    return table;
}

// The first moment, `elapsed` ms into a dot's pulse or later, at which its
// diameter is `step` units off `painted`, in ms into its pulse.
qint64 reachesAt(qreal size, qreal painted, qint64 elapsed, qreal step) {
    const auto& growth = growthTable();
    const qreal range = size * 0.6;
    const qreal up = (painted + step - size) / range;
    const qreal down = (painted - step - size) / range;
    qint64 cycle = elapsed - elapsed % 2400;
    qint64 phase = elapsed % 2400;
    // Rising, falling, rising again: the step is reached within these.
    for (int half = 0; half < 3; ++half) {
        if (phase < 1200) {
            const auto from = growth.begin() + phase;
            if (*from >= up || *from <= down)
                return cycle + phase;
            if (up <= 1)
                return cycle + (std::lower_bound(from, growth.end(), up) - growth.begin());
            phase = 1200;
        }
        // Falling: at `phase` the growth is growth[2400 - phase].
        const qint64 mirror = 2400 - phase;
        if (growth[static_cast<size_t>(mirror)] <= down)
            return cycle + phase;
        if (down >= 0) {
            const auto below = std::upper_bound(growth.begin(), growth.begin() + mirror + 1, down);
            return cycle + 2400 - ((below - growth.begin()) - 1);
        }
        cycle += 2400;
        phase = 0;
    }
    return cycle;
}

// The one clock of every pulsing dot. It runs only while some dot is in
// sight: shown, in a window that is not minimised, and not clipped away by a
// scrolled area or its window's edge. A dot out of sight takes no part in the
// timing; it is looked at again when a window changes state, shows or hides,
// and when a widget that holds a halo moves or is resized (scrolling,
// resizing, a layout), and then goes on at the phase it would have had.
//
// Each frame is a pass of the window's repaint with a fixed cost (a round
// trip to the display server and the copy to it included), and so is each
// wake-up, so frames are spent on changes of size, not on time: every dot
// knows when its diameter will be kFrameStep off what its halo shows, and one
// single-shot timer wakes the clock for the earliest of those moments, never
// in between, on a grid of kMinFrameMs from the last frame (12.5 frames a
// second at most, steps of under one unit). A frame takes along every dot
// that has moved a third of a step, so dots that pulse out of step share
// their frames.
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
    bool isRunning() const { return m_live; }

    void add(PulsingDot* dot) {
        if (std::find(m_dots.begin(), m_dots.end(), dot) == m_dots.end())
            m_dots.push_back(dot);
        dot->m_inSight = false; // review() looks, and paints it with the next frame
        m_holdersStale = true;
        review();
    }
    void remove(PulsingDot* dot) {
        m_dots.erase(std::remove(m_dots.begin(), m_dots.end(), dot), m_dots.end());
        dot->m_inSight = false;
        m_holdersStale = true;
        review();
    }
    // Times the clock has woken to paint (tests).
    quint64 wakeUps() const { return m_wakeUps; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::Paint:
            // Windows (QWindow) receive paint events too; only widgets lie beneath a halo.
            if (watched->isWidgetType() && !PulsingHalo::capturing())
                beneathRepainted(static_cast<QWidget*>(watched),
                                 static_cast<QPaintEvent*>(event)->rect());
            break;
        case QEvent::ParentChange:
            // Some halo may now lie in other widgets.
            m_holdersStale = true;
            break;
        case QEvent::Move:
        case QEvent::Resize:
            // What a halo's holders clip may have changed: a scroll, a resize,
            // a layout. Looked at once the events of the moment are through.
            if (watched->isWidgetType() && holdsDots(static_cast<QWidget*>(watched)))
                reviewSoon();
            break;
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
            if (watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
                review();
            break;
        case QEvent::Expose:
            if (watched->isWindowType())
                review();
            break;
        default:
            break;
        }
        return false;
    }

private:
    static constexpr qreal kFrameStep = 0.3;
    static constexpr qint64 kMinFrameMs = 80;
    // A halo whose copy of what lies beneath went stale is painted anew
    // within this time (sooner when a frame comes first).
    static constexpr qint64 kStaleFrameMs = 80;

    explicit PulseClock(QObject* parent) : QObject(parent), m_timer(new QTimer(this)) {
        m_elapsed.start();
        m_timer->setSingleShot(true);
        m_timer->setTimerType(Qt::PreciseTimer);
        connect(m_timer, &QTimer::timeout, this, [this] { frame(); });
    }

    void frame() {
        const qint64 t = now();
        m_lastFrameAt = t;
        ++m_wakeUps;
        for (PulsingDot* dot : m_dots) {
            if (!dot->m_inSight)
                continue;
            const qint64 elapsed = t - dot->m_shownAt;
            const qreal scale = PulsingDot::scaleAt(elapsed);
            if (dot->m_nextFrameAt > t &&
                std::abs(dot->m_size * scale - dot->m_paintedDiameter) < kFrameStep / 3)
                continue;
            if (!dot->paintFrame(scale)) {
                // Out of sight after all (a change no event told of).
                dot->m_inSight = false;
                continue;
            }
            dot->m_nextFrameAt = dot->m_shownAt + reachesAt(dot->m_size, dot->m_paintedDiameter,
                                                            elapsed + 1, kFrameStep);
        }
        m_live = std::any_of(m_dots.begin(), m_dots.end(),
                             [](const PulsingDot* dot) { return dot->m_inSight; });
        schedule();
    }

    // Sets the timer for the earliest moment some dot in sight is due.
    void schedule() {
        if (!m_live || m_dots.empty()) {
            m_timer->stop();
            return;
        }
        qint64 earliest = std::numeric_limits<qint64>::max();
        for (const PulsingDot* dot : m_dots)
            if (dot->m_inSight)
                earliest = std::min(earliest, dot->m_nextFrameAt);
        // Frames keep to a grid of kMinFrameMs from the last one: a step
        // reached between two of its points waits for the next.
        const qint64 slots =
            std::max<qint64>(1, (earliest - m_lastFrameAt + kMinFrameMs - 1) / kMinFrameMs);
        earliest = m_lastFrameAt + slots * kMinFrameMs;
        m_timer->start(static_cast<int>(std::clamp<qint64>(earliest - now(), 0, 2400)));
    }

    static bool inSight(const PulsingDot* dot) {
        const QWidget* window = dot->window();
        const QWindow* handle = window->windowHandle();
        return dot->isVisible() && !window->isMinimized() && !window->isHidden() &&
               (!handle || handle->isExposed()) && dot->m_halo && shownInWindow(dot->m_halo);
    }

    // Whether a halo lies in `widget`, or is `widget`.
    bool holdsDots(const QWidget* widget) {
        if (m_holdersStale)
            return true; // not known yet; the review finds out
        return m_holders.count(widget) > 0 || m_halos.count(widget) > 0;
    }

    void reviewSoon() {
        if (m_reviewQueued)
            return;
        m_reviewQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_reviewQueued = false;
                if (m_holdersStale)
                    findHolders();
                review();
            },
            Qt::QueuedConnection);
    }

    // Every widget repaints through here, so the widgets that hold a halo
    // are looked up, not searched for: a page with hundreds of dots would
    // otherwise walk every halo's ancestors for every widget it paints.
    const std::vector<PulsingDot*>* dotsHeldBy(const QWidget* widget) {
        if (m_holdersStale)
            findHolders();
        const auto it = m_holders.find(widget);
        return it == m_holders.end() ? nullptr : &it->second;
    }

    void beneathRepainted(const QWidget* widget, const QRect& area) {
        const auto* dots = dotsHeldBy(widget);
        if (!dots)
            return;
        bool sooner = false;
        const qint64 limit = now() + kStaleFrameMs;
        for (PulsingDot* dot : *dots) {
            auto* halo = static_cast<PulsingHalo*>(dot->m_halo);
            if (!halo)
                continue;
            halo->beneathRepainted(widget, area);
            if (halo->isStale() && dot->m_nextFrameAt > limit) {
                dot->m_nextFrameAt = limit;
                sooner = true;
            }
        }
        if (sooner)
            schedule();
    }

    void findHolders() {
        m_holders.clear();
        m_halos.clear();
        for (PulsingDot* dot : m_dots) {
            if (!dot->m_halo)
                continue;
            m_halos.insert(dot->m_halo);
            for (const QWidget* w = dot->m_halo->parentWidget(); w; w = w->parentWidget()) {
                m_holders[w].push_back(dot);
                if (w->isWindow())
                    break;
            }
        }
        m_holdersStale = false;
    }

    void review() {
        bool live = false;
        for (PulsingDot* dot : m_dots) {
            const bool seen = inSight(dot);
            if (seen && !dot->m_inSight) {
                // Back in sight: painted with the next frame, at its phase now.
                dot->m_nextFrameAt = now();
            } else if (!seen && dot->m_inSight && dot->m_halo) {
                // What lies beneath may change unseen.
                static_cast<PulsingHalo*>(dot->m_halo)->forgetBackdrop();
            }
            dot->m_inSight = seen;
            live = live || seen;
        }
        m_live = live;
        schedule();
        // Window state changes matter only while there are dots to wake.
        if (!m_dots.empty() && !m_filtering)
            QCoreApplication::instance()->installEventFilter(this);
        else if (m_dots.empty() && m_filtering)
            QCoreApplication::instance()->removeEventFilter(this);
        m_filtering = !m_dots.empty();
    }

    QTimer* m_timer;
    QElapsedTimer m_elapsed;
    std::vector<PulsingDot*> m_dots;
    // The widgets that some shown halo lies in, each with those dots.
    std::unordered_map<const QWidget*, std::vector<PulsingDot*>> m_holders;
    std::unordered_set<const QWidget*> m_halos;
    bool m_holdersStale = true;
    bool m_filtering = false;
    bool m_reviewQueued = false;
    bool m_live = false; // some dot is in sight
    quint64 m_wakeUps = 0;
    qint64 m_lastFrameAt = std::numeric_limits<qint64>::min() / 2;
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

quint64 PulsingDot::clockWakeUps() {
    return PulseClock::exists() ? PulseClock::instance().wakeUps() : 0;
}

qreal PulsingDot::scaleAt(qint64 elapsed) {
    // A full cycle is 2400 ms; the ease-in-out curve applies to each half.
    // Before the dot was shown (a clock read earlier) counts as its cycle too.
    const qint64 phase = (elapsed % 2400 + 2400) % 2400;
    return 1.0 + 0.6 * growthTable()[static_cast<size_t>(phase < 1200 ? phase : 2400 - phase)];
}

qreal PulsingDot::scale() const {
    if (!clockRunning() || !isVisible())
        return m_scale;
    return scaleAt(PulseClock::instance().now() - m_shownAt);
}

bool PulsingDot::paintFrame(qreal scale) {
    auto* halo = static_cast<PulsingHalo*>(m_halo);
    if (!halo)
        return false;
    m_scale = scale;
    m_paintedDiameter = m_size * m_scale;
    // Scrolled out of sight, it waits: coming back into view repaints it.
    if (!shownInWindow(halo)) {
        halo->forgetBackdrop();
        return false;
    }
    halo->prepareFrame();
    halo->update();
    return true;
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
    // The pulse starts when the dot itself is shown. Hidden only along with
    // its parent or window (a page put away, a window minimised), it goes on
    // breathing where it would be when it comes back.
    if (m_pulseFromNextShow) {
        m_shownAt = clock.now();
        m_pulseFromNextShow = false;
    }
    clock.add(this);
}

bool PulsingDot::event(QEvent* event) {
    // Hidden itself, not with its parent: its next show starts a new pulse.
    // (Sent also while the parent is hidden, when no hide event comes.)
    if (event->type() == QEvent::HideToParent)
        m_pulseFromNextShow = true;
    return QWidget::event(event);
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
