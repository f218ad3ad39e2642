/*
 * Checks the rules that turn dashboard values into chart text, colours and axis limits, by
 * comparing results with fixed expected values. The table-driven tests keep their cases in a local
 * Row struct and pass each row's input or name to SCOPED_TRACE, so a failure names the row it came
 * from. The last test feeds HourlyActivity entries to hourlyCounts and looks at the slots it
 * fills. The tests share no state and can run in any order.
 */
#include "models/dashboard.h"
#include "utils/chart_utils.h"

#include <gtest/gtest.h>

#include <vector>

using namespace quorvane;

namespace {

TEST(ChartUtils, Durations) {
    struct Row {
        qint64 ms;
        const char* expected;
    };
    // The unit is picked from the raw count: below 1000 it stays in milliseconds, negatives
    // included, below 60000 it is seconds, and from there on minutes. There is no hour unit, so
    // 7200000 / 60000 gives 120.0m.
    const std::vector<Row> rows = {
        {0, "0ms"},
        {999, "999ms"},
        {-5, "-5ms"},
        {-120000, "-120000ms"},
        {1000, "1.0s"},
        {1540, "1.5s"},
        {1550, "1.6s"} /* tie away from zero */,
        {59999, "60.0s"} /* rounds, stays in seconds */,
        {60000, "1.0m"},
        {90000, "1.5m"},
        {7200000, "120.0m"},
        {5000000000000LL, "83333333.3m"} /* beyond 32 bits */,
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ms);
        EXPECT_EQ(formatDurationMs(row.ms), QString::fromUtf8(row.expected));
    }
}

TEST(ChartUtils, EventTypeColours) {
    struct Row {
        const char* type;
        bool isRetry;
        quint32 expected;
    };
    // A retry overrides the type: TASK_COMPLETE moves from 0xFF5EB3E4 to the 0xFFF2954A that EDIT
    // and the failure rows share. Without a retry, an unknown, empty or differently cased type
    // falls back to 0xFF6F6779.
    const std::vector<Row> rows = {
        {"SESSION_START", false, 0xFFE7A23A},
        {"SESSION_END", false, 0xFFE7A23A},
        {"TOKEN_USAGE", false, 0xFF33C7B0},
        {"SUBAGENT", false, 0xFF4CC38A},
        {"COMPACTION", false, 0xFFEE6B64},
        {"TASK_COMPLETE", false, 0xFF5EB3E4},
        {"EDIT", false, 0xFFF2954A},
        {"TEST_FAIL", false, 0xFFF2954A},
        {"DIFF_REJECTED", false, 0xFFF2954A},
        {"COMMAND_FAILED", false, 0xFFF2954A},
        {"edit", false, 0xFF6F6779} /* case-sensitive */,
        {"", false, 0xFF6F6779},
        {"TASK_COMPLETE", true, 0xFFF2954A},
        {"whatever", true, 0xFFF2954A},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.type);
        EXPECT_EQ(eventTypeColor(QString::fromUtf8(row.type), row.isRetry), row.expected);
    }
    EXPECT_EQ(eventTypeColor(QStringLiteral("SUBAGENT")), 0xFF4CC38Au)
        << "isRetry defaults to false";
}

TEST(ChartUtils, LocalModels) {
    struct Row {
        const char* name;
        bool local;
    };
    const std::vector<Row> rows = {
        {"Ollama/llama3", true},
        {"LOCAL", true},
        {"local/phi", true},
        {"local-gguf", true},
        {"llamafile/mistral", true},
        {"lm-studio/qwen", true},
        {"lmstudio/qwen", false},
        {"localhost:11434/mistral", true},
        {"127.0.0.1:1234/qwen", true},
        {"http://0.0.0.0:8080/x", true},
        {"local_model", false},
        {"gpt-4o", false},
        {" ollama/llama3", false} /* no trimming */,
        {"", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isLocalModel(QString::fromUtf8(row.name)), row.local);
    }
}

TEST(ChartUtils, ShortDayLabels) {
    struct Row {
        const char* day;
        const char* expected;
    };
    // Text under ten characters comes back whole. From ten on the first five are dropped, so
    // 2024-05-12 loses 2024- and a time after the day stays.
    const std::vector<Row> rows = {
        {"05-12", "05-12"},
        {"", ""},
        {"123456789", "123456789"},
        {"2024-05-12", "05-12"},
        {"2024-05-12 14:00", "05-12 14:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.day);
        EXPECT_EQ(shortDayLabel(QString::fromUtf8(row.day)), QString::fromUtf8(row.expected));
    }
}

TEST(ChartUtils, LabelCuttingKeepsWholeCharacters) {
    struct Row {
        const char* name;
        QString label;
        int count;
        QString expected;
    };
    const QString e = QStringLiteral("e\u0301"); // e + combining acute
    // The count is in code points, but a combined sequence is kept or dropped as one. In ab + e +
    // cd the accented letter takes two, so a count of 3 stops at ab and 4 includes it. A sequence
    // at the very start is kept even when it is longer than the count.
    const std::vector<Row> rows = {
        {"short stays", QStringLiteral("cursor"), 8, QStringLiteral("cursor")},
        {"exactly N", QStringLiteral("abcdefgh"), 8, QStringLiteral("abcdefgh")},
        {"ascii cut", QStringLiteral("claude-code-nightly"), 8, QStringLiteral("claude-c")},
        {"emoji count as one", QString::fromUtf8("🚀🚀🚀🚀"), 3, QString::fromUtf8("🚀🚀🚀")},
        {"cjk", QString::fromUtf8("模型名称很长的一个"), 4, QString::fromUtf8("模型名称")},
        {"combining mark stays with its letter", QStringLiteral("ab") + e + QStringLiteral("cd"), 3,
         QStringLiteral("ab")},
        {"whole sequence fits", QStringLiteral("ab") + e + QStringLiteral("cd"), 4,
         QStringLiteral("ab") + e},
        {"first sequence kept whole", QString::fromUtf8("👩‍💻rest"), 2,
         QString::fromUtf8("👩‍💻")},
        {"zero", QStringLiteral("abc"), 0, QString()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(cutLabel(row.label, row.count), row.expected);
    }
}

TEST(ChartUtils, AxisRulesAndLabels) {
    // The default factor is 1.15. Zero and negative maxima give 1, so the axis never collapses to
    // an empty range.
    EXPECT_DOUBLE_EQ(axisMaxWithHeadroom(10), 11.5);
    EXPECT_DOUBLE_EQ(axisMaxWithHeadroom(10, 1.2), 12);
    EXPECT_DOUBLE_EQ(axisMaxWithHeadroom(0), 1);
    EXPECT_DOUBLE_EQ(axisMaxWithHeadroom(-3), 1);

    // A fifth of the count, held between 1 and 999: 12 / 5 is 2.4, 3 / 5 is raised to 1 and 10000
    // / 5 is lowered to 999.
    EXPECT_DOUBLE_EQ(timeLabelInterval(12), 2.4);
    EXPECT_DOUBLE_EQ(timeLabelInterval(3), 1);
    EXPECT_DOUBLE_EQ(timeLabelInterval(0), 1);
    EXPECT_DOUBLE_EQ(timeLabelInterval(10000), 999);

    EXPECT_EQ(wholeNumberLabel(3.99), QStringLiteral("3"));
    EXPECT_EQ(wholeNumberLabel(3e9), QStringLiteral("3000000000"));
    // From 1000 on the value is rounded to whole thousands, unlike wholeNumberLabel, which cuts
    // 3.99 to 3. There is no larger unit than k.
    EXPECT_EQ(tokenAxisLabel(950), QStringLiteral("950"));
    EXPECT_EQ(tokenAxisLabel(1200), QStringLiteral("1k"));
    EXPECT_EQ(tokenAxisLabel(1600), QStringLiteral("2k"));
    EXPECT_EQ(tokenAxisLabel(12400), QStringLiteral("12k"));
    EXPECT_EQ(tokenAxisLabel(3.45e9), QStringLiteral("3450000k"));
    EXPECT_EQ(percentAxisLabel(0.25), QStringLiteral("25%"));
    EXPECT_EQ(hourLabel(9), QStringLiteral("09h"));
    EXPECT_EQ(hourLabel(21), QStringLiteral("21h"));
}

TEST(ChartUtils, HourlyCountsLaterEntryWinsAndOutOfRangeIsDropped) {
    const QList<HourlyActivity> entries = {{3, 5},    {3, 7},  {24, 100},
                                           {-1, 100}, {23, 2}, {0, 4000000000LL}};
    const auto counts = hourlyCounts(entries);
    EXPECT_EQ(counts[3], 7);
    EXPECT_EQ(counts[23], 2);
    EXPECT_EQ(counts[0], 4000000000LL);
    EXPECT_EQ(counts[4], 0);
    qint64 sum = 0;
    for (qint64 c : counts)
        sum += c;
    EXPECT_EQ(sum, 7 + 2 + 4000000000LL);

    // In the list above, later entries for hours 0 and 23 would overwrite a 24 or -1 that had
    // wrapped round to them. With only out-of-range hours here, such a wrap would show as a
    // nonzero slot.
    const auto outside = hourlyCounts(QList<HourlyActivity>{{24, 1}, {-1, 1}});
    for (qint64 c : outside)
        EXPECT_EQ(c, 0);
}

} // namespace
