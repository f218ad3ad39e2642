#include "widgets/cross_fade.h"

#include "widgets/overlays.h"

#include <QChildEvent>
#include <QVariantAnimation>
#include <QWidget>

namespace quorvane {

CrossFade::CrossFade(QWidget* host, int milliseconds)
    : QObject(host), m_host(host), m_fade(new QVariantAnimation(this)) {
    m_fade->setDuration(milliseconds);
    m_fade->setStartValue(1.0);
    m_fade->setEndValue(0.0);
    connect(m_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        if (m_snapshot)
            m_snapshot->setOpacity(v.toReal());
    });
    connect(m_fade, &QVariantAnimation::finished, this, [this] { finish(); });
    host->installEventFilter(this);
}

CrossFade::~CrossFade() {
    delete m_snapshot.data();
}

bool CrossFade::isRunning() const {
    return m_snapshot != nullptr;
}

QWidget* CrossFade::snapshot() const {
    return m_snapshot;
}

void CrossFade::begin() {
    finish();
    if (!m_host->isVisible() || m_host->size().isEmpty())
        return;
    // Taken from the window, so what shows through a transparent host (the
    // mesh background behind a page) is part of the picture.
    QWidget* window = m_host->window();
    const QPixmap before =
        window == m_host ? m_host->grab()
                         : window->grab(QRect(m_host->mapTo(window, QPoint(0, 0)), m_host->size()));
    m_snapshot = new FadingSnapshot(before, m_host);
    m_snapshot->setGeometry(m_host->rect());
    m_snapshot->show();
    m_snapshot->raise();
    m_fade->start();
}

void CrossFade::finish() {
    m_fade->stop();
    // Deleted at once: a picture left for later could be grabbed into the next.
    delete m_snapshot.data();
}

bool CrossFade::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_host && m_snapshot) {
        switch (event->type()) {
        case QEvent::ChildAdded:
            // A child added during the fade (the new page) goes beneath the picture.
            if (static_cast<QChildEvent*>(event)->child() != m_snapshot)
                m_snapshot->raise();
            break;
        case QEvent::Resize:
        case QEvent::Hide:
            // The picture no longer matches what lies beneath it.
            finish();
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace quorvane
