#pragma once

#include "models/task.h"

#include <QList>
#include <QWidget>

#include <functional>
#include <vector>

namespace quorvane {

// The event timeline of a task: one painted line per event, in the order
// received. A task can hold tens of thousands of events, so nothing here is a
// widget per event: rows are measured once, kept as offsets, and only the
// rows in the exposed area are painted.
class TimelineList : public QWidget {
public:
    explicit TimelineList(QList<TaskTimelineEvent> events, QWidget* parent = nullptr);

    // Called with the index of a tapped line.
    std::function<void(int)> onEventTapped;
    // Called with the new total height whenever the rows are measured again.
    std::function<void(int)> onHeightChanged;

    int rowCount() const { return static_cast<int>(m_rows.size()); }
    // The italic line under the summary, or empty when none is shown.
    QString detailLine(int row) const;
    QRect rowRect(int row) const;
    int rowAt(int y) const;
    // How many rows the last paint drew (benchmarks and tests).
    int lastPaintedRows() const { return m_lastPainted; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    struct Row {
        QString detail; // shown only when it differs from the summary
        // Its width on one line: estimated until a layout needs it exact.
        mutable qreal detailAdvance = 0;
        mutable bool detailExact = false;
        mutable QString time; // formatted when first painted
    };
    void relayout();
    // One or two: whether the detail fits the text column on one line.
    int detailLines(const Row& row, double available) const;
    double textLeft() const;
    double textWidth() const;

    const QList<TaskTimelineEvent> m_events;
    std::vector<Row> m_rows;
    std::vector<int> m_offsets; // top of each row, plus the total height
    int m_laidOutWidth = -1;
    int m_hovered = -1;
    int m_pressed = -1;
    int m_lastPainted = 0;
};

} // namespace quorvane
