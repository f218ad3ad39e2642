#pragma once

#include <QMargins>
#include <QObject>
#include <QPointer>
#include <QWidget>

namespace quorvane {

// Keeps a helper widget (a shadow, a halo) on the anchor's parent, just
// beneath or above the anchor, following its geometry and visibility. Lets a
// widget paint beyond its own rectangle without taking more room in a layout.
class Satellite : public QObject {
public:
    enum class Layer { below, above };
    Satellite(QWidget* anchor, QWidget* satellite, QMargins overhang, Layer layer);
    ~Satellite() override;
    void sync();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* m_anchor;
    QPointer<QWidget> m_satellite;
    QMargins m_overhang;
    Layer m_layer;
};

} // namespace quorvane
