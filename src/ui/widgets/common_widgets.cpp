/*
 * Builds the small widgets shared by the rest of the interface: labels and glyphs that recolour
 * with the theme, a spinner, a switch, a clickable surface with hover and ripple, number cards, a
 * status chip, an error view and a message at the bottom of the window. The spinner and the
 * clickable surface copy animation values into members and request a repaint, so painting just
 * reads state. The cards and the chip create their children, hand them to a layout and then fill
 * them through the same functions that later updates use. Clicks leave through callbacks, which
 * are tested before being called.
 */
#include "widgets/common_widgets.h"

#include "utils/formatters.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <cmath>

namespace quorvane {

namespace {

// Takes the brightness as an argument instead of using the current one, because a ThemedLabel
// wants both colours up front and chooses between them itself.
QColor strongText(Brightness b) {
    return AppTheme::colors(b).strongText;
}

} // namespace

// ---- ThemedLabel / GlyphLabel -----------------------------------------------

ThemedLabel::ThemedLabel(const QString& text, const QFont& font, QColor dark, QColor light,
                         QWidget* parent)
    : QLabel(text, parent), m_dark(dark), m_light(light) {
    setFont(font);
    applyColor();
}

void ThemedLabel::setColors(QColor dark, QColor light) {
    m_dark = dark;
    m_light = light;
    applyColor();
}

// A theme switch reaches the label as one of these two events. The setPalette call in applyColor
// sends PaletteChange, which is not handled here, so recolouring does not trigger itself again.
bool ThemedLabel::event(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange)
        applyColor();
    return QLabel::event(event);
}

void ThemedLabel::applyColor() {
    const QColor colour = AppTheme::current() == Brightness::dark ? m_dark : m_light;
    QPalette pal = palette();
    // Skips a needless palette change. The attribute test matters when the colour matches only
    // because it was inherited: the label must still set it explicitly, or a later change of the
    // parent's palette would alter it.
    if (pal.color(QPalette::WindowText) == colour && testAttribute(Qt::WA_SetPalette))
        return;
    pal.setColor(QPalette::WindowText, colour);
    pal.setColor(QPalette::Text, colour);
    setPalette(pal);
}

GlyphLabel::GlyphLabel(char16_t glyph, qreal size, QColor dark, QColor light, IconStyle style,
                       QWidget* parent)
    : ThemedLabel(QString(), AppTheme::iconFont(size, style), dark, light, parent), m_glyph(glyph),
      m_size(size) {
    setAlignment(Qt::AlignCenter);
    // Rounds up so that a fractional size is not cut off: 13.5 gives a square of 14 by 14.
    const int edge = static_cast<int>(std::ceil(size));
    setFixedSize(edge, edge);
    setGlyph(glyph, style);
}

// Rebuilds the font from the stored size, so the style can change together with the glyph. When
// iconsAvailable() is false the text stays empty, but the fixed size set by the constructor still
// holds the glyph's place in a layout.
void GlyphLabel::setGlyph(char16_t glyph, IconStyle style) {
    m_glyph = glyph;
    setFont(AppTheme::iconFont(m_size, style));
    setText(AppTheme::iconsAvailable() ? QString(QChar(glyph)) : QString());
}

// ---- TintBox ----------------------------------------------------------------

TintBox::TintBox(qreal radius, QWidget* parent) : QWidget(parent), m_radius(radius) {}

void TintBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(argb(palette::amberTintBorder), 1));
    p.setBrush(argb(palette::amberTint));
    // A pen of width 1 is centred on its path, so half of the line falls outside it. The inset of
    // 0.5 keeps the whole border within the widget and on full pixels.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), m_radius, m_radius);
}

// ---- Spinner ----------------------------------------------------------------

Spinner::Spinner(QWidget* parent) : QWidget(parent), m_spin(new QVariantAnimation(this)) {
    setFixedSize(36, 36);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(360.0);
    m_spin->setDuration(1400);
    // A loop count of -1 repeats until stop() is called, so hideEvent has to end the run.
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_angle = v.toReal();
        update();
    });
}

// The animation runs only between show and hide; a hidden spinner causes no timer work or
// repaints.
void Spinner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_spin->start();
}

void Spinner::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_spin->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPen pen(AppTheme::currentColors().accent, 4);
    pen.setCapStyle(Qt::FlatCap);
    p.setPen(pen);
    const QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
    // The arc grows and shrinks while it turns.
    const qreal sweep = 40 + 230 * (0.5 - 0.5 * std::cos(m_angle * 2 * M_PI / 180));
    // drawArc counts in sixteenths of a degree, and positive angles go counter-clockwise, so the
    // minus sign makes the arc turn clockwise. Doubling the angle gives two full turns per loop,
    // which ends where it began, so the restart shows no jump. The sweep is 40 degrees at m_angle
    // 0, 40 + 230 * 1 = 270 at 90, and 40 again at 180.
    p.drawArc(box, static_cast<int>(-m_angle * 2 * 16), static_cast<int>(sweep * 16));
}

// The layout makes the spinner a child of the holder, so deleting the holder deletes both. With a
// null parent the caller owns the returned holder.
QWidget* centredSpinner(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* layout = new QVBoxLayout(holder);
    layout->addStretch();
    layout->addWidget(new Spinner, 0, Qt::AlignCenter);
    layout->addStretch();
    return holder;
}

// ---- Switch -------------------------------------------------------------------

Switch::Switch(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

// Does not call onToggled, so code can set the state without hearing its own change back; only a
// click reports.
void Switch::setOn(bool on) {
    m_on = on;
    update();
}

// The release must still be inside the widget, so a user can cancel by dragging off before letting
// go. The state changes before the callback runs, which means a handler that reads the switch sees
// the new value.
void Switch::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        setOn(!m_on);
        if (onToggled)
            onToggled(m_on);
    }
}

void Switch::paintEvent(QPaintEvent*) {
    const ThemeColors& c = AppTheme::currentColors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(QPen(c.hairline, 1));
    p.setBrush(m_on ? withOpacity(c.accent, 0.35) : c.surface);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob keeps a gap of 3 to the track at top, bottom and its resting side. In a widget 24
    // high the track is 22 high and the knob 16 across.
    const qreal d = track.height() - 6;
    const qreal x = m_on ? track.right() - 3 - d : track.left() + 3;
    p.setPen(Qt::NoPen);
    p.setBrush(m_on ? c.accent : c.muted);
    p.drawEllipse(QRectF(x, track.top() + 3, d, d));
}

// ---- InkSurface -------------------------------------------------------------

InkSurface::InkSurface(QWidget* parent)
    : QWidget(parent), m_hoverAnim(new QVariantAnimation(this)),
      m_rippleAnim(new QVariantAnimation(this)) {
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    m_hoverAnim->setDuration(200);
    connect(m_hoverAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_hover = v.toReal();
        update();
    });
    m_rippleAnim->setDuration(450);
    m_rippleAnim->setStartValue(0.0);
    m_rippleAnim->setEndValue(1.0);
    m_rippleAnim->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_rippleAnim, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        m_ripple = v.toReal();
        update();
    });
    // Emitted when a ripple runs to its end, not when stop() interrupts it. The value -1 means
    // that no ripple is showing, which is what paintRipple tests for; 0 would be a ripple just
    // starting.
    connect(m_rippleAnim, &QVariantAnimation::finished, this, [this] {
        m_ripple = -1;
        update();
    });
}

// The outline that paintRipple clips to, here the full rectangle of the widget.
QPainterPath InkSurface::shape() const {
    QPainterPath path;
    path.addRect(rect());
    return path;
}

// Draws a circle that grows from the pressed point while it fades. Its final radius is the
// widget's diagonal, so it covers every corner wherever the press was: a surface of 300 by 40 has
// a reach of about 303, and at m_ripple 0.5 the radius is about 151 with half the colour's alpha.
// Save and restore keep the clip and brush from leaking into the caller's later drawing.
void InkSurface::paintRipple(QPainter& painter, QColor color) const {
    if (m_ripple < 0)
        return;
    painter.save();
    painter.setClipPath(shape());
    const qreal reach = std::hypot(width(), height());
    color.setAlphaF(static_cast<float>(color.alphaF() * (1 - m_ripple)));
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(m_rippleCentre, reach * m_ripple, reach * m_ripple);
    painter.restore();
}

// Starts from the present m_hover rather than from 0 or 1, so a change of direction midway does
// not jump. If the pointer leaves at 0.6, the tint fades from 0.6 to 0, still over the full 200
// ms. Repeated calls with the same state return early and do not restart the fade.
void InkSurface::setHovered(bool hovered) {
    if (m_hovered == hovered)
        return;
    m_hovered = hovered;
    m_hoverAnim->stop();
    m_hoverAnim->setStartValue(m_hover);
    m_hoverAnim->setEndValue(hovered ? 1.0 : 0.0);
    m_hoverAnim->start();
}

void InkSurface::enterEvent(QEnterEvent* event) {
    setHovered(true);
    QWidget::enterEvent(event);
}

void InkSurface::leaveEvent(QEvent* event) {
    setHovered(false);
    QWidget::leaveEvent(event);
}

// Other buttons go to the base class, which ignores the event so that a parent may handle it. A
// left press stays here and restarts the ripple from its new centre, even if an earlier one is
// still running.
void InkSurface::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton)
        return QWidget::mousePressEvent(event);
    m_rippleCentre = event->position();
    m_rippleAnim->stop();
    m_rippleAnim->start();
}

// The tap fires on release, and only inside the surface, so dragging off cancels it. The ripple
// has begun by then and finishes either way.
void InkSurface::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onTap)
        onTap();
}

// ---- KpiCard ------------------------------------------------------------------

namespace {

QFont captionFont() {
    return AppTheme::uiFont(10, QFont::Bold, 0.5);
}

// The monospace face has fixed-width digits by itself.
QFont figureFont() {
    return AppTheme::monoFont(20, QFont::DemiBold);
}

} // namespace

KpiCard::KpiCard(const QString& label, const QString& value, QWidget* parent) : GlassPanel(parent) {
    m_label = new ThemedLabel(QString(), captionFont(), argb(palette::caption));
    m_value = new ThemedLabel(QString(), figureFont(), strongText(Brightness::dark),
                              strongText(Brightness::light));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(0);
    layout->addWidget(m_label);
    layout->addSpacing(8);
    layout->addWidget(m_value);
    layout->addStretch();
    // Filling the labels through setContent keeps the upper-casing in one place for first and
    // later texts.
    setContent(label, value);
}

void KpiCard::setContent(const QString& label, const QString& value) {
    m_label->setText(label.toUpper());
    m_value->setText(value);
}

QString KpiCard::valueText() const {
    return m_value->text();
}

// ---- LiveKpiCard --------------------------------------------------------------

LiveKpiCard::LiveKpiCard(Props props, QWidget* parent)
    : GlassPanel(parent), m_props(std::move(props)), m_start(m_props.value), m_shown(m_props.value),
      m_run(new QVariantAnimation(this)) {
    // The initialisers of m_start and m_shown read m_props, since props has already been moved
    // from. This relies on m_props being declared before both. Starting m_shown at the given value
    // makes the first number appear at once, without counting up.
    m_label = new ThemedLabel(QString(), captionFont(), argb(palette::caption));
    m_badge = new TintBox(4);
    auto* badgeRow = new QHBoxLayout(m_badge);
    badgeRow->setContentsMargins(5, 2, 6, 2);
    badgeRow->setSpacing(4);
    m_badgeDot = animatedDot(argb(palette::amber), 5);
    badgeRow->addWidget(m_badgeDot, 0, Qt::AlignVCenter);
    badgeRow->addWidget(new ThemedLabel(
        QStringLiteral("LIVE"), AppTheme::uiFont(8, QFont::Bold, 0.8), argb(palette::amber)));
    m_figure = new ThemedLabel(QString(), figureFont(), strongText(Brightness::dark),
                               strongText(Brightness::light));
    m_deltaRow = new QWidget;
    auto* deltaLayout = new QHBoxLayout(m_deltaRow);
    deltaLayout->setContentsMargins(0, 0, 0, 0);
    deltaLayout->setSpacing(4);
    m_arrow = new ThemedLabel(QString(), AppTheme::uiFont(9), argb(palette::green));
    m_delta =
        new ThemedLabel(QString(), AppTheme::uiFont(10, QFont::DemiBold), argb(palette::green));
    m_deltaLabel = new ThemedLabel(QString(), AppTheme::uiFont(8), argb(palette::caption));
    deltaLayout->addWidget(m_arrow);
    deltaLayout->addWidget(m_delta);
    deltaLayout->addWidget(m_deltaLabel);
    deltaLayout->addStretch();
    m_footnote = new ThemedLabel(QString(), AppTheme::uiFont(10), argb(palette::caption));

    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(m_label, 1);
    header->addWidget(m_badge);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addSpacing(6);
    layout->addWidget(m_figure);
    layout->addSpacing(3);
    layout->addWidget(m_deltaRow);
    layout->addWidget(m_footnote);
    layout->addStretch();

    m_run->setDuration(600);
    m_run->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_run, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& v) { showNumber(v.toDouble()); });
    // Writes the exact target as the last text of a run. A run stopped by setProps midway does not
    // emit this signal, so it cannot overwrite the number from which the next run starts.
    connect(m_run, &QVariantAnimation::finished, this, [this] {
        m_start = m_props.value;
        showNumber(m_props.value);
    });
    // Must come after the layouts are in place. applyProps calls setVisible on children, and a
    // widget shown without a parent would open as a window of its own. It leaves the figure's text
    // alone, hence the separate showNumber.
    applyProps();
    showNumber(m_shown);
}

// Labels, colours and badge change at once, while a changed value is counted towards over 600 ms.
// The old value has to be read before m_props is replaced.
void LiveKpiCard::setProps(Props props) {
    const double previousValue = m_props.value;
    m_props = std::move(props);
    applyProps();
    if (m_props.value != previousValue) {
        m_start = previousValue;
        // Counting goes on from the number on screen, not from the former target. If a run from
        // 100 to 200 has reached 150 when 300 arrives, m_start becomes 200 but the figure moves
        // from 150 to 300.
        const double from = m_shown;
        m_run->stop();
        m_run->setStartValue(from);
        m_run->setEndValue(m_props.value);
        m_run->start();
    } else if (!isCounting()) {
        // The value is the same, but its format, decimals or suffix may differ, so the text is
        // made anew. During a run this is unnecessary, because each step formats with the current
        // m_props.
        showNumber(m_props.value);
    }
}

bool LiveKpiCard::isCounting() const {
    return m_run->state() == QAbstractAnimation::Running;
}

// A format function in the props takes precedence; decimals and suffix are then not used.
QString LiveKpiCard::formatNumber(double x) const {
    if (m_props.format)
        return m_props.format(x);
    return fmtKpiNumber(x, m_props.decimals, m_props.suffix);
}

QString LiveKpiCard::shownText() const {
    return m_figure->text();
}

// Tests isHidden() rather than isVisible(), because the latter is also false while the card itself
// is not on screen. The test is needed since a hidden row keeps the text of its last delta.
QString LiveKpiCard::deltaText() const {
    return m_deltaRow->isHidden() ? QString() : m_delta->text();
}

QString LiveKpiCard::footnoteText() const {
    return m_footnote->isHidden() ? QString() : m_footnote->text();
}

// Remembers the number as well as showing it, so that setProps can continue from it when a run is
// interrupted.
void LiveKpiCard::showNumber(double x) {
    m_shown = x;
    m_figure->setText(formatNumber(x));
}

void LiveKpiCard::applyProps() {
    const Props& p = m_props;
    m_label->setText(p.label.toUpper());
    m_badge->setVisible(p.live);
    m_badgeDot->setColor(argb(p.refreshing ? palette::green : palette::amber));
    // An explicit valueColor wins over highlight, and both pass one colour twice so that it stays
    // the same in either brightness. The last branch restores the theme colours after an earlier
    // highlight.
    if (p.valueColor)
        m_figure->setColors(*p.valueColor, *p.valueColor);
    else if (p.highlight)
        m_figure->setColors(argb(palette::amber), argb(palette::amber));
    else
        m_figure->setColors(strongText(Brightness::dark), strongText(Brightness::light));

    // There is no delta without a previous value, and fmtDelta may also return none. The delta and
    // the footnote share one place: a delta hides the footnote, and with neither present both are
    // hidden.
    const std::optional<QString> delta =
        p.previous ? fmtDelta(p.value, *p.previous) : std::optional<QString>();
    m_deltaRow->setVisible(delta.has_value());
    m_footnote->setVisible(!delta && p.footnote);
    if (delta) {
        // The direction comes from the formatted text, not from the numbers. A text that begins
        // with '-' gets a red down arrow; any other, including one without a sign, gets a green up
        // arrow.
        const bool up = !delta->startsWith(QLatin1Char('-'));
        const QColor colour = argb(up ? palette::green : palette::red);
        m_arrow->setText(up ? QStringLiteral("▲") : QStringLiteral("▼"));
        m_arrow->setColors(colour, colour);
        m_delta->setText(*delta);
        m_delta->setColors(colour, colour);
        m_deltaLabel->setText(p.deltaLabel);
    }
    if (p.footnote)
        m_footnote->setText(*p.footnote);
    // paintEvent reads borderColor and highlight from the props, so the card needs a repaint even
    // when no child has changed.
    update();
}

// Draws a strip 2 pixels high along the top edge, over the panel painted by the base class.
// borderColor takes precedence over highlight; with neither there is no strip. The clip rounds the
// strip's ends at the corners.
void LiveKpiCard::paintEvent(QPaintEvent* event) {
    GlassPanel::paintEvent(event);
    const std::optional<QColor> edge =
        m_props.borderColor
            ? m_props.borderColor
            : (m_props.highlight ? std::optional<QColor>(argb(palette::amber)) : std::nullopt);
    if (!edge)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 10, 10);
    p.setClipPath(clip);
    p.fillRect(QRectF(0, 0, width(), 2), withOpacity(*edge, 0.55));
}

// ---- StatusChip ---------------------------------------------------------------

StatusChip::StatusChip(const QString& label, QColor color, bool pulse, QWidget* parent)
    : TintBox(6, parent), m_color(color), m_pulse(pulse) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(10, 5, 10, 5);
    row->setSpacing(6);
    // Both dots sit in the row and setStatus shows exactly one of them. A hidden widget takes no
    // space in a layout, so the label does not shift when the chip starts or stops pulsing.
    m_pulsing = animatedDot(color, 6);
    m_still = new Dot(color, 6);
    // The text colour of the brightness: the dark value would vanish on the light amber tint.
    m_label = new ThemedLabel(QString(), AppTheme::uiFont(11), argb(0xFFF3EEE6), argb(0xFF211A12));
    row->addWidget(m_pulsing, 0, Qt::AlignVCenter);
    row->addWidget(m_still, 0, Qt::AlignVCenter);
    row->addWidget(m_label);
    // Keeps the chip at the size its contents ask for, so a surrounding layout does not stretch
    // the tinted box.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setStatus(label, color, pulse);
}

// Used by the constructor and for later changes. Both dots are recoloured, including the hidden
// one, so the colour is right whichever is shown.
void StatusChip::setStatus(const QString& label, QColor color, bool pulse) {
    m_color = color;
    m_pulse = pulse;
    m_label->setText(label);
    m_pulsing->setColor(color);
    m_still->setColor(color);
    m_pulsing->setVisible(pulse);
    m_still->setVisible(!pulse);
}

QString StatusChip::label() const {
    return m_label->text();
}

// ---- LoadingError -------------------------------------------------------------

LoadingError::LoadingError(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(0);
    layout->addStretch();
    layout->addWidget(new GlyphLabel(glyph::error, 40, argb(palette::red)), 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    m_text = new ThemedLabel(QString(), AppTheme::uiFont(13), argb(palette::caption));
    m_text->setAlignment(Qt::AlignCenter);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_text);
    m_retry = new QPushButton(QStringLiteral("Retry"));
    m_retry->setProperty("variant", QStringLiteral("filled"));
    m_retry->setFont(AppTheme::uiFont(13, QFont::DemiBold));
    m_retry->setCursor(Qt::PointingHandCursor);
    // The handler looks up m_onRetry at the moment of the click, so setError can replace the
    // callback without connecting again.
    connect(m_retry, &QPushButton::clicked, this, [this] {
        if (m_onRetry)
            m_onRetry();
    });
    layout->addSpacing(16);
    layout->addWidget(m_retry, 0, Qt::AlignHCenter);
    layout->addStretch();
}

// An empty onRetry hides the button, for errors that cannot be retried. The test reads the member
// because the parameter has been moved from by then.
void LoadingError::setError(const QString& text, std::function<void()> onRetry) {
    m_text->setText(text);
    m_onRetry = std::move(onRetry);
    m_retry->setVisible(static_cast<bool>(m_onRetry));
}

QString LoadingError::text() const {
    return m_text->text();
}

// ---- FadingSnapshot -----------------------------------------------------------

FadingSnapshot::FadingSnapshot(QPixmap image, QWidget* parent)
    : QWidget(parent), m_image(std::move(image)) {
    // Lets clicks through to the widgets beneath, so the fading picture does not block them.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void FadingSnapshot::setOpacity(qreal opacity) {
    m_opacity = opacity;
    update();
}

void FadingSnapshot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setOpacity(m_opacity);
    p.drawPixmap(0, 0, m_image);
}

// ---- transient messages -------------------------------------------------------

namespace {

// showTransientMessage and transientMessageText find the message by this name. TransientMessage
// has no Q_OBJECT, so findChild can only check for a QLabel before casting; no other label
// directly under a window may carry the name.
const char* const kMessageName = "transientMessage";

// A message owned by its window that deletes itself when its time is up. It watches the window's
// events so that it can keep its place when the window is resized.
class TransientMessage : public QLabel {
public:
    explicit TransientMessage(QWidget* window) : QLabel(window), m_timer(new QTimer(this)) {
        setObjectName(QLatin1String(kMessageName));
        setWordWrap(true);
        setFont(AppTheme::uiFont(13));
        setContentsMargins(16, 12, 16, 12);
        m_timer->setSingleShot(true);
        connect(m_timer, &QTimer::timeout, this, &QObject::deleteLater);
        window->installEventFilter(this);
    }
    // Serves both a new message and one already on screen: starting the timer again gives the new
    // text its full time. The text is set before place(), which measures it. Backgrounds with a
    // lightness above 0.6 get dark text, others light text; white, at 1.0, gets dark. raise()
    // brings the message above siblings created after it.
    void present(const QString& text, QColor background, int milliseconds) {
        setText(text);
        m_background = background;
        QPalette pal = palette();
        pal.setColor(QPalette::WindowText,
                     background.lightnessF() > 0.6 ? argb(0xFF211A12) : argb(0xFFF3EEE6));
        setPalette(pal);
        place();
        show();
        raise();
        m_timer->start(milliseconds);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before QLabel::paintEvent opens its own, as a
            // widget can have only one active painter at a time.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(m_background);
            p.drawRoundedRect(QRectF(rect()), 6, 6);
        }
        QLabel::paintEvent(event);
    }
    // The window already has its new size when the resize event arrives, so place() can read it.
    // Returning false lets the window handle the event as usual.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parent() && event->type() == QEvent::Resize)
            place();
        return false;
    }

private:
    // Centres the message 40 pixels above the window's bottom edge, between 120 and 560 wide. A
    // window 1000 wide gives 560 at x 220; one 400 wide gives 352 at x 24. The width is fixed
    // before adjustSize, so that the height follows from the wrapped text, and the move needs that
    // height.
    void place() {
        auto* window = parentWidget();
        const int w = std::min(560, window->width() - 48);
        setFixedWidth(std::max(120, w));
        adjustSize();
        move((window->width() - width()) / 2, window->height() - height() - 40);
    }
    QTimer* m_timer;
    QColor m_background;
};

} // namespace

// Each window has at most one message at a time: an existing one is reused with the new text,
// colour and duration. The anchor is used only to find the window and must not be null.
void showTransientMessage(QWidget* anchor, const QString& text, QColor background,
                          int milliseconds) {
    QWidget* window = anchor->window();
    auto* message = window->findChild<TransientMessage*>(QLatin1String(kMessageName),
                                                         Qt::FindDirectChildrenOnly);
    if (!message)
        message = new TransientMessage(window);
    message->present(text, background, milliseconds);
}

// Returns nothing when the anchor's window has no message, which differs from a message with an
// empty text.
std::optional<QString> transientMessageText(QWidget* anchor) {
    auto* message = anchor->window()->findChild<TransientMessage*>(QLatin1String(kMessageName),
                                                                   Qt::FindDirectChildrenOnly);
    if (!message)
        return std::nullopt;
    return message->text();
}

// ---- CursorListTile -----------------------------------------------------------

CursorListTile::CursorListTile(QWidget* leading, const QString& title, const QString& subtitle,
                               QWidget* trailing, std::function<void()> tap, QWidget* parent)
    : CursorListTile(
          leading, new ThemedLabel(title, AppTheme::uiFont(13), argb(0xFFF3EEE6), argb(0xFF211A12)),
          subtitle.isEmpty()
              ? nullptr
              : new ThemedLabel(subtitle, AppTheme::uiFont(11), argb(palette::caption)),
          trailing, std::move(tap), parent) {}

// The other constructor ends here too, passing null for an empty subtitle so that no blank line is
// left. leading, subtitle and trailing may be null, but title is added unchecked and must exist.
// The layout makes the given widgets children of the tile, which then owns them.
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
    // The stretch gives the text column all spare width, which pushes trailing to the right edge.
    row->addLayout(column, 1);
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignVCenter);
}

// The hover tint goes down first and the ripple over it. The tint's opacity follows the hover
// fade: at a progress of 0.5 it is 0.04, half of its full 0.08.
void CursorListTile::paintEvent(QPaintEvent*) {
    QPainter p(this);
    if (hoverProgress() > 0)
        p.fillRect(rect(), withOpacity(argb(0xFFE88CA6), 0.08 * hoverProgress()));
    p.setRenderHint(QPainter::Antialiasing);
    paintRipple(p, withOpacity(argb(0xFFE88CA6), 0.12));
}

} // namespace quorvane
