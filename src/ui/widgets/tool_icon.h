#pragma once

#include "utils/tool_brand.h"

#include <QPixmap>
#include <QWidget>

namespace quorvane {

// The glyph of the icon font that stands in for a tool's image.
char16_t toolGlyph(ToolGlyph glyph);

// A tool's icon at size × size: its image fitted inside the square, or the
// brand's glyph in the brand colour when there is no image or it cannot be
// loaded.
class ToolIcon : public QWidget {
public:
    ToolIcon(const QString& tool, int size, QWidget* parent = nullptr);
    // Whether the glyph stands in for a missing image.
    bool showsGlyph() const { return m_image.isNull(); }
    const ToolBrand& brand() const { return *m_brand; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const ToolBrand* m_brand;
    int m_size;
    QPixmap m_image;
};

} // namespace quorvane
