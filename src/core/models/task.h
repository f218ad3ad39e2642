#pragma once

#include "models/json_decode.h"

#include <QList>
#include <QString>

#include <optional>

namespace quorvane {

// The part after the first ":" (trimmed) when there is one and it is not
// empty; otherwise the id unchanged. "cursor:abc-1" reads as "abc-1".
QString formatTaskId(const QString& id);

// One row of the task list. Task replies put the snake_case key first.
struct TaskSummary {
    QString id;
    QString sourceTool;
    QString status = QStringLiteral("ACTIVE");
    qint64 retryCount = 0;
    std::optional<QString> title;
    std::optional<QString> startedAt; // timestamps as sent
    std::optional<QString> endedAt;
    qint64 inputTokens = 0;
    qint64 outputTokens = 0;
    // False when the agent logs no token counts: the figures above are not zero but unknown.
    bool tokensKnown = true;
    std::optional<QString> repoName;
    std::optional<QString> gitBranch;
    std::optional<QString> projectRoot;

    // The trimmed title when it has any text, else the formatted id.
    QString displayLabel() const;

    static TaskSummary decode(const JsonObject& json);
};

// One event of a task's timeline; the camelCase key comes first here.
struct TaskTimelineEvent {
    QString eventType;
    QString summary;
    QString occurredAt; // timestamp as sent, possibly empty
    bool isRetrySignal = false;
    Json payload = Json::object(); // always an object, in the order received

    static TaskTimelineEvent decode(const JsonObject& json);
};

// Reply of GET /api/v1/tasks/{id}.
struct TaskDetail : TaskSummary {
    QList<TaskTimelineEvent> timeline;
    // Events the task has in all; more than the timeline holds when the
    // backend cut a very long timeline.
    qint64 timelineTotal = 0;

    static TaskDetail decode(const JsonObject& json);
    static TaskDetail fromJson(const Json& json) { return decode(JsonObject(json)); }
};

// Reply of GET /api/v1/tasks.
struct TaskListResponse {
    QList<TaskSummary> items;
    qint64 totalCount = 0; // over all pages

    static TaskListResponse decode(const JsonObject& json);
    static TaskListResponse fromJson(const Json& json) { return decode(JsonObject(json)); }
};

} // namespace quorvane
