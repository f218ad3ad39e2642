/*
 * Builds, fills and paints the small widgets of the dashboard: icon and card slots, the filter
 * chip, and the rows and table for retries, trends, tools, models and agents. Constructors lay out
 * the parts, and setters later put data into the same widgets, so a refresh can reuse them.
 * Several setters compare with what they already hold and return early to avoid needless work.
 * Custom painting takes theme-dependent colours at paint time, while the labels get theirs on
 * creation or from a setter.
 */
#include "screens/dashboard_rows.h"

#include "models/dashboard_view.h"
#include "utils/formatters.h"
#include "utils/tool_brand.h"
#include "widgets/tool_icon.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace quorvane::dashboard {

namespace {

// The code lies in Unicode's private use area, so it has a picture only in an icon font.
constexpr char16_t kChevronLeft = 0xe5cb;

// Asks for the dark theme's colour by name, whichever theme is current, so that a label can be
// given both colours at once.
QColor textDark() {
    return AppTheme::colors(Brightness::dark).text;
}
QColor textLight() {
    return AppTheme::colors(Brightness::light).text;
}

ThemedLabel* textLabel(const QFont& font) {
    return new ThemedLabel(QString(), font, textDark(), textLight());
}

ElidedLabel* elidedText(const QFont& font) {
    return new ElidedLabel(QString(), font, textDark(), textLight());
}

ThemedLabel* captionLabel(const QFont& font) {
    return new ThemedLabel(QString(), font, argb(palette::caption));
}

// Track of the share bars: the dark surface, a faint ink on the light theme.
QColor trackColor() {
    // Alpha 0x14 is 20 of 255, about 8 %, so on the light theme the background shows through; the
    // dark colour is opaque. The choice is made on each call, so a repaint after a theme change
    // picks the other one.
    return AppTheme::current() == Brightness::dark ? argb(0xFF16131C) : argb(0x14211A12);
}

// The layout is installed on `owner`, so widgets added to it become children of `owner` and are
// deleted with it. Spacing is zero because the rows put in their own gaps of different widths with
// addSpacing().
QHBoxLayout* rowLayout(QWidget* owner, int vertical) {
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, vertical, 0, vertical);
    row->setSpacing(0);
    return row;
}

// A compact chevron button of the filter chips, at least 28 × 28.
class ChevronButton : public InkSurface {
public:
    explicit ChevronButton(char16_t glyph) {
        setFixedSize(28, 28);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new GlyphLabel(glyph, 16, argb(palette::caption)), 0, Qt::AlignCenter);
    }

protected:
    // On the fixed 28 × 28 square this ellipse is a circle, the same one the hover tint fills.
    QPainterPath shape() const override {
        QPainterPath path;
        path.addEllipse(QRectF(rect()));
        return path;
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (hoverProgress() > 0) {
            p.setPen(Qt::NoPen);
            // The tint grows with the hover animation: half way through, its opacity is 0.10 × 0.5
            // = 5 %.
            p.setBrush(withOpacity(argb(palette::amber), 0.10 * hoverProgress()));
            p.drawEllipse(QRectF(rect()));
        }
        paintRipple(p, withOpacity(argb(palette::amber), 0.18));
    }
};

} // namespace

// ---- ToolIconSlot ---------------------------------------------------------------

ToolIconSlot::ToolIconSlot(int size, QWidget* parent) : QWidget(parent), m_size(size) {
    setFixedSize(size, size);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void ToolIconSlot::setTool(const QString& tool) {
    // Comparing the text alone would not do: a new slot has no icon yet and must make one whatever
    // text comes first.
    if (m_icon && tool == m_tool)
        return;
    m_tool = tool;
    // Deleting the old icon also takes it out of the layout, so the slot never holds two. On the
    // first call the pointer is null and delete does nothing.
    delete m_icon;
    m_icon = new ToolIcon(tool, m_size);
    layout()->addWidget(m_icon);
}

// ---- LiveCardSlot ---------------------------------------------------------------

LiveCardSlot::LiveCardSlot(int width, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    setFixedWidth(width);
}

// Updates the card in place while there is one and makes a new one after clear() or on first use.
// The slot itself is shown again in both cases, since clear() hides it.
void LiveCardSlot::show(LiveKpiCard::Props props) {
    if (m_card) {
        m_card->setProps(std::move(props));
    } else {
        m_card = new LiveKpiCard(std::move(props), this);
        layout()->addWidget(m_card);
    }
    setVisible(true);
}

void LiveCardSlot::clear() {
    delete m_card;
    // show() picks between updating and creating by this pointer, so it must not keep the address
    // of the deleted card.
    m_card = nullptr;
    setVisible(false);
}

// ---- FilterChip -----------------------------------------------------------------

FilterChip::FilterChip(QWidget* parent) : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(0);
    m_back = new ChevronButton(kChevronLeft);
    m_forward = new ChevronButton(glyph::chevronRight);
    m_label = textLabel(AppTheme::uiFont(12));
    // onStep is looked up at the tap, not here, so it may be set after construction or left empty;
    // a tap then does nothing.
    m_back->onTap = [this] {
        if (onStep)
            onStep(-1);
    };
    m_forward->onTap = [this] {
        if (onStep)
            onStep(+1);
    };
    row->addWidget(m_back);
    row->addWidget(m_label);
    row->addWidget(m_forward);
    // Fixed in both directions: the chip takes exactly the size its text and buttons ask for and
    // does not stretch with the layout around it.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FilterChip::setText(const QString& text) {
    if (m_label->text() == text)
        return;
    m_label->setText(text);
    // With a fixed size policy the chip's width follows its size hint, so the surrounding layout
    // has to be told that the hint may have changed.
    updateGeometry();
}

QString FilterChip::text() const {
    return m_label->text();
}

void FilterChip::paintEvent(QPaintEvent*) {
    const ThemeColors& colors = AppTheme::currentColors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colors.hairline, 1));
    p.setBrush(colors.surface);
    // Half a pixel of inset puts the middle of the 1 px pen on pixel centres, so the border is
    // sharp and nothing of it is cut off: a 100 px wide chip is outlined from 0.5 to 99.5.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 2, 2);
}

// ---- TopRetryTaskRow ------------------------------------------------------------

// The tool's icon on a 30 × 30 tile in its brand colour at 16 %.
class TopRetryTaskRow::Tile : public QWidget {
public:
    Tile() {
        setFixedSize(30, 30);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        m_icon = new ToolIconSlot(15);
        layout->addWidget(m_icon, 0, Qt::AlignCenter);
    }
    // Icon and background come from the same tool text. The explicit update() is needed for the
    // background, because the colour is a plain field that triggers no repaint.
    void setTool(const QString& tool) {
        m_color = argb(ToolBrand::colorFor(tool));
        m_icon->setTool(tool);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(m_color, 0.16));
        p.drawRoundedRect(QRectF(rect()), 8, 8);
    }

private:
    ToolIconSlot* m_icon;
    QColor m_color;
};

// The retry count on a pill in the severity colour at 16 %.
class TopRetryTaskRow::Pill : public ThemedLabel {
public:
    Pill() : ThemedLabel(QString(), AppTheme::monoFont(10.5, QFont::Bold), argb(palette::orange)) {
        setContentsMargins(9, 4, 9, 4);
        // Keeps the pill as large as its text plus the margins above, so the row cannot stretch
        // it.
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    void setSeverity(QColor color) {
        m_color = color;
        // The same colour goes in for both themes; the severity does not depend on light or dark.
        setColors(color, color);
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            // The inner block ends this painter before the base class draws the text with its own:
            // Qt allows just one active painter on a widget at a time.
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(m_color, 0.16));
            // Half the height as radius turns the short ends into half circles; a 22 px high pill
            // gets 11.
            const qreal radius = height() / 2.0;
            p.drawRoundedRect(QRectF(rect()), radius, radius);
        }
        ThemedLabel::paintEvent(event);
    }

private:
    QColor m_color = argb(palette::orange);
};

TopRetryTaskRow::TopRetryTaskRow(QWidget* parent) : InkSurface(parent) {
    auto* row = rowLayout(this, 7);
    m_tile = new Tile;
    m_title = elidedText(AppTheme::uiFont(12.5, QFont::DemiBold));
    m_brand = captionLabel(AppTheme::monoFont(11));
    m_pill = new Pill;
    // This layout has no widget yet, so the two labels get their parent when addLayout() attaches
    // it to the row.
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->addWidget(m_title);
    texts->addWidget(m_brand);
    row->addWidget(m_tile, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    // The texts take the spare width, so the pill stays at the right edge and a long title is
    // shortened instead of pushing it out.
    row->addLayout(texts, 1);
    row->addSpacing(8);
    row->addWidget(m_pill, 0, Qt::AlignVCenter);
}

void TopRetryTaskRow::setTask(const TopRetryTask& task) {
    m_id = task.id;
    // One severity colour is worked out from the retry count, kept for the row and handed to the
    // pill, so the two cannot differ.
    m_severity = argb(retrySeverityColor(task.retryCount));
    m_tile->setTool(task.sourceTool);
    m_title->setText(topRetryTitle(task));
    m_brand->setText(ToolBrand::forTool(task.sourceTool).label);
    m_pill->setText(retryCountText(task.retryCount));
    m_pill->setSeverity(m_severity);
}

QString TopRetryTaskRow::titleText() const {
    return m_title->text();
}

QString TopRetryTaskRow::pillText() const {
    return m_pill->text();
}

// Outlines the row with 6 px corners; paintEvent() fills this same path for the hover tint.
QPainterPath TopRetryTaskRow::shape() const {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 6, 6);
    return path;
}

void TopRetryTaskRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (hoverProgress() > 0)
        p.fillPath(shape(), withOpacity(argb(palette::amber), 0.08 * hoverProgress()));
    paintRipple(p, withOpacity(argb(palette::amber), 0.14));
}

// ---- Trends ---------------------------------------------------------------------

PeriodMetric::PeriodMetric(const QString& label, QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* caption = captionLabel(AppTheme::uiFont(10.5));
    caption->setText(label);
    column->addWidget(caption);
    column->addSpacing(2);
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    m_values = textLabel(AppTheme::monoFont(12));
    m_delta =
        new ThemedLabel(QString(), AppTheme::uiFont(10.5, QFont::DemiBold), argb(palette::red));
    row->addWidget(m_values);
    row->addSpacing(6);
    row->addWidget(m_delta);
    // The stretch takes the remaining width and keeps the change right behind the values.
    row->addStretch();
    column->addLayout(row);
}

// Writes the two figures as "10 → 11" and the change beside them. Without a change the label is
// hidden but keeps its former text and colour, so a reader of the label has to check for that, as
// deltaText() does.
void PeriodMetric::setValues(const QString& previous, const QString& current,
                             const std::optional<QString>& delta) {
    m_values->setText(previous + QStringLiteral(" → ") + current);
    m_delta->setVisible(delta.has_value());
    if (!delta)
        return;
    // Here a rise is bad: red unless the change is negative.
    const QColor colour = argb(delta->startsWith(QLatin1Char('-')) ? palette::green : palette::red);
    m_delta->setColors(colour, colour);
    m_delta->setText(*delta);
}

QString PeriodMetric::valuesText() const {
    return m_values->text();
}

QString PeriodMetric::deltaText() const {
    // isHidden() reports an explicit hide only. isVisible() would also be false while the window
    // is not on screen yet, and the text would then read as empty.
    return m_delta->isHidden() ? QString() : m_delta->text();
}

QColor PeriodMetric::deltaColor() const {
    // Reads the colour back from the label's palette, as this class keeps no copy of its own.
    return m_delta->palette().color(QPalette::WindowText);
}

PeriodComparisonRow::PeriodComparisonRow(QWidget* parent) : QWidget(parent) {
    auto* row = rowLayout(this, 8);
    m_label = textLabel(AppTheme::uiFont(12.5, QFont::DemiBold));
    // The fixed width makes the metric columns start at the same place in each row, whatever the
    // label's length; longer labels wrap.
    m_label->setFixedWidth(140);
    m_label->setWordWrap(true);
    m_retries = new PeriodMetric(QStringLiteral("Retries"));
    m_spend = new PeriodMetric(QStringLiteral("Spend"));
    row->addWidget(m_label, 0, Qt::AlignTop);
    row->addWidget(m_retries, 1, Qt::AlignTop);
    row->addWidget(m_spend, 1, Qt::AlignTop);
}

// Retries from 10 to 11 show as "10 → 11" with "+10.0%" in red. With a previous figure of zero,
// fmtDelta() gives none and that metric shows no change, while the other one may still have one.
void PeriodComparisonRow::setComparison(const PeriodComparison& c) {
    m_label->setText(c.label);
    const auto whole = [](qint64 n) { return QString::number(n); };
    m_retries->setValues(whole(c.previous.totalRetries), whole(c.current.totalRetries),
                         fmtDelta(static_cast<double>(c.current.totalRetries),
                                  static_cast<double>(c.previous.totalRetries)));
    m_spend->setValues(fmtUsd(c.previous.estimatedCostUsd), fmtUsd(c.current.estimatedCostUsd),
                       fmtDelta(c.current.estimatedCostUsd, c.previous.estimatedCostUsd));
}

// ---- By source tool ---------------------------------------------------------------

ShareBar::ShareBar(QWidget* parent) : QWidget(parent) {
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ShareBar::setFraction(double fraction) {
    // An exact comparison is enough, since it merely saves a repaint when the same value comes
    // again.
    if (fraction == m_fraction)
        return;
    m_fraction = fraction;
    update();
}

void ShareBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const QRectF track(rect());
    p.setBrush(trackColor());
    p.drawRoundedRect(track, 4, 4);
    if (m_fraction <= 0)
        return;
    // At 200 px and a fraction of 0.25 the fill is 50 px wide. A fill of a few pixels gets tighter
    // corners than the track and would stick out at its left end, so it is clipped to the track's
    // outline.
    QPainterPath clip;
    clip.addRoundedRect(track, 4, 4);
    p.setClipPath(clip);
    p.setBrush(argb(palette::amber));
    p.drawRoundedRect(QRectF(0, 0, track.width() * m_fraction, track.height()), 4, 4);
}

ToolCountRow::ToolCountRow(QWidget* parent) : QWidget(parent) {
    auto* row = rowLayout(this, 3);
    m_icon = new ToolIconSlot(12);
    m_name = elidedText(AppTheme::uiFont(12));
    // Name and count have fixed widths so that the bars of stacked rows begin and end at the same
    // places and their lengths can be compared.
    m_name->setFixedWidth(100);
    m_bar = new ShareBar;
    m_count = captionLabel(AppTheme::monoFont(11));
    m_count->setFixedWidth(36);
    m_count->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    row->addWidget(m_name);
    row->addWidget(m_bar, 1, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(m_count);
}

// The bar is scaled against `largestCount`, so rows shown together need the same value there to be
// comparable. The name is the source text as it came, whereas the retry row shows the brand's
// label.
void ToolCountRow::setTool(const ToolStat& tool, qint64 largestCount) {
    m_icon->setTool(tool.sourceTool);
    m_name->setText(tool.sourceTool);
    m_bar->setFraction(toolBarFraction(tool.count, largestCount));
    m_count->setText(QString::number(tool.count));
}

QString ToolCountRow::countText() const {
    return m_count->text();
}

// ---- Local LLMs -------------------------------------------------------------------

LocalModelRow::LocalModelRow(QWidget* parent) : QWidget(parent) {
    auto* row = rowLayout(this, 3);
    m_name = elidedText(AppTheme::uiFont(12));
    m_tokens = new ThemedLabel(QString(), AppTheme::monoFont(10), argb(palette::green));
    row->addWidget(new Dot(argb(palette::green), 8), 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addWidget(m_name, 1);
    row->addSpacing(8);
    row->addWidget(m_tokens);
}

void LocalModelRow::setModel(const ModelStat& model) {
    if (model == m_model)
        return;
    m_model = model;
    m_name->setText(model.model);
    // 1,000 input and 200 output tokens read "tok=1.2k".
    m_tokens->setText(QStringLiteral("tok=") + fmtNum(model.inputTokens + model.outputTokens));
}

// ---- Agent health -----------------------------------------------------------------

AgentHealthRow::AgentHealthRow(QWidget* parent) : QWidget(parent) {
    auto* row = rowLayout(this, 6);
    m_name = elidedText(AppTheme::uiFont(12, QFont::DemiBold));
    m_lastSeen = new ElidedLabel(QString(), AppTheme::uiFont(11), argb(palette::caption));
    m_active = captionLabel(AppTheme::uiFont(11));
    m_chip = new StatusChip(QString(), argb(palette::green), true);
    // Name and last-seen text share the spare width equally and are shortened when it runs out;
    // the active count and the chip are given no stretch.
    row->addWidget(m_name, 1);
    row->addWidget(m_lastSeen, 1);
    row->addWidget(m_active);
    row->addSpacing(12);
    row->addWidget(m_chip, 0, Qt::AlignVCenter);
}

void AgentHealthRow::setAgent(const AgentHealth& agent) {
    // Most agents read the same at every refresh, and there may be hundreds.
    if (agent == m_agent)
        return;
    m_agent = agent;
    m_name->setText(agent.agentName);
    // An agent without a heartbeat reads "Last seen: —", which is what fmtTs() returns for an
    // absent time.
    m_lastSeen->setText(QStringLiteral("Last seen: ") + fmtTs(agent.lastHeartbeatAt));
    m_active->setText(QString::number(agent.activeTasks) + QStringLiteral(" active"));
    // Both branches set text and colour together, so an agent that recovers loses its red chip at
    // the next call.
    if (agent.stale)
        m_chip->setStatus(QStringLiteral("Stale"), argb(palette::red), false);
    else
        m_chip->setStatus(QStringLiteral("Active"), argb(palette::green), true);
}

QString AgentHealthRow::lastSeenText() const {
    return m_lastSeen->text();
}

// ---- LLM models table ---------------------------------------------------------------

namespace {

constexpr int kHeadingHeight = 32;
constexpr int kRowHeight = 30;
constexpr int kColumnGap = 16;
constexpr int kCellPadding = 8;
constexpr int kModelColumnMin = 96;
constexpr qsizetype kModelRows = 8;

// The order here fixes the column numbers: setModels() fills its cells in the same order, and the
// measuring and drawing code addresses them by index.
const QStringList& headings() {
    static const QStringList h{QStringLiteral("Model"), QStringLiteral("Tokens"),
                               QStringLiteral("Cost"), QStringLiteral("Events")};
    return h;
}

QFont headingFont() {
    return AppTheme::uiFont(11, QFont::Bold);
}

// Used for measuring as well as for painting; with different fonts the computed column widths
// would not fit the drawn text.
QFont cellFont() {
    return AppTheme::uiFont(11);
}

} // namespace

ModelTable::ModelTable(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// Takes the first eight models in the order given, without sorting. The finished texts are
// compared rather than the numbers, so a change that rounding swallows, such as 1,200 to 1,201
// tokens (both "1.2k"), causes no repaint by itself.
void ModelTable::setModels(const QList<ModelStat>& models) {
    std::vector<QStringList> rows;
    for (qsizetype i = 0; i < std::min(models.size(), kModelRows); ++i) {
        const ModelStat& m = models[i];
        rows.push_back({m.model, fmtNum(m.inputTokens + m.outputTokens), modelCostText(m),
                        QString::number(m.events)});
    }
    if (rows == m_rows)
        return;
    // The sizes have to be compared before the move below replaces the old rows.
    const bool resized = rows.size() != m_rows.size();
    m_rows = std::move(rows);
    if (resized)
        updateGeometry();
    update();
}

// Measures the three right-hand columns; entry 0 of the result belongs to column 1, the tokens. A
// column is as wide as its heading or its widest cell, whichever is larger, so an empty table
// still has room for its headings.
std::vector<int> ModelTable::numericWidths() const {
    const QFontMetrics heading(headingFont());
    const QFontMetrics cell(cellFont());
    std::vector<int> widths;
    for (int column = 1; column < 4; ++column) {
        int w = heading.horizontalAdvance(headings()[column]);
        for (const QStringList& row : m_rows)
            w = std::max(w, cell.horizontalAdvance(row[column]));
        // Slack for rounding, so a column never elides its own widest text.
        widths.push_back(w + 2);
    }
    return widths;
}

// With numeric widths of 50, 40 and 40 the width is 16 + 96 + 3 × 16 + 130 = 290. The height is 32
// plus 30 per row, so 272 for a full table of eight.
QSize ModelTable::minimumSizeHint() const {
    int width = 2 * kCellPadding + kModelColumnMin;
    for (int w : numericWidths())
        width += kColumnGap + w;
    return QSize(width, kHeadingHeight + kRowHeight * static_cast<int>(m_rows.size()));
}

QSize ModelTable::sizeHint() const {
    const QFontMetrics cell(cellFont());
    int model = QFontMetrics(headingFont()).horizontalAdvance(headings()[0]);
    for (const QStringList& row : m_rows)
        model = std::max(model, cell.horizontalAdvance(row[0]));
    const QSize minimum = minimumSizeHint();
    // Swaps the model column's minimum for its widest text: a 150 px name adds 54 px to the
    // minimum width, while a name below 96 px adds nothing.
    return QSize(minimum.width() - kModelColumnMin + std::max(model, kModelColumnMin),
                 minimum.height());
}

void ModelTable::paintEvent(QPaintEvent*) {
    const ThemeColors& colors = AppTheme::currentColors();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 6, 6);
    // Rounds the table's corners by clipping; the separator lines below run from edge to edge and
    // would otherwise reach into them.
    p.setClipPath(clip);

    const std::vector<int> numeric = numericWidths();
    // The model column gets what the others leave over. A 400 px wide table with numeric widths of
    // 50, 40 and 40 leaves 400 − 16 − 48 − 130 = 206.
    int modelWidth = width() - 2 * kCellPadding;
    for (int w : numeric)
        modelWidth -= kColumnGap + w;
    // In a table narrower than its minimum the model column stops shrinking here, and the last
    // columns run past the right edge.
    modelWidth = std::max(modelWidth, kModelColumnMin);

    // Left edges of the four columns.
    std::vector<int> left{kCellPadding};
    // Continuing with 206 for the model column, the numeric columns start at 230, 296 and 352, and
    // the last one ends at 392, one cell padding before the edge at 400.
    left.push_back(kCellPadding + modelWidth + kColumnGap);
    left.push_back(left[1] + numeric[0] + kColumnGap);
    left.push_back(left[2] + numeric[1] + kColumnGap);
    const std::vector<int> widths{modelWidth, numeric[0], numeric[1], numeric[2]};

    // Draws one line of four cells and serves the heading and the model rows alike. It uses
    // whatever pen is set, so callers must choose the text colour first.
    const auto drawRow = [&](int top, int height, const QStringList& cells, const QFont& font) {
        p.setFont(font);
        const QFontMetrics metrics(font);
        for (int c = 0; c < 4; ++c) {
            const QRect box(left[static_cast<size_t>(c)], top, widths[static_cast<size_t>(c)],
                            height);
            const Qt::Alignment align =
                Qt::AlignVCenter | (c == 0 ? Qt::AlignLeft : Qt::AlignRight);
            // In practice this shortens long model names; the numeric columns were measured to fit
            // their widest text.
            p.drawText(box, static_cast<int>(align),
                       metrics.elidedText(cells[c], Qt::ElideRight, box.width()));
        }
    };
    p.setPen(colors.text);
    drawRow(0, kHeadingHeight, headings(), headingFont());
    int top = kHeadingHeight;
    for (const QStringList& row : m_rows) {
        // The line needs the hairline pen, and the text colour must be set again after it, because
        // drawText() uses the pen too. The offset of 0.5 centres the 1 px line on a pixel row, so
        // it is not blurred over two.
        p.setPen(QPen(colors.hairline, 1));
        p.drawLine(QPointF(0, top + 0.5), QPointF(width(), top + 0.5));
        p.setPen(colors.text);
        drawRow(top, kRowHeight, row, cellFont());
        top += kRowHeight;
    }
}

} // namespace quorvane::dashboard
