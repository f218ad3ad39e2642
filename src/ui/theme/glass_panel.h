#pragma once

#include <QWidget>

namespace quorvane {

// The frosted glass panel: fill, a highlighted top edge, hairline sides and a
// soft shadow, clipped to radius 10. What lies behind is not blurred: panels
// sit on the mesh background, whose gradients are already smooth, so the blur
// would change next to nothing.
class GlassPanel : public QWidget {
public:
    explicit GlassPanel(QWidget* parent = nullptr);
    // Inset of the child from the panel's edges.
    void setPadding(const QMargins& padding) { setContentsMargins(padding); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    QWidget* m_shadow;
};

} // namespace quorvane
