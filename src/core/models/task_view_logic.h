#pragma once

// What the tasks page derives from the task records, kept free of widgets so
// it can be checked without a window: page arithmetic, the export file name
// and the one-line description of what a timeline event changed.

#include "models/task.h"

#include <QString>

#include <optional>

namespace quorvane {

// `text` when it has at most `limit` characters (code points, so a surrogate
// pair is never split), else its first `keep` characters followed by "…".
QString cutText(const QString& text, int limit, int keep);

// The page header's arithmetic for a page size of 80.
struct TaskPaging {
    static constexpr int pageSize = 80;

    qint64 totalCount = 0;
    qint64 pageCount = 1; // ceiling of totalCount / 80, clamped into 1 … 999999
    int shownPage = 0;    // the page cell clamped into 0 … pageCount − 1

    static TaskPaging of(qint64 totalCount, int pageCell);

    // Paging text and buttons appear only when there is more than one page's worth.
    bool showsControls() const { return totalCount > pageSize; }
    bool hasPrevious() const { return shownPage >= 1; }
    bool hasNext() const { return shownPage < pageCount - 1; }
    // "Page 2 of 5 · 371 tasks".
    QString headerText() const;
    // One-based number of the item at `index` (zero-based) of the shown page.
    qint64 rowNumber(int index) const;
};

// The page to move to when a reply holds no items although tasks match (the
// page index points past the last page, for example after tasks aged out of
// the time range); none when the reply is to be shown as it is.
std::optional<int> pageAfterEmptyReply(const TaskListResponse& reply, int pageCell);

// "quorvane-tasks-" + milliseconds since the Unix epoch + ".csv".
QString csvExportFileName(qint64 msSinceEpoch);

// An event's payload as the change descriptions read it: a key counts as
// present when it holds a non-null value; values read in their text form.
class PayloadReader {
public:
    explicit PayloadReader(const Json& payload) : m_payload(payload) {}
    const Json* find(const char* key) const;
    bool has(const char* key) const { return find(key) != nullptr; }
    // Empty when absent.
    QString text(const char* key) const;
    // Present and not an empty text.
    bool hasNonEmpty(const char* key) const { return has(key) && !text(key).isEmpty(); }
    QString textOr(const char* key, const QString& fallback) const {
        return has(key) ? text(key) : fallback;
    }

private:
    const Json& m_payload;
};

// A short description of what the event changed, read from its payload; the
// summary for event types without a rule of their own. Payload keys read as
// text that hold another JSON kind count as present and read in text form.
QString modificationDetail(const TaskTimelineEvent& event);

} // namespace quorvane
