/*
 * Builds the application's look from two colour tables, one per brightness: a palette, a style
 * sheet, fonts from embedded files and a few painted widgets. Installing a theme first records its
 * brightness in one file-level variable, which the glass and background widgets read while
 * painting instead of keeping theme colours themselves. Fonts are registered on first demand, and
 * their family names are kept for later requests. A shadow or pulsing halo reaches outside its
 * widget, so it is a separate sibling that an event filter keeps in place. The blurred shadow and
 * the background glows are cached as pictures, because drawing them anew on each repaint would be
 * costly.
 */
#include "theme/app_theme.h"

#include <QApplication>
#include <QDirIterator>
#include <QEasingCurve>
#include <QFontDatabase>
#include <QHash>
#include <QLoggingCategory>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QStyle>
#include <QStyleFactory>
#include <QVariantAnimation>

#include <cmath>
#include <vector>

namespace quorvane {

// Debug and info messages of this category are off by default; warnings get through.
Q_LOGGING_CATEGORY(lcUiTheme, "quorvane.theme", QtWarningMsg)

QColor withOpacity(QColor color, double opacity) {
    // Replaces the alpha the colour had instead of scaling it. The parameter is a copy, so the
    // caller's colour stays as it was.
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

namespace {

// Written only by install() and read through current(). A change repaints nothing by itself; the
// widgets react to the style and palette events that follow it.
Brightness g_current = Brightness::dark;

// Family names as the font files report them. An empty name means that no file filled that role,
// except that mono then gets a system family.
struct Families {
    QString ui;
    QString display;
    QString mono;
    QString iconsOutlined;
    QString iconsFilled;
};
Families g_families;
// Set at the first attempt whatever its result, so missing files are not searched for again on
// each font request.
bool g_fontsTried = false;

// Writes a colour in style sheet syntax with a fractional alpha: the dark accent at 0.45 becomes
// rgba(231,162,58,0.450). QString::number ignores the locale, so the decimal separator is a point
// everywhere.
QString cssColor(const QColor& c) {
    return QStringLiteral("rgba(%1,%2,%3,%4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(QString::number(c.alphaF(), 'f', 3));
}

// Logical units are pixels at scale 1; fractional sizes go to the nearest pixel.
QFont makeFont(const QString& family, qreal px, int weight, qreal letterSpacing) {
    QFont font;
    // Without a family the font keeps the application's default face, which is how a missing type
    // face degrades.
    if (!family.isEmpty())
        font.setFamilies({family});
    // 12.6 becomes 13, and a size that rounds to 0 becomes 1, because Qt rejects pixel sizes of
    // zero or less.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
    font.setWeight(static_cast<QFont::Weight>(weight));
    if (letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

} // namespace

// Both tables are built on first use and live until the program ends, so callers may keep the
// reference. The values are positional and must follow the field order of ThemeColors.
const ThemeColors& AppTheme::colors(Brightness brightness) {
    static const ThemeColors dark{
        argb(0xFF0C0A10), argb(0xFF16131C), argb(0xFFF3EEE6), argb(0xFFFBF7F0), argb(0xFFA79FB0),
        argb(0xFF6F6779), argb(0xFFE7A23A), argb(0xFF33C7B0), argb(0x14FFFFFF), argb(0xFF0C0A10)};
    static const ThemeColors light{
        argb(0xFFF6F1E7), argb(0xFFFFFFFF), argb(0xFF211A12), argb(0xFF211A12), argb(0xFF6B6155),
        argb(0xFF928778), argb(0xFFB5761F), argb(0xFF0E8C79), argb(0x1A140B08), argb(0xFFFFFFFF)};
    return brightness == Brightness::dark ? dark : light;
}

Brightness AppTheme::current() {
    return g_current;
}

// The shadow's spread is negative in both themes (-12 and -14), so the shape that casts it is
// smaller than the panel and the blur shows mainly on the side the offset points to.
GlassDecoration AppTheme::glassDecoration(Brightness brightness) {
    if (brightness == Brightness::dark)
        return {argb(0x0BFFFFFF),
                withOpacity(Qt::white, 0.07),
                colors(brightness).hairline,
                10,
                withOpacity(Qt::black, 0.45),
                QPointF(0, 12),
                32,
                -12};
    return {argb(0xB8FFFFFF),
            withOpacity(Qt::white, 0.90),
            colors(brightness).hairline,
            10,
            withOpacity(argb(0xFF211A12), 0.10),
            QPointF(0, 10),
            28,
            -14};
}

bool AppTheme::loadFonts() {
    if (g_fontsTried)
        return !g_families.ui.isEmpty();
    // Set before the loop, so even a run that finds nothing counts as the one attempt.
    g_fontsTried = true;
    QDirIterator it(QStringLiteral(":/fonts"), QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        const int id = QFontDatabase::addApplicationFont(path);
        if (id < 0) {
            qCWarning(lcUiTheme) << "font not loaded:" << path;
            continue;
        }
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (families.isEmpty())
            continue;
        // The family names come from the files themselves (they differ
        // between the woff and woff2 builds of one face).
        const QString name = it.fileName();
        // The file name decides the role. The outlined icons must be tested before the plain ones,
        // since "material-icons" is also a prefix of "material-icons-outlined" and would claim
        // both. If several files match one role, the last one listed wins; a file that matches
        // none stays registered but fills no role.
        QString* slot =
            name.startsWith(QLatin1String("instrument-sans"))           ? &g_families.ui
            : name.startsWith(QLatin1String("bricolage-grotesque"))     ? &g_families.display
            : name.startsWith(QLatin1String("jetbrains-mono"))          ? &g_families.mono
            : name.startsWith(QLatin1String("material-icons-outlined")) ? &g_families.iconsOutlined
            : name.startsWith(QLatin1String("material-icons"))          ? &g_families.iconsFilled
                                                                        : nullptr;
        if (slot)
            *slot = families.first();
    }
    // Taken before the fallback for mono below, which would otherwise make a missing face look
    // present. Icon faces do not count here; iconsAvailable() answers for them.
    const bool complete =
        !g_families.ui.isEmpty() && !g_families.display.isEmpty() && !g_families.mono.isEmpty();
    if (!complete)
        qWarning("quorvane: the embedded type faces are missing; using the system's faces");
    if (g_families.mono.isEmpty())
        g_families.mono = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    return complete;
}

bool AppTheme::iconsAvailable() {
    loadFonts();
    // Both styles are required, so a caller can choose either one after a single check.
    return !g_families.iconsOutlined.isEmpty() && !g_families.iconsFilled.isEmpty();
}

QFont AppTheme::uiFont(qreal px, int weight, qreal letterSpacing) {
    loadFonts();
    return makeFont(g_families.ui, px, weight, letterSpacing);
}

QFont AppTheme::displayFont(qreal px, int weight, qreal letterSpacing) {
    loadFonts();
    // Falls back to the UI face first; if that is missing too, makeFont() leaves the default face.
    return makeFont(g_families.display.isEmpty() ? g_families.ui : g_families.display, px, weight,
                    letterSpacing);
}

QFont AppTheme::monoFont(qreal px, int weight) {
    loadFonts();
    QFont font = makeFont(g_families.mono, px, weight, 0);
    // The hint steers Qt to another fixed-width face when the named family cannot be matched.
    font.setStyleHint(QFont::Monospace);
    return font;
}

QFont AppTheme::iconFont(qreal px, IconStyle style) {
    loadFonts();
    QFont font =
        makeFont(style == IconStyle::filled ? g_families.iconsFilled : g_families.iconsOutlined, px,
                 QFont::Normal, 0);
    // Hinting would bend the icon outlines to the pixel grid and distort them at small sizes.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// Fills a template by plain text replacement. Each placeholder used in the template needs an entry
// below, or its name stays in the sheet as invalid syntax. The hover and selection tint is written
// out as a literal colour and does not follow the tables. Rules on the variant property are
// matched when a button is polished, so changing the property later needs a new polish.
QString AppTheme::styleSheet(Brightness b) {
    const ThemeColors& c = colors(b);
    const bool dark = b == Brightness::dark;
    // The input background has no entry in the colour table: translucent black in the dark theme,
    // plain white in the light one.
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
    // The order matters where one placeholder begins with another: %accentHover must come before
    // %accent, or replacing the shorter one would leave a colour followed by "Hover".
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
    // Comes first because the calls below send change events, and handlers that repaint in
    // response ask current() for the brightness.
    g_current = brightness;
    const ThemeColors& c = colors(brightness);
    // Style sheets and palettes are honoured more evenly by Fusion than by native styles. The
    // application takes ownership of the new style.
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
    // The calls above set a role for all colour groups at once, so the disabled colours must
    // follow them or they would be overwritten.
    pal.setColor(QPalette::Disabled, QPalette::WindowText, c.muted);
    pal.setColor(QPalette::Disabled, QPalette::Text, c.muted);
    pal.setColor(QPalette::Disabled, QPalette::ButtonText, c.muted);
    app.setPalette(pal);
    // The first font request also registers the embedded files, so the sheet below is applied with
    // the faces in place.
    app.setFont(uiFont(13));
    app.setStyleSheet(styleSheet(brightness));
}

// ---- Satellite --------------------------------------------------------------

Satellite::Satellite(QWidget* anchor, QWidget* satellite, QMargins overhang, Layer layer)
    : QObject(anchor), m_anchor(anchor), m_satellite(satellite), m_overhang(overhang),
      m_layer(layer) {
    // The helper may cover its neighbours, so clicks have to pass through it to the widgets
    // beneath.
    satellite->setAttribute(Qt::WA_TransparentForMouseEvents);
    anchor->installEventFilter(this);
    sync();
}

// The helper goes with its anchor.
Satellite::~Satellite() {
    // The satellite is a sibling of the anchor, not its child, so Qt would not delete it along
    // with the anchor. If it is already gone, the pointer is null and delete does nothing.
    delete m_satellite.data();
}

// Brings the satellite in line with the anchor's parent, geometry, stacking and visibility. It
// works from the present state alone, so it can be called at any time and repeated calls give the
// same result.
void Satellite::sync() {
    if (!m_satellite)
        return;
    QWidget* parent = m_anchor->parentWidget();
    // Both widgets must share a parent, since the geometry is given in the parent's coordinates
    // and stackUnder() works only between siblings. setParent() also hides the widget; the last
    // line shows it again.
    if (m_satellite->parentWidget() != parent) {
        m_satellite->setParent(parent);
        m_satellite->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // An anchor without a parent has no sibling to show, so the satellite stays hidden until a
    // ParentChange event brings another call.
    if (!parent)
        return;
    m_satellite->setGeometry(m_anchor->geometry().marginsAdded(m_overhang));
    if (m_layer == Layer::below)
        m_satellite->stackUnder(m_anchor);
    else
        m_satellite->raise();
    // Asks whether the anchor would show once its parent does. Plain isVisible() would be false
    // while the window is still closed and would hide the satellite explicitly.
    m_satellite->setVisible(m_anchor->isVisibleTo(parent));
}

bool Satellite::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_anchor) {
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ParentChange:
        // Restacking the satellite sends this event to the satellite and not to the anchor, so
        // sync() does not trigger itself.
        case QEvent::ZOrderChange:
            sync();
            break;
        default:
            break;
        }
    }
    // The events are only observed; returning true would keep them from the anchor.
    return false;
}

// ---- GlassPanel ---------------------------------------------------------------

namespace {

// Three box blurs approximate a Gaussian of the given sigma.
void blurAlpha(std::vector<float>& data, int width, int height, qreal sigma) {
    // For the dark shadow, a blur of 32 gives a sigma of about 18.98 and a radius of 18, so each
    // average covers 37 pixels.
    const int radius = std::max(1, static_cast<int>(std::lround(sigma * 0.94)));
    std::vector<float> line(static_cast<size_t>(std::max(width, height)));
    auto pass = [&](int count, int length, auto at) {
        for (int i = 0; i < count; ++i) {
            float sum = 0;
            for (int k = -radius; k <= radius; ++k)
                sum += (k >= 0 && k < length) ? at(i, k) : 0.f;
            for (int k = 0; k < length; ++k) {
                // Results go to a separate buffer because the running sum still has to subtract
                // the original values when they leave the window.
                line[static_cast<size_t>(k)] = sum / static_cast<float>(2 * radius + 1);
                const int out = k - radius;
                const int in = k + radius + 1;
                sum += (in < length ? at(i, in) : 0.f) - (out >= 0 ? at(i, out) : 0.f);
            }
            for (int k = 0; k < length; ++k)
                at(i, k) = line[static_cast<size_t>(k)];
        }
    };
    for (int round = 0; round < 3; ++round) {
        // Rows first, then columns: two one-dimensional passes equal a square box blur at far less
        // cost.
        pass(height, width,
             [&](int y, int x) -> float& { return data[static_cast<size_t>(y * width + x)]; });
        pass(width, height,
             [&](int x, int y) -> float& { return data[static_cast<size_t>(y * width + x)]; });
    }
}

qreal blurSigma(qreal blurRadius) {
    return blurRadius * 0.57735 + 0.5;
}

QMargins shadowOverhang(const GlassDecoration& d) {
    // Three sigmas hold nearly all of the blur. Dark theme: 3 * 18.98 - 12 is 44.93, so the reach
    // is 45.
    const int reach = static_cast<int>(std::ceil(3 * blurSigma(d.shadowBlur) + d.shadowSpread));
    const int dy = static_cast<int>(d.shadowOffset.y());
    // The vertical offset moves room from top to bottom: with reach 45 and offset 12, the margins
    // are 45 left and right, 33 above and 57 below.
    return QMargins(reach, std::max(0, reach - dy), reach, std::max(0, reach + dy));
}

class GlassShadow : public QWidget {
public:
    explicit GlassShadow(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        const Brightness brightness = AppTheme::current();
        // Rendering runs the whole blur, so it is repeated only for a new size or brightness;
        // other repaints copy the stored image.
        if (m_cache.size() != size() || m_brightness != brightness) {
            m_brightness = brightness;
            m_cache = render(brightness);
        }
        QPainter(this).drawImage(0, 0, m_cache);
    }

private:
    QImage render(Brightness brightness) const {
        const GlassDecoration d = AppTheme::glassDecoration(brightness);
        const QMargins m = shadowOverhang(d);
        const int w = width(), h = height();
        if (w <= 0 || h <= 0)
            return QImage();
        QImage shape(w, h, QImage::Format_Alpha8);
        shape.fill(0);
        {
            QPainter p(&shape);
            p.setRenderHint(QPainter::Antialiasing);
            QRectF panel = QRectF(rect()).marginsRemoved(QMarginsF(m));
            // The spread is negative here, so these adjustments move each edge inward.
            panel = panel.translated(d.shadowOffset)
                        .adjusted(-d.shadowSpread, -d.shadowSpread, d.shadowSpread, d.shadowSpread);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawRoundedRect(panel, d.radius, d.radius);
        }
        // Floats keep the fractions through six passes, where rounding to bytes each time would
        // show as bands.
        std::vector<float> alpha(static_cast<size_t>(w * h));
        for (int y = 0; y < h; ++y) {
            const uchar* row = shape.constScanLine(y);
            for (int x = 0; x < w; ++x)
                alpha[static_cast<size_t>(y * w + x)] = row[x];
        }
        blurAlpha(alpha, w, h, blurSigma(d.shadowBlur));
        QImage out(w, h, QImage::Format_ARGB32_Premultiplied);
        const QColor c = d.shadowColor;
        // The panel's own area stays clear: its fill is translucent.
        QImage hole(w, h, QImage::Format_Alpha8);
        hole.fill(0);
        {
            QPainter p(&hole);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::black);
            p.drawRoundedRect(QRectF(rect()).marginsRemoved(QMarginsF(m)), d.radius, d.radius);
        }
        for (int y = 0; y < h; ++y) {
            auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
            const uchar* holeRow = hole.constScanLine(y);
            for (int x = 0; x < w; ++x) {
                // Scales the blurred coverage by the shadow's opacity and clears it where the hole
                // is filled. Full coverage at opacity 0.45 outside the hole gives 114.75, stored
                // as alpha 115.
                const float a = alpha[static_cast<size_t>(y * w + x)] / 255.f * c.alphaF() *
                                (1.f - holeRow[x] / 255.f);
                const int ai = std::clamp(static_cast<int>(a * 255.f + 0.5f), 0, 255);
                // The premultiplied format needs each channel already scaled by alpha: red 33 at
                // alpha 26 is stored as 3.
                row[x] = qRgba(c.red() * ai / 255, c.green() * ai / 255, c.blue() * ai / 255, ai);
            }
        }
        return out;
    }

    QImage m_cache;
    Brightness m_brightness = Brightness::dark;
};

} // namespace

GlassPanel::GlassPanel(QWidget* parent) : QWidget(parent) {
    // Created under the panel's parent, because a child would be clipped to the panel.
    m_shadow = new GlassShadow(parent);
    // The panel owns this object as its QObject parent, so no pointer is kept. Joining the two
    // overhangs takes the larger margin on each side, which leaves room for either theme's shadow.
    new Satellite(this, m_shadow,
                  shadowOverhang(AppTheme::glassDecoration(Brightness::dark)) |
                      shadowOverhang(AppTheme::glassDecoration(Brightness::light)),
                  Satellite::Layer::below);
}

bool GlassPanel::event(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange)
        m_shadow->update();
    return QWidget::event(event);
}

void GlassPanel::paintEvent(QPaintEvent*) {
    const GlassDecoration d = AppTheme::glassDecoration(AppTheme::current());
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half a unit inward puts the one-unit pen on pixel centres, so straight edges stay sharp and
    // inside the widget.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    p.setPen(QPen(d.sideEdge, 1));
    p.setBrush(d.fill);
    p.drawRoundedRect(box, d.radius, d.radius);
    // The highlight runs along the top edge and round the upper corners.
    QPainterPath top;
    const qreal r = d.radius;
    top.moveTo(box.left(), box.top() + r);
    // Qt counts angles anticlockwise from three o'clock: starting at 180 and sweeping -90 leads
    // from the left edge up to the top.
    top.arcTo(QRectF(box.left(), box.top(), 2 * r, 2 * r), 180, -90);
    top.lineTo(box.right() - r, box.top());
    top.arcTo(QRectF(box.right() - 2 * r, box.top(), 2 * r, 2 * r), 90, -90);
    p.setPen(QPen(d.topEdge, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(top);
}

// ---- MeshBackground ---------------------------------------------------------

MeshBackground::MeshBackground(QWidget* parent) : QWidget(parent) {
    // Tells Qt not to clear the area first, so paintEvent() must cover each exposed pixel with
    // opaque colour.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void MeshBackground::setChild(QWidget* child) {
    child->setParent(this);
    child->setGeometry(rect());
    // setParent() hides a widget, so it has to be shown again.
    child->show();
}

void MeshBackground::resizeEvent(QResizeEvent*) {
    // Stretches the content over the whole area. Widgets that let the mouse through are skipped,
    // since satellites size themselves by their anchors, and so are separate windows.
    for (QObject* object : children())
        if (auto* w = qobject_cast<QWidget*>(object);
            w && !w->isWindow() && !w->testAttribute(Qt::WA_TransparentForMouseEvents))
            w->setGeometry(rect());
    m_cache = QPixmap();
}

void MeshBackground::changeEvent(QEvent* event) {
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::ApplicationPaletteChange) {
        m_cache = QPixmap();
        update();
    }
    QWidget::changeEvent(event);
}

void MeshBackground::paintEvent(QPaintEvent* event) {
    const Brightness b = AppTheme::current();
    const qreal dpr = devicePixelRatioF();
    if (m_cache.isNull() || m_cacheBrightness != b) {
        m_cacheBrightness = b;
        const ThemeColors& c = AppTheme::colors(b);
        // Sized in device pixels to stay sharp on scaled screens: 800 by 600 at a ratio of 1.5
        // becomes 1200 by 900. Once the ratio is set, painting uses logical units.
        QPixmap pixmap((QSizeF(size()) * dpr).toSize());
        pixmap.setDevicePixelRatio(dpr);
        QPainter p(&pixmap);
        p.fillRect(rect(), c.pageBackground);
        p.setPen(Qt::NoPen);
        auto glow = [&](QRectF square, QColor centre) {
            QRadialGradient gradient(square.center(), square.width() / 2);
            gradient.setColorAt(0, centre);
            gradient.setColorAt(1, withOpacity(centre, 0));
            p.setBrush(gradient);
            p.drawEllipse(square);
        };
        const bool dark = b == Brightness::dark;
        // The glow hangs 160 units over the right edge and 220 over the top: at width 1000 it
        // spans 540 to 1160.
        glow(QRectF(width() + 160 - 620, -220, 620, 620),
             withOpacity(c.accent, dark ? 0.18 : 0.14));
        // This one hangs 120 units over the left edge and 260 below the bottom.
        glow(QRectF(-120, height() + 260 - 520, 520, 520),
             withOpacity(c.secondaryAccent, dark ? 0.10 : 0.08));
        m_cache = pixmap;
    }
    QPainter p(this);
    const QRect r = event->rect();
    // Only the exposed part is copied. The source rectangle is in device pixels, so at ratio 2 a
    // left edge of 10 reads from 20.
    p.drawPixmap(r, m_cache, QRectF(QPointF(r.topLeft()) * dpr, QSizeF(r.size()) * dpr).toRect());
}

// ---- PulsingDot -------------------------------------------------------------

class PulsingHalo : public QWidget {
public:
    PulsingHalo(PulsingDot* dot) : m_dot(dot) {}

protected:
    void paintEvent(QPaintEvent*) override {
        // The halo is not a child of the dot and can outlive it briefly, so the pointer is
        // checked.
        if (!m_dot)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(m_dot->m_color);
        // The widget keeps its size while the circle grows from 1 to 1.6 times the dot's size.
        const qreal d = m_dot->m_size * m_dot->m_scale;
        const QPointF centre = QRectF(rect()).center();
        p.drawEllipse(centre, d / 2, d / 2);
    }

private:
    QPointer<PulsingDot> m_dot;
};

PulsingDot::PulsingDot(QColor color, qreal size, QWidget* parent)
    : QWidget(parent), m_color(color), m_size(size), m_ctrl(new QVariantAnimation(this)) {
    setFixedSize(sizeHint());
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_halo = new PulsingHalo(this);
    // At its largest the circle is 60 percent wider, 30 percent on each side, plus one unit for
    // the soft edge: a size of 8 gives 4.
    const int reach = static_cast<int>(std::ceil(m_size * 0.3)) + 1;
    new Satellite(this, m_halo, QMargins(reach, reach, reach, reach), Satellite::Layer::above);
    // One run is the full cycle; the ease-in-out curve applies to each half.
    m_ctrl->setStartValue(0.0);
    m_ctrl->setEndValue(1.0);
    m_ctrl->setDuration(2400);
    m_ctrl->setLoopCount(-1);
    QObject::connect(m_ctrl, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        static const QEasingCurve anim = [] {
            QEasingCurve curve(QEasingCurve::BezierSpline);
            curve.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
            return curve;
        }();
        const qreal t = v.toReal();
        // Folds the run into a rise and a fall: 0.25 and 0.75 both give 0.5, which the symmetric
        // curve maps to a scale of about 1.3.
        const qreal half = t < 0.5 ? t * 2 : 2 - t * 2;
        m_scale = 1.0 + 0.6 * anim.valueForProgress(half);
        if (m_halo)
            m_halo->update();
    });
}

QSize PulsingDot::sizeHint() const {
    const int edge = static_cast<int>(std::ceil(m_size));
    return QSize(edge, edge);
}

void PulsingDot::setColor(QColor color) {
    m_color = color;
    if (m_halo)
        m_halo->update();
}

void PulsingDot::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The animation runs only while the dot is shown, so hidden dots cause no repaints.
    if (m_ctrl->state() != QAbstractAnimation::Running)
        m_ctrl->start();
}

void PulsingDot::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    m_ctrl->stop();
    // Back to rest, so the next showing does not begin with a swollen circle.
    m_scale = 1.0;
}

// ---- Dot ----------------------------------------------------------------------

Dot::Dot(QColor color, qreal size, QWidget* parent)
    : QWidget(parent), m_color(color), m_size(size) {
    // The widget is rounded up to whole units while the circle keeps its exact size: 7.5 is drawn
    // centred in 8.
    const int edge = static_cast<int>(std::ceil(size));
    setFixedSize(edge, edge);
}

void Dot::setColor(QColor color) {
    m_color = color;
    update();
}

void Dot::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(m_color);
    p.drawEllipse(QRectF(rect()).center(), m_size / 2, m_size / 2);
}

} // namespace quorvane
