/*
 * Draws labels whose colour follows the installed theme, icon glyphs built on them, and a tinted
 * box. ThemedLabel holds a dark and a light colour and writes the one in force into its palette
 * when the colours are set or when a style or application palette change arrives.
 */
#include "widgets/labels.h"

#include <QEvent>
#include <QPainter>

#include <cmath>

namespace quorvane {

// ---- ThemedLabel / GlyphLabel -----------------------------------------------

ThemedLabel::ThemedLabel(const QString& text, const QFont& font, QColor dark, QColor light,
                         QWidget* parent)
    : QLabel(text, parent), m_dark(dark), m_light(light) {
    setFont(font);
    applyColor();
}

void ThemedLabel::setColors(QColor dark, QColor light) {
    m_dark = dark;
    m_light = light;
    applyColor();
}

bool ThemedLabel::event(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColor();
    return QLabel::event(event);
}

void ThemedLabel::applyColor() {
    const QColor colour = AppTheme::current() == Brightness::dark ? m_dark : m_light;
    QPalette pal = palette();
    // Stops here when nothing has changed. An equal colour alone is not enough, as it may be
    // merely inherited; WA_SetPalette tells that the label has a palette of its own.
    if (pal.color(QPalette::WindowText) == colour && testAttribute(Qt::WA_SetPalette))
        return;
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    setPalette(pal);
}

GlyphLabel::GlyphLabel(char16_t glyph, qreal size, QColor dark, QColor light, IconStyle style,
                       QWidget* parent)
    : ThemedLabel(QString(), AppTheme::iconFont(size, style), dark, light, parent), m_glyph(glyph),
      m_size(size) {
    setAlignment(Qt::AlignCenter);
    // Rounded up so that a fractional size gets enough room: 12.5 gives a square of 13.
    const int edge = static_cast<int>(std::ceil(size));
    setFixedSize(edge, edge);
    setGlyph(glyph, style);
}

void GlyphLabel::setGlyph(char16_t glyph, IconStyle style) {
    m_glyph = glyph;
    setFont(AppTheme::iconFont(m_size, style));
    // Without the icon font the text stays empty, while the fixed size keeps the space.
    setText(AppTheme::iconsAvailable() ? QString(QChar(glyph)) : QString());
}

// ---- TintBox ----------------------------------------------------------------

TintBox::TintBox(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

void TintBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(palette::amberTintBorder), 1));
    p.setBrush(argb(palette::amberTint));
    // Inset by half the pen width, so the border lies wholly inside the widget: at width 100 it
    // covers 0 to 1 and 99 to 100.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

} // namespace quorvane
