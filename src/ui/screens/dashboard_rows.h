#pragma once

// The row views and small controls of the dashboard page. Every one of them
// is created once and then updated in place by its setter, so a live refresh
// keeps the widgets (and their hover and scroll state) it already has.

#include "models/dashboard.h"
#include "widgets/common_widgets.h"
#include "widgets/text_views.h"

#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace quorvane {

class ToolIcon;

namespace dashboard {

// A tool's icon whose tool can change; the icon is replaced only then.
class ToolIconSlot : public QWidget {
public:
    ToolIconSlot(int size, QWidget* parent = nullptr);
    void setTool(const QString& tool);
    QString tool() const { return m_tool; }

private:
    int m_size;
    QString m_tool;
    ToolIcon* m_icon = nullptr;
};

// Holds one live card of a fixed width. The card is created with its first
// inputs, so its first figure is drawn without counting up, and is updated in
// place afterwards; clear() drops it, so a later show() starts afresh.
class LiveCardSlot : public QWidget {
public:
    explicit LiveCardSlot(int width, QWidget* parent = nullptr);
    void show(LiveKpiCard::Props props);
    void clear();
    LiveKpiCard* card() const { return m_card; }

private:
    LiveKpiCard* m_card = nullptr;
};

// One stepper of the filter bar: "‹ Label: value ›".
class FilterChip : public QWidget {
public:
    explicit FilterChip(QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const;
    std::function<void(int)> onStep; // −1 or +1
    InkSurface* backButton() const { return m_back; }
    InkSurface* forwardButton() const { return m_forward; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InkSurface* m_back;
    InkSurface* m_forward;
    ThemedLabel* m_label;
};

// "Needs attention": a task with many retries; a click opens it.
class TopRetryTaskRow : public InkSurface {
public:
    explicit TopRetryTaskRow(QWidget* parent = nullptr);
    void setTask(const TopRetryTask& task);
    QString taskId() const { return m_id; }
    QString titleText() const;
    QString pillText() const;
    QColor severityColor() const { return m_severity; }

protected:
    QPainterPath shape() const override;
    void paintEvent(QPaintEvent* event) override;

private:
    class Tile;
    class Pill;
    QString m_id;
    QColor m_severity;
    Tile* m_tile;
    ElidedLabel* m_title;
    ThemedLabel* m_brand;
    Pill* m_pill;
};

// One side of a "Trends" row: previous → current and the change.
class PeriodMetric : public QWidget {
public:
    PeriodMetric(const QString& label, QWidget* parent = nullptr);
    void setValues(const QString& previous, const QString& current,
                   const std::optional<QString>& delta);
    QString valuesText() const;
    QString deltaText() const;
    QColor deltaColor() const;

private:
    ThemedLabel* m_values;
    ThemedLabel* m_delta;
};

// "Trends": a fixed period against the one before, for retries and spend.
class PeriodComparisonRow : public QWidget {
public:
    explicit PeriodComparisonRow(QWidget* parent = nullptr);
    void setComparison(const PeriodComparison& comparison);
    PeriodMetric* retries() const { return m_retries; }
    PeriodMetric* spend() const { return m_spend; }

private:
    ThemedLabel* m_label;
    PeriodMetric* m_retries;
    PeriodMetric* m_spend;
};

// A horizontal share bar: track and amber fill.
class ShareBar : public QWidget {
public:
    explicit ShareBar(QWidget* parent = nullptr);
    void setFraction(double fraction);
    double fraction() const { return m_fraction; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double m_fraction = 0;
};

// "By source tool": icon, tool, bar and count.
class ToolCountRow : public QWidget {
public:
    explicit ToolCountRow(QWidget* parent = nullptr);
    void setTool(const ToolStat& tool, qint64 largestCount);
    ShareBar* bar() const { return m_bar; }
    QString countText() const;

private:
    ToolIconSlot* m_icon;
    ElidedLabel* m_name;
    ShareBar* m_bar;
    ThemedLabel* m_count;
};

// "Local LLMs": a green dot, the model and its tokens.
class LocalModelRow : public QWidget {
public:
    explicit LocalModelRow(QWidget* parent = nullptr);
    void setModel(const ModelStat& model);

private:
    ElidedLabel* m_name;
    ThemedLabel* m_tokens;
    std::optional<ModelStat> m_model; // what the row shows
};

// "Agent health": name, last heartbeat, active tasks and a status chip.
class AgentHealthRow : public QWidget {
public:
    explicit AgentHealthRow(QWidget* parent = nullptr);
    void setAgent(const AgentHealth& agent);
    QString lastSeenText() const;
    StatusChip* chip() const { return m_chip; }

private:
    ElidedLabel* m_name;
    ElidedLabel* m_lastSeen;
    ThemedLabel* m_active;
    StatusChip* m_chip;
    std::optional<AgentHealth> m_agent; // what the row shows
};

// "LLM models": the first entries as a painted table (Model, Tokens, Cost,
// Events); wider than its panel it scrolls sideways.
class ModelTable : public QWidget {
public:
    explicit ModelTable(QWidget* parent = nullptr);
    void setModels(const QList<ModelStat>& models);
    // The cell texts, one row per model shown.
    const std::vector<QStringList>& rows() const { return m_rows; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<int> numericWidths() const;
    std::vector<QStringList> m_rows;
};

// Rows of one kind in a column, reused across refreshes: only a longer list
// than ever before creates rows; surplus rows are hidden.
template <class Row> class RowPool {
public:
    explicit RowPool(QVBoxLayout* column) : m_column(column) {}
    // Shows `count` rows and returns them for filling.
    const std::vector<Row*>& show(qsizetype count);
    const std::vector<Row*>& rows() const { return m_rows; }
    qsizetype shown() const { return m_shown; }

private:
    QVBoxLayout* m_column;
    std::vector<Row*> m_rows;
    qsizetype m_shown = 0;
};

template <class Row> const std::vector<Row*>& RowPool<Row>::show(qsizetype count) {
    while (static_cast<qsizetype>(m_rows.size()) < count) {
        m_rows.push_back(new Row);
        m_column->addWidget(m_rows.back());
    }
    for (qsizetype i = 0; i < static_cast<qsizetype>(m_rows.size()); ++i)
        m_rows[static_cast<size_t>(i)]->setVisible(i < count);
    m_shown = count;
    return m_rows;
}

} // namespace dashboard
} // namespace quorvane
