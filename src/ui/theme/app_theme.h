#pragma once

#include <QColor>
#include <QFont>
#include <QPointer>
#include <QWidget>

class QApplication;
class QVariantAnimation;

namespace quorvane {

enum class Brightness { dark, light };

// 0xAARRGGBB as a colour.
inline QColor argb(quint32 value) {
    return QColor::fromRgba(value);
}
// The colour with its opacity replaced.
QColor withOpacity(QColor color, double opacity);

// Colours that stay the same in both brightnesses.
namespace palette {
inline constexpr quint32 amber = 0xFFE7A23A;
inline constexpr quint32 amberTint = 0x24E7A23A;
inline constexpr quint32 amberTintBorder = 0x59E7A23A;
inline constexpr quint32 caption = 0xFF6F6779;
inline constexpr quint32 green = 0xFF4CC38A;
inline constexpr quint32 orange = 0xFFF2954A;
inline constexpr quint32 red = 0xFFEE6B64;
inline constexpr quint32 darkBackground = 0xFF0C0A10;
inline constexpr quint32 chrome = 0xFFA79FB0; // status bar items
} // namespace palette

// Colour roles that follow the brightness.
struct ThemeColors {
    QColor pageBackground;
    QColor surface;
    QColor text;
    QColor strongText;
    QColor secondaryText;
    QColor muted;
    QColor accent;
    QColor secondaryAccent;
    QColor hairline;
    QColor onPrimary;
};

// Fill, edges, corner radius and shadow of a glass panel.
struct GlassDecoration {
    QColor fill;
    QColor topEdge;  // a highlight
    QColor sideEdge; // right, bottom and left edges
    qreal radius;
    QColor shadowColor;
    QPointF shadowOffset;
    qreal shadowBlur;
    qreal shadowSpread;
};

// Glyphs of the outlined and filled icon fonts.
namespace glyph {
inline constexpr char16_t barChart = 0xe26b;
inline constexpr char16_t listBulleted = 0xe241;
inline constexpr char16_t extension = 0xe87b;
inline constexpr char16_t settings = 0xe8b8;
inline constexpr char16_t refresh = 0xe5d5;
inline constexpr char16_t link = 0xe157;
inline constexpr char16_t error = 0xe000;
inline constexpr char16_t chevronRight = 0xe5cc;
inline constexpr char16_t autoFixHigh = 0xe663;
inline constexpr char16_t psychology = 0xea4a;
inline constexpr char16_t bolt = 0xea0b;
inline constexpr char16_t air = 0xefd8;
inline constexpr char16_t code = 0xe86f;
inline constexpr char16_t assistant = 0xe39f;
inline constexpr char16_t playArrow = 0xe037;
inline constexpr char16_t autoAwesome = 0xe65f;
inline constexpr char16_t smartToy = 0xf06c;
} // namespace glyph

enum class IconStyle { outlined, filled };

class AppTheme {
public:
    static const ThemeColors& colors(Brightness brightness);
    // The brightness of the theme the root view installed last.
    static Brightness current();
    static const ThemeColors& currentColors() { return colors(current()); }

    // Installs palette, style sheet and default font for the whole application.
    static void install(QApplication& app, Brightness brightness);
    static QString styleSheet(Brightness brightness);

    static GlassDecoration glassDecoration(Brightness brightness);

    // Registers the embedded type faces once; false (and one log line) when
    // they are missing, after which system faces stand in.
    static bool loadFonts();
    static QFont uiFont(qreal px, int weight = QFont::Normal, qreal letterSpacing = 0);
    static QFont displayFont(qreal px, int weight = QFont::Bold, qreal letterSpacing = 0);
    static QFont monoFont(qreal px, int weight = QFont::Normal);
    static QFont iconFont(qreal px, IconStyle style = IconStyle::outlined);
    static bool iconsAvailable();
};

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

// The window's backdrop: page background and two soft glows overhanging the
// top-right and bottom-left corners. The child fills it.
class MeshBackground : public QWidget {
public:
    explicit MeshBackground(QWidget* parent = nullptr);
    void setChild(QWidget* child);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPixmap m_cache;
    Brightness m_cacheBrightness = Brightness::dark;
};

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
