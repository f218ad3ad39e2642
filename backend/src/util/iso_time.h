#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::backend {

// Instants are milliseconds since the Unix epoch, UTC, everywhere inside the
// service and in the database.
using Millis = std::int64_t;

constexpr Millis kSecond = 1000;
constexpr Millis kMinute = 60 * kSecond;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;

Millis nowMillis();

// ISO 8601 date and time with a zone designator ("Z", "+02:00", "+0200"):
// 2024-05-01T09:30:00Z, 2024-05-01T09:30:00.123456+02:00. Fractions beyond
// milliseconds are dropped. Anything else (no zone, impossible dates) gives none.
std::optional<Millis> parseIso8601(std::string_view text);

// 2024-05-01T09:30:00.123Z: the one form written on the wire.
std::string formatIso8601(Millis instant);

// Local calendar helpers, in the process's time zone (TZ).
Millis startOfLocalHour(Millis instant);
Millis startOfLocalDay(Millis instant);
Millis startOfLocalMonth(Millis instant);
Millis nextLocalDay(Millis dayStart);
int localHourOfDay(Millis instant);
std::string localDayLabel(Millis instant);  // YYYY-MM-DD
std::string localHourLabel(Millis instant); // YYYY-MM-DD HH:00

} // namespace quorvane::backend
