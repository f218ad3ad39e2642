/*
 * Formats numbers, money, changes and timestamps for display, and parses ISO date-times. The
 * number formatters share toFixed, which rounds exact ties away from zero. Parsing first tries a
 * quick fixed-position reader and falls back to a regular expression; both fill an IsoFields that
 * fromFields checks and converts. fmtTs shows the parsed moment in local time, or the given text
 * when it cannot be read.
 */
#include "utils/formatters.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace quorvane {

QString toFixed(double value, int decimals) {
    // The limit also bounds the buffer below: the largest double has 309 integer digits, which
    // with a point and 21 decimals fits in 420.
    decimals = std::clamp(decimals, 0, 20);
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");

    // glibc rounds to nearest from the exact binary value, ties to even. Only
    // a value with at most decimals + 1 binary fraction digits can lie exactly
    // halfway; any other is printed rounded as it is. A possible tie has a
    // decimal expansion that ends within decimals + 1 digits, so printing those
    // is exact and the digit after the cut tells whether it is one.
    const double magnitude = std::fabs(value);
    // Scaling by a power of two tests for a possible tie. 0.125 at two decimals becomes 1, a whole
    // number, so it is printed as "0.125" and rounded by hand to "0.13". 0.1 at one decimal
    // becomes about 0.4, so snprintf rounds it directly.
    const double scaled = std::ldexp(magnitude, decimals + 1);
    const bool mayTie = scaled == std::floor(scaled);
    std::string text(420, '\0');
    const int length = std::snprintf(text.data(), text.size(), "%.*f",
                                     mayTie ? decimals + 1 : decimals, magnitude);
    text.resize(static_cast<size_t>(length));
    if (!mayTie) {
        // The sign comes from the value before rounding, so -0.04 at one decimal gives "-0.0".
        if (value < 0)
            text.insert(text.begin(), '-');
        return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
    }

    const size_t point = text.find('.');
    // The point is removed so that a carry can run from the decimals into the integer part.
    std::string digits =
        text.substr(0, point) + text.substr(point + 1, static_cast<size_t>(decimals));
    const bool roundUp = text[point + 1 + static_cast<size_t>(decimals)] >= '5';
    if (roundUp) {
        int i = static_cast<int>(digits.size()) - 1;
        for (; i >= 0 && digits[static_cast<size_t>(i)] == '9'; --i)
            digits[static_cast<size_t>(i)] = '0';
        // All digits were nines and are now zeros: 9.5 at no decimals turns "9" into "0", then
        // "10".
        if (i < 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[static_cast<size_t>(i)];
    }
    // Counted after the carry, which may have added a leading digit.
    const size_t integerDigits = digits.size() - static_cast<size_t>(decimals);
    std::string result = value < 0 ? "-" : "";
    result += digits.substr(0, integerDigits);
    if (decimals > 0)
        result += '.' + digits.substr(integerDigits);
    return QString::fromLatin1(result.data(), static_cast<qsizetype>(result.size()));
}

namespace {

enum class Zone { local, utc, offset };

struct IsoFields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
    Zone zone = Zone::local;
    int offsetSign = 1, offsetHours = 0, offsetMinutes = 0;
};

std::optional<QDateTime> fromFields(const IsoFields& f) {
    const QDate date(f.year, f.month, f.day);
    // Rejects impossible dates such as 30 February.
    if (!date.isValid())
        return std::nullopt;
    const QTime time(f.hour, f.minute, f.second, f.msec);
    if (!time.isValid())
        return std::nullopt;
    switch (f.zone) {
    case Zone::utc:
        return QDateTime(date, time, Qt::UTC);
    case Zone::offset:
        if (f.offsetHours > 23 || f.offsetMinutes > 59)
            return std::nullopt;
        // Qt takes the offset in seconds: +05:30 gives 5 * 3600 + 30 * 60 = 19800.
        return QDateTime(date, time, Qt::OffsetFromUTC,
                         f.offsetSign * (f.offsetHours * 3600 + f.offsetMinutes * 60));
    case Zone::local:
        break;
    }
    return QDateTime(date, time);
}

// The form the backend writes, "2025-03-01T09:00:00.123Z" (or with an offset
// or no zone), read character by character: a long timeline holds tens of
// thousands of them. None for any other form, which the pattern then reads.
std::optional<IsoFields> readCommonForm(QStringView t) {
    // Gives -1 for a non-digit or a range past the end; real values are not negative, so -1 can
    // serve as the failure mark.
    const auto number = [&](qsizetype at, qsizetype count) {
        int value = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            if (i >= t.size() || t[i] < u'0' || t[i] > u'9')
                return -1;
            value = value * 10 + (t[i].unicode() - u'0');
        }
        return value;
    };
    // The length test comes first, so the fixed indexes that follow stay in range.
    if (t.size() < 19 || t[4] != u'-' || t[7] != u'-' || (t[10] != u'T' && t[10] != u' ') ||
        t[13] != u':' || t[16] != u':')
        return std::nullopt;
    IsoFields f;
    f.year = number(0, 4);
    f.month = number(5, 2);
    f.day = number(8, 2);
    f.hour = number(11, 2);
    f.minute = number(14, 2);
    f.second = number(17, 2);
    if (std::min({f.year, f.month, f.day, f.hour, f.minute, f.second}) < 0)
        return std::nullopt;
    qsizetype at = 19;
    if (at < t.size() && (t[at] == u'.' || t[at] == u',')) {
        // ".5" becomes 500 and ".123456" becomes 123; the further digits are consumed but not
        // used.
        const qsizetype first = ++at;
        while (at < t.size() && t[at] >= u'0' && t[at] <= u'9')
            ++at;
        if (at == first)
            return std::nullopt;
        // Milliseconds: the first three digits, padded with zeros.
        for (qsizetype i = first; i < first + 3; ++i)
            f.msec = f.msec * 10 + (i < at ? t[i].unicode() - u'0' : 0);
    }
    // No zone was given, so the default, local time, stands.
    if (at == t.size())
        return f;
    if ((t[at] == u'Z' || t[at] == u'z') && at + 1 == t.size()) {
        f.zone = Zone::utc;
        return f;
    }
    if (t[at] != u'+' && t[at] != u'-')
        return std::nullopt;
    f.zone = Zone::offset;
    f.offsetSign = t[at] == u'-' ? -1 : 1;
    f.offsetHours = number(at + 1, 2);
    // Counts what follows the two hour digits: 0 for "+05", 2 for "+0530", 3 for "+05:30". A
    // truncated hour makes it negative, which the last branch refuses.
    const qsizetype rest = t.size() - (at + 3);
    if (rest == 3 && t[at + 3] == u':')
        f.offsetMinutes = number(at + 4, 2);
    else if (rest == 2)
        f.offsetMinutes = number(at + 3, 2);
    else if (rest != 0)
        return std::nullopt;
    if (f.offsetHours < 0 || f.offsetMinutes < 0)
        return std::nullopt;
    return f;
}

} // namespace

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    // Once the shape matches, the answer is final: an impossible date in this form yields nullopt
    // without trying the pattern.
    if (const auto common = readCommonForm(text))
        return fromFields(*common);
    // Groups 1 to 3 are the date, 4 to 7 the time, 8 a UTC mark and 9 to 11 the offset. Separators
    // and the time are optional, so "20250301" is read as local midnight.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
        R"(\s*(?:([zZ])|([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    // A group that did not take part is empty and converts to 0, which supplies missing minutes or
    // seconds.
    auto number = [&](int group) { return match.captured(group).toInt(); };
    IsoFields f;
    f.year = number(1);
    f.month = number(2);
    f.day = number(3);
    f.hour = number(4);
    f.minute = number(5);
    f.second = number(6);
    if (match.hasCaptured(7))
        f.msec = match.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    if (match.hasCaptured(8)) {
        f.zone = Zone::utc;
    } else if (match.hasCaptured(9)) {
        f.zone = Zone::offset;
        f.offsetSign = match.captured(9) == QLatin1String("-") ? -1 : 1;
        f.offsetHours = number(10);
        f.offsetMinutes = number(11);
    }
    return fromFields(f);
}

QString fmtTs(const std::optional<QString>& iso) {
    if (!iso || iso->isEmpty())
        return QStringLiteral("—");
    const auto parsed = parseIsoDateTime(iso->trimmed());
    // Unreadable text is returned as given, with its surrounding spaces.
    if (!parsed || !parsed->isValid())
        return *iso;
    return parsed->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString fmtNum(int64_t n) {
    // The unit is picked before rounding, so 999,999 gives "1000.0k". Negative numbers match
    // neither threshold and are printed in full.
    if (n >= 1'000'000)
        return toFixed(static_cast<double>(n) / 1'000'000, 1) + QLatin1Char('M');
    if (n >= 1'000)
        return toFixed(static_cast<double>(n) / 1'000, 1) + QLatin1Char('k');
    return QString::number(n);
}

QString fmtUsd(double value) {
    // Smaller amounts get more decimals to stay visible: 1.5 gives "$1.50", 0.05 gives "$0.050"
    // and 0.001 gives "$0.0010".
    const int decimals = value >= 1 ? 2 : value >= 0.01 ? 3 : 4;
    return QLatin1Char('$') + toFixed(value, decimals);
}

std::optional<QString> fmtDelta(double current, double previous) {
    // Written as a negation so that NaN is refused along with zero and negatives, which give no
    // usable base.
    if (!(previous > 0))
        return std::nullopt;
    const double pct = (current - previous) / previous * 100;
    // Such changes would round to zero, and a small drop would otherwise read "-0.0%".
    if (std::fabs(pct) < 0.05)
        return QStringLiteral("+0.0%");
    // toFixed supplies the minus itself, so only the plus is added: 80 to 100 gives "+25.0%".
    return (pct >= 0 ? QStringLiteral("+") : QString()) + toFixed(pct, 1) + QLatin1Char('%');
}

QString fmtKpiNumber(double x, int decimals, const QString& suffix) {
    // Asking for decimals turns abbreviation off: 1,500 gives "1500.00" with two decimals but
    // "1.5k" with none.
    if (decimals > 0)
        return toFixed(x, decimals) + suffix;
    if (x >= 1'000'000)
        return toFixed(x / 1'000'000, 1) + QLatin1Char('M') + suffix;
    if (x >= 1'000)
        return toFixed(x / 1'000, 1) + QLatin1Char('k') + suffix;
    // Cut before formatting, so 999.9 shows "999" and not "1000".
    return toFixed(std::trunc(x), 0) + suffix;
}

} // namespace quorvane
