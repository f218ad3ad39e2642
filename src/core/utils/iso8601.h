#pragma once

#include <QString>

#include <chrono>

namespace quorvane {

using MicrosecondTime = std::chrono::sys_time<std::chrono::microseconds>;

// UTC instant as "2024-05-01T09:30:00.123456Z": milliseconds always, the
// microsecond digits only when they are not zero ("…:00.123Z"). QDateTime
// stops at milliseconds, hence our own.
QString formatIso8601Utc(MicrosecondTime time);

} // namespace quorvane
