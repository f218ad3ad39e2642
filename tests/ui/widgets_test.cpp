#include "theme/assets.h"
#include "widgets/common_widgets.h"
#include "widgets/tool_icon.h"

#include "support/wait.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

using namespace quorvane;
using quorvane::test::waitUntil;
namespace test = quorvane::test;

namespace {

// Sets label and value and leaves the other members at their defaults, so a test states just what
// it adds, such as decimals, format or previous.
LiveKpiCard::Props props(double value) {
    LiveKpiCard::Props p;
    p.label = QStringLiteral("Tasks");
    p.value = value;
    return p;
}

TEST(KpiCardTest, ALineWiderThanTheCardIsCutAndTheTooltipHoldsTheWholeFigure) {
    const QString longName = QStringLiteral("$12.50\nanthropic/claude-sonnet-4-5-20250929-long");
    KpiCard card(QStringLiteral("Top model"), longName);
    // The width is fixed before the card is shown, so the cut is made for 180 pixels and the
    // second line cannot fit.
    card.setFixedWidth(180);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    const QStringList shown = card.shownValueText().split(QLatin1Char('\n'));
    ASSERT_EQ(shown.size(), 2);
    EXPECT_EQ(shown[0], "$12.50");
    // The cut line ends in an ellipsis, while valueText() and the tooltip keep the whole text.
    EXPECT_TRUE(shown[1].endsWith(QChar(0x2026))) << shown[1].toStdString();
    EXPECT_EQ(card.valueText(), longName);
    EXPECT_EQ(card.toolTip(), longName);
    // Nothing sticks out of the card.
    for (const QLabel* label : card.findChildren<QLabel*>())
        EXPECT_LE(label->geometry().right(), card.width()) << label->text().toStdString();

    // Once both lines fit, the tooltip must be cleared again, or it would go on showing the former
    // model name.
    card.setContent(QStringLiteral("Top model"), QStringLiteral("$1.00\ngpt-x"));
    EXPECT_EQ(card.shownValueText(), "$1.00\ngpt-x");
    EXPECT_EQ(card.toolTip(), "");
}

TEST(LiveKpiCardTest, BuiltInFormatDeltaAndFootnote) {
    LiveKpiCard::Props p = props(1.234);
    p.decimals = 2;
    LiveKpiCard card(p);
    EXPECT_EQ(card.shownText(), "1.23");

    // The new props have no decimals set, so they replace the earlier 2 as well, and a figure in
    // the thousands is shortened: 12345 becomes 12.3k.
    card.setProps(props(12345));
    ASSERT_TRUE(waitUntil([&] { return !card.isCounting(); }));
    EXPECT_EQ(card.shownText(), "12.3k");

    // With no decimals the fraction is dropped and not rounded: 0.75 shows as 0.
    LiveKpiCard fraction(props(0.75));
    EXPECT_EQ(fraction.shownText(), "0");

    LiveKpiCard::Props withFormat = props(5);
    // A format function takes the place of the built-in one and gets the number itself.
    withFormat.format = [](double x) { return QStringLiteral("$%1").arg(x); };
    EXPECT_EQ(LiveKpiCard(withFormat).shownText(), "$5");

    // A delta against a previous figure; without one the footnote shows.
    LiveKpiCard::Props up = props(110);
    // (110 - 100) / 100 gives +10.0%. The delta takes the footnote's place, so the footnote is
    // empty although it was set.
    up.previous = 100;
    up.footnote = QStringLiteral("note");
    LiveKpiCard upCard(up);
    EXPECT_EQ(upCard.deltaText(), "+10.0%");
    EXPECT_EQ(upCard.footnoteText(), "");
    LiveKpiCard::Props none = up;
    // A previous figure of 0 offers nothing to divide by, so it counts as none: no delta, and the
    // footnote returns.
    none.previous = 0;
    LiveKpiCard noneCard(none);
    EXPECT_EQ(noneCard.deltaText(), "");
    EXPECT_EQ(noneCard.footnoteText(), "note");
}

TEST(LiveKpiCardTest, CountsUpInWholeStepsAndRestartsFromTheShownNumber) {
    LiveKpiCard card(props(10));
    // A new card shows its first value at once. Counting starts with a later change of value.
    EXPECT_EQ(card.shownText(), "10");
    EXPECT_FALSE(card.isCounting());

    QElapsedTimer clock;
    // Started before the change, so the time measured covers the whole run, which must take at
    // least half a second.
    clock.start();
    card.setProps(props(20));
    std::set<QString> seen;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Each poll records the text shown, and the set keeps the distinct ones. The final 20
            // is removed later so that the numbers on the way can be checked alone.
            seen.insert(card.shownText());
            return !card.isCounting();
        },
        3000));
    const qint64 took = clock.elapsed();
    EXPECT_GE(took, 500);
    EXPECT_EQ(card.shownText(), "20");
    EXPECT_EQ(card.startValue(), 20);
    // Intermediate whole numbers, never fractions.
    seen.erase(QStringLiteral("20"));
    EXPECT_GE(seen.size(), 3u);
    for (const QString& text : seen) {
        bool whole = false;
        // toInt reports failure through the flag for a text such as "12.5", so a fraction would be
        // caught here.
        const int n = text.toInt(&whole);
        EXPECT_TRUE(whole) << text.toStdString();
        EXPECT_TRUE(n >= 10 && n < 20) << n;
    }

    // A change during a run continues from the number shown at that moment.
    card.setProps(props(100));
    // On its way from 20 to 100 the card must be past 40 but not finished, so the next change
    // interrupts a run.
    ASSERT_TRUE(waitUntil([&] { return card.shownValue() > 40; }, 3000));
    ASSERT_TRUE(card.isCounting());
    const double midway = card.shownValue();
    card.setProps(props(0));
    // startValue() gives 100, the target of the interrupted run, yet the number shown does not
    // jump there: the next one seen lies below midway and above 0.
    EXPECT_EQ(card.startValue(), 100);
    ASSERT_TRUE(waitUntil([&] { return card.shownValue() != midway; }, 1000));
    EXPECT_LT(card.shownValue(), midway);
    EXPECT_GT(card.shownValue(), 0);
    ASSERT_TRUE(waitUntil([&] { return !card.isCounting(); }, 3000));
    EXPECT_EQ(card.shownText(), "0");

    // The same value again starts nothing.
    card.setProps(props(0));
    EXPECT_FALSE(card.isCounting());
}

TEST(ToolBrandTest, NormalisedLookupWithTheToolBrandForEverythingElse) {
    struct Row {
        const char* tool;
        const char* label;
        quint32 color;
    };
    // Letter case does not matter, but the name must match as a whole: "Cursor IDE" is not taken
    // for Cursor, and "copilot" is not taken for "github_copilot". What has no match gets the
    // label "Tool" and its colour.
    const std::vector<Row> rows = {
        {"CLAUDE", "Claude Code", 0xFFD97757},
        {"claude", "Claude Code", 0xFFD97757},
        {"CLAUDE_CODE", "Claude Code", 0xFFD97757},
        {"cursor", "Cursor", 0xFF6C71C4},
        {"Cursor IDE", "Tool", 0xFF6F6779},
        {"copilot", "Tool", 0xFF6F6779},
        {"github_copilot", "GitHub Copilot", 0xFF94A3B8},
        {"", "Tool", 0xFF6F6779},
        {"windsurf", "Windsurf", 0xFF34D399},
        {"Aider", "Aider", 0xFF859900},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.tool);
        const ToolBrand& brand = ToolBrand::forTool(QString::fromUtf8(row.tool));
        EXPECT_EQ(brand.label, QString::fromUtf8(row.label));
        EXPECT_EQ(ToolBrand::colorFor(QString::fromUtf8(row.tool)), row.color);
    }
    // Normalising changes the case and adds nothing, which is why "copilot" still misses the entry
    // in the table above.
    EXPECT_EQ(ToolBrand::normalizeTool("copilot"), "COPILOT");
}

TEST(ToolBrandTest, IconsShowTheirImageOrTheBrandGlyph) {
    for (const char* tool :
         {"cursor", "claude", "warp", "windsurf", "cline", "aider", "continue", "github_copilot"}) {
        // A missing drawing would show as the glyph, so this also proves that the image behind
        // each of these names can be loaded.
        ToolIcon icon(QString::fromUtf8(tool), 15);
        EXPECT_FALSE(icon.showsGlyph()) << tool << ": its drawing is embedded";
    }
    ToolIcon unknown(QString(), 13);
    EXPECT_TRUE(unknown.showsGlyph());
    EXPECT_EQ(toolGlyph(unknown.brand().glyph), glyph::smartToy);
}

TEST(ToolBrandTest, EmbeddedPngAssetsDecodeAndOthersGiveNothing) {
    // The loader answers with a null pixmap when it cannot deliver, so callers test isNull() and
    // need no other error path.
    const QPixmap logo = pngAsset(QStringLiteral(":/assets/quorvane-logo.png"));
    EXPECT_FALSE(logo.isNull());
    EXPECT_GT(logo.width(), 0);
    EXPECT_TRUE(pngAsset(QStringLiteral(":/assets/missing.png")).isNull());
    // A file that is not a PNG is not decoded by anything else.
    const QString font = QDirIterator(QStringLiteral(":/fonts"), QDir::Files).next();
    EXPECT_TRUE(pngAsset(font).isNull());
}

TEST(ThemeTest, LightGlassHasABrightTopEdgeOverGreyBrownSides) {
    const GlassDecoration light = AppTheme::glassDecoration(Brightness::light);
    EXPECT_EQ(light.topEdge, withOpacity(Qt::white, 0.9));
    // Colours are written as alpha, red, green, blue. The alpha 0x1A is 26 of 255, about a tenth,
    // against 0.9 for the white top edge.
    EXPECT_EQ(light.sideEdge.rgba(), 0x1A140B08u);
    EXPECT_EQ(AppTheme::glassDecoration(Brightness::dark).fill.rgba(), 0x0BFFFFFFu);
}

// The largest difference of any channel between two images of one size.
int largestDifference(const QImage& a, const QImage& b) {
    // Expects two images of the same size, since b is read at the coordinates of a. Identical
    // images give 0, and the tests below accept 1 to allow for rounding.
    int largest = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            largest =
                std::max({largest, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                          std::abs(qBlue(p) - qBlue(q)), std::abs(qAlpha(p) - qAlpha(q))});
        }
    return largest;
}

TEST(ThemeTest, GlassShadowPaintsLikeAWholeRenderWithMemoryBoundedByTheShadow) {
    // The cast gives null when the running application object is not a QApplication, and
    // installing the theme needs one.
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        // The theme is installed before the panel is made and before the decoration is read, so
        // both sides of the comparison use the same brightness.
        AppTheme::install(*app, brightness);
        const GlassDecoration d = AppTheme::glassDecoration(brightness);
        QWidget host;
        auto* panel = new GlassPanel(&host);
        panel->setGeometry(60, 60, 420, 380);
        host.resize(600, 560);
        host.show();
        QCoreApplication::processEvents();
        GlassShadow* shadow = panel->shadow();
        const QRect shadowBox = shadow->geometry();
        // The margins say how far the shadow's box reaches beyond the panel on each side. The
        // reference render needs them, and the size check below confirms that they add up.
        const QMargins overhang(panel->x() - shadowBox.x(), panel->y() - shadowBox.y(),
                                shadowBox.right() - panel->geometry().right(),
                                shadowBox.bottom() - panel->geometry().bottom());
        ASSERT_EQ(shadowBox.size(), panel->size().grownBy(overhang));

        const QImage whole = renderGlassShadow(panel->size(), overhang, d);
        QImage painted(shadow->size(), QImage::Format_ARGB32_Premultiplied);
        painted.fill(Qt::transparent);
        // DrawChildren alone leaves out the window background, so the picture holds the shadow on
        // transparency, just like the reference.
        shadow->render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_LE(largestDifference(painted, whole), 1);
        // The shadow shows below the panel and never inside it.
        EXPECT_GT(qAlpha(painted.pixel(overhang.left() + 210, shadowBox.height() - 30)), 0);
        EXPECT_EQ(qAlpha(painted.pixel(overhang.left() + 210, overhang.top() + 190)), 0);
        const qsizetype small = shadow->cacheBytes();

        // A panel as tall as a widget can be: the same memory, the same edges.
        panel->setGeometry(60, 60, 420, QWIDGETSIZE_MAX - overhang.top() - overhang.bottom());
        QCoreApplication::processEvents();
        ASSERT_EQ(shadow->height(), QWIDGETSIZE_MAX);
        QImage strip(shadow->width(), 40, QImage::Format_ARGB32_Premultiplied);
        strip.fill(Qt::transparent);
        // A strip of 40 rows is rendered from far down the shadow. The region's top left lands at
        // the target's origin, so row 20 of the strip is row 8'000'020 of the shadow.
        shadow->render(&strip, QPoint(), QRegion(0, 8'000'000, shadow->width(), 40),
                       QWidget::DrawChildren);
        EXPECT_EQ(shadow->cacheBytes(), small);
        EXPECT_LT(shadow->cacheBytes(), 1 << 20);
        // Far from the corners a row looks the same whatever the height, so the middle row of the
        // small shadow can stand for one in the huge one.
        const QImage middleRow = whole.copy(0, whole.height() / 2, whole.width(), 1);
        EXPECT_LE(largestDifference(strip.copy(0, 20, strip.width(), 1), middleRow), 1);
    }
}

// A panel paints from a small template; whatever part of it is repainted,
// the pixels are those of the panel painted whole.
TEST(ThemeTest, GlassPanelPaintsLikeAWholeRenderInEveryExposedPart) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    for (const Brightness brightness : {Brightness::dark, Brightness::light}) {
        AppTheme::install(*app, brightness);
        const GlassDecoration d = AppTheme::glassDecoration(brightness);
        // Beside an ordinary panel there is one just 26 wide and one just 24 high, where opposite
        // edges and corners come close together.
        for (const QSize size : {QSize(420, 380), QSize(26, 900), QSize(180, 24)}) {
            SCOPED_TRACE(testing::Message() << (brightness == Brightness::dark ? "dark " : "light ")
                                            << size.width() << "x" << size.height());
            QWidget host;
            auto& panel = *new GlassPanel(&host);
            panel.resize(size);
            const QImage whole = renderGlassPanel(size, d);
            // The parts are the whole panel, a piece near the top left, a small one in the middle
            // and the bottom right corner, so edges and plain surface are each repainted
            // separately.
            const QRect parts[] = {QRect(QPoint(), size), QRect(3, 2, 40, 30),
                                   QRect(size.width() / 2 - 5, size.height() / 2, 10, 8),
                                   QRect(size.width() - 14, size.height() - 17, 14, 17)};
            for (const QRect& part : parts) {
                QImage painted(size, QImage::Format_ARGB32_Premultiplied);
                painted.fill(Qt::transparent);
                // The part is drawn at its own place in an image as large as the panel, so equal
                // coordinates can be compared afterwards.
                panel.render(&painted, part.topLeft(), QRegion(part), QWidget::RenderFlags());
                // A part may reach beyond a small panel. At 26x900 the piece from x = 3 with width
                // 40 is reduced to 23 columns before the comparison.
                const QRect shown = part & QRect(QPoint(), size);
                EXPECT_LE(largestDifference(painted.copy(shown), whole.copy(shown)), 1)
                    << part.x() << "," << part.y();
            }
        }
    }
}

TEST(ThemeTest, ChipLabelUsesTheTextColourOfEachBrightness) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    const struct {
        Brightness brightness;
        QRgb text;
    } rows[] = {{Brightness::light, 0xFF211A12}, {Brightness::dark, 0xFFF3EEE6}};
    for (const auto& row : rows) {
        AppTheme::install(*app, row.brightness);
        // The chip is built after the theme is installed, so this checks the colour it starts
        // with. Changing the theme under a live widget is the next test's matter.
        StatusChip chip(QStringLiteral("backend"), QColor(0xFF4CC38A), false);
        chip.show();
        const auto* label = chip.findChild<QLabel*>();
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), row.text);
    }
}

// A theme change reaches widgets outside any style sheet (labels that keep
// their own colours) and gives the styled parts the new theme's sheet.
TEST(ThemeTest, AThemeChangeRecoloursPlainWidgetsAndRestylesOnlyTheStyledOnes) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    AppTheme::install(*app, Brightness::dark);
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    // The label takes both of its colours at construction, the one for the dark theme first, and
    // chooses between them at each theme change.
    auto* label = new ThemedLabel(QStringLiteral("Title"), AppTheme::uiFont(13), QColor(0xFFFBF7F0),
                                  QColor(0xFF211A12));
    auto* styled = new QWidget;
    auto* plain = new QWidget;
    layout->addWidget(label);
    layout->addWidget(styled);
    layout->addWidget(plain);
    // One call is enough: the install below has to bring the new sheet to this widget without
    // being told about it again.
    AppTheme::applyStyleSheet(styled);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(styled->styleSheet(), AppTheme::styleSheet(Brightness::dark));

    AppTheme::install(*app, Brightness::light);
    EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), 0xFF211A12);
    EXPECT_EQ(styled->styleSheet(), AppTheme::styleSheet(Brightness::light));
    // Neither the unstyled sibling nor the application may get a sheet, so styling stays with the
    // widgets that asked for it.
    EXPECT_TRUE(plain->styleSheet().isEmpty());
    EXPECT_TRUE(app->styleSheet().isEmpty());
    AppTheme::install(*app, Brightness::dark);
    EXPECT_EQ(label->palette().color(QPalette::WindowText).rgba(), 0xFFFBF7F0);
}

// The halo that draws a chip's pulse is shown only with its dot, and on it,
// also when the chip was built with a still dot before it had a window.
TEST(ThemeTest, AChipDrawsItsHaloOnlyWithItsPulsingDotAndOnIt) {
    for (const bool pulseFirst : {false, true}) {
        QWidget window;
        auto* layout = new QHBoxLayout(&window);
        // The margins keep the chip away from the window's origin, so a halo left at the corner
        // could not pass for one placed on its dot.
        layout->setContentsMargins(40, 30, 40, 30);
        auto* chip = new StatusChip(QStringLiteral("backend"), QColor(0xFFE8833A), pulseFirst);
        layout->addWidget(chip);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto* halo = chip->findChild<PulsingDot*>()->halo();
        EXPECT_EQ(halo->isVisible(), pulseFirst);
        // Same text and colour, with the pulse turned off: the halo must go whether or not the
        // chip began with one.
        chip->setStatus(QStringLiteral("backend"), QColor(0xFFE8833A), false);
        test::drainEvents();
        EXPECT_FALSE(halo->isVisible()) << pulseFirst;
        chip->setStatus(QStringLiteral("backend"), QColor(0xFFE8833A), true);
        test::drainEvents();
        const auto* dot = chip->findChild<PulsingDot*>();
        ASSERT_NE(dot, nullptr);
        ASSERT_TRUE(dot->isVisible());
        ASSERT_TRUE(dot->halo()->isVisible()) << pulseFirst;
        // Geometry is relative to the parent, so comparing the two centres is meaningful as long
        // as dot and halo have the same parent.
        EXPECT_EQ(dot->halo()->geometry().center(), dot->geometry().center()) << pulseFirst;
        // Shows that the dot has been laid out. Without this, two widgets both still at the origin
        // would pass the comparison of centres.
        EXPECT_GT(dot->geometry().x(), 5) << pulseFirst;
    }
}

TEST(ThemeTest, APulsingDotGrowsToOnePointSixWithoutTakingMoreRoom) {
    QWidget row;
    PulsingDot* dot = animatedDot(Qt::green, 5, &row);
    row.resize(40, 20);
    row.show();
    EXPECT_EQ(dot->size(), QSize(5, 5));
    qreal peak = 1;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The peak is gathered over many polls, since a single reading could catch the pulse
            // at a low point. The tiny allowance in the check below is for floating-point
            // rounding.
            peak = std::max(peak, dot->scale());
            return peak > 1.59;
        },
        3000));
    EXPECT_LE(peak, 1.6 + 1e-9);
    EXPECT_EQ(dot->size(), QSize(5, 5));
}

TEST(ThemeTest, PulsingDotsShareOneClockThatRestsWhileNoWindowShowsThem) {
    QWidget window;
    auto* layout = new QHBoxLayout(&window);
    // Made without a parent: adding them to the layout hands them to the window, which then owns
    // them.
    PulsingDot* first = animatedDot(Qt::green, 6);
    PulsingDot* second = animatedDot(Qt::red, 6);
    layout->addWidget(first);
    layout->addWidget(second);
    window.show();
    // It starts once the window is exposed.
    ASSERT_TRUE(waitUntil([] { return PulsingDot::clockRunning(); }, 3000));
    ASSERT_TRUE(waitUntil([&] { return first->scale() > 1.05 && second->scale() > 1.05; }, 3000));

    // Minimising hides no widget explicitly, yet the clock must stop, as nothing would be seen of
    // its ticks.
    window.showMinimized();
    test::drainEvents();
    EXPECT_FALSE(PulsingDot::clockRunning());
    window.showNormal();
    test::drainEvents();
    EXPECT_TRUE(PulsingDot::clockRunning());
    // One dot hidden: the other keeps the clock going; both hidden: it rests.
    first->hide();
    EXPECT_TRUE(PulsingDot::clockRunning());
    EXPECT_EQ(first->scale(), 1.0);
    window.hide();
    EXPECT_FALSE(PulsingDot::clockRunning());
}

// Counts a widget's paint events and notes the dot's scale at each.
class PaintLog : public QObject {
public:
    // Watches from outside through an event filter, so the halo needs no counter of its own. The
    // dot is not owned and must outlive the log while paint events can arrive.
    PaintLog(QWidget* halo, const PulsingDot* dot) : m_dot(dot) { halo->installEventFilter(this); }
    std::vector<qreal> scales;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            scales.push_back(m_dot->scale());
        // Returning false passes the event on, so the halo still paints as usual.
        return false;
    }

private:
    const PulsingDot* m_dot;
};

// The halo is painted in steps over the whole pulse, without a frame for
// every tick of a clock, and a dot scrolled out of sight and back pulses again.
TEST(ThemeTest, AHaloIsPaintedInStepsOverThePulseAndResumesWhenScrolledBack) {
    // The scale follows the cycle on both sides of its start.
    EXPECT_DOUBLE_EQ(PulsingDot::scaleAt(0), 1.0);
    EXPECT_DOUBLE_EQ(PulsingDot::scaleAt(1200), 1.6);
    EXPECT_DOUBLE_EQ(PulsingDot::scaleAt(-1), PulsingDot::scaleAt(2399));
    EXPECT_DOUBLE_EQ(PulsingDot::scaleAt(-3600), 1.6);
    QScrollArea area;
    area.resize(120, 80);
    auto* content = new QWidget;
    content->resize(100, 400);
    PulsingDot* dot = animatedDot(Qt::green, 6, content);
    dot->move(40, 20);
    area.setWidget(content);
    area.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
    PaintLog log(dot->halo(), dot);
    QTest::qWait(2400);
    const auto [low, high] = std::minmax_element(log.scales.begin(), log.scales.end());
    ASSERT_FALSE(log.scales.empty());
    EXPECT_LT(*low, 1.15);
    EXPECT_GT(*high, 1.45);
    // Steps of 0.3 units at most 12.5 times a second: one cycle takes fewer
    // than 31 frames (and a few for the window), and several.
    EXPECT_GE(log.scales.size(), 8u);
    EXPECT_LE(log.scales.size(), 36u);

    area.verticalScrollBar()->setValue(300);
    QTest::qWait(300);
    log.scales.clear();
    // With only a dot out of sight, the clock does not wake over a whole cycle.
    const quint64 wakeUps = PulsingDot::clockWakeUps();
    QTest::qWait(2400);
    EXPECT_EQ(PulsingDot::clockWakeUps() - wakeUps, 0u);
    EXPECT_FALSE(PulsingDot::clockRunning());
    EXPECT_TRUE(log.scales.empty()) << log.scales.size();
    area.verticalScrollBar()->setValue(0);
    EXPECT_TRUE(waitUntil([&] { return log.scales.size() >= 3; }, 3000));
    EXPECT_TRUE(PulsingDot::clockRunning());
}

// A dot that could not be seen for a while (its parent hidden, or beyond its
// window's edge until the window grows) is painted again once it can be, at
// the phase it would have had: the same as a dot shown with it that stayed.
// A dot hidden itself starts its pulse anew when it is shown.
TEST(ThemeTest, ADotBackInSightGoesOnAtThePhaseItWouldHaveHad) {
    QWidget window;
    window.resize(120, 60);
    PulsingDot* stayed = animatedDot(Qt::green, 6, &window);
    stayed->move(10, 10);
    auto* box = new QWidget(&window);
    box->setGeometry(30, 0, 40, 60);
    PulsingDot* boxed = animatedDot(Qt::red, 6, box);
    boxed->move(10, 10);
    PulsingDot* beyond = animatedDot(Qt::blue, 6, &window);
    beyond->move(200, 10);
    PulsingDot* restarted = animatedDot(Qt::yellow, 6, &window);
    restarted->move(90, 10);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    PaintLog boxedLog(boxed->halo(), boxed);
    PaintLog beyondLog(beyond->halo(), beyond);
    QTest::qWait(300);
    box->hide();
    restarted->hide();
    QTest::qWait(1000);
    box->show();
    QElapsedTimer sinceShown;
    restarted->show();
    sinceShown.start();
    window.resize(260, 60);
    ASSERT_TRUE(waitUntil(
        [&] { return boxedLog.scales.size() >= 3 && beyondLog.scales.size() >= 3; }, 3000))
        << boxedLog.scales.size() << " " << beyondLog.scales.size();
    const qreal expected = stayed->scale();
    EXPECT_NEAR(boxed->scale(), expected, 0.02);
    EXPECT_NEAR(beyond->scale(), expected, 0.02);
    EXPECT_NEAR(restarted->scale(), PulsingDot::scaleAt(sinceShown.elapsed()), 0.02);
}

// A plain fill that can change colour: what lies beneath a dot.
class Fill : public QWidget {
public:
    // The tests give it translucent colours, so its pixels mix with the glass below and a halo
    // that copied the fill alone would look wrong.
    explicit Fill(QColor colour, QWidget* parent = nullptr) : QWidget(parent), m_colour(colour) {}
    void setColour(QColor colour) {
        m_colour = colour;
        // The repaint asked for here is the sign by which a halo above can notice that its copy is
        // out of date.
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), m_colour); }

private:
    QColor m_colour;
};

// The window as it looks with the halo painting translucently over what the
// widgets beneath paint: what the opaque halo must reproduce.
QImage translucentPicture(QWidget& window, QWidget* halo) {
    // Switches the halo to translucent painting for one grab and back. Call it while the halo is
    // opaque, because the attribute is set on return whatever it was before.
    halo->setAttribute(Qt::WA_OpaquePaintEvent, false);
    const QImage picture = window.grab().toImage();
    halo->setAttribute(Qt::WA_OpaquePaintEvent, true);
    return picture;
}

TEST(ThemeTest, AnOpaqueHaloPaintsWhatLiesBeneathItAndFollowsChangesThere) {
    QWidget window;
    window.resize(120, 80);
    auto* panel = new GlassPanel(&window);
    panel->setGeometry(10, 10, 100, 60);
    auto* beneath = new Fill(QColor(40, 90, 200, 120), panel);
    beneath->setGeometry(20, 20, 40, 20);
    PulsingDot* dot = animatedDot(Qt::yellow, 6, beneath);
    // A dot of 6 at (17, 7) has its centre at (20, 10), the middle of the 40x20 fill.
    dot->move(17, 7);
    window.show();
    QWidget* halo = dot->halo();
    ASSERT_NE(halo, nullptr);
    // The halo starts to paint opaquely some time after the window is shown, so the comparison has
    // to wait for it, or it would compare two translucent pictures.
    ASSERT_TRUE(waitUntil([&] { return halo->testAttribute(Qt::WA_OpaquePaintEvent); }, 3000));
    // Compared for exact equality, with no allowance for rounding: the copy beneath the dot must
    // match the real painting pixel by pixel.
    EXPECT_EQ(window.grab().toImage(), translucentPicture(window, halo));

    // A change beneath the dot reaches its copy within a frame or two.
    beneath->setColour(QColor(200, 60, 40, 160));
    QTest::qWait(300);
    // Confirms that the halo kept its opaque painting through the change, so the match below comes
    // from a renewed copy.
    ASSERT_TRUE(halo->testAttribute(Qt::WA_OpaquePaintEvent));
    EXPECT_EQ(window.grab().toImage(), translucentPicture(window, halo));

    // Something stacked above it would end up in the copy: the halo goes
    // back to painting translucently while it is there.
    auto* cover = new Fill(QColor(0, 0, 0, 90), &window);
    cover->setGeometry(0, 0, 120, 80);
    cover->show();
    ASSERT_TRUE(waitUntil([&] { return !halo->testAttribute(Qt::WA_OpaquePaintEvent); }, 3000));
    // With the cover gone the halo must return to opaque painting by itself, and with a copy that
    // holds no trace of the cover.
    delete cover;
    ASSERT_TRUE(waitUntil([&] { return halo->testAttribute(Qt::WA_OpaquePaintEvent); }, 3000));
    EXPECT_EQ(window.grab().toImage(), translucentPicture(window, halo));
}

} // namespace
