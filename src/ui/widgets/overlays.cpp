/*
 * Draws two kinds of overlay: a picture at a changeable opacity, and a message near the bottom of
 * a window. The picture does no timing of its own; whoever drives the fade calls setOpacity, which
 * schedules a repaint. Messages are looked up by object name among the window's direct children,
 * so a second call reuses the one still there. A single-shot timer deletes the message once its
 * time is up.
 */
#include "widgets/overlays.h"

#include "theme/app_theme.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QTimer>

namespace quorvane {

// ---- FadingSnapshot -----------------------------------------------------------

FadingSnapshot::FadingSnapshot(QPixmap image, QWidget* parent)
    : QWidget(parent), m_image(std::move(image)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FadingSnapshot::setOpacity(qreal opacity) {
    m_opacity = opacity;
    update();
}

void FadingSnapshot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.drawPixmap(0, 0, m_image);
}

// ---- transient messages -------------------------------------------------------

namespace {

// TransientMessage has no Q_OBJECT, so findChild can only match it as a QLabel of this name; no
// other label directly under a window may carry it.
const char* const kMessageName = "transientMessage";

class TransientMessage : public QLabel {
public:
    explicit TransientMessage(QWidget* window) : QLabel(window), m_timer(new QTimer(this)) {
        setObjectName(QLatin1String(kMessageName));
        setWordWrap(true);
        setFont(AppTheme::uiFont(13));
        setContentsMargins(16, 12, 16, 12);
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, &QObject::deleteLater);
        window->installEventFilter(this);
    }
    void present(const QString& text, QColor background, int milliseconds) {
        setText(text);
        m_background = background;
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText,
                     background.lightnessF() > 0.6 ? argb(0xFF211A12) : argb(0xFFF3EEE6));
        setPalette(pal);
        place();
        show();
        raise();
        // Starting a running timer restarts it, so a replaced message gets its full time.
        m_timer->start(milliseconds);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The block ends this painter before QLabel opens its own on the same widget.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(m_background);
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
        QLabel::paintEvent(event);
    }
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize)
            place();
        return false;
    }

private:
    void place() {
        auto* window = parentWidget();
        // A window 400 wide gives 352, one 1000 wide 560, and one 150 wide is held at 120.
        const int w = std::min(560, window->width() - 48);
        setFixedWidth(std::max(120, w));
        // The width is fixed first, as the wrapped height follows from it and the move needs that
        // height.
        adjustSize();
        move((window->width() - width()) / 2, window->height() - height() - 40);
    }
    QTimer* m_timer;
    QColor m_background;
};

} // namespace

void showTransientMessage(QWidget* anchor, const QString& text, QColor background,
                          int milliseconds) {
    QWidget* window = anchor->window();
    auto* message = window->findChild<TransientMessage*>(QLatin1String(kMessageName),
                                                         Qt::FindDirectChildrenOnly);
    if (!message)
        message = new TransientMessage(window);
    message->present(text, background, milliseconds);
}

std::optional<QString> transientMessageText(QWidget* anchor) {
    auto* message = anchor->window()->findChild<TransientMessage*>(QLatin1String(kMessageName),
                                                                   Qt::FindDirectChildrenOnly);
    if (!message)
        return std::nullopt;
    return message->text();
}

} // namespace quorvane
