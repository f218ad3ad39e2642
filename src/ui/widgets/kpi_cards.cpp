/*
 * Builds two cards on a glass panel: one shows text shortened to the card's width, the other a
 * number that it animates. KpiCard keeps the full text and derives the shown text from it in
 * fitValue, on new content and on resize. LiveKpiCard keeps its inputs in m_props; applyProps
 * turns them into colours, texts and visibility, while showNumber updates the figure and m_shown
 * together. setProps stores the inputs before it decides on a count, so the frames that follow
 * already format with the new ones.
 */
#include "widgets/kpi_cards.h"

#include "utils/formatters.h"
#include "widgets/labels.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quorvane {

namespace {

QColor strongText(Brightness b) {
    return AppTheme::colors(b).strongText;
}

} // namespace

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
    // Comes last because fitValue reads the margins of the installed layout and writes to m_value.
    setContent(label, value);
}

void KpiCard::setContent(const QString& label, const QString& value) {
    m_label->setText(label.toUpper());
    m_fullValue = value;
    fitValue();
}

QString KpiCard::shownValueText() const {
    return m_value->text();
}

void KpiCard::resizeEvent(QResizeEvent* event) {
    GlassPanel::resizeEvent(event);
    fitValue();
}

// Starts from m_fullValue each time, not from the label's text, so a card that grows again gets
// back what was cut.
void KpiCard::fitValue() {
    const QMargins margins = layout()->contentsMargins();
    const int width = std::max(0, this->width() - margins.left() - margins.right());
    const QFontMetrics metrics(m_value->font());
    QStringList lines = m_fullValue.split(QLatin1Char('\n'));
    bool cut = false;
    // Each line is shortened by itself; one cut line is enough to put the whole text in the
    // tooltip.
    for (QString& line : lines) {
        const QString fitted = metrics.elidedText(line, Qt::ElideRight, width);
        cut = cut || fitted != line;
        line = fitted;
    }
    m_value->setText(lines.join(QLatin1Char('\n')));
    // The tooltip takes its look from the style sheet of the widget it
    // belongs to.
    if (cut)
        AppTheme::applyStyleSheet(this);
    setToolTip(cut ? m_fullValue : QString());
}

// ---- LiveKpiCard --------------------------------------------------------------

LiveKpiCard::LiveKpiCard(Props props, QWidget* parent)
    : GlassPanel(parent), m_props(std::move(props)), m_start(m_props.value), m_shown(m_props.value),
      m_run(new QVariantAnimation(this)) {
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
    // A widget rather than a bare layout, so that arrow, delta and label hide together.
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
    // After a full count the start equals the value again. stop() does not emit finished, so for
    // an interrupted count m_start stays as setProps left it.
    connect(m_run, &QVariantAnimation::finished, this, [this] {
        m_start = m_props.value;
        showNumber(m_props.value);
    });
    // The layouts have given the child widgets their parents by now; setVisible(true) on a widget
    // without a parent would open it as a window.
    applyProps();
    showNumber(m_shown);
}

void LiveKpiCard::setProps(Props props) {
    const double previousValue = m_props.value;
    m_props = std::move(props);
    applyProps();
    if (m_props.value != previousValue) {
        // m_start records the previous target, but the count runs from the number on screen, so an
        // interruption causes no jump. If a count from 100 to 200 is replaced by 300 while 150
        // shows, m_start is 200 and the animation runs from 150 to 300.
        m_start = previousValue;
        const double from = m_shown;
        m_run->stop();
        m_run->setStartValue(from);
        m_run->setEndValue(m_props.value);
        m_run->start();
    } else if (!isCounting()) {
        // The value is the same, but format, decimals or suffix may differ, so the figure is
        // written again. During a count the next frame does this.
        showNumber(m_props.value);
    }
}

bool LiveKpiCard::isCounting() const {
    return m_run->state() == QAbstractAnimation::Running;
}

QString LiveKpiCard::formatNumber(double x) const {
    // A given format takes over completely; decimals and suffix then have no effect. It also
    // receives the values in between during a count, so it must cope with fractions.
    if (m_props.format)
        return m_props.format(x);
    return fmtKpiNumber(x, m_props.decimals, m_props.suffix);
}

QString LiveKpiCard::shownText() const {
    return m_figure->text();
}

QString LiveKpiCard::deltaText() const {
    // isHidden reflects the row's own state; isVisible would also be false while the card itself
    // is not on screen.
    return m_deltaRow->isHidden() ? QString() : m_delta->text();
}

QString LiveKpiCard::footnoteText() const {
    return m_footnote->isHidden() ? QString() : m_footnote->text();
}

void LiveKpiCard::showNumber(double x) {
    m_shown = x;
    m_figure->setText(formatNumber(x));
}

void LiveKpiCard::applyProps() {
    const Props& p = m_props;
    m_label->setText(p.label.toUpper());
    m_badge->setVisible(p.live);
    m_badgeDot->setColor(argb(p.refreshing ? palette::green : palette::amber));
    // An explicit colour wins over highlight, and both replace the theme pair with one colour for
    // either brightness.
    if (p.valueColor)
        m_figure->setColors(*p.valueColor, *p.valueColor);
    else if (p.highlight)
        m_figure->setColors(argb(palette::amber), argb(palette::amber));
    else
        m_figure->setColors(strongText(Brightness::dark), strongText(Brightness::light));

    const std::optional<QString> delta =
        p.previous ? fmtDelta(p.value, *p.previous) : std::optional<QString>();
    m_deltaRow->setVisible(delta.has_value());
    // The footnote gives way to a delta: it shows only when there is no previous value or fmtDelta
    // returns nothing.
    m_footnote->setVisible(!delta && p.footnote);
    if (delta) {
        // Only a leading minus counts as down, so an unsigned zero would get the green arrow.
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
    update();
}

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
    // The clip rounds the ends of the 2 unit strip, so that it follows corners of radius 10.
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 10, 10);
    p.setClipPath(clip);
    p.fillRect(QRectF(0, 0, width(), 2), withOpacity(*edge, 0.55));
}

} // namespace quorvane
