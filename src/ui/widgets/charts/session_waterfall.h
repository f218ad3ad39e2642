#pragma once

#include "models/session_segments.h"

#include <QList>
#include <QWidget>

class QScrollArea;

namespace quorvane {

// Paints the waterfall's rows onto a canvas: background, grid, separators,
// bars with their retry marks and durations, row labels, axis. Only the rows
// inside the exposed rectangle are drawn.
class WaterfallPainter {
public:
    WaterfallPainter(const QList<SessionSegment>& segments, qint64 chartStartMs, qint64 spanMs,
                     double chartWidth);
    // Returns the number of rows drawn.
    int paint(QPainter& painter, const QRectF& exposed, double canvasWidth) const;
    static void _drawText(QPainter& painter, const QString& text, QPointF position, QColor color,
                          qreal fontSize);

private:
    const QList<SessionSegment>& m_segments;
    WaterfallGeometry m_geometry;
};

// The painted, tappable canvas inside the scrolling area.
class WaterfallCanvas : public QWidget {
public:
    WaterfallCanvas(const QList<SessionSegment>& segments, qint64 chartStartMs, qint64 spanMs,
                    QWidget* parent = nullptr);
    double chartWidth() const {
        return width() - WaterfallGeometry::labelWidth - WaterfallGeometry::rightMargin;
    }
    // Shows the popup of the segment under `pos` (canvas coordinates), if any.
    void _handleTap(QPointF pos, double chartWidth);
    int lastPaintedRows() const { return m_lastPainted; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    const QList<SessionSegment> m_segments; // shares the chart's list
    qint64 m_chartStartMs;
    qint64 m_spanMs;
    int m_lastPainted = 0;
};

// The scrolling area of bounded height holding the canvas, and the clock
// labels under it.
class WaterfallBody : public QWidget {
public:
    WaterfallBody(const QList<SessionSegment>& segments, qint64 chartStartMs, qint64 spanMs,
                  QWidget* parent = nullptr);
    WaterfallCanvas* canvas() const { return m_canvas; }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    QScrollArea* m_scroll;
    WaterfallCanvas* m_canvas;
};

// The time line of one task as a waterfall: stat chips, the body, the legend.
class SessionWaterfallChart : public QWidget {
public:
    explicit SessionWaterfallChart(QList<TaskTimelineEvent> events, QWidget* parent = nullptr);

    const QList<SessionSegment>& segments() const { return m_segments; }
    qint64 spanMs() const { return m_spanMs; }
    // "Duration", "Phases" and "Retries" as shown; empty without segments.
    QStringList statValues() const { return m_statValues; }
    // Null when the chart says "No timed events".
    WaterfallBody* body() const { return m_body; }

private:
    // The events the segments point into; never modified.
    const QList<TaskTimelineEvent> m_events;
    QList<SessionSegment> m_segments;
    qint64 m_spanMs = 0;
    QStringList m_statValues;
    WaterfallBody* m_body = nullptr;
};

// The popup a tapped bar shows for three seconds, in the window's overlay.
// It holds copies of its segment's texts, so it outlives the chart.
class WaterfallPopup : public QWidget {
    Q_OBJECT

public:
    WaterfallPopup(const SessionSegment& segment, QWidget* window);
    static constexpr int lifetimeMs = 3000;
    QStringList texts() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor m_color;
};

} // namespace quorvane
