#pragma once

#include "theme/theme_colors.h"

#include <QImage>
#include <QWidget>

namespace quorvane {

// The shadow of a panel of the given size, on an image that reaches
// `overhang` beyond the panel. The panel's own area stays clear.
QImage renderGlassShadow(QSize panel, QMargins overhang, const GlassDecoration& decoration);

// A glass panel of the given size painted whole: its fill, hairline edges and
// the highlighted top edge.
QImage renderGlassPanel(QSize size, const GlassDecoration& decoration);

// The soft shadow under a glass panel: a sibling just beneath it, larger by
// the overhang. It paints from a small cached template, so a panel tens of
// thousands of units tall costs no more memory than a short one.
class GlassShadow : public QWidget {
public:
    GlassShadow(QWidget* parent, QMargins overhang);
    qsizetype cacheBytes() const { return m_template.sizeInBytes(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QMargins m_overhang;
    QImage m_template;
    QSize m_templatePanel;
    Brightness m_brightness = Brightness::dark;
};

// The frosted glass panel: fill, a highlighted top edge, hairline sides and a
// soft shadow, clipped to radius 10. What lies behind is not blurred: panels
// sit on the mesh background, whose gradients are already smooth, so the blur
// would change next to nothing.
class GlassPanel : public QWidget {
public:
    explicit GlassPanel(QWidget* parent = nullptr);
    // Inset of the child from the panel's edges.
    void setPadding(const QMargins& padding) { setContentsMargins(padding); }
    GlassShadow* shadow() const { return m_shadow; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    GlassShadow* m_shadow;
};

} // namespace quorvane
