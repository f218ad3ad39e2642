/*
 * Splits a UTC time point at midnight into a calendar date and a time of day, then joins their
 * zero-padded parts as ISO 8601 text.
 */
#include "utils/iso8601.h"

namespace quorvane {

QString formatIso8601Utc(MicrosecondTime time) {
    using namespace std::chrono;
    // Rounding toward the past keeps the time of day non-negative before 1970 too.
    const auto day = floor<days>(time);
    const year_month_day date{day};
    const hh_mm_ss clock{time - day};
    const auto micros = clock.subseconds().count();
    const auto pad = [](long long value, int width) {
        return QString::number(value).rightJustified(width, u'0');
    };
    QString text = pad(static_cast<int>(date.year()), 4) + u'-' +
                   pad(static_cast<unsigned>(date.month()), 2) + u'-' +
                   pad(static_cast<unsigned>(date.day()), 2) + u'T' +
                   pad(clock.hours().count(), 2) + u':' + pad(clock.minutes().count(), 2) + u':' +
                   pad(clock.seconds().count(), 2) + u'.' + pad(micros / 1000, 3);
    // 123456 µs give ".123" and then "456"; 123000 stop at ".123".
    if (micros % 1000 != 0)
        text += pad(micros % 1000, 3);
    return text + u'Z';
}

} // namespace quorvane
