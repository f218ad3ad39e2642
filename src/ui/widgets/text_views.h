#pragma once

#include "widgets/common_widgets.h"
#include "widgets/flow_layout.h"

#include <QAbstractButton>
#include <QLayout>
#include <QList>

class QTextLayout;

namespace quorvane {

// Lays `text` out in lines of at most `width`, no more than `maxLines`; the
// last line ends with "…" when text is left over. Returns the height used.
// With `painter` null it only measures.
qreal drawClampedText(QPainter* painter, const QRectF& box, const QString& text, const QFont& font,
                      int maxLines);

// A small label in letter-spaced grey capitals with a value under it.
QWidget* captionedValue(const QString& label, const QString& value, const QFont& valueFont,
                        int gap);

// One line of text cut with an ellipsis to the width it is given; asks for no
// width of its own, so a long text never widens its row.
class ElidedLabel : public ThemedLabel {
public:
    using ThemedLabel::ThemedLabel;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Wrapped text of at most `maxLines` lines, the last cut with an ellipsis.
class ClampedLabel : public ThemedLabel {
public:
    ClampedLabel(const QString& text, const QFont& font, QColor color, int maxLines,
                 QWidget* parent = nullptr);
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_maxLines;
};

// A glyph as a round icon button: the text colour, muted and inert while
// disabled, a soft circle under the pointer.
class IconButton : public QAbstractButton {
public:
    IconButton(char16_t glyph, qreal glyphSize, const QString& toolTip, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    char16_t m_glyph;
    qreal m_glyphSize;
    bool m_hovered = false;
};

} // namespace quorvane
