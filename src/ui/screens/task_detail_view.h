#pragma once

#include "models/task.h"
#include "state/graph.h"

#include <QStringList>
#include <QWidget>

#include <functional>

class QAbstractButton;
class QStackedLayout;

namespace quorvane {

class ChangePopup;
class LoadingError;
class SessionWaterfallChart;
class TimelineList;

// One task inside the tasks page: a fixed header with the way back, then the
// task's facts, its waterfall and its event timeline in a scrolling column.
class TaskDetailView : public QWidget {
public:
    TaskDetailView(state::Container& container, QString taskId, std::function<void()> onBack,
                   QWidget* parent = nullptr);

    const QString& taskId() const { return m_taskId; }
    // Opens the change popup of one event over the window; returns at once.
    ChangePopup* _showChangePopup(const TaskTimelineEvent& event);

    enum class View { loading, error, detail };
    View view() const;
    LoadingError* errorView() const { return m_error; }
    // Null until the detail is shown.
    QAbstractButton* backButton() const { return m_back; }
    QString headerTitle() const;
    // "LABEL=value" per chip of the "Task info" panel, in order.
    QStringList chips() const { return m_chips; }
    SessionWaterfallChart* waterfall() const { return m_waterfall; }
    TimelineList* timeline() const { return m_timeline; }
    bool showsNoEvents() const { return m_noEvents; }

private:
    void rebuild();
    void showDetail(const TaskDetail& detail);

    state::Watcher m_watcher;
    QString m_taskId;
    std::function<void()> m_onBack;
    QStackedLayout* m_stack;
    QWidget* m_loading;
    LoadingError* m_error;
    QWidget* m_content = nullptr;
    QAbstractButton* m_back = nullptr;
    QWidget* m_title = nullptr;
    QStringList m_chips;
    SessionWaterfallChart* m_waterfall = nullptr;
    TimelineList* m_timeline = nullptr;
    bool m_noEvents = false;
    // The timeline shown, to rebuild only when a new detail arrives.
    const void* m_shownTimeline = nullptr;
    bool m_hasShown = false;
};

} // namespace quorvane
