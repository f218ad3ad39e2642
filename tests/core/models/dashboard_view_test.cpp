// The dashboard page's derived figures and filter stepping.
#include "models/dashboard_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quorvane;
using namespace quorvane::dashboard;

namespace {

// Gives a typed empty optional, so the rows can write an absent filter briefly.
std::optional<QString> none() {
    return std::nullopt;
}

// Positions run from 0 for no filter through the offered values in order, and a step is held
// within those ends. A current value that is not offered counts as position 0: with CURSOR and
// AIDER offered, GONE plus one step gives CURSOR, and minus one clears the filter.
TEST(DashboardFilterSteps, ClampWithoutWrapAndClearAtZero) {
    const QStringList tools{"CURSOR", "AIDER"};
    struct Row {
        const char* name;
        std::optional<QString> current;
        QStringList offered;
        int step;
        std::optional<QString> expected;
    };
    const Row rows[] = {
        {"back from (any) stays (any)", none(), tools, -1, none()},
        {"forward from (any) takes the first", none(), tools, +1, QString("CURSOR")},
        {"forward from the last stays there", QString("AIDER"), tools, +1, QString("AIDER")},
        {"back from the first clears", QString("CURSOR"), tools, -1, none()},
        {"forward from the first", QString("CURSOR"), tools, +1, QString("AIDER")},
        {"not offered: forward takes the first", QString("GONE"), tools, +1, QString("CURSOR")},
        {"not offered: back clears", QString("GONE"), tools, -1, none()},
        {"nothing offered: forward clears", QString("GONE"), {}, +1, none()},
        {"nothing offered: back clears", QString("GONE"), {}, -1, none()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        DashboardFilters filters;
        // Set to something other than the defaults, so a step that rebuilt the filters from
        // scratch would be caught below.
        filters.range = DashboardRange::d7;
        filters.agentId = "agent";
        // Tool and model start from the same value, so one row can drive both steppers.
        filters.sourceTool = row.current;
        filters.model = row.current;
        const DashboardFilters tool = stepTool(filters, row.offered, row.step);
        EXPECT_EQ(tool.sourceTool, row.expected);
        EXPECT_EQ(tool.model, row.current); // other fields are copied
        EXPECT_EQ(tool.agentId, "agent");
        EXPECT_EQ(tool.range, DashboardRange::d7);
        EXPECT_EQ(stepModel(filters, row.offered, row.step).model, row.expected);
    }
}

TEST(DashboardFilterSteps, AgentsMatchByIdAndStoreTheId) {
    const QList<AgentRef> agents{{"a1", "First"}, {"a2", ""}};
    DashboardFilters filters;
    // Index 0 stands for no agent filter, so the agents themselves start at 1. An id that is not
    // in the list gives 0 as well.
    EXPECT_EQ(agentIndex(filters, agents), 0);
    filters.agentId = "a2";
    EXPECT_EQ(agentIndex(filters, agents), 2);
    filters.agentId = "First"; // a name is no id
    EXPECT_EQ(agentIndex(filters, agents), 0);
    // The filter still holds the unknown id First, which counts as index 0, so stepping forward
    // reaches a1 and then a2, and stepping back leaves no agent.
    EXPECT_EQ(stepAgent(filters, agents, +1).agentId, "a1");
    EXPECT_EQ(stepAgent(stepAgent(filters, agents, +1), agents, +1).agentId, "a2");
    EXPECT_FALSE(stepAgent(filters, agents, -1).agentId);
    filters.agentId = "a2";
    EXPECT_EQ(stepAgent(filters, agents, +1).agentId, "a2");
}

// The ranges form a ring of h24, d7, d30 and all, unlike the value lists, which stop at their
// ends.
TEST(DashboardFilterSteps, RangeWrapsBothWays) {
    const struct {
        DashboardRange from;
        int step;
        DashboardRange to;
    } rows[] = {
        {DashboardRange::all, -1, DashboardRange::d30},
        {DashboardRange::d30, +1, DashboardRange::all},
        {DashboardRange::h24, +1, DashboardRange::d7},
        {DashboardRange::h24, -1, DashboardRange::all},
        {DashboardRange::d7, +1, DashboardRange::d30},
    };
    for (const auto& row : rows) {
        DashboardFilters filters;
        filters.range = row.from;
        filters.model = "m";
        const DashboardFilters next = stepRange(filters, row.step);
        EXPECT_EQ(next.range, row.to) << rangeText(row.from).toStdString() << " " << row.step;
        EXPECT_EQ(next.model, "m");
    }
    EXPECT_EQ(comparisonLabel(DashboardRange::h24), "vs prev 24h");
    EXPECT_EQ(comparisonLabel(DashboardRange::d7), "vs prev 7d");
    EXPECT_EQ(comparisonLabel(DashboardRange::d30), "vs prev 30d");
    EXPECT_EQ(comparisonLabel(DashboardRange::all), "");
    EXPECT_FALSE(showsComparisons(DashboardRange::all));
}

TEST(DashboardFigures, CostsTopModelAndBudget) {
    // A zero divisor gives 0 and not infinity, both here and for the token cost below.
    EXPECT_EQ(costPerTask(10, 0), 0.0);
    EXPECT_EQ(costPerTask(10, 4), 2.5);
    EXPECT_EQ(costPerMillionTokens(3, 0, 0), 0.0);
    // Both token counts are added before dividing: 3 over 1.5 million tokens is 2.0 per million.
    EXPECT_DOUBLE_EQ(costPerMillionTokens(3, 1'000'000, 500'000), 2.0);

    EXPECT_EQ(topModelText({}), "—");
    // A model without cost does not qualify as the top one, so a list holding nothing else gives
    // the same dash as an empty list.
    const ModelStat free{"free", 1, 1, 1, 0.0, false};
    EXPECT_EQ(topModelText({free}), "—");
    const ModelStat a{"a", 0, 0, 0, 2.5, false}, b{"b", 0, 0, 0, 2.5, false};
    EXPECT_EQ(topModelText({free, a, b}), "$2.50\na"); // the first of equals
    // Swapping the order swaps the winner, so a tie is settled by position and not by name.
    EXPECT_EQ(topModel({free, b, a})->model, "b");

    // The limits 0.7 and 1.0 belong to the higher band, so 0.69 still gets the first colour. NaN,
    // for which ordered comparisons are false, must get the first colour too.
    const struct {
        double fraction;
        quint32 colour;
    } budget[] = {{0.0, 0xFF4CC38A},
                  {0.69, 0xFF4CC38A},
                  {0.7, 0xFFF2954A},
                  {0.99, 0xFFF2954A},
                  {1.0, 0xFFEE6B64},
                  {3.0, 0xFFEE6B64},
                  {std::numeric_limits<double>::quiet_NaN(), 0xFF4CC38A}};
    for (const auto& row : budget)
        EXPECT_EQ(budgetColor(row.fraction), row.colour) << row.fraction;
    EXPECT_EQ(budgetFootnote(50), "of $50.00 budget");
}

TEST(DashboardRows, RetryRowsToolBarsAndModelCosts) {
    EXPECT_EQ(retrySeverityColor(7), 0xFFF2954Au);
    EXPECT_EQ(retrySeverityColor(8), 0xFFEE6B64u);
    EXPECT_EQ(retryCountText(1), "1 retry");
    EXPECT_EQ(retryCountText(0), "0 retries");
    EXPECT_EQ(retryCountText(12), "12 retries");
    // A blank title is treated like a missing one, and the label falls back to the id without its
    // tool prefix.
    EXPECT_EQ(topRetryTitle({"claude:abc", QString("   "), "CLAUDE", 3}), "abc");
    EXPECT_EQ(topRetryTitle({"claude:abc", none(), "CLAUDE", 3}), "abc");
    EXPECT_EQ(topRetryTitle({"claude:abc", QString("  Fix it "), "CLAUDE", 3}), "Fix it");

    // An empty list gives 1 and not 0, because the result serves as the divisor in
    // toolBarFraction. The all-zero list below must likewise give a bar of 0.0 and not NaN.
    EXPECT_EQ(largestToolCount({}), 1);
    const QList<ToolStat> tools{{"A", 2}, {"B", 0}, {"C", 8}};
    EXPECT_EQ(largestToolCount(tools), 8);
    EXPECT_EQ(toolBarFraction(2, 8), 0.25);
    EXPECT_EQ(toolBarFraction(0, largestToolCount({{"A", 0}, {"B", 0}})), 0.0);

    // The tilde marks an estimate. The last member of ModelStat says whether the figure is one and
    // defaults to true, so these short initialisers get the tilde.
    EXPECT_EQ(modelCostText({"m", 0, 0, 0, 0.5, false}), "~$0.500");
    EXPECT_EQ(modelCostText({"m", 0, 0, 0, 12, false}), "~$12.000");
    EXPECT_EQ(modelCostText({"m", 0, 0, 0, 0.0005, false}), "~$0.001"); // a tie goes up
    EXPECT_EQ(modelCostText({"m", 10, 10, 1, 0, true}), "unpriced");
    // What the agents recorded is not our estimate.
    EXPECT_EQ(modelCostText({"m", 0, 0, 0, 0.5, false, false}), "$0.500");
    EXPECT_EQ(modelCostText({"m", 10, 10, 1, 0, true, false}), "unpriced");

    EXPECT_EQ(localModelsCountText(1), "1 model detected");
    EXPECT_EQ(localModelsCountText(2), "2 models detected");
}

TEST(DashboardClock, RefreshedLabelMinuteFractionAndNowPosition) {
    EXPECT_EQ(refreshedText(QTime(9, 5, 3)), "refreshed 09:05:03");
    // The input is in milliseconds: 90000 is 30000 into its minute, so 0.5. The plain remainder of
    // -15000 is negative and has to be shifted up to 45000, giving 0.75.
    EXPECT_EQ(minuteFraction(0), 0.0);
    EXPECT_EQ(minuteFraction(90'000), 0.5);
    EXPECT_EQ(minuteFraction(-15'000), 0.75); // before the epoch, still non-negative
    // Positions count trend points from 0, so 7 points put the last at 6, and the minute fraction
    // is added to that: 6 + 0.25 = 6.25. Without points there is no position.
    EXPECT_FALSE(trendNowPosition(0, 0.5));
    EXPECT_EQ(trendNowPosition(7, 0.0), 6.0); // before the first tick: the last point
    EXPECT_EQ(trendNowPosition(7, 0.25), 6.25);
}

} // namespace
