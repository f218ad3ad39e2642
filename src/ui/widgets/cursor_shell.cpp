/*
 * Builds the frame around the application's pages: sidebar, title bar, status bar and titled
 * panels. A click on a sidebar row only reports its index through onSelect; the highlight moves
 * when setSelectedIndex() is called, which passes the state on to each row. Backgrounds and rows
 * look up the theme at every paint, while GlyphButton keeps a rendered icon and has to redraw it
 * on theme events. The bars' layouts leave one unit free where their paint code draws a hairline.
 */
#include "widgets/cursor_shell.h"

#include "theme/assets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cmath>

namespace quorvane {

namespace {

// Takes the brightness as an argument so that a ThemedLabel can be given the colours of both
// themes at once.
QColor strong(Brightness b) {
    return AppTheme::colors(b).strongText;
}
QColor secondary(Brightness b) {
    return AppTheme::colors(b).secondaryText;
}
bool isDark() {
    return AppTheme::current() == Brightness::dark;
}

// The events on which a cached, theme-coloured picture has to be made again.
bool isThemeChange(const QEvent* event) {
    return event->type() == QEvent::StyleChange ||
           event->type() == QEvent::ApplicationPaletteChange;
}

QPixmap glyphPixmap(char16_t glyph, qreal size, QColor colour, IconStyle style, qreal dpr) {
    const int edge = static_cast<int>(std::ceil(size));
    // The pixmap is allocated in device pixels but drawn on in logical units: size 14.5 at ratio 2
    // gives an edge of 15 and a pixmap of 30 by 30.
    QPixmap pixmap(QSize(edge, edge) * dpr);
    pixmap.setDevicePixelRatio(dpr);
    // A new pixmap has undefined content, so it must be cleared even when no glyph follows.
    pixmap.fill(Qt::transparent);
    // Without the icon font the result is blank but of full size, so the button keeps the same
    // room for its icon.
    if (!AppTheme::iconsAvailable())
        return pixmap;
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.setFont(AppTheme::iconFont(size, style));
    p.setPen(colour);
    p.drawText(QRectF(0, 0, edge, edge), Qt::AlignCenter, QString(QChar(glyph)));
    return pixmap;
}

// The logo, scaled to cover a square with rounded corners; a plain amber
// square when the image is missing.
class BrandLogo : public QWidget {
public:
    BrandLogo() {
        setFixedSize(36, 36);
        m_image = pngAsset(QStringLiteral(":/assets/quorvane-logo.png"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 10, 10);
        p.setClipPath(clip);
        // The clip is already set, so the fallback square gets the same rounded corners as the
        // image.
        if (m_image.isNull()) {
            p.fillRect(rect(), argb(palette::amber));
            return;
        }
        // Expanding fills the square on the shorter side and lets the longer one overflow: a 200
        // by 100 image becomes 72 by 36, is placed at x = -18, and the clip cuts 18 units off
        // either side.
        const QSize scaled = m_image.size().scaled(size(), Qt::KeepAspectRatioByExpanding);
        const QRect target(QPoint((width() - scaled.width()) / 2, (height() - scaled.height()) / 2),
                           scaled);
        p.drawPixmap(target, m_image);
    }

private:
    QPixmap m_image;
};

} // namespace

// ---- GlyphButton --------------------------------------------------------------

GlyphButton::GlyphButton(char16_t glyph, qreal glyphSize, const QString& label, QWidget* parent)
    : QPushButton(label, parent), m_glyph(glyph), m_glyphSize(glyphSize) {
    AppTheme::applyStyleSheet(this);
    const int edge = static_cast<int>(std::ceil(glyphSize));
    setIconSize(QSize(edge, edge));
    setCursor(Qt::PointingHandCursor);
    refreshIcon();
}

// The icon is renewed first, then the event still goes to QPushButton, which needs it for its own
// handling.
bool GlyphButton::event(QEvent* event) {
    if (isThemeChange(event))
        refreshIcon();
    return QPushButton::event(event);
}

// Theme colour and device pixel ratio are baked into the pixels here, so neither changes in the
// icon until this runs again.
void GlyphButton::refreshIcon() {
    setIcon(QIcon(glyphPixmap(m_glyph, m_glyphSize, secondary(AppTheme::current()),
                              IconStyle::outlined, devicePixelRatioF())));
}

// ---- SidebarNavItem ---------------------------------------------------------

SidebarNavItem::SidebarNavItem(CursorNavItem item, QWidget* parent)
    : InkSurface(parent), m_item(std::move(item)) {
    setFixedHeight(38);
    // The label is painted rather than held by a child widget, so assistive tools can only learn
    // it from this name.
    setAccessibleName(m_item.label);
}

void SidebarNavItem::setSelected(bool selected) {
    m_selected = selected;
    update();
}

// One outline serves the border, the hover fill and the ripple's clip. The half-unit inset centres
// the one-unit border on whole pixels; at height 38 the box is 37 high and the radius 18.5, which
// gives round ends.
QPainterPath SidebarNavItem::shape() const {
    QPainterPath path;
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    path.addRoundedRect(box, box.height() / 2, box.height() / 2);
    return path;
}

void SidebarNavItem::paintEvent(QPaintEvent*) {
    const bool dark = isDark();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath pill = shape();
    QColor ink;
    if (m_selected) {
        p.setPen(QPen(argb(palette::amberTintBorder), 1));
        p.setBrush(argb(palette::amberTint));
        p.drawPath(pill);
        ink = dark ? argb(0xFFE7A23A) : argb(0xFFB5761F);
    } else {
        const QColor hoverFill = dark ? argb(0x12FFFFFF) : withOpacity(Qt::white, 0.5);
        if (hoverProgress() > 0) {
            p.setPen(Qt::NoPen);
            // The fill's own alpha is scaled by the progress, so the full hover ends at that alpha
            // and not at opaque: 0x12 is about 0.07, and halfway it is about 0.035.
            p.setBrush(withOpacity(hoverFill, hoverFill.alphaF() * hoverProgress()));
            p.drawPath(pill);
        }
        // The ink switches at once with the hover flag, while the fill behind it fades in.
        ink = isHovered() ? (dark ? argb(0xFFF3EEE6) : argb(0xFF211A12))
                          : (dark ? argb(0xFFA79FB0) : argb(0xFF6B6155));
    }
    // Drawn after the fill and before glyph and text, so the ripple tints the pill without
    // covering the label.
    paintRipple(p, withOpacity(ink, 0.16));

    const QRectF glyphBox(14, (height() - 18) / 2.0, 18, 18);
    // The glyph's space stays reserved when the icon font is missing, so the labels keep their
    // position.
    if (AppTheme::iconsAvailable()) {
        p.setFont(AppTheme::iconFont(18, m_selected ? IconStyle::filled : IconStyle::outlined));
        p.setPen(ink);
        p.drawText(glyphBox, Qt::AlignCenter,
                   QString(QChar(m_selected ? m_item.activeIcon : m_item.icon)));
    }
    p.setFont(AppTheme::uiFont(13, QFont::Medium));
    p.setPen(ink);
    // The glyph ends at 32 and the text starts at 44; in a row 196 wide it gets 140 units and
    // stops 12 before the right edge.
    p.drawText(QRectF(glyphBox.right() + 12, 0, width() - glyphBox.right() - 24, height()),
               Qt::AlignVCenter | Qt::AlignLeft, m_item.label);
}

// ---- CursorActivityBar --------------------------------------------------------

CursorActivityBar::CursorActivityBar(std::vector<CursorNavItem> items, QWidget* parent)
    : QWidget(parent) {
    setFixedWidth(220);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 16, 12, 16);
    column->setSpacing(0);

    auto* brand = new QHBoxLayout;
    brand->setContentsMargins(4, 0, 0, 0);
    brand->setSpacing(10);
    brand->addWidget(new BrandLogo);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    names->addStretch();
    names->addWidget(new ThemedLabel(QStringLiteral("Quorvane Lite"),
                                     AppTheme::displayFont(15, QFont::Bold, -0.3), argb(0xFFFBF7F0),
                                     argb(0xFF211A12)));
    names->addWidget(new ThemedLabel(QStringLiteral("Performance Monitoring"), AppTheme::uiFont(10),
                                     argb(palette::caption)));
    names->addStretch();
    brand->addLayout(names, 1);
    column->addLayout(brand);
    column->addSpacing(22);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget;
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(4);
    for (size_t i = 0; i < items.size(); ++i) {
        auto* row = new SidebarNavItem(items[i]);
        // Captured by value, since the loop variable is gone by the time of a tap. The index is
        // the item's place in the constructor's list, the same number setSelectedIndex() compares
        // with.
        const int index = static_cast<int>(i);
        row->onTap = [this, index] {
            // Looked up at the tap, so the callback can be assigned after construction or left
            // empty.
            if (onSelect)
                onSelect(index);
        };
        m_navItems.push_back(row);
        listLayout->addWidget(row);
    }
    // Takes up the spare height, so a short list stays at the top instead of spreading out.
    listLayout->addStretch();
    // QScrollArea takes ownership of the list, and Qt requires the list's layout to be in place
    // before this call.
    scroll->setWidget(list);
    AppTheme::makeTransparent(scroll);
    // The only stretching entry of the column, so the refresh button stays at the bottom and a
    // long list scrolls.
    column->addWidget(scroll, 1);

    column->addSpacing(12);
    m_refresh = new GlyphButton(glyph::refresh, 16, QStringLiteral("Refresh"));
    m_refresh->setObjectName(QStringLiteral("refreshButton"));
    m_refresh->setFont(AppTheme::uiFont(13, QFont::Medium));
    connect(m_refresh, &QPushButton::clicked, this, [this] {
        if (onRefresh)
            onRefresh();
    });
    column->addWidget(m_refresh);
}

// Exactly the row whose position equals the index is highlighted; an index that matches none, such
// as -1, clears the highlight everywhere.
void CursorActivityBar::setSelectedIndex(int index) {
    m_selected = index;
    for (size_t i = 0; i < m_navItems.size(); ++i)
        m_navItems[i]->setSelected(static_cast<int>(i) == index);
}

void CursorActivityBar::paintEvent(QPaintEvent*) {
    const bool dark = isDark();
    QPainter p(this);
    p.fillRect(rect(), dark ? argb(0x0BFFFFFF) : argb(0xB8FFFFFF));
    p.fillRect(QRect(width() - 1, 0, 1, height()), AppTheme::currentColors().hairline);
}

// ---- CursorTitleBar -----------------------------------------------------------

CursorTitleBar::CursorTitleBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(48);
    auto* row = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the row off the hairline that paintEvent() draws there.
    row->setContentsMargins(20, 0, 16, 1);
    row->setSpacing(8);
    m_title = new ThemedLabel(QString(), AppTheme::displayFont(16, QFont::Bold, -0.2),
                              strong(Brightness::dark), strong(Brightness::light));
    m_separator =
        new ThemedLabel(QStringLiteral("›"), AppTheme::uiFont(12), argb(palette::caption));
    m_crumb = new ThemedLabel(QString(), AppTheme::monoFont(11), argb(palette::amber));
    m_crumb->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_chip = new StatusChip(QStringLiteral("backend"), argb(palette::orange), false);
    row->addWidget(m_title);
    row->addWidget(m_separator);
    row->addWidget(m_crumb);
    row->addStretch(1);
    row->addWidget(m_chip, 0, Qt::AlignVCenter);
    // Starts with no crumb, which hides the separator and the crumb label until a caller supplies
    // one.
    setTitle(QString(), std::nullopt);
}

void CursorTitleBar::setTitle(const QString& title, const std::optional<QString>& crumb) {
    m_title->setText(title);
    // What counts is whether a crumb is given, not whether it has text: an empty string still
    // shows the separator.
    m_separator->setVisible(crumb.has_value());
    m_crumb->setVisible(crumb.has_value());
    m_crumb->setText(crumb.value_or(QString()));
}

QString CursorTitleBar::title() const {
    return m_title->text();
}

std::optional<QString> CursorTitleBar::crumb() const {
    // isHidden() tells whether the label itself was hidden, whereas isVisible() would also be
    // false while the window is not yet shown and a set crumb would be reported as missing.
    if (m_crumb->isHidden())
        return std::nullopt;
    return m_crumb->text();
}

void CursorTitleBar::paintEvent(QPaintEvent*) {
    const bool dark = isDark();
    QPainter p(this);
    p.fillRect(rect(),
               dark ? withOpacity(argb(0xFF0C0A10), 0.6) : withOpacity(argb(0xFFF6F1E7), 0.8));
    p.fillRect(QRect(0, height() - 1, width(), 1), AppTheme::currentColors().hairline);
}

// ---- CursorStatusItem / CursorStatusBar ---------------------------------------

CursorStatusItem::CursorStatusItem(const QString& text, std::optional<char16_t> icon,
                                   QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);
    if (icon)
        row->addWidget(new GlyphLabel(*icon, 12, argb(palette::chrome)), 0, Qt::AlignVCenter);
    m_text = new ThemedLabel(text, AppTheme::monoFont(10), argb(palette::chrome));
    row->addWidget(m_text, 0, Qt::AlignVCenter);
    // A fixed width policy holds the item at its size hint, leaving the spare width to the bar's
    // stretch.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
}

void CursorStatusItem::setText(const QString& text) {
    m_text->setText(text);
}

QString CursorStatusItem::text() const {
    return m_text->text();
}

CursorStatusBar::CursorStatusBar(std::vector<QWidget*> leftItems, std::vector<QWidget*> rightItems,
                                 QWidget* parent)
    : QWidget(parent) {
    setFixedHeight(28);
    auto* row = new QHBoxLayout(this);
    // The top margin of 1 is for the hairline. The right margin is 0 because each right-hand item
    // brings 12 units of spacing after it, which matches the left margin.
    row->setContentsMargins(12, 1, 0, 0);
    row->setSpacing(0);
    for (QWidget* item : leftItems) {
        row->addWidget(item);
        row->addSpacing(12);
    }
    // Pushes the two groups to opposite ends; the layout makes the bar the parent of the items in
    // both.
    row->addStretch(1);
    for (QWidget* item : rightItems) {
        row->addWidget(item);
        row->addSpacing(12);
    }
}

void CursorStatusBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), isDark() ? argb(0x59000000) : withOpacity(Qt::white, 0.6));
    p.fillRect(QRect(0, 0, width(), 1), AppTheme::currentColors().hairline);
}

// ---- CursorPanel ----------------------------------------------------------------

CursorPanel::CursorPanel(const QString& title, QWidget* child, Options options, QWidget* parent)
    : GlassPanel(parent), m_child(child) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 14, 12, 12);
    header->setSpacing(8);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    titles->addWidget(new ThemedLabel(title, AppTheme::displayFont(14.5, QFont::Bold),
                                      strong(Brightness::dark), strong(Brightness::light)));
    if (options.subtitle)
        titles->addWidget(
            new ThemedLabel(*options.subtitle, AppTheme::uiFont(11.5), argb(palette::caption)));
    header->addLayout(titles, 1);
    // Skipped when empty, as an empty layout would still add header spacing before the actions.
    if (!options.legend.empty()) {
        auto* legend = new QHBoxLayout;
        legend->setSpacing(14);
        for (QWidget* item : options.legend)
            legend->addWidget(item);
        header->addLayout(legend);
        // addLayout() takes no alignment, so it is set afterwards, once the header contains the
        // legend.
        header->setAlignment(legend, Qt::AlignVCenter);
    }
    for (QWidget* action : options.actions)
        header->addWidget(action, 0, Qt::AlignTop);
    column->addLayout(header);

    auto* body = new QVBoxLayout;
    body->setContentsMargins(16, 0, 16, 16);
    // Without a child the padded body remains as an empty area.
    if (child)
        body->addWidget(child);
    // The body gets all the extra height, while the header keeps its natural one.
    column->addLayout(body, 1);
}

// ---- CursorSectionHeader ------------------------------------------------------

CursorSectionHeader::CursorSectionHeader(const QString& label, QWidget* parent)
    : ThemedLabel(QStringLiteral("┃ ") + label.toUpper(),
                  AppTheme::uiFont(11, QFont::DemiBold, 0.4), argb(palette::amber), parent) {
    setContentsMargins(0, 4, 0, 8);
}

} // namespace quorvane
