/*
 * Converts between UTC milliseconds since 1970 and text or local calendar units. UTC parsing and
 * formatting use their own day arithmetic and do not depend on the time zone, while the local
 * functions go through localtime_r and mktime and follow the zone of the process. The local starts
 * share one path: split the instant into fields, clear the smaller ones, and convert back.
 */
#include "util/iso_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace quorvane::backend {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so that a leap day falls at the very end; January and February
    // belong to the year before.
    y -= m <= 2;
    // Integer division rounds towards zero, so negative years are shifted first to get the
    // 400-year era rounded down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the era is 4 and the day within it 135080, so 4 * 146097 + 135080 - 719468 =
    // 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil(): day 0 gives era 4, year 369 of that era and day 306 of a
// March-based year, which is 1970-01-01.
void civilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
}

bool isLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must be 1 to 12, as it indexes the table.
unsigned daysInMonth(int y, unsigned m) {
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && isLeap(y) ? 29 : days[m - 1];
}

// Reads forward through text it does not own. A failed digits() may already have consumed some
// digits, so the parser gives up rather than trying another form.
class Cursor {
public:
    explicit Cursor(std::string_view text) : m_text(text) {}
    bool digits(int count, int& out) {
        out = 0;
        for (int i = 0; i < count; ++i) {
            if (m_pos >= m_text.size() || m_text[m_pos] < '0' || m_text[m_pos] > '9')
                return false;
            out = out * 10 + (m_text[m_pos++] - '0');
        }
        return true;
    }
    bool accept(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    std::optional<char> peek() const {
        return m_pos < m_text.size() ? std::optional<char>(m_text[m_pos]) : std::nullopt;
    }
    bool atEnd() const { return m_pos == m_text.size(); }

private:
    std::string_view m_text;
    std::size_t m_pos = 0;
};

std::tm localParts(Millis instant) {
    const std::time_t seconds =
        static_cast<std::time_t>(instant >= 0 ? instant / 1000 : (instant - 999) / 1000);
    std::tm parts{};
    localtime_r(&seconds, &parts);
    return parts;
}

Millis fromLocalParts(std::tm parts) {
    // Lets mktime work out whether summer time applies to the changed fields; the flag of the
    // original instant could put the result an hour off.
    parts.tm_isdst = -1;
    return static_cast<Millis>(std::mktime(&parts)) * 1000;
}

} // namespace

Millis nowMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Seconds and fraction are optional, but a zone is required: text without Z or an offset is
// refused rather than taken as local time.
std::optional<Millis> parseIso8601(std::string_view text) {
    Cursor c(text);
    int year, month, day, hour, minute, second = 0;
    if (!c.digits(4, year) || !c.accept('-') || !c.digits(2, month) || !c.accept('-') ||
        !c.digits(2, day))
        return std::nullopt;
    if (!(c.accept('T') || c.accept('t') || c.accept(' ')))
        return std::nullopt;
    if (!c.digits(2, hour) || !c.accept(':') || !c.digits(2, minute))
        return std::nullopt;
    if (c.accept(':') && !c.digits(2, second))
        return std::nullopt;
    int millis = 0;
    if (c.accept('.') || c.accept(',')) {
        // Digits beyond the third are read but add nothing, as scale has reached 0: ".5" gives 500
        // and ".1234" gives 123. More than nine are refused.
        int scale = 100, digitCount = 0, digit;
        while (c.peek() && *c.peek() >= '0' && *c.peek() <= '9') {
            c.digits(1, digit);
            if (++digitCount > 9)
                return std::nullopt;
            millis += digit * scale;
            scale /= 10;
        }
        if (digitCount == 0)
            return std::nullopt;
    }
    int offsetMinutes = 0;
    if (c.accept('Z') || c.accept('z')) {
    } else if (c.peek() == '+' || c.peek() == '-') {
        const int sign = c.accept('-') ? -1 : (c.accept('+'), 1);
        int oh, om;
        if (!c.digits(2, oh))
            return std::nullopt;
        // The colon is optional, so +05:30 and +0530 both give 330 minutes.
        c.accept(':');
        if (!c.digits(2, om) || oh > 23 || om > 59)
            return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
    } else {
        return std::nullopt;
    }
    // The month is tested before daysInMonth() uses it as an index.
    if (!c.atEnd() || month < 1 || month > 12 || day < 1 ||
        static_cast<unsigned>(day) > daysInMonth(year, static_cast<unsigned>(month)) || hour > 23 ||
        minute > 59 || second > 60)
        return std::nullopt;
    const std::int64_t days =
        daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // A leap second, 60, is counted as 59 so that the instant stays within its minute.
    const Millis local =
        ((days * 24 + hour) * 60 + minute) * kMinute + std::min(second, 59) * kSecond + millis;
    // An offset ahead of UTC is subtracted: 12:00+02:00 is 10:00Z.
    return local - offsetMinutes * kMinute;
}

std::string formatIso8601(Millis instant) {
    // Rounding down keeps the rest of the day non-negative: -1 gives day -1 and prints as
    // 1969-12-31T23:59:59.999Z.
    const std::int64_t days = instant >= 0 ? instant / kDay : (instant - kDay + 1) / kDay;
    Millis rest = instant - days * kDay;
    int y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    const int hour = static_cast<int>(rest / kHour);
    rest %= kHour;
    const int minute = static_cast<int>(rest / kMinute);
    rest %= kMinute;
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", y, m, d, hour,
                  minute, static_cast<int>(rest / kSecond), static_cast<int>(rest % kSecond));
    return buffer;
}

namespace {

enum class LocalUnit { Hour, Day, Month };

// The start of the local hour, day or month holding `instant`; `extraDays`
// moves a day start by whole local days (DST-safe through mktime).
Millis startOfLocal(Millis instant, LocalUnit unit, int extraDays = 0) {
    std::tm parts = localParts(instant);
    if (unit == LocalUnit::Month)
        parts.tm_mday = 1;
    if (unit != LocalUnit::Hour)
        parts.tm_hour = 0;
    // May run past the end of the month; mktime carries day 32 over into the next month.
    parts.tm_mday += extraDays;
    parts.tm_min = 0;
    parts.tm_sec = 0;
    return fromLocalParts(parts);
}

} // namespace

Millis startOfLocalHour(Millis instant) {
    return startOfLocal(instant, LocalUnit::Hour);
}

Millis startOfLocalDay(Millis instant) {
    return startOfLocal(instant, LocalUnit::Day);
}

Millis startOfLocalMonth(Millis instant) {
    return startOfLocal(instant, LocalUnit::Month);
}

// Steps by calendar day, because adding 24 hours would miss midnight on days of 23 or 25 hours.
Millis nextLocalDay(Millis dayStart) {
    return startOfLocal(dayStart, LocalUnit::Day, 1);
}

int localHourOfDay(Millis instant) {
    return localParts(instant).tm_hour;
}

std::string localDayLabel(Millis instant) {
    const std::tm parts = localParts(instant);
    char buffer[32];
    // tm_year counts from 1900 and tm_mon from 0. Zero padding makes labels sort by date as plain
    // text.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday);
    return buffer;
}

// When clocks go back, both passes of the repeated hour get the same label.
std::string localHourLabel(Millis instant) {
    const std::tm parts = localParts(instant);
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:00", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour);
    return buffer;
}

} // namespace quorvane::backend
