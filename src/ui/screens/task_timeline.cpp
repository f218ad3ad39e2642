/*
 * Draws a task's events as rows of time, type, summary and an optional detail, and maps mouse
 * positions back to rows. The constructor picks each event's detail text and estimates its width,
 * then relayout sums the row heights into m_offsets, which painting, rowRect and rowAt read.
 * detailLines answers for both layout and painting, so the space reserved fits the lines drawn. A
 * new width runs relayout again with the cached widths. A left press and release on the same row
 * reports its index through onEventTapped.
 */
#include "screens/task_timeline.h"

#include "models/task_view_logic.h"
#include "theme/app_theme.h"
#include "utils/formatters.h"
#include "widgets/text_views.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace quorvane {

namespace {

constexpr int kPad = 4;    // above and below each line
constexpr int kMarker = 8; // the circle
// Each column starts where the one before it ends: time at 8 + 10 = 18, type at 18 + 140 = 158,
// text at 158 + 110 = 268. Changing one width moves the columns to its right.
constexpr int kTimeLeft = kMarker + 10;
constexpr int kTimeWidth = 140;
constexpr int kTypeLeft = kTimeLeft + kTimeWidth;
constexpr int kTypeWidth = 110;
constexpr int kTextLeft = kTypeLeft + kTypeWidth;
constexpr int kChevron = 16;
constexpr int kDetailLines = 2;
constexpr quint32 kPink = 0xFFE88CA6;
constexpr quint32 kSummary = 0xFFF3EEE6;
constexpr quint32 kSummaryLight = 0xFF211A12;
constexpr char16_t kChevronGlyph = 0xe5cc;

QFont summaryFont() {
    return AppTheme::uiFont(13);
}
QFont detailFont() {
    QFont f = AppTheme::uiFont(12);
    f.setItalic(true);
    return f;
}
QFont timeFont() {
    return AppTheme::monoFont(11);
}
QFont typeFont() {
    return AppTheme::monoFont(11, QFont::Medium);
}

// The width of a detail line, estimated from the advances of its characters:
// shaping ten thousand lines to learn which of them need a second line is a
// large part of opening a long task. Kerning and ligatures move the true width
// by a few per cent, so widths near the line's width are measured exactly.
class AdvanceEstimate {
public:
    explicit AdvanceEstimate(const QFont& font) : m_metrics(font) {
        for (char16_t c = 0; c < kTable; ++c)
            m_advances[c] = m_metrics.horizontalAdvance(QChar(c));
    }
    // None for text outside the table (other scripts shape differently, and
    // a tab's width depends on where it stands).
    std::optional<qreal> estimate(QStringView text) const {
        qreal sum = 0;
        for (const QChar c : text) {
            if (c.unicode() < u' ' || c.unicode() >= kTable)
                return std::nullopt;
            sum += m_advances[c.unicode()];
        }
        return sum;
    }
    qreal exact(const QString& text) const { return m_metrics.horizontalAdvance(text); }

private:
    static constexpr char16_t kTable = 0x250; // Latin letters and punctuation
    QFontMetricsF m_metrics;
    qreal m_advances[kTable];
};

} // namespace

TimelineList::TimelineList(QList<TaskTimelineEvent> events, QWidget* parent)
    : QWidget(parent), m_events(std::move(events)) {
    // Without tracking, Qt sends move events only while a button is held, and the hover tint would
    // not follow the pointer.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    const AdvanceEstimate advances(detailFont());
    m_rows.resize(static_cast<size_t>(m_events.size()));
    for (qsizetype i = 0; i < m_events.size(); ++i) {
        const TaskTimelineEvent& event = m_events[i];
        Row& row = m_rows[static_cast<size_t>(i)];
        QString detail = modificationDetail(event);
        if (!detail.isEmpty() && detail != event.summary) {
            // Two lines hold at most a few hundred characters: measure no more.
            const QString measured = detail.left(400);
            const auto estimate = advances.estimate(measured);
            row.detailAdvance = estimate ? *estimate : advances.exact(measured);
            row.detailExact = !estimate;
            row.detail = std::move(detail);
        }
    }
    // onHeightChanged cannot be set yet, so this first height reaches no callback; the owner has
    // to read it from the widget.
    relayout();
}

// An estimate decides alone only when it is clearly off the limit. For 308 available the margin is
// 308 * 0.06 + 4 = 22.48, so an estimate of 300 is measured exactly, while 200 gives one line and
// 400 gives two. The exact width is kept in the row, so later layouts and paints do not measure it
// again.
int TimelineList::detailLines(const Row& row, double available) const {
    if (!row.detailExact && std::abs(row.detailAdvance - available) <= available * 0.06 + 4) {
        row.detailAdvance = QFontMetricsF(detailFont()).horizontalAdvance(row.detail.left(400));
        row.detailExact = true;
    }
    return row.detailAdvance <= available ? 1 : kDetailLines;
}

QString TimelineList::detailLine(int row) const {
    return m_rows.at(static_cast<size_t>(row)).detail;
}

double TimelineList::textLeft() const {
    return kTextLeft;
}

double TimelineList::textWidth() const {
    // In a list 600 wide this leaves 600 - 268 - 16 - 8 = 308; the floor of 40 keeps the width
    // positive in a very narrow one.
    return std::max(40.0, width() - kTextLeft - kChevron - 8.0);
}

void TimelineList::relayout() {
    // Recorded before setFixedHeight, whose resize can call resizeEvent from inside this method;
    // the widths then match and relayout does not run twice.
    m_laidOutWidth = width();
    const int summaryHeight = QFontMetrics(summaryFont()).height();
    const int detailLine = QFontMetrics(detailFont()).height();
    const double available = textWidth();
    m_offsets.resize(m_rows.size() + 1);
    qint64 y = 0;
    for (size_t i = 0; i < m_rows.size(); ++i) {
        m_offsets[i] = static_cast<int>(std::min<qint64>(y, QWIDGETSIZE_MAX));
        const Row& row = m_rows[i];
        int height = kPad + summaryHeight + kPad;
        if (!row.detail.isEmpty())
            height += 2 + detailLines(row, available) * detailLine;
        y += height;
    }
    // A widget cannot be taller than this; rows beyond it are cut off.
    const int total = static_cast<int>(std::min<qint64>(y, QWIDGETSIZE_MAX));
    m_offsets[m_rows.size()] = total;
    setFixedHeight(total);
    if (onHeightChanged)
        onHeightChanged(total);
}

QSize TimelineList::sizeHint() const {
    return QSize(600, m_offsets.empty() ? 0 : m_offsets.back());
}

QRect TimelineList::rowRect(int row) const {
    const auto i = static_cast<size_t>(row);
    // The extra last offset makes i + 1 valid for the final row. The index is not checked: it must
    // be from 0 to rowCount() - 1.
    return QRect(0, m_offsets[i], width(), m_offsets[i + 1] - m_offsets[i]);
}

int TimelineList::rowAt(int y) const {
    if (m_rows.empty() || y < 0 || y >= m_offsets.back())
        return -1;
    // Finds the first row top beyond y and steps back one. With offsets 0, 25, 82 and y = 30 the
    // search over 0 and 25 ends at index 2, so the row is 1. The total is left out of the search,
    // as it is no row's top.
    const auto it = std::upper_bound(m_offsets.begin(), m_offsets.end() - 1, y);
    return static_cast<int>(it - m_offsets.begin()) - 1;
}

void TimelineList::resizeEvent(QResizeEvent*) {
    if (width() != m_laidOutWidth)
        relayout();
}

void TimelineList::paintEvent(QPaintEvent* event) {
    // Reset before the early returns, so a paint that draws no row reports zero.
    m_lastPainted = 0;
    if (m_rows.empty())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRect exposed = event->rect();
    const bool dark = AppTheme::current() == Brightness::dark;
    const QColor grey = argb(palette::caption);
    const QColor red = argb(palette::red);
    const QColor summaryColor = argb(dark ? kSummary : kSummaryLight);
    const QFont sFont = summaryFont(), dFont = detailFont(), tFont = timeFont(), yFont = typeFont();
    const QFontMetrics sMetrics(sFont);
    const int summaryHeight = sMetrics.height();
    const double available = textWidth();

    int first = rowAt(std::max(0, exposed.top()));
    if (first < 0)
        return;
    // Rows are in order of y, so the loop can stop at the first one that starts below the exposed
    // area; QRect::bottom() is still inside it, hence <=.
    for (int i = first; i < rowCount() && m_offsets[static_cast<size_t>(i)] <= exposed.bottom();
         ++i) {
        ++m_lastPainted;
        const TaskTimelineEvent& e = m_events[i];
        const Row& row = m_rows[static_cast<size_t>(i)];
        const QRect box = rowRect(i);
        if (i == m_hovered)
            p.fillRect(box, withOpacity(argb(kPink), 0.06));
        const int top = box.top() + kPad;
        const int lineMiddle = top + summaryHeight / 2;

        // Marker: filled red for a retry signal, hollow grey otherwise.
        const QRectF marker(0.5, lineMiddle - kMarker / 2.0 + 0.5, kMarker - 1, kMarker - 1);
        if (e.isRetrySignal) {
            p.setPen(Qt::NoPen);
            p.setBrush(red);
        } else {
            p.setPen(QPen(grey, 1.2));
            p.setBrush(Qt::NoBrush);
        }
        p.drawEllipse(marker);

        if (row.time.isNull())
            row.time = fmtTs(e.occurredAt);
        p.setFont(tFont);
        p.setPen(grey);
        p.drawText(QRect(kTimeLeft, top, kTimeWidth - 6, summaryHeight),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(tFont).elidedText(row.time, Qt::ElideRight, kTimeWidth - 6));
        p.setFont(yFont);
        p.setPen(e.isRetrySignal ? red : argb(palette::amber));
        p.drawText(QRect(kTypeLeft, top, kTypeWidth - 6, summaryHeight),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   QFontMetrics(yFont).elidedText(e.eventType, Qt::ElideRight, kTypeWidth - 6));

        // The summary on one line; the full text is in the change popup.
        p.setFont(sFont);
        p.setPen(summaryColor);
        // Only what can show is shaped: no glyph is narrower than two units.
        QString summary = e.summary.left(static_cast<qsizetype>(available / 2) + 16);
        // In a column 308 wide the cut leaves at most 308 / 2 + 16 = 170 characters. Line breaks
        // become spaces because the row has height for one summary line only.
        summary.replace(u'\n', u' ');
        p.drawText(QRectF(kTextLeft, top, available, summaryHeight),
                   Qt::AlignLeft | Qt::AlignVCenter,
                   sMetrics.elidedText(summary, Qt::ElideRight, static_cast<int>(available)));
        if (!row.detail.isEmpty()) {
            p.setPen(e.isRetrySignal ? red : argb(kPink));
            const int lines = detailLines(row, available);
            drawClampedText(&p, QRectF(kTextLeft, top + summaryHeight + 2, available, 0),
                            row.detail, dFont, lines);
        }

        p.setFont(AppTheme::iconFont(kChevron));
        p.setPen(grey);
        if (AppTheme::iconsAvailable())
            p.drawText(QRect(width() - kChevron - 4, top, kChevron, summaryHeight), Qt::AlignCenter,
                       QString(QChar(kChevronGlyph)));
    }
}

void TimelineList::mouseMoveEvent(QMouseEvent* event) {
    const int row = rowAt(event->position().toPoint().y());
    if (row != m_hovered) {
        if (m_hovered >= 0 && m_hovered < rowCount())
            update(rowRect(m_hovered));
        m_hovered = row;
        if (row >= 0)
            update(rowRect(row));
    }
}

void TimelineList::leaveEvent(QEvent*) {
    if (m_hovered >= 0 && m_hovered < rowCount())
        update(rowRect(m_hovered));
    // No move event follows once the pointer is outside, so the hover is dropped here.
    m_hovered = -1;
}

void TimelineList::mousePressEvent(QMouseEvent* event) {
    m_pressed = event->button() == Qt::LeftButton ? rowAt(event->position().toPoint().y()) : -1;
}

void TimelineList::mouseReleaseEvent(QMouseEvent* event) {
    const int row = rowAt(event->position().toPoint().y());
    // The row >= 0 test matters because a press and a release both off the rows give -1 == -1. A
    // press with another button also stores -1 and so cannot begin a tap.
    const bool tapped = event->button() == Qt::LeftButton && row >= 0 && row == m_pressed;
    m_pressed = -1;
    if (tapped && onEventTapped)
        onEventTapped(row);
}

} // namespace quorvane
