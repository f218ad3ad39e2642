#pragma once

#include "widgets/controls.h"

#include <functional>

namespace quorvane {

// A row: leading view, title and subtitle, trailing view; hover tint and tap.
class CursorListTile : public InkSurface {
public:
    CursorListTile(QWidget* leading, const QString& title, const QString& subtitle,
                   QWidget* trailing, std::function<void()> onTap, QWidget* parent = nullptr);
    // The same row with views of the caller's own as title and subtitle.
    CursorListTile(QWidget* leading, QWidget* title, QWidget* subtitle, QWidget* trailing,
                   std::function<void()> onTap, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace quorvane
