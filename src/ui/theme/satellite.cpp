/*
 * Ties a helper widget to an anchor. The constructor filters the anchor's events, and a move,
 * resize, show, hide, reparenting or restacking runs sync(), which works out everything afresh
 * from the anchor's present state.
 */
#include "theme/satellite.h"

#include <QEvent>

namespace quorvane {

Satellite::Satellite(QWidget* anchor, QWidget* satellite, QMargins overhang, Layer layer)
    : QObject(anchor), m_anchor(anchor), m_satellite(satellite), m_overhang(overhang),
      m_layer(layer) {
    satellite->setAttribute(Qt::WA_TransparentForMouseEvents);
    anchor->installEventFilter(this);
    sync();
}

// The helper goes with its anchor.
Satellite::~Satellite() {
    delete m_satellite.data();
}

void Satellite::sync() {
    if (!m_satellite)
        return;
    QWidget* parent = m_anchor->parentWidget();
    // setParent hides the helper, so the setVisible at the end of sync() is also what brings it
    // back.
    if (m_satellite->parentWidget() != parent) {
        m_satellite->setParent(parent);
        m_satellite->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    if (!parent)
        return;
    m_satellite->setGeometry(m_anchor->geometry().marginsAdded(m_overhang));
    if (m_layer == Layer::below)
        m_satellite->stackUnder(m_anchor);
    else
        m_satellite->raise();
    // isVisibleTo ignores whether the parent itself is hidden, so the helper is ready before the
    // window opens.
    m_satellite->setVisible(m_anchor->isVisibleTo(parent));
}

bool Satellite::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_anchor) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        // Hidden or shown before its window was: no Show or Hide comes then.
        case QEvent::ShowToParent:
        case QEvent::HideToParent:
        case QEvent::ParentChange:
        case QEvent::ZOrderChange:
            sync();
            break;
        default:
            break;
        }
    }
    // False lets the anchor handle the event itself.
    return false;
}

} // namespace quorvane
