/*
 * Paints a tool's icon from its embedded image, or from a glyph of the icon font when no image was
 * loaded. The constructor looks up the brand and loads the image once; painting then only chooses
 * between the two. With neither an image nor the icon font the square stays empty.
 */
#include "widgets/tool_icon.h"

#include "theme/app_theme.h"
#include "theme/assets.h"

#include <QPainter>

namespace quorvane {

char16_t toolGlyph(ToolGlyph glyph) {
    // The parameter shares its name with the namespace; before :: only the namespace is found.
    switch (glyph) {
    case ToolGlyph::magicWand:
        return glyph::autoFixHigh;
    case ToolGlyph::brain:
        return glyph::psychology;
    case ToolGlyph::bolt:
        return glyph::bolt;
    case ToolGlyph::wind:
        return glyph::air;
    case ToolGlyph::codeBrackets:
        return glyph::code;
    case ToolGlyph::assistant:
        return glyph::assistant;
    case ToolGlyph::play:
        return glyph::playArrow;
    case ToolGlyph::sparkles:
        return glyph::autoAwesome;
    case ToolGlyph::robot:
        break;
    }
    return glyph::smartToy;
}

ToolIcon::ToolIcon(const QString& tool, int size, QWidget* parent)
    : QWidget(parent), m_brand(&ToolBrand::forTool(tool)), m_size(size) {
    setFixedSize(size, size);
    // Assets are embedded under the same relative paths.
    if (!m_brand->asset.isEmpty())
        m_image = pngAsset(QStringLiteral(":/") + m_brand->asset);
}

void ToolIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    if (!m_image.isNull()) {
        // An image of 200 x 100 in a square of 32 becomes 32 x 16, drawn 8 down.
        const QSize fitted = m_image.size().scaled(size(), Qt::KeepAspectRatio);
        p.drawPixmap(
            QRect(QPoint((width() - fitted.width()) / 2, (height() - fitted.height()) / 2), fitted),
            m_image);
        return;
    }
    if (!AppTheme::iconsAvailable())
        return;
    p.setFont(AppTheme::iconFont(m_size));
    p.setPen(argb(m_brand->color));
    p.drawText(rect(), Qt::AlignCenter, QString(QChar(toolGlyph(m_brand->glyph))));
}

} // namespace quorvane
