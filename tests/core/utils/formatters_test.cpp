/*
 * Checks how numbers, money, changes and timestamps are turned into display text, and how ISO
 * times are parsed. Most cases are fixed rows of input and expected text. Decimal rounding is also
 * compared, over thousands of generated values, with a slow reference that works on the full
 * decimal digits of each double. The tests run on a fixture that sets the time zone to UTC before
 * the first of them, since times without a zone are read as local.
 */
#include "utils/formatters.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace quorvane;

namespace {

class FormattersTest : public ::testing::Test {
protected:
    // Timestamps are shown in local time: pin it.
    static void SetUpTestSuite() {
        // tzset reads TZ, so the variable has to be set first. Without this pair the rows with no
        // zone would depend on the machine's own setting.
        qputenv("TZ", "UTC");
        tzset();
    }
};

TEST_F(FormattersTest, FixedDecimalsRoundTheExactBinaryValueWithTiesAwayFromZero) {
    struct Row {
        const char* name;
        double value;
        int decimals;
        const char* expected;
    };
    const std::vector<Row> rows = {
        {"a tie goes up", 1.25, 1, "1.3"},
        {"a whole tie goes up", 2.5, 0, "3"},
        {"a negative tie goes down", -2.5, 0, "-3"},
        {"0.125 is exact: up", 0.125, 2, "0.13"},
        {"1.005 is just below the tie", 1.005, 2, "1.00"},
        {"0.15 is just below the tie", 0.15, 1, "0.1"},
        {"0.35 is just above the tie", 0.35, 1, "0.3" /* 0.34999… */},
        {"carry through nines", 9.995, 2, "9.99" /* 9.99499… */},
        {"carry into a new digit", 99.96, 1, "100.0"},
        {"zero", 0.0, 4, "0.0000"},
        {"large", 123456789.0, 2, "123456789.00"},
        {"no separators", 1234567.891, 1, "1234567.9"},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(toFixed(row.value, row.decimals), QString::fromUtf8(row.expected));
    }
}

// The cut made from the whole decimal expansion of the double, as slowly as
// it sounds: what toFixed must give for every value.
std::string fixedFromWholeExpansion(double value, int decimals) {
    // No double needs more than 1074 decimals, so 1080 print it exactly and nothing is rounded
    // here. The largest has 309 digits before the point, which makes 1390 characters and fits in
    // 2000. The resize then trims the text to the length snprintf returned.
    std::string text(2000, '\0');
    text.resize(
        static_cast<size_t>(std::snprintf(text.data(), text.size(), "%.1080f", std::fabs(value))));
    const size_t point = text.find('.');
    // Drops the point and keeps only the wanted decimals, so a carry can run through the digits as
    // one number.
    std::string digits = text.substr(0, point) + text.substr(point + 1, decimals);
    // Since the expansion is exact, the first dropped digit settles the rounding: 5 or more means
    // at or above the tie. The sign was removed earlier, so rounding up here is away from zero for
    // negatives too.
    if (text[point + 1 + static_cast<size_t>(decimals)] >= '5') {
        int i = static_cast<int>(digits.size()) - 1;
        // Each trailing 9 becomes 0 and the carry moves left. For 99.96 at one decimal the digits
        // 999 turn to 000 and a 1 goes in front, giving 1000 and so 100.0.
        for (; i >= 0 && digits[static_cast<size_t>(i)] == '9'; --i)
            digits[static_cast<size_t>(i)] = '0';
        if (i < 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[static_cast<size_t>(i)];
    }
    // Counted after the carry, so that an added leading digit falls in the whole part.
    const size_t whole = digits.size() - static_cast<size_t>(decimals);
    // The sign comes from the value, not the rounded digits: -1e-300 gives -0.00 at two decimals,
    // while -0.0 is not below zero and gets no minus.
    return (value < 0 ? "-" : "") + digits.substr(0, whole) +
           (decimals > 0 ? "." + digits.substr(whole) : "");
}

TEST_F(FormattersTest, FixedDecimalsAgreeWithTheWholeExpansionForManyValues) {
    // The seed is fixed, so running the same build again tries the same values.
    std::mt19937_64 random(7);
    std::vector<double> values;
    for (int i = 0; i < 4000; ++i) {
        // Halves, quarters … of whole numbers (the ties), cents, and any double.
        const double whole = static_cast<double>(random() % 200000) - 100000;
        // Dividing by 1 to 2048, a power of two, is exact and so yields true ties: 5 / 4 is 1.25,
        // halfway at one decimal.
        values.push_back(whole / static_cast<double>(1 << (random() % 12)));
        values.push_back(whole / 100);
        values.push_back(std::ldexp(static_cast<double>(random() >> 11), -40 + int(random() % 80)));
    }
    // Edge cases chance would rarely reach: very large and very small sizes, 4.35 and 0.045, which
    // are stored just below their ties, and negative zero.
    values.insert(values.end(), {1e300, -1e-300, 4.35, 0.045, 1e21 + 0.5, -0.0});
    for (const double value : values)
        for (int decimals = 0; decimals <= 6; ++decimals)
            ASSERT_EQ(toFixed(value, decimals).toStdString(),
                      fixedFromWholeExpansion(value, decimals))
                << value << " to " << decimals;
}

TEST_F(FormattersTest, Timestamps) {
    struct Row {
        const char* name;
        std::optional<QString> input;
        const char* expected;
    };
    // Absent and empty inputs give a dash, and text that does not parse comes back unchanged.
    // Parsed times are converted to local time and cut to seconds, so 14:07:09+02:00 shows as
    // 12:07:09.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, "—"},
        {"empty", QString(), "—"},
        {"not a timestamp", QStringLiteral("yesterday"), "yesterday"},
        {"invalid month", QStringLiteral("2024-13-05T10:00:00Z"), "2024-13-05T10:00:00Z"},
        {"UTC with Z", QStringLiteral("2024-03-05T14:07:09Z"), "2024-03-05 14:07:09"},
        {"microseconds", QStringLiteral("2024-03-05T14:07:09.123456Z"), "2024-03-05 14:07:09"},
        {"numeric offset", QStringLiteral("2024-03-05T14:07:09+02:00"), "2024-03-05 12:07:09"},
        {"no zone is local", QStringLiteral("2024-03-05T14:07:09"), "2024-03-05 14:07:09"},
        {"space separator", QStringLiteral("2024-03-05 14:07"), "2024-03-05 14:07:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(fmtTs(row.input), QString::fromUtf8(row.expected));
    }
}

TEST_F(FormattersTest, IsoTimesReadAlikeWhetherCommonOrRare) {
    // 2024-03-05T14:07:09Z
    constexpr qint64 base = 1709647629000;
    constexpr qint64 hour = 3'600'000;
    struct Row {
        const char* text;
        std::optional<qint64> ms;
    };
    // An offset is subtracted to reach UTC: +02:00 gives base - 2 hours and -0130 gives base + 1.5
    // hours. Fractions beyond milliseconds are cut, so .123456 adds 123. Left-out seconds count as
    // zero, which is 9000 ms before base.
    const std::vector<Row> rows = {
        {"2024-03-05T14:07:09Z", base},
        {"2024-03-05T14:07:09", base}, // local time, pinned to UTC here
        {"2024-03-05 14:07:09z", base},
        {"2024-03-05T14:07:09.5Z", base + 500},
        {"2024-03-05T14:07:09,123456Z", base + 123},
        {"2024-03-05T14:07:09+02:00", base - 2 * hour},
        {"2024-03-05T14:07:09-0130", base + 3 * hour / 2},
        {"2024-03-05T14:07:09+05", base - 5 * hour},
        // Rarer forms go through the pattern.
        {"2024-03-05T14:07:09 Z", base},
        {"20240305T140709Z", base},
        {"2024-03-05T14:07Z", base - 9000},
        // Refused.
        {"2024-03-05T14:07:09+24:00", std::nullopt},
        {"2024-03-05T14:07:09+02:60", std::nullopt},
        {"2024-03-05T14:07:09+02:0", std::nullopt},
        {"2024-02-30T14:07:09Z", std::nullopt},
        {"2024-03-05T24:00:00Z", std::nullopt},
        {"2024-03-05T14:07:09.Z", std::nullopt},
        {"2024-03-05T14:07:09Zx", std::nullopt},
        {"2024-03-05T14:07:0xZ", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto parsed = parseIsoDateTime(QString::fromLatin1(row.text));
        // ASSERT rather than EXPECT: a mismatch has to stop the test before an empty row.ms is
        // dereferenced below.
        ASSERT_EQ(parsed.has_value(), row.ms.has_value());
        if (parsed) {
            EXPECT_EQ(parsed->toMSecsSinceEpoch(), *row.ms);
        }
    }
}

TEST_F(FormattersTest, CountsMoneyAndDeltas) {
    // The unit is chosen before rounding, so 999999 becomes 1000.0k and not 1.0M. Negative counts
    // are never shortened.
    const std::vector<std::pair<int64_t, const char*>> counts = {
        {999, "999"},        {1000, "1.0k"},    {1250, "1.3k"},    {1200, "1.2k"},
        {999999, "1000.0k"}, {1000000, "1.0M"}, {2500000, "2.5M"}, {-1000, "-1000"},
        {-5000, "-5000"},    {0, "0"},
    };
    for (const auto& [n, expected] : counts)
        EXPECT_EQ(fmtNum(n), QString::fromUtf8(expected)) << n;

    // Smaller amounts get more decimals: two from 1 up, three from 0.01 up, four below that.
    // Negative amounts fall in the last group, hence $-3.0000.
    const std::vector<std::pair<double, const char*>> money = {
        {100, "$100.00"}, {1, "$1.00"},     {12.5, "$12.50"},    {0.999, "$0.999"},
        {0.5, "$0.500"},  {0.01, "$0.010"}, {0.0099, "$0.0099"}, {0.004, "$0.0040"},
        {0, "$0.0000"},   {-3, "$-3.0000"},
    };
    for (const auto& [v, expected] : money)
        EXPECT_EQ(fmtUsd(v), QString::fromUtf8(expected)) << v;

    struct Delta {
        double current, previous;
        std::optional<QString> expected;
    };
    // A previous value of zero or less gives no delta, as there is no base for a percentage. The
    // change from 10000 to 9996 is -0.04%, which rounds to zero and is shown with a plus.
    const std::vector<Delta> deltas = {
        {10, 0, std::nullopt},
        {10, -5, std::nullopt},
        {0, 50, QStringLiteral("-100.0%")},
        {1001, 1000, QStringLiteral("+0.1%")},
        {9996, 10000, QStringLiteral("+0.0%")},
        {110, 100, QStringLiteral("+10.0%")},
        {90, 100, QStringLiteral("-10.0%")},
        {100.04, 100, QStringLiteral("+0.0%")},
    };
    for (const Delta& d : deltas)
        EXPECT_EQ(fmtDelta(d.current, d.previous), d.expected) << d.current << " vs " << d.previous;
}

TEST_F(FormattersTest, KpiNumbers) {
    EXPECT_EQ(fmtKpiNumber(1.234, 2, {}), "1.23");
    EXPECT_EQ(fmtKpiNumber(12345, 0, {}), "12.3k");
    // Whole numbers are cut towards zero, not rounded: 0.75 gives 0 and -7.9 gives -7. Large
    // values are still shortened with one decimal, as with 12345 above.
    EXPECT_EQ(fmtKpiNumber(0.75, 0, {}), "0");
    EXPECT_EQ(fmtKpiNumber(7.9, 0, QStringLiteral("%")), "7%");
    EXPECT_EQ(fmtKpiNumber(-7.9, 0, {}), "-7");
    EXPECT_EQ(fmtKpiNumber(2500000, 0, {}), "2.5M");
}

} // namespace
