/*
 * Supplies the theme's fonts from files embedded under the resource path ":/fonts". Each font
 * request first runs the loader, which does its work once and sorts the reported family names into
 * roles by file name; the request then builds a font from the stored name. The names live in
 * file-level variables without locking, so requests belong on the GUI thread, after the
 * application object exists.
 */
#include "theme/app_theme.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QLoggingCategory>

#include <cmath>

namespace quorvane {

Q_LOGGING_CATEGORY(lcUiTheme, "quorvane.theme", QtWarningMsg)

namespace {

struct Families {
    QString ui;
    QString display;
    QString mono;
    QString iconsOutlined;
    QString iconsFilled;
};
// Filled by loadFonts() alone; the font getters read it only after calling that method.
Families g_families;
bool g_fontsTried = false;

// Logical units are pixels at scale 1; fractional sizes go to the nearest pixel.
QFont makeFont(const QString& family, qreal px, int weight, qreal letterSpacing) {
    QFont font;
    if (!family.isEmpty())
        font.setFamilies({family});
    // 14.5 becomes 15, and the lower limit of 1 keeps Qt from rejecting the size.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(px))));
    font.setWeight(static_cast<QFont::Weight>(weight));
    if (letterSpacing != 0)
        font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return font;
}

} // namespace

bool AppTheme::loadFonts() {
    if (g_fontsTried)
        return !g_families.ui.isEmpty();
    g_fontsTried = true;
    QDirIterator it(QStringLiteral(":/fonts"), QDir::Files);
    while (it.hasNext()) {
        const QString path = it.next();
        const int id = QFontDatabase::addApplicationFont(path);
        // A file that cannot be registered is logged and skipped, so the other faces still load.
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
        // The longer icon prefix has to be tested first, because outlined files also match the
        // shorter one.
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
    // Judges the embedded text faces only, so it has to come before mono receives a system family.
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
    return !g_families.iconsOutlined.isEmpty() && !g_families.iconsFilled.isEmpty();
}

QFont AppTheme::uiFont(qreal px, int weight, qreal letterSpacing) {
    loadFonts();
    return makeFont(g_families.ui, px, weight, letterSpacing);
}

QFont AppTheme::displayFont(qreal px, int weight, qreal letterSpacing) {
    loadFonts();
    // A missing display face borrows the UI face, so headings still match the body text.
    return makeFont(g_families.display.isEmpty() ? g_families.ui : g_families.display, px, weight,
                    letterSpacing);
}

QFont AppTheme::monoFont(qreal px, int weight) {
    loadFonts();
    QFont font = makeFont(g_families.mono, px, weight, 0);
    font.setStyleHint(QFont::Monospace);
    return font;
}

QFont AppTheme::iconFont(qreal px, IconStyle style) {
    loadFonts();
    QFont font =
        makeFont(style == IconStyle::filled ? g_families.iconsFilled : g_families.iconsOutlined, px,
                 QFont::Normal, 0);
    // Icons keep their drawn outlines instead of being fitted to the pixel grid.
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

} // namespace quorvane
