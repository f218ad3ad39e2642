#pragma once

#include <QString>
#include <QtGlobal>

#include <array>

namespace quorvane {

// Pure helpers shared by the dashboard charts and the session waterfall.
// Colours are 0xAARRGGBB values: this layer has no GUI types.
namespace chart_color {
inline constexpr quint32 amber = 0xFFE7A23A;
inline constexpr quint32 orange = 0xFFF2954A;
inline constexpr quint32 red = 0xFFEE6B64;
inline constexpr quint32 green = 0xFF4CC38A;
inline constexpr quint32 blue = 0xFF5EB3E4;
inline constexpr quint32 teal = 0xFF33C7B0;
inline constexpr quint32 pink = 0xFFE88CA6;
inline constexpr quint32 muted = 0xFF6F6779;
inline constexpr quint32 lightText = 0xFFF3EEE6;
inline constexpr quint32 tooltipBackground = 0xFF1C1824;
inline constexpr quint32 tooltipText = 0xFFFBF7F0;
inline constexpr quint32 tooltipBorder = 0x59E7A23A; // amber at 35 %
inline constexpr quint32 grid = 0x14FFFFFF;
} // namespace chart_color

// "999ms", "1.5s", "120.0m": below one second in whole milliseconds (also
// negatives), below a minute in seconds, above in minutes; there is no hour
// unit. One decimal, ties away from zero.
QString formatDurationMs(qint64 ms);

// Colour of an agent event type (exact, case-sensitive match); orange for
// every retry whatever its type; muted grey for types not listed.
quint32 eventTypeColor(const QString& type, bool isRetry = false);

// Whether a model name denotes a model served on this machine: by its prefix
// (ollama/, local/, local-, lm-studio/, llamafile/), the name "local", or a
// loopback host inside it. Case is ignored; white space is not trimmed.
bool isLocalModel(const QString& name);

// "2024-05-12" → "05-12": texts of 10 characters or more lose their first
// five (the year), shorter ones are returned unchanged.
QString shortDayLabel(const QString& day);

// The first `count` characters of a label. Characters are code points, and
// the cut never falls inside a surrogate pair or a combining sequence (it
// moves back to the start of that sequence; a first sequence longer than
// `count` is kept whole rather than leaving nothing).
QString cutLabel(const QString& label, int count);

// The top of a value axis: the largest value times the headroom, or 1 when
// the largest value is not above 0.
double axisMaxWithHeadroom(double largest, double headroom = 1.15);

// The interval between time labels under a trend chart: n ÷ 5 clamped into
// 1 … 999.
double timeLabelInterval(qsizetype pointCount);

// Left-axis value labels: the value cut to a whole number; the token form
// (12k from 1,000 on); percent of a fraction without decimals.
QString wholeNumberLabel(double value);
QString tokenAxisLabel(double value);
QString percentAxisLabel(double fraction);

// "09h" for hour 9.
QString hourLabel(int hour);

// Events per hour of the day: a later entry for an hour replaces an earlier
// one, hours outside 0 … 23 are dropped, hours without an entry count 0.
template <typename Entries> std::array<qint64, 24> hourlyCounts(const Entries& entries) {
    std::array<qint64, 24> counts{};
    for (const auto& entry : entries) {
        if (entry.hour >= 0 && entry.hour < 24)
            counts[static_cast<size_t>(entry.hour)] = entry.count;
    }
    return counts;
}

} // namespace quorvane
