#pragma once

#include "theme/theme_colors.h"

#include <QPixmap>
#include <QWidget>

namespace quorvane {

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

} // namespace quorvane
