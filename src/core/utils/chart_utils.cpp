/*
 * Turns chart values, durations, event types and labels into the short texts, colours and axis
 * numbers that charts show. The functions are independent and keep no changing state, so they can
 * be called in any order. Rounded numbers go through toFixed, while wholeNumberLabel cuts toward
 * zero instead.
 */
#include "utils/chart_utils.h"

#include "utils/formatters.h"

#include <QStringList>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quorvane {

QString formatDurationMs(qint64 ms) {
    // The unit is chosen before rounding, so 59,999 ms gives "60.0s" and 60,000 ms gives "1.0m".
    if (ms < 1000)
        return QString::number(ms) + QStringLiteral("ms");
    if (ms < 60000)
        return toFixed(static_cast<double>(ms) / 1000.0, 1) + QStringLiteral("s");
    return toFixed(static_cast<double>(ms) / 60000.0, 1) + QStringLiteral("m");
}

quint32 eventTypeColor(const QString& type, bool isRetry) {
    // Checked before the table, so a retried SESSION_END is orange rather than amber.
    if (isRetry)
        return chart_color::orange;
    struct Entry {
        QLatin1String type;
        quint32 color;
    };
    static constexpr Entry table[] = {
        {QLatin1String("SESSION_START"), chart_color::amber},
        {QLatin1String("SESSION_END"), chart_color::amber},
        {QLatin1String("TOKEN_USAGE"), chart_color::teal},
        {QLatin1String("SUBAGENT"), chart_color::green},
        {QLatin1String("COMPACTION"), chart_color::red},
        {QLatin1String("TASK_COMPLETE"), chart_color::blue},
        {QLatin1String("EDIT"), chart_color::orange},
        {QLatin1String("TEST_FAIL"), chart_color::orange},
        {QLatin1String("DIFF_REJECTED"), chart_color::orange},
        {QLatin1String("COMMAND_FAILED"), chart_color::orange},
    };
    for (const Entry& entry : table) {
        if (type == entry.type)
            return entry.color;
    }
    return chart_color::muted;
}

bool isLocalModel(const QString& name) {
    const QString lower = name.toLower();
    static const QStringList prefixes = {QStringLiteral("ollama/"), QStringLiteral("local/"),
                                         QStringLiteral("local-"), QStringLiteral("lm-studio/"),
                                         QStringLiteral("llamafile/")};
    for (const QString& prefix : prefixes) {
        if (lower.startsWith(prefix))
            return true;
    }
    // Compared whole, since a bare "local" prefix would also accept a name like "localized".
    if (lower == QLatin1String("local"))
        return true;
    static const QStringList hosts = {QStringLiteral("localhost"), QStringLiteral("127.0.0.1"),
                                      QStringLiteral("0.0.0.0")};
    // Searched anywhere in the name, so a host followed by a port or path also matches.
    for (const QString& host : hosts) {
        if (lower.contains(host))
            return true;
    }
    return false;
}

QString shortDayLabel(const QString& day) {
    if (day.size() < 10)
        return day;
    return day.mid(5);
}

QString cutLabel(const QString& label, int count) {
    if (count <= 0)
        return {};
    // Position (in UTF-16 units) just after `count` code points.
    qsizetype end = 0;
    int points = 0;
    while (end < label.size() && points < count) {
        // A surrogate pair advances two units but counts as one point; a lone surrogate advances
        // one, so malformed text still ends the loop.
        end += (label.at(end).isHighSurrogate() && end + 1 < label.size() &&
                label.at(end + 1).isLowSurrogate())
                   ? 2
                   : 1;
        ++points;
    }
    if (end >= label.size())
        return label;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, label);
    finder.setPosition(end);
    // Code points can still split a visible character. For "a", "e" and a combining accent with
    // count 2, the cut lands before the accent and moves back, leaving "a".
    if (finder.isAtBoundary())
        return label.left(end);
    const qsizetype before = finder.toPreviousBoundary();
    if (before > 0)
        return label.left(before);
    // The first sequence alone is longer than `count`: keep it whole.
    finder.setPosition(0);
    return label.left(finder.toNextBoundary());
}

double axisMaxWithHeadroom(double largest, double headroom) {
    // NaN also fails the comparison and gives 1.0, so the axis keeps a positive height.
    return largest > 0 ? largest * headroom : 1.0;
}

double timeLabelInterval(qsizetype pointCount) {
    // 3 points give 0.6, raised to 1; 30 points give 6.
    return std::clamp(static_cast<double>(pointCount) / 5.0, 1.0, 999.0);
}

namespace {

// Cut toward zero, kept inside the 64-bit range for absurd values.
qint64 truncated(double value) {
    // std::clamp does not remove NaN, and converting NaN to an integer is undefined.
    if (std::isnan(value))
        return 0;
    // Just below 2^63, about 9.223e18, so the cast stays in range.
    constexpr double limit = 9.2e18;
    return static_cast<qint64>(std::clamp(value, -limit, limit));
}

} // namespace

QString wholeNumberLabel(double value) {
    return QString::number(truncated(value));
}

QString tokenAxisLabel(double value) {
    // Rounds, unlike the branch below: 1,500 gives "2k", while 999.9 gives "999".
    if (value >= 1000)
        return toFixed(value / 1000.0, 0) + QLatin1Char('k');
    return wholeNumberLabel(value);
}

QString percentAxisLabel(double fraction) {
    return toFixed(fraction * 100.0, 0) + QLatin1Char('%');
}

QString hourLabel(int hour) {
    // The width is a minimum: 9 gives "09h".
    return QStringLiteral("%1h").arg(hour, 2, 10, QLatin1Char('0'));
}

} // namespace quorvane
