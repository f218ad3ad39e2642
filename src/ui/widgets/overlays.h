#pragma once

#include "theme/theme_colors.h"

#include <QPixmap>
#include <QString>
#include <QWidget>

#include <optional>

namespace quorvane {

// A still picture of what a widget showed, laid over it while it fades out
// (page changes, theme changes).
class FadingSnapshot : public QWidget {
public:
    FadingSnapshot(QPixmap image, QWidget* parent);
    void setOpacity(qreal opacity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QPixmap m_image;
    qreal m_opacity = 1;
};

// A floating message at the bottom of the window of `anchor`, replacing any
// message still shown there.
void showTransientMessage(QWidget* anchor, const QString& text,
                          QColor background = argb(0xFF16131C), int milliseconds = 4000);
// The text of the message currently shown in that window, if any (tests).
std::optional<QString> transientMessageText(QWidget* anchor);

} // namespace quorvane
