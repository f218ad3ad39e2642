/*
 * Arranges the views of a tappable row and paints its hover tint and ripple. The constructor
 * taking strings wraps them in themed labels and delegates to the one taking widgets, which builds
 * the layout and stores the callback in the onTap inherited from InkSurface.
 */
#include "widgets/list_tile.h"

#include "widgets/labels.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace quorvane {

// ---- CursorListTile -----------------------------------------------------------

CursorListTile::CursorListTile(QWidget* leading, const QString& title, const QString& subtitle,
                               QWidget* trailing, std::function<void()> tap, QWidget* parent)
    : CursorListTile(
          leading, new ThemedLabel(title, AppTheme::uiFont(13), argb(0xFFF3EEE6), argb(0xFF211A12)),
          subtitle.isEmpty()
              ? nullptr
              : new ThemedLabel(subtitle, AppTheme::uiFont(11), argb(palette::caption)),
          trailing, std::move(tap), parent) {}

// title must be a widget; leading, subtitle and trailing may be null and then take no room, which
// is how an empty subtitle string arrives here.
CursorListTile::CursorListTile(QWidget* leading, QWidget* title, QWidget* subtitle,
                               QWidget* trailing, std::function<void()> tap, QWidget* parent)
    : InkSurface(parent) {
    onTap = std::move(tap);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(8);
    if (leading)
        row->addWidget(leading, 0, Qt::AlignVCenter);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    column->addWidget(title);
    if (subtitle)
        column->addWidget(subtitle);
    row->addLayout(column, 1);
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignVCenter);
}

void CursorListTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    // The tint fades in with the hover: at progress 0.5 its opacity is 0.04.
    if (hoverProgress() > 0)
        p.fillRect(rect(), withOpacity(argb(0xFFE88CA6), 0.08 * hoverProgress()));
    p.setRenderHint(QPainter::Antialiasing);
    paintRipple(p, withOpacity(argb(0xFFE88CA6), 0.12));
}

} // namespace quorvane
