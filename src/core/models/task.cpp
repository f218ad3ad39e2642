/*
 * Turns the JSON replies about tasks into value records and picks the label a task is shown under.
 * A detail is decoded from one object in two steps, first as a summary, then with its timeline and
 * event total. No state is kept between calls.
 */
#include "models/task.h"

#include <algorithm>

namespace quorvane {

// Only the first colon splits, so "a:b:c" gives "b:c". With just blanks after it, as in "cursor:
// ", the whole id comes back, colon included.
QString formatTaskId(const QString& id) {
    const qsizetype colon = id.indexOf(u':');
    if (colon >= 0 && colon + 1 < id.size()) {
        const QString rest = id.mid(colon + 1).trimmed();
        if (!rest.isEmpty())
            return rest;
    }
    return id;
}

QString TaskSummary::displayLabel() const {
    if (title) {
        const QString trimmed = title->trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return formatTaskId(id);
}

TaskSummary TaskSummary::decode(const JsonObject& json) {
    TaskSummary t;
    t.id = json.requiredText("id");
    t.sourceTool = json.text({"source_tool", "sourceTool"});
    t.status = json.text("status", QStringLiteral("ACTIVE"));
    t.retryCount = json.integer({"retry_count", "retryCount"});
    t.title = json.optionalText("title");
    t.startedAt = json.optionalText({"started_at", "startedAt"});
    t.endedAt = json.optionalText({"ended_at", "endedAt"});
    t.inputTokens = json.integer({"input_tokens", "inputTokens"});
    t.outputTokens = json.integer({"output_tokens", "outputTokens"});
    t.tokensKnown = json.boolean({"tokens_known", "tokensKnown"}, true);
    t.repoName = json.optionalText({"repo_name", "repoName"});
    t.gitBranch = json.optionalText({"git_branch", "gitBranch"});
    t.projectRoot = json.optionalText({"project_root", "projectRoot"});
    return t;
}

TaskTimelineEvent TaskTimelineEvent::decode(const JsonObject& json) {
    // The values must follow the struct's field order; swapping two of its text fields there would
    // still compile and mix them up silently.
    return {json.text({"eventType", "event_type"}), json.text("summary"),
            json.text({"occurredAt", "occurred_at"}),
            json.boolean({"isRetrySignal", "is_retry_signal"}), json.object("payload")};
}

TaskDetail TaskDetail::decode(const JsonObject& json) {
    TaskDetail detail;
    static_cast<TaskSummary&>(detail) = TaskSummary::decode(json);
    detail.timeline = json.list<TaskTimelineEvent>("timeline");
    // At least the number of events held: 200 events with a sent total of 0 give 200, with 500
    // they give 500.
    detail.timelineTotal = std::max<qint64>(json.integer("timelineTotal", detail.timeline.size()),
                                            detail.timeline.size());
    return detail;
}

TaskListResponse TaskListResponse::decode(const JsonObject& json) {
    TaskListResponse response;
    response.items = json.list<TaskSummary>("items");
    // A sent total is kept even beside an empty list; pageAfterEmptyReply relies on that.
    response.totalCount = json.integer({"totalCount", "total_count"}, response.items.size());
    return response;
}

} // namespace quorvane
