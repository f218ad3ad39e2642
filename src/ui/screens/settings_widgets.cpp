/*
 * Builds the settings page's widgets from plain Qt parts and paints by hand what the style does
 * not give. Values come in through setters such as setMode() and setFormat(). A user's choice goes
 * out through the std::function members onChoose and onFormatChosen, which the setters do not
 * call, so filling the page from stored settings does not report back. ResetDialog answers through
 * the QDialog result instead. Child widgets end up owned by the widget whose layout holds them, so
 * nothing here deletes one by hand.
 */
#include "screens/settings_widgets.h"

#include "services/settings_actions.h"
#include "widgets/cursor_shell.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QStyleOptionComboBox>
#include <QStylePainter>
#include <QVBoxLayout>

namespace quorvane {

namespace {

namespace glyphs {
// These code points lie in Unicode's private use area, so they show as icons only when drawn with
// the icon font.
constexpr char16_t brightnessAuto = 0xe1ab;
constexpr char16_t lightMode = 0xe518;
constexpr char16_t darkMode = 0xe51c;
} // namespace glyphs

// The dialog keeps the dark surface in both themes, so its text stays light.
constexpr quint32 kDialogSurface = 0xFF16131C;
constexpr quint32 kDialogText = 0xFFF3EEE6;
constexpr quint32 kDialogSecondary = 0xFFA79FB0;

// A drop-down whose arrow is a thin chevron in the caption grey. The style's
// own arrow sits in a sunken box, which the light theme showed as a dark
// frame inside the white field.
class DropDown : public QComboBox {
protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionComboBox option;
        initStyleOption(&option);
        // Without this sub-control the style draws the field and its frame but no arrow. The label
        // is a separate control element and has to come after the field, which would otherwise be
        // painted over it.
        option.subControls &= ~QStyle::SC_ComboBoxArrow;
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(
            QPen(argb(palette::caption), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        // The chevron's centre sits 18 px from the right edge. At the width of 110 that
        // CollectorBox sets, its x is 92 and the line runs from 88 down to the middle and up to
        // 96.
        const QPointF centre(width() - 18.0, height() / 2.0);
        const QPointF chevron[] = {centre + QPointF(-4, -2), centre + QPointF(0, 2),
                                   centre + QPointF(4, -2)};
        painter.drawPolyline(chevron, 3);
    }
};

// Takes the muted colour of both themes rather than the current one. The label has no parent yet;
// the layout it is added to gives it one.
ThemedLabel* mutedLabel(const QString& text, qreal px) {
    return new ThemedLabel(text, AppTheme::uiFont(px), AppTheme::colors(Brightness::dark).muted,
                           AppTheme::colors(Brightness::light).muted);
}

} // namespace

// ---- LabeledField -------------------------------------------------------------

LabeledField::LabeledField(const QString& label, const QString& hint, QWidget* parent)
    : QWidget(parent), m_edit(new QLineEdit) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(mutedLabel(label, 12));
    column->addWidget(m_edit);
    // An empty hint adds no row at all, so the field takes no extra height; CollectorBox builds
    // both of its fields this way.
    if (!hint.isEmpty()) {
        auto* hintLine = mutedLabel(hint, 12);
        hintLine->setWordWrap(true);
        hintLine->setContentsMargins(12, 0, 12, 0);
        column->addWidget(hintLine);
    }
    // The caption is a separate label, so the edit needs the name itself for a screen reader to
    // announce it.
    m_edit->setAccessibleName(label);
}

QString LabeledField::text() const {
    return m_edit->text();
}

void LabeledField::setText(const QString& text) {
    m_edit->setText(text);
}

// ---- GlyphToggle --------------------------------------------------------------

GlyphToggle::GlyphToggle(char16_t glyph, QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph) {
    setCursor(Qt::PointingHandCursor);
    // Focus comes by Tab and not by a click, so clicking the glyph leaves the cursor in the text
    // field being edited.
    setFocusPolicy(Qt::TabFocus);
    // Uses the 28 × 28 of this class's sizeHint(). A virtual call in a constructor does not reach
    // a subclass, so an override there would not change this size.
    setFixedSize(sizeHint());
}

void GlyphToggle::setGlyph(char16_t glyph) {
    m_glyph = glyph;
    update();
}

void GlyphToggle::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const ThemeColors& c = AppTheme::currentColors();
    p.setPen(underMouse() ? c.text : c.muted);
    p.setFont(AppTheme::iconFont(20));
    p.drawText(rect(), Qt::AlignCenter, QString(QChar(m_glyph)));
}

// ---- ThemeSelector ------------------------------------------------------------

ThemeSelector::ThemeSelector(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const struct {
        ThemeMode mode;
        char16_t glyph;
        const char* label;
        const char* position;
    } segments[] = {
        {ThemeMode::system, glyphs::brightnessAuto, "System", "first"},
        {ThemeMode::light, glyphs::lightMode, "Light", "middle"},
        {ThemeMode::dark, glyphs::darkMode, "Dark", "last"},
    };
    for (const auto& s : segments) {
        auto* button = new GlyphButton(s.glyph, 18, QString::fromLatin1(s.label));
        button->setCheckable(true);
        // Tells the end segments from the middle one for style sheet selectors. It is set before
        // the button is first shown, so the first styling already sees it.
        button->setProperty("segment", QString::fromLatin1(s.position));
        const ThemeMode mode = s.mode;
        connect(button, &QPushButton::clicked, this, [this, mode] {
            // A click on a checkable button toggles it, so clicking the selected segment would
            // leave none checked. setMode() checks it again and unchecks the others before
            // onChoose hears of the choice.
            setMode(mode);
            if (onChoose)
                onChoose(mode);
        });
        row->addWidget(button, 1);
        m_segments.emplace_back(mode, button);
    }
    // Checks the segment that matches the initial m_mode; until this call no button is checked.
    setMode(ThemeMode::dark);
}

// Keeps exactly the segment of the given mode checked. setChecked() does not emit clicked, so
// onChoose stays silent and this can be called from inside onChoose without a loop.
void ThemeSelector::setMode(ThemeMode mode) {
    m_mode = mode;
    for (const auto& [m, button] : m_segments)
        button->setChecked(m == mode);
}

QPushButton* ThemeSelector::segment(ThemeMode mode) const {
    for (const auto& [m, button] : m_segments)
        if (m == mode)
            return button;
    return nullptr;
}

// ---- BusyButton ---------------------------------------------------------------

BusyButton::BusyButton(const QString& label, QWidget* parent)
    : QPushButton(label, parent), m_label(label), m_spinner(new Spinner(this)) {
    m_spinner->setFixedSize(20, 20);
    m_spinner->hide();
    setCursor(Qt::PointingHandCursor);
}

void BusyButton::setBusy(bool busy) {
    // A second setBusy(true) must stop here: the label is already empty, so sizeHint() would give
    // a smaller size and the button would shrink.
    if (busy == m_busy)
        return;
    m_busy = busy;
    if (busy) {
        // Keep the size the label gave the button.
        setMinimumSize(sizeHint());
        setText(QString());
    } else {
        // The text comes back from m_label, which is set once in the constructor. A text given
        // through setText() in between is replaced by it.
        setText(m_label);
        // Drops the minimum taken while busy, so the layout can size the button freely again.
        setMinimumSize(0, 0);
    }
    setEnabled(!busy);
    m_spinner->setVisible(busy);
    // Starting to be busy need not change the size, so no resize event may follow and the spinner
    // is centred here as well. In a 96 × 32 button it lands at (38, 6).
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

void BusyButton::resizeEvent(QResizeEvent* event) {
    QPushButton::resizeEvent(event);
    m_spinner->move((width() - m_spinner->width()) / 2, (height() - m_spinner->height()) / 2);
}

// ---- CollectorBox -------------------------------------------------------------

CollectorBox::CollectorBox(const QString& label, QWidget* parent)
    : QWidget(parent), m_format(new DropDown),
      m_pattern(new LabeledField(QStringLiteral("File pattern"), QString())),
      m_paths(new LabeledField(QStringLiteral("Paths (semicolon-separated)"), QString())) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(12, 10, 12, 12);
    column->setSpacing(8);
    auto* header = new QHBoxLayout;
    header->setSpacing(8);
    const ThemeColors& dark = AppTheme::colors(Brightness::dark);
    const ThemeColors& light = AppTheme::colors(Brightness::light);
    header->addWidget(
        new ThemedLabel(label, AppTheme::uiFont(13, QFont::DemiBold), dark.text, light.text), 1);
    for (const LogFormatChoice& choice : logFormatChoices())
        m_format->addItem(choice.label, choice.value);
    m_format->setFixedWidth(110);
    m_format->setAccessibleName(label + QStringLiteral(" log format"));
    header->addWidget(m_format);
    column->addLayout(header);
    column->addWidget(m_pattern);
    column->addWidget(m_paths);
    // The activated signal comes from a user's pick and not from setCurrentIndex(), so setFormat()
    // does not trigger onFormatChosen. Listening to currentIndexChanged would echo each loaded
    // value back.
    connect(m_format, &QComboBox::activated, this, [this](int index) {
        if (onFormatChosen)
            onFormatChosen(m_format->itemData(index).toString());
    });
}

void CollectorBox::setFormat(const QString& value) {
    // findData() gives -1 when no item holds the value. An added item stays in the list, so asking
    // for the same unknown value again finds it and makes no duplicate.
    int index = m_format->findData(value);
    if (index < 0) {
        // A format this version does not know: shown by its value, sent back unchanged.
        m_format->addItem(value, value);
        index = m_format->count() - 1;
    }
    m_format->setCurrentIndex(index);
}

void CollectorBox::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(AppTheme::currentColors().hairline, 1));
    p.setBrush(Qt::NoBrush);
    // The half-pixel inset puts the 1 px line on pixel centres, so it stays sharp and is not cut
    // off at the widget's edge.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

// ---- ResetDialog --------------------------------------------------------------

ResetDialog::ResetDialog(const QString& text, QWidget* parent)
    : QDialog(parent), m_question(text), m_cancel(new QPushButton(QStringLiteral("Cancel"))),
      m_reset(new QPushButton(QStringLiteral("Reset"))) {
    setWindowTitle(QStringLiteral("Reset Database"));
    setModal(true);
    setMinimumWidth(380);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 22, 16, 12);
    column->setSpacing(14);
    column->addWidget(new ThemedLabel(QStringLiteral("Reset Database"),
                                      AppTheme::displayFont(18, QFont::Bold), argb(kDialogText)));
    auto* body = new ThemedLabel(text, AppTheme::uiFont(13), argb(kDialogSecondary));
    body->setWordWrap(true);
    column->addWidget(body);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    for (QPushButton* button : {m_cancel, m_reset}) {
        button->setProperty("variant", QStringLiteral("text"));
        button->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(button);
    }
    // A style sheet on the button itself takes precedence over those of its ancestors, so the red
    // text wins over the "text" variant's colour.
    m_reset->setStyleSheet(QStringLiteral("QPushButton { color: #EE6B64; }"));
    column->addLayout(buttons);
    // Cancel ends in reject(), as Escape and closing the window do in QDialog, so accept() is
    // reached through Reset alone.
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_reset, &QPushButton::clicked, this, &QDialog::accept);
    // Enter answers no unless the user has moved to Reset first.
    m_cancel->setDefault(true);
}

void ResetDialog::paintEvent(QPaintEvent*) {
    // Fills the whole dialog with the fixed dark surface, which the light text colours above rely
    // on in the light theme.
    QPainter(this).fillRect(rect(), argb(kDialogSurface));
}

} // namespace quorvane
