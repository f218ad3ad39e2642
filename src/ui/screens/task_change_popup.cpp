/*
 * Shows one timeline event as a card on a dimmed overlay that covers the whole window. open()
 * builds the popup, whose constructor fixes the card width, builds header and body from it, and
 * calls place() to size and centre the card. An event filter on the window calls place() again on
 * each resize, since no layout manages the overlay. The texts are copied into widgets while
 * building, so the event is not needed afterwards, and closing the popup deletes it.
 */
#include "screens/task_change_popup.h"

#include "models/json_text.h"
#include "theme/app_theme.h"
#include "utils/formatters.h"
#include "widgets/common_widgets.h"
#include "widgets/text_views.h"

#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace quorvane {

namespace {

namespace text {
const auto summary = QStringLiteral("Summary");
const auto noDetails = QStringLiteral("No additional details available for this event.");
const auto close = QStringLiteral("Close");
} // namespace text

constexpr int kMaxWidth = 560;
constexpr int kMaxHeight = 500;
constexpr int kPlainLimit = 120; // longer values go into a box
constexpr int kSummaryBoxHeight = 200;
constexpr int kValueBoxHeight = 240;
constexpr char16_t kWarningGlyph = 0xe002;
constexpr char16_t kInfoGlyph = 0xe88e;
constexpr char16_t kCloseGlyph = 0xe5cd;

// The header's background, with a hairline at its bottom.
class PopupHeader : public QWidget {
public:
    // The fill may be translucent, as the retry tint is; the card's background then shows through
    // it.
    PopupHeader(QColor fill, QWidget* parent = nullptr) : QWidget(parent), m_fill(fill) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), m_fill);
        // Painted after the fill, on the last pixel row, or the fill would cover it.
        p.fillRect(QRect(0, height() - 1, width(), 1), AppTheme::currentColors().hairline);
    }

private:
    QColor m_fill;
};

// The card: page background, rounded, clipped to its corners by painting.
class PopupCard : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The widget paints nothing outside the rounded shape, so the dimmed overlay shows at the
    // corners. The half-pixel inset keeps the 1 px outline sharp and inside the widget.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const ThemeColors& colors = AppTheme::currentColors();
        p.setPen(QPen(colors.hairline, 1));
        p.setBrush(colors.pageBackground);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

// With upperCase, "Summary" becomes "SUMMARY" with wider letter spacing. Payload keys are passed
// with it off, because their case belongs to the data.
QLabel* captionLabel(const QString& label, bool upperCase) {
    return new ThemedLabel(upperCase ? label.toUpper() : label,
                           AppTheme::uiFont(10, QFont::Bold, upperCase ? 0.6 : 0),
                           argb(palette::caption));
}

} // namespace

// The popup becomes a child of the anchor's top-level window, so it can cover everything there and
// outlive the anchor. It needs raise() to lie above its siblings and the focus for Escape to reach
// keyPressEvent(). The returned pointer is valid only until the popup closes.
ChangePopup* ChangePopup::open(QWidget* anchor, const TaskTimelineEvent& event) {
    auto* popup = new ChangePopup(anchor->window(), event);
    popup->show();
    popup->raise();
    popup->setFocus();
    return popup;
}

ChangePopup::ChangePopup(QWidget* window, const TaskTimelineEvent& event) : QWidget(window) {
    // An overlay on the window, outside the page and its style sheet.
    AppTheme::applyStyleSheet(this);
    setAttribute(Qt::WA_DeleteOnClose);
    setFocusPolicy(Qt::StrongFocus);
    window->installEventFilter(this);
    // Leaves 16 px on each side, within 240 to 560: a window 400 wide gives 368, one 1000 wide
    // gives 560. It has to be set before the body is built, because field() measures with it, and
    // it stays the same on later resizes.
    m_cardWidth = std::min(kMaxWidth, std::max(240, window->width() - 32));

    m_card = new PopupCard(this);
    auto* shadow = new QGraphicsDropShadowEffect(m_card);
    shadow->setBlurRadius(24);
    shadow->setOffset(0, 8);
    shadow->setColor(QColor(0, 0, 0, 110));
    m_card->setGraphicsEffect(shadow);
    auto* column = new QVBoxLayout(m_card);
    // Keeps the children off the card's 1 px outline. This is why the body is 2 px narrower than
    // the card and place() adds 2 to the height.
    column->setContentsMargins(1, 1, 1, 1);
    column->setSpacing(0);
    m_header = buildHeader(event);
    column->addWidget(m_header);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_bodyContent = buildBody(event, m_cardWidth - 2);
    scroll->setWidget(m_bodyContent);
    column->addWidget(scroll, 1);
    // Comes last, as it reads the header's and the body's finished layouts.
    place();
}

QWidget* ChangePopup::buildHeader(const TaskTimelineEvent& event) {
    const bool retry = event.isRetrySignal;
    const ThemeColors& colors = AppTheme::currentColors();
    const QColor accent = argb(retry ? palette::red : palette::amber);
    auto* header = new PopupHeader(retry ? withOpacity(argb(palette::red), 0.10) : colors.surface);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(16, 12, 8, 12);
    row->setSpacing(10);
    row->addWidget(new GlyphLabel(retry ? kWarningGlyph : kInfoGlyph, 20, accent), 0, Qt::AlignTop);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* type = new ElidedLabel(event.eventType, AppTheme::monoFont(13, QFont::Bold), accent);
    titles->addWidget(type);
    titles->addWidget(
        new ThemedLabel(fmtTs(event.occurredAt), AppTheme::monoFont(11), argb(palette::caption)));
    row->addLayout(titles, 1);
    auto* close = new IconButton(kCloseGlyph, 18, text::close);
    connect(close, &QAbstractButton::clicked, this, &QWidget::close);
    m_close = close;
    row->addWidget(close, 0, Qt::AlignTop);
    return header;
}

// Builds a caption with its value below and picks the view by length: 120 characters still make a
// wrapping label, 121 make a scrolling box of at most boxHeight. Each box raises m_boxed.
QWidget* ChangePopup::field(const QString& label, const QString& value, bool upperCase,
                            int boxHeight) {
    auto* block = new QWidget;
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(captionLabel(label, upperCase));
    const ThemeColors& colors = AppTheme::currentColors();
    if (value.size() <= kPlainLimit) {
        auto* plain = new ThemedLabel(value, AppTheme::monoFont(12), colors.text);
        plain->setWordWrap(true);
        plain->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        plain->setCursor(Qt::IBeamCursor);
        column->addWidget(plain);
        return block;
    }
    // A long value (it can be a megabyte) goes into a read-only text view,
    // which lays out only what it shows.
    ++m_boxed;
    auto* box = new QPlainTextEdit;
    box->setReadOnly(true);
    // Breaking a very long line at word boundaries searches back through the
    // whole line for every line break; past a few thousand characters without
    // a newline, break anywhere instead.
    qsizetype longestLine = 0;
    // Finds the longest stretch without a newline. For "ab\ncdef" the first pass measures 2 and
    // the second, where indexOf() finds nothing and the end becomes 7, measures 4.
    for (qsizetype start = 0; start < value.size();) {
        qsizetype end = value.indexOf(u'\n', start);
        if (end < 0)
            end = value.size();
        longestLine = std::max(longestLine, end - start);
        start = end + 1;
    }
    // Set before the text goes in, so a long line is not first laid out at word boundaries.
    if (longestLine > 4000)
        box->setWordWrapMode(QTextOption::WrapAnywhere);
    box->setPlainText(value);
    box->setFont(AppTheme::monoFont(11));
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // HexArgb keeps the alpha of translucent theme colours, which the plain name() would drop.
    box->setStyleSheet(QStringLiteral("QPlainTextEdit { background: %1; border: 1px solid %2; "
                                      "border-radius: 4px; padding: 8px; color: %3; }")
                           .arg(colors.surface.name(QColor::HexArgb),
                                colors.hairline.name(QColor::HexArgb),
                                colors.text.name(QColor::HexArgb)));
    // Estimates the text width inside the box: 32 for the body's side margins, 2 for the card's
    // outline, 16 for the padding and 12 more. A card of 560 leaves 498.
    const int innerWidth = m_cardWidth - 32 - 2 - 16 - 12;
    const QFontMetrics metrics(box->font());
    // Measures just the first 4000 characters, so a huge value costs no more than a moderate one.
    // The 16 covers the vertical padding. Text 42 px high gives a box of 66, while longer text
    // stops at boxHeight and scrolls.
    const int wanted = metrics
                           .boundingRect(QRect(0, 0, innerWidth, 100000),
                                         Qt::TextWordWrap | Qt::TextWrapAnywhere, value.left(4000))
                           .height() +
                       16 + 8;
    box->setFixedHeight(std::min(wanted, boxHeight));
    column->addWidget(box);
    return block;
}

QWidget* ChangePopup::buildBody(const TaskTimelineEvent& event, int width) {
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(0);
    if (!event.summary.isEmpty()) {
        column->addWidget(field(text::summary, event.summary, true, kSummaryBoxHeight));
        column->addSpacing(12);
    }
    // The note stands for an empty payload even when a summary is shown above it.
    if (event.payload.empty()) {
        auto* none = new ThemedLabel(text::noDetails, AppTheme::uiFont(13), argb(palette::caption));
        none->setWordWrap(true);
        column->addWidget(none);
    } else {
        for (const auto& [key, value] : event.payload.items()) {
            column->addWidget(
                field(QString::fromStdString(key), jsonText(value), false, kValueBoxHeight));
            column->addSpacing(10);
        }
    }
    column->addStretch();
    // Pins the width so that the labels wrap at the same width place() uses to work out the
    // height.
    body->setFixedWidth(width);
    return body;
}

// Covers the window and centres the card, as high as its content but at most 500 and at most the
// window less 32, with 160 as the lowest limit. With a header of 60 and a body of 700 in an 800 ×
// 600 window, the height is min(500, 762) = 500 at (120, 50), and the body scrolls.
void ChangePopup::place() {
    QWidget* window = parentWidget();
    setGeometry(window->rect());
    const int width = m_cardWidth;
    const int bodyWidth = width - 2;
    QLayout* layout = m_bodyContent->layout();
    // Wrapping labels need more height the narrower they are, so a plain size hint would not match
    // the real width.
    const int bodyHeight = layout->hasHeightForWidth() ? layout->totalHeightForWidth(bodyWidth)
                                                       : layout->totalSizeHint().height();
    const int headerHeight = m_header->sizeHint().height();
    const int maxHeight = std::min(kMaxHeight, std::max(160, window->height() - 32));
    const int height = std::min(maxHeight, headerHeight + bodyHeight + 2);
    m_card->setGeometry((window->width() - width) / 2, (window->height() - height) / 2, width,
                        height);
}

// Walks the body's widgets in the order they were added, so each caption comes before its value.
// The header lies outside m_bodyContent and is left out.
QStringList ChangePopup::bodyTexts() const {
    QStringList texts;
    for (QWidget* child : m_bodyContent->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(child))
            texts.append(label->text());
        else if (auto* edit = qobject_cast<QPlainTextEdit*>(child))
            texts.append(edit->toPlainText());
    }
    return texts;
}

void ChangePopup::paintEvent(QPaintEvent*) {
    QPainter(this).fillRect(rect(), QColor(0, 0, 0, 138));
}

// Presses that a label on the card does not handle arrive here too, hence the geometry test. The
// base class is not called, so the press counts as handled and does not travel on to the window.
void ChangePopup::mousePressEvent(QMouseEvent* event) {
    if (!m_card->geometry().contains(event->position().toPoint()))
        close();
}

void ChangePopup::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape)
        close();
    else
        QWidget::keyPressEvent(event);
}

bool ChangePopup::eventFilter(QObject* watched, QEvent* event) {
    // The window already has its new size when this event arrives, so place() can read it. The
    // event is passed on, and the window still handles its own resize.
    if (watched == parentWidget() && event->type() == QEvent::Resize)
        place();
    return QWidget::eventFilter(watched, event);
}

} // namespace quorvane
