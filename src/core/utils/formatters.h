#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace quorvane {

// `value` with exactly `decimals` decimals (0 to 20), rounded from the exact
// binary value of the double with ties away from zero, no thousands
// separators. printf and QString::number round ties to even, hence our own.
QString toFixed(double value, int decimals);

// ISO 8601 as the backend and the agents write it: a date, optionally a time
// after "T" or a space (seconds and fraction optional), optionally "Z" or a
// numeric offset. Without a zone the time is local. None when it is no date.
std::optional<QDateTime> parseIsoDateTime(const QString& text);

// A timestamp for display: local time as "yyyy-MM-dd HH:mm:ss"; "—" for an
// absent or empty text; a text that is no ISO 8601 date comes back as it came.
QString fmtTs(const std::optional<QString>& iso);

// Counts: 1.2k, 2.5M; below 1,000 (negatives included) in plain digits.
QString fmtNum(int64_t n);

// Money: two decimals from $1, three from $0.01, four below (0 and negatives).
QString fmtUsd(double value);

// The change against the previous period ("+10.0%", "-3.2%"); none when the
// previous figure is zero or negative.
std::optional<QString> fmtDelta(double current, double previous);

// The built-in number format of the live KPI cards: `decimals` > 0 gives that
// many decimals, otherwise the k/M form from 1,000 and whole numbers (cut
// toward zero) below; `suffix` follows in every case.
QString fmtKpiNumber(double x, int decimals, const QString& suffix);

} // namespace quorvane
