// The tasks page's pure rules: paging, the export name, and what a timeline
// event's one-line change description reads.
#include "models/task_view_logic.h"

#include "support/qt_printers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quorvane;

namespace {

TEST(TaskPaging, HeaderAndButtonsFollowTheTotal) {
    struct Row {
        const char* name;
        qint64 total;
        int pageCell;
        bool controls;
        qint64 pageCount;
        int shown;
        bool previous, next;
        qint64 firstRow;
    };
    // Pages hold 80 tasks: 81 tasks need two and 371 need five. A page cell is clamped rather than
    // rejected, so cell 7 of 81 tasks shows page 1, whose first row is 1 * 80 + 1 = 81. An empty
    // list still has one page. The capped row would have 2,000,000 pages, so its count stops at
    // 999999.
    const std::vector<Row> rows = {
        {"exactly one page: no controls", 80, 0, false, 1, 0, false, false, 1},
        {"one more: two pages", 81, 0, true, 2, 0, false, true, 1},
        {"second page of 81", 81, 1, true, 2, 1, true, false, 81},
        {"a page cell past the end is clamped for display", 81, 7, true, 2, 1, true, false, 81},
        {"a negative page cell shows the first", 371, -3, true, 5, 0, false, true, 1},
        {"nothing at all is one page", 0, 0, false, 1, 0, false, false, 1},
        {"the page count is capped", 80LL * 2'000'000, 5, true, 999999, 5, true, true, 401},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const TaskPaging p = TaskPaging::of(row.total, row.pageCell);
        EXPECT_EQ(p.showsControls(), row.controls);
        EXPECT_EQ(p.pageCount, row.pageCount);
        EXPECT_EQ(p.shownPage, row.shown);
        EXPECT_EQ(p.hasPrevious(), row.previous);
        EXPECT_EQ(p.hasNext(), row.next);
        // Row numbers start at 1 and run on across pages; index 0 is the first row of the page
        // shown.
        EXPECT_EQ(p.rowNumber(0), row.firstRow);
    }
    EXPECT_EQ(TaskPaging::of(371, 1).headerText(), "Page 2 of 5 · 371 tasks");
    EXPECT_EQ(TaskPaging::of(81, 0).headerText(), "Page 1 of 2 · 81 tasks");
}

TEST(TaskPaging, AnEmptyReplyPastTheEndMovesToTheLastPage) {
    TaskListResponse empty;
    empty.totalCount = 170; // three pages
    // 170 tasks fill pages 0 to 2, so page 5 leads back to page 2.
    EXPECT_EQ(pageAfterEmptyReply(empty, 5), 2);
    // Inside the range, or nothing matching at all: shown as it is.
    EXPECT_FALSE(pageAfterEmptyReply(empty, 2));
    empty.totalCount = 0;
    EXPECT_FALSE(pageAfterEmptyReply(empty, 5));
    TaskListResponse some;
    some.items.append(TaskSummary{});
    some.totalCount = 170;
    EXPECT_FALSE(pageAfterEmptyReply(some, 5));
}

TEST(TaskPaging, ExportFileNameCarriesTheMilliseconds) {
    // The value needs more than 32 bits, so the argument has to stay a 64-bit number to keep its
    // digits.
    EXPECT_EQ(csvExportFileName(1718000000123), "quorvane-tasks-1718000000123.csv");
}

TEST(CutText, CountsCodePointsAndAddsOneEllipsis) {
    const QString sixty(60, u'a');
    // The second argument is the longest text left whole, the third how many characters are kept
    // once it is longer. With 14 and 13, 15 letters become 13 and the ellipsis, 14 in all; with 60
    // and 60, 61 become 60 and the ellipsis.
    EXPECT_EQ(cutText(sixty, 60, 60), sixty);
    EXPECT_EQ(cutText(sixty + u'b', 60, 60), sixty + u'…');
    EXPECT_EQ(cutText(QStringLiteral("ABCDEFGHIJKLMN"), 14, 13), "ABCDEFGHIJKLMN");
    EXPECT_EQ(cutText(QStringLiteral("ABCDEFGHIJKLMNO"), 14, 13), "ABCDEFGHIJKLM…");
    // Emoji are two UTF-16 units but one character each: never split.
    QString emoji;
    for (int i = 0; i < 61; ++i)
        emoji += QStringLiteral("😀");
    const QString cut = cutText(emoji, 60, 60);
    // 60 emoji of two units each and one unit for the ellipsis.
    EXPECT_EQ(cut.size(), 121);
    EXPECT_TRUE(cut.endsWith(u'…'));
    // These 120 units are 60 characters, exactly the limit, so nothing is cut; a count of units
    // would cut here.
    EXPECT_EQ(cutText(emoji.left(120), 60, 60), emoji.left(120));
}

TEST(ModificationDetail, EveryTypeAndItsPayloadKeys) {
    const QString s60(60, u's');
    struct Row {
        const char* name;
        const char* type;
        std::string payload;
        QString expected;
    };
    // Within a type the keys have a fixed precedence, and null counts as absent. An empty note
    // falls through to the next key, but an empty file still counts and leaves "Modified " with
    // nothing after it. The search rows join three pieces into one JSON object, with 60 or 61
    // letters to sit on either side of the cut. A missing token count reads "?", yet without a
    // model the whole line falls back to "Token usage".
    const std::vector<Row> rows = {
        {"edit note wins", "EDIT", R"({"note":"Renamed x","file":"a.cpp"})", "Renamed x"},
        {"edit empty note falls to file", "EDIT", R"({"note":"","file":"a.cpp"})",
         "Modified a.cpp"},
        {"edit null note is absent", "EDIT", R"({"note":null,"file":"a.cpp"})", "Modified a.cpp"},
        {"edit empty file still counts", "EDIT", R"({"file":""})", "Modified "},
        {"edit search of 61 is cut", "EDIT",
         std::string(R"({"search":")") + std::string(61, 's') + R"("})", "Edit: " + s60 + u'…'},
        {"edit search of 60 is whole", "EDIT",
         std::string(R"({"search":")") + std::string(60, 's') + R"("})", "Edit: " + s60},
        {"edit nothing", "EDIT", "{}", "Code edit"},
        {"edit file as a number reads its text form", "EDIT", R"({"file":42})", "Modified 42"},
        {"lower-case type is another type", "edit", R"({"file":"a"})", "the summary"},
        {"test name", "TEST_FAIL", R"({"test":"t1","error":"e"})", "Test failed: t1"},
        {"test error", "TEST_FAIL", R"({"error":"boom"})", "Test error: boom"},
        {"test nothing", "TEST_FAIL", "{}", "Test failure"},
        {"diff note", "DIFF_REJECTED", R"({"note":"no","error":"e"})", "no"},
        {"diff error", "DIFF_REJECTED", R"({"note":"","error":"bad"})", "Rejected: bad"},
        {"diff nothing", "DIFF_REJECTED", "{}", "Diff rejected"},
        {"compaction", "COMPACTION", R"({"summary":"kept 3"})", "Context compacted: kept 3"},
        {"compaction nothing", "COMPACTION", "{}", "Context compaction"},
        {"tokens missing output", "TOKEN_USAGE", R"({"model":"m1","inputTokens":1200})",
         "m1: 1200 in / ? out"},
        {"tokens any kind", "TOKEN_USAGE", R"({"model":"m1","inputTokens":1.5,"outputTokens":"7"})",
         "m1: 1.5 in / 7 out"},
        {"tokens without model", "TOKEN_USAGE", R"({"inputTokens":5})", "Token usage"},
        {"subagent", "SUBAGENT", R"({"name":"explorer"})", "Subagent: explorer"},
        {"subagent nothing", "SUBAGENT", "{}", "Subagent task"},
        {"tool usage both", "TOOL_USAGE", R"({"runCommands":3,"readFiles":[1,2]})",
         "Ran 3 commands, read [1, 2] files"},
        {"tool usage one", "TOOL_USAGE", R"({"readFiles":4})", "Ran ? commands, read 4 files"},
        {"tool usage nothing", "TOOL_USAGE", R"({"runCommands":null})", "Tool usage"},
        {"session query", "SESSION_START", R"({"initialQuery":"fix it"})", "Query: fix it"},
        {"session nothing", "SESSION_START", "{}", "Session started"},
        {"other type", "TASK_COMPLETE", R"({"x":1})", "the summary"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TaskTimelineEvent event;
        event.eventType = QString::fromUtf8(row.type);
        // Marks the fallback: it is expected for a type without a rule of its own, such as
        // TASK_COMPLETE or lower-case "edit".
        event.summary = QStringLiteral("the summary");
        event.payload = Json::parse(row.payload);
        EXPECT_EQ(modificationDetail(event), row.expected);
    }
}

} // namespace
