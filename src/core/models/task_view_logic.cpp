/*
 * Works out the page arithmetic and short texts of the tasks page from decoded records.
 * TaskPaging::of clamps the page count and the page cell together, and the header text, row
 * numbers and empty-reply check build on its result. For an event's description the payload is
 * wrapped in a PayloadReader, the event type picks a branch, and within it the first usable key
 * decides the text.
 */
#include "models/task_view_logic.h"

#include "models/json_text.h"
#include "utils/chart_utils.h"

#include <algorithm>

namespace quorvane {

// The second test serves text with surrogate pairs: 60 emoji may take 120 units, yet cutting at 60
// characters removes nothing, so the text stays whole.
QString cutText(const QString& text, int limit, int keep) {
    // Fewer UTF-16 units than the limit means fewer characters too.
    if (text.size() <= limit || cutLabel(text, limit).size() == text.size())
        return text;
    return cutLabel(text, keep) + QStringLiteral("…");
}

TaskPaging TaskPaging::of(qint64 totalCount, int pageCell) {
    TaskPaging paging;
    paging.totalCount = totalCount;
    // Rounds up: 371 tasks give 450 / 80 = 5 pages, 80 give 1, 81 give 2. Zero or a negative total
    // gives 0, which the clamp below raises to 1, so the upper bound for the shown page never
    // drops below 0.
    const qint64 pages = totalCount > 0 ? (totalCount + pageSize - 1) / pageSize : 0;
    paging.pageCount = std::clamp<qint64>(pages, 1, 999999);
    paging.shownPage = static_cast<int>(std::clamp<qint64>(pageCell, 0, paging.pageCount - 1));
    return paging;
}

QString TaskPaging::headerText() const {
    return QStringLiteral("Page %1 of %2 · %3 tasks")
        .arg(shownPage + 1)
        .arg(pageCount)
        .arg(totalCount);
}

// The first item of the second page (shownPage 1, index 0) is number 81.
qint64 TaskPaging::rowNumber(int index) const {
    return static_cast<qint64>(shownPage) * pageSize + index + 1;
}

std::optional<int> pageAfterEmptyReply(const TaskListResponse& reply, int pageCell) {
    if (!reply.items.isEmpty() || reply.totalCount <= 0)
        return std::nullopt;
    const TaskPaging paging = TaskPaging::of(reply.totalCount, pageCell);
    // Compared with the raw cell, since paging.shownPage is already clamped and could never lie
    // past the end. With 371 tasks the last page is 4: cell 7 moves to 4, cell 2 stays.
    const auto last = static_cast<int>(paging.pageCount - 1);
    // Only a page past the end moves; an empty reply for a page inside the
    // range is shown as it is, so a disagreeing backend cannot make us loop.
    if (pageCell <= last)
        return std::nullopt;
    return last;
}

QString csvExportFileName(qint64 msSinceEpoch) {
    return QStringLiteral("quorvane-tasks-") + QString::number(msSinceEpoch) +
           QStringLiteral(".csv");
}

// The pointer leads into the payload, which the reader holds only by reference, so it is valid
// only while that payload lives unchanged.
const Json* PayloadReader::find(const char* key) const {
    if (!m_payload.is_object())
        return nullptr;
    const auto it = m_payload.find(key);
    if (it == m_payload.end() || it->is_null())
        return nullptr;
    return &*it;
}

QString PayloadReader::text(const char* key) const {
    const Json* value = find(key);
    return value ? jsonText(*value) : QString();
}

namespace {

// Limit and keep are equal, so 60 characters stay whole and 61 become 60 plus the ellipsis.
QString short60(const QString& text) {
    return cutText(text, 60, 60);
}

} // namespace

QString modificationDetail(const TaskTimelineEvent& event) {
    const PayloadReader p(event.payload);
    const QString& type = event.eventType;
    const QString unknown = QStringLiteral("?");

    if (type == u"EDIT") {
        // An empty note falls through to the next key, whereas an empty file name still counts as
        // present and yields a bare "Modified ".
        if (p.hasNonEmpty("note"))
            return p.text("note");
        if (p.has("file"))
            return QStringLiteral("Modified ") + p.text("file");
        if (p.has("search"))
            return QStringLiteral("Edit: ") + short60(p.text("search"));
        return QStringLiteral("Code edit");
    }
    if (type == u"TEST_FAIL") {
        if (p.has("test"))
            return QStringLiteral("Test failed: ") + p.text("test");
        if (p.has("error"))
            return QStringLiteral("Test error: ") + short60(p.text("error"));
        return QStringLiteral("Test failure");
    }
    if (type == u"DIFF_REJECTED") {
        if (p.hasNonEmpty("note"))
            return p.text("note");
        if (p.has("error"))
            return QStringLiteral("Rejected: ") + short60(p.text("error"));
        return QStringLiteral("Diff rejected");
    }
    if (type == u"COMPACTION") {
        if (p.has("summary"))
            return QStringLiteral("Context compacted: ") + short60(p.text("summary"));
        return QStringLiteral("Context compaction");
    }
    // The model decides: without it the counts are not shown even when present. With it, a missing
    // output count reads like "m: 1200 in / ? out".
    if (type == u"TOKEN_USAGE") {
        if (!p.has("model"))
            return QStringLiteral("Token usage");
        return p.text("model") + QStringLiteral(": ") + p.textOr("inputTokens", unknown) +
               QStringLiteral(" in / ") + p.textOr("outputTokens", unknown) +
               QStringLiteral(" out");
    }
    if (type == u"SUBAGENT")
        return p.has("name") ? QStringLiteral("Subagent: ") + p.text("name")
                             : QStringLiteral("Subagent task");
    if (type == u"TOOL_USAGE") {
        // One of the two counts is enough for the full sentence.
        if (!p.has("runCommands") && !p.has("readFiles"))
            return QStringLiteral("Tool usage");
        // A missing count reads "?", as the token counts do.
        return QStringLiteral("Ran ") + p.textOr("runCommands", unknown) +
               QStringLiteral(" commands, read ") + p.textOr("readFiles", unknown) +
               QStringLiteral(" files");
    }
    if (type == u"SESSION_START")
        return p.has("initialQuery") ? QStringLiteral("Query: ") + short60(p.text("initialQuery"))
                                     : QStringLiteral("Session started");
    // Types are compared exactly, so "edit" in lower case also ends here; the summary is returned
    // uncut and may be empty.
    return event.summary;
}

} // namespace quorvane
