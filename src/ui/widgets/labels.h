#pragma once

#include "theme/app_theme.h"

#include <QLabel>
#include <QWidget>

namespace quorvane {

// A label whose colour follows the brightness of the installed theme.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString& text, const QFont& font, QColor dark, QColor light,
                QWidget* parent = nullptr);
    ThemedLabel(const QString& text, const QFont& font, QColor color, QWidget* parent = nullptr)
        : ThemedLabel(text, font, color, color, parent) {}
    void setColors(QColor dark, QColor light);

protected:
    bool event(QEvent* event) override;

private:
    void applyColor();
    QColor m_dark;
    QColor m_light;
};

// One glyph of the icon font.
class GlyphLabel : public ThemedLabel {
public:
    GlyphLabel(char16_t glyph, qreal size, QColor dark, QColor light,
               IconStyle style = IconStyle::outlined, QWidget* parent = nullptr);
    GlyphLabel(char16_t glyph, qreal size, QColor color, QWidget* parent = nullptr)
        : GlyphLabel(glyph, size, color, color, IconStyle::outlined, parent) {}
    void setGlyph(char16_t glyph, IconStyle style);
    char16_t glyph() const { return m_glyph; }

private:
    char16_t m_glyph;
    qreal m_size;
};

// A box in the amber tint (fill and one-unit border) holding a row.
class TintBox : public QWidget {
public:
    TintBox(qreal radius, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_radius;
};

} // namespace quorvane
