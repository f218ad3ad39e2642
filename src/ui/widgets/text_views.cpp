/*
 * Draws text that must fit a limited space, and glyph buttons. Clamped text goes through one
 * function for both measuring and painting, so the height a layout reserves and the lines painted
 * come from the same line breaks as long as the width agrees. The labels paint from the full
 * text() and cut only what is drawn, so the stored string stays whole. The button keeps a hover
 * flag that its painting reads.
 */
#include "widgets/text_views.h"

#include <QEnterEvent>
#include <QPainter>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace quorvane {

qreal drawClampedText(QPainter* painter, const QRectF& box, const QString& text, const QFont& font,
                      int maxLines) {
    if (text.isEmpty() || maxLines <= 0)
        return 0;
    const QFontMetricsF metrics(font);
    const qreal width = std::max<qreal>(box.width(), 1);
    // Only what can show is laid out: no glyph is narrower than two units.
    const qsizetype cap = maxLines * (static_cast<qsizetype>(width / 2) + 16);
    // At a width of 200 and three lines cap is 3 * (100 + 16) = 348 characters, so a long text
    // costs no more than that to lay out.
    QString flat = text.size() > cap ? text.left(cap) : text;
    flat.replace(u'\n', u' ');
    QTextLayout layout(flat, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal y = 0;
    int lines = 0;
    int lastStart = 0;
    bool more = false;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // One line more than allowed is asked for: if it is valid, text is left over. That extra
        // line is not positioned or drawn.
        if (lines == maxLines) {
            more = true;
            break;
        }
        line.setLineWidth(width);
        line.setPosition(QPointF(0, y));
        lastStart = line.textStart();
        y += line.height();
        ++lines;
    }
    layout.endLayout();
    if (painter) {
        painter->save();
        painter->setFont(font);
        const int shown = more ? lines - 1 : lines;
        for (int i = 0; i < shown; ++i)
            layout.lineAt(i).draw(painter, box.topLeft());
        // The added "…" keeps the mark even if the rest by itself fits the width.
        if (more) {
            // The last line takes the rest of the text, cut to fit.
            const QString rest = metrics.elidedText(flat.mid(lastStart) + QStringLiteral("…"),
                                                    Qt::ElideRight, width);
            const qreal top = layout.lineAt(lines - 1).y();
            painter->drawText(QRectF(box.left(), box.top() + top, width, metrics.height()),
                              Qt::AlignLeft | Qt::AlignTop, rest);
        }
        painter->restore();
    }
    return y;
}

QWidget* captionedValue(const QString& label, const QString& value, const QFont& valueFont,
                        int gap) {
    // Made without a parent; the caller has to place or delete it, and the two labels go with it.
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(gap);
    column->addWidget(new ThemedLabel(label.toUpper(), AppTheme::uiFont(10, QFont::Bold, 0.6),
                                      argb(palette::caption)));
    auto* shown = new ThemedLabel(value, valueFont, AppTheme::colors(Brightness::dark).text,
                                  AppTheme::colors(Brightness::light).text);
    shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(shown);
    return box;
}

// ---- ElidedLabel --------------------------------------------------------------

QSize ElidedLabel::minimumSizeHint() const {
    // A minimum width of 0 lets a layout squeeze the label below its text, which is then elided.
    return QSize(0, fontMetrics().height());
}

QSize ElidedLabel::sizeHint() const {
    return QSize(fontMetrics().horizontalAdvance(text()) + 1, fontMetrics().height());
}

void ElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    p.setFont(font());
    QString flat = text();
    flat.replace(u'\n', u' ');
    const QRect area = contentsRect();
    p.drawText(area, static_cast<int>(alignment()) | Qt::TextSingleLine,
               fontMetrics().elidedText(flat, Qt::ElideRight, area.width()));
}

// ---- ClampedLabel -------------------------------------------------------------

ClampedLabel::ClampedLabel(const QString& text, const QFont& font, QColor color, int maxLines,
                           QWidget* parent)
    : ThemedLabel(text, font, color, parent), m_maxLines(maxLines) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

int ClampedLabel::heightForWidth(int width) const {
    // The clamping does not read the box height, so 0 will do; rounding up keeps a fractional line
    // height from being cut off. Empty text gives 0.
    return static_cast<int>(
        std::ceil(drawClampedText(nullptr, QRectF(0, 0, width, 0), text(), font(), m_maxLines)));
}

QSize ClampedLabel::minimumSizeHint() const {
    return QSize(0, fontMetrics().height());
}

QSize ClampedLabel::sizeHint() const {
    // A text 900 wide asks for 400 and the height its wrapped lines need there; a short one asks
    // for its own width plus a spare pixel.
    const int width = std::min(fontMetrics().horizontalAdvance(text()) + 1, 400);
    return QSize(width, heightForWidth(width));
}

void ClampedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    drawClampedText(&p, rect(), text(), font(), m_maxLines);
}

// ---- IconButton ---------------------------------------------------------------

IconButton::IconButton(char16_t glyph, qreal glyphSize, const QString& toolTip, QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph), m_glyphSize(glyphSize) {
    setToolTip(toolTip);
    setAccessibleName(toolTip);
    setCursor(Qt::PointingHandCursor);
}

QSize IconButton::sizeHint() const {
    const int edge = static_cast<int>(std::ceil(m_glyphSize)) + 12;
    return QSize(edge, edge);
}

void IconButton::enterEvent(QEnterEvent* event) {
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void IconButton::leaveEvent(QEvent* event) {
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void IconButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ThemeColors& colors = AppTheme::currentColors();
    // The hover flag can stay set while the button is disabled, so both are asked here; the circle
    // comes first to lie under the glyph.
    if (m_hovered && isEnabled()) {
        p.setPen(Qt::NoPen);
        p.setBrush(argb(palette::amberTint));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    // Disabled reads as greyed: the muted colour at half strength.
    p.setPen(isEnabled() ? colors.text : withOpacity(colors.muted, 0.5));
    p.setFont(AppTheme::iconFont(m_glyphSize));
    if (AppTheme::iconsAvailable())
        p.drawText(rect(), Qt::AlignCenter, QString(QChar(m_glyph)));
}

} // namespace quorvane
