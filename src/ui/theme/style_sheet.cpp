/*
 * Builds the application's style sheet from a colour table and keeps it applied as the theme
 * changes. install() records the brightness, sets style, palette and font, hands new sheets to the
 * widgets in g_styled, and then sends every widget a style change. applyStyleSheet() and
 * makeTransparent() both go through applySheet(), which takes a cached sheet and enters the widget
 * in that list. The brightness and the list are plain globals shared by all of these.
 */
#include "theme/app_theme.h"

#include <QApplication>
#include <QEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>

#include <optional>
#include <vector>

namespace quorvane {

namespace {

// install() must set this before anything else, since currentSheet() and current() read it.
Brightness g_current = Brightness::dark;
// The widgets given a sheet, so a theme change can give them the new one.
struct StyledWidget {
    // Goes null when the widget is deleted. The list owns nothing.
    QPointer<QWidget> widget;
    bool scrollBarOnly;
};
std::vector<StyledWidget> g_styled;

// Each widget parses its own copy of a sheet, so a scroll bar is given only
// the rules that can match it.
const QString& currentSheet(bool scrollBarOnly) {
    // Index 0 holds the full sheet, index 1 only the scroll bar rules. Both are rebuilt together
    // when the brightness differs from the one they were built for; an empty optional differs from
    // any brightness, so the first call builds too.
    static QString sheets[2];
    static std::optional<Brightness> built;
    if (built != g_current) {
        sheets[0] = AppTheme::styleSheet(g_current);
        // The filter works line by line, so a scroll bar rule has to stay on a single line of the
        // sheet. A continuation line would not start with QScrollBar and would be dropped.
        QStringList scrollBarRules = sheets[0].split(QLatin1Char('\n'));
        scrollBarRules.removeIf(
            [](const QString& line) { return !line.startsWith(QLatin1String("QScrollBar")); });
        sheets[1] = scrollBarRules.join(QLatin1Char('\n'));
        built = g_current;
    }
    return sheets[scrollBarOnly ? 1 : 0];
}

// Has to run before a loop that uses the pointers unchecked, as the one in install() does.
void forgetDeleted() {
    std::erase_if(g_styled, [](const StyledWidget& styled) { return styled.widget.isNull(); });
}

void applySheet(QWidget* widget, bool scrollBarOnly) {
    const QString& sheet = currentSheet(scrollBarOnly);
    // Setting a sheet makes Qt parse it and restyle the widget, so an unchanged one is skipped.
    if (widget->styleSheet() == sheet)
        return;
    // A sheet already present is taken to mean that the widget is listed, which keeps repeated
    // calls from adding it twice.
    if (widget->styleSheet().isEmpty()) {
        forgetDeleted(); // pop-ups come and go
        g_styled.push_back({widget, scrollBarOnly});
    }
    widget->setStyleSheet(sheet);
}

QString cssColor(const QColor& c) {
    // The alpha is written as a fraction with three decimals: argb(0x59000000) has alpha 89 of 255
    // and becomes rgba(0,0,0,0.349).
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

} // namespace

Brightness AppTheme::current() {
    return g_current;
}

QString AppTheme::styleSheet(Brightness b) {
    // Colours come from the argument, not from g_current, so either theme's sheet can be built at
    // any time.
    const ThemeColors& c = colors(b);
    const bool dark = b == Brightness::dark;
    const QString field = cssColor(dark ? argb(0x59000000) : QColor(Qt::white));
    QString sheet = QStringLiteral(R"(
QToolTip { color: %text; background: %surface; border: 1px solid %hairline; padding: 4px 6px; }
QLineEdit, QPlainTextEdit, QTextEdit, QSpinBox, QDoubleSpinBox, QComboBox {
  color: %text; background: %field; border: 1px solid %hairline; border-radius: 6px;
  padding: 10px 12px; selection-background-color: %accent; selection-color: %onPrimary; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QSpinBox:focus, QDoubleSpinBox:focus,
QComboBox:focus { border: 1px solid %accent; }
QComboBox QAbstractItemView { color: %text; background: %surface; border: 1px solid %hairline;
  selection-background-color: rgba(231,162,58,0.141); selection-color: %text; }
QPushButton { color: %text; background: transparent; border: 1px solid %hairline;
  border-radius: 6px; padding: 10px 16px; font-weight: 500; }
QPushButton:hover { background: rgba(231,162,58,0.141); }
QPushButton:disabled { color: %muted; }
QPushButton:checked { color: %accent; background: rgba(231,162,58,0.141); border-color: %accent; }
QPushButton[segment="first"] { border-top-right-radius: 0; border-bottom-right-radius: 0; }
QPushButton[segment="middle"] { border-radius: 0; }
QPushButton[segment="last"] { border-top-left-radius: 0; border-bottom-left-radius: 0; }
QPushButton#refreshButton { color: %secondaryText; }
QPushButton[variant="filled"] { color: %onPrimary; background: %accent; border: none; font-weight: 600; }
QPushButton[variant="filled"]:hover { background: %accentHover; }
QPushButton[variant="text"] { color: %accent; background: transparent; border: none;
  padding: 4px 8px; border-radius: 6px; }
QPushButton[variant="text"]:hover { background: rgba(231,162,58,0.141); }
QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; border: none; }
QScrollBar:vertical { width: 8px; background: transparent; margin: 0; }
QScrollBar:horizontal { height: 8px; background: transparent; margin: 0; }
QScrollBar::handle { background: %scrollThumb; border-radius: 4px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QFrame#divider { background: %hairline; border: none; min-height: 1px; max-height: 1px; }
QFrame#card { background: %surface; border: 1px solid %hairline; border-radius: 10px; }
QProgressBar { border: none; background: %hairline; border-radius: 2px; max-height: 4px; }
QProgressBar::chunk { background: %accent; border-radius: 2px; }
QMenu { color: %text; background: %surface; border: 1px solid %hairline; }
QMenu::item:selected { background: rgba(231,162,58,0.141); }
QHeaderView::section { color: %secondaryText; background: transparent; border: none;
  border-bottom: 1px solid %hairline; padding: 6px 8px; }
QTableView { color: %text; background: transparent; gridline-color: %hairline; border: none;
  selection-background-color: rgba(231,162,58,0.141); selection-color: %text; }
)");
    // The order matters, because replacement is plain text: %accentHover must come before %accent,
    // or it would turn into a colour followed by the letters Hover.
    const QList<std::pair<QString, QColor>> values{
        {QStringLiteral("%text"), c.text},
        {QStringLiteral("%surface"), c.surface},
        {QStringLiteral("%hairline"), c.hairline},
        {QStringLiteral("%accentHover"), c.accent.lighter(110)},
        {QStringLiteral("%accent"), c.accent},
        {QStringLiteral("%onPrimary"), c.onPrimary},
        {QStringLiteral("%muted"), c.muted},
        {QStringLiteral("%scrollThumb"), withOpacity(c.accent, 0.45)},
        {QStringLiteral("%secondaryText"), c.secondaryText},
    };
    sheet.replace(QStringLiteral("%field"), field);
    for (const auto& [key, colour] : values)
        sheet.replace(key, cssColor(colour));
    return sheet;
}

void AppTheme::install(QApplication& app, Brightness brightness) {
    g_current = brightness;
    const ThemeColors& c = colors(brightness);
    // Later theme changes find Fusion in place and do not create the style again.
    if (app.style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
        app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette pal;
    pal.setColor(QPalette::Window, c.pageBackground);
    pal.setColor(QPalette::WindowText, c.text);
    pal.setColor(QPalette::Base, c.surface);
    pal.setColor(QPalette::AlternateBase, c.pageBackground);
    pal.setColor(QPalette::Text, c.text);
    pal.setColor(QPalette::Button, c.surface);
    pal.setColor(QPalette::ButtonText, c.text);
    pal.setColor(QPalette::Highlight, c.accent);
    pal.setColor(QPalette::HighlightedText, c.onPrimary);
    pal.setColor(QPalette::Link, c.accent);
    pal.setColor(QPalette::PlaceholderText, c.muted);
    pal.setColor(QPalette::ToolTipBase, c.surface);
    pal.setColor(QPalette::ToolTipText, c.text);
    pal.setColor(QPalette::Mid, c.hairline);
    // A setColor without a group writes all groups, so these disabled colours must follow the
    // general ones or be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::WindowText, c.muted);
    pal.setColor(QPalette::Disabled, QPalette::Text, c.muted);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, c.muted);
    app.setPalette(pal);
    app.setFont(uiFont(13));
    // The loop below dereferences each entry without a null check.
    forgetDeleted();
    for (const StyledWidget& styled : g_styled)
        styled.widget->setStyleSheet(currentSheet(styled.scrollBarOnly));
    // Widgets that draw in the theme's colours take them up again on a style
    // change; most of them have no sheet that would send one. A handler may
    // delete other widgets.
    std::vector<QPointer<QWidget>> widgets;
    for (QWidget* widget : QApplication::allWidgets())
        widgets.emplace_back(widget);
    for (const QPointer<QWidget>& widget : widgets) {
        QEvent changed(QEvent::StyleChange);
        if (widget)
            QCoreApplication::sendEvent(widget, &changed);
    }
}

void AppTheme::applyStyleSheet(QWidget* root) {
    // Qt applies a widget's sheet to its descendants too, so one call on the root covers the tree
    // below it.
    applySheet(root, false);
}

// Call this after setWidget: contents set later would have their background filled again. An area
// without contents is accepted.
void AppTheme::makeTransparent(QScrollArea* area) {
    area->setFrameShape(QFrame::NoFrame);
    area->viewport()->setAutoFillBackground(false);
    // setWidget turns the contents' background filling on.
    if (QWidget* contents = area->widget())
        contents->setAutoFillBackground(false);
    // The bars get sheets of their own, so they are styled even when no ancestor has one.
    applySheet(area->verticalScrollBar(), true);
    applySheet(area->horizontalScrollBar(), true);
}

} // namespace quorvane
