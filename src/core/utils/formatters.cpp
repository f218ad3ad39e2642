#include "utils/formatters.h"

#include <QDateTime>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace quorvane {

QString toFixed(double value, int decimals) {
    decimals = std::clamp(decimals, 0, 20);
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value < 0 ? QStringLiteral("-Infinity") : QStringLiteral("Infinity");

    // glibc prints the exact decimal expansion of a double when given enough
    // digits (at most 1074 fractional ones), so the digit after the cut tells
    // whether the rest is at least one half.
    constexpr int kExactDigits = 1080;
    std::string text(400 + kExactDigits, '\0');
    const int length =
        std::snprintf(text.data(), text.size(), "%.*f", kExactDigits, std::fabs(value));
    text.resize(static_cast<size_t>(length));

    const size_t point = text.find('.');
    std::string digits =
        text.substr(0, point) + text.substr(point + 1, static_cast<size_t>(decimals));
    const bool roundUp = text[point + 1 + static_cast<size_t>(decimals)] >= '5';
    if (roundUp) {
        int i = static_cast<int>(digits.size()) - 1;
        for (; i >= 0 && digits[static_cast<size_t>(i)] == '9'; --i)
            digits[static_cast<size_t>(i)] = '0';
        if (i < 0)
            digits.insert(digits.begin(), '1');
        else
            ++digits[static_cast<size_t>(i)];
    }
    const size_t integerDigits = digits.size() - static_cast<size_t>(decimals);
    std::string result = value < 0 ? "-" : "";
    result += digits.substr(0, integerDigits);
    if (decimals > 0)
        result += '.' + digits.substr(integerDigits);
    return QString::fromLatin1(result.data(), static_cast<qsizetype>(result.size()));
}

std::optional<QDateTime> parseIsoDateTime(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[T ](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
        R"(\s*(?:([zZ])|([+-])(\d\d)(?::?(\d\d))?)?)?$)"));
    const auto match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    auto number = [&](int group) { return match.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    if (!date.isValid())
        return std::nullopt;
    int msec = 0;
    if (match.hasCaptured(7))
        msec = match.captured(7).left(3).leftJustified(3, QLatin1Char('0')).toInt();
    const QTime time(number(4), number(5), number(6), msec);
    if (!time.isValid())
        return std::nullopt;
    if (match.hasCaptured(8))
        return QDateTime(date, time, Qt::UTC);
    if (match.hasCaptured(9)) {
        const int hours = number(10);
        const int minutes = number(11);
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        const int sign = match.captured(9) == QLatin1String("-") ? -1 : 1;
        return QDateTime(date, time, Qt::OffsetFromUTC, sign * (hours * 3600 + minutes * 60));
    }
    return QDateTime(date, time);
}

QString fmtTs(const std::optional<QString>& iso) {
    if (!iso || iso->isEmpty())
        return QStringLiteral("—");
    const auto parsed = parseIsoDateTime(iso->trimmed());
    if (!parsed || !parsed->isValid())
        return *iso;
    return parsed->toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString fmtNum(int64_t n) {
    if (n >= 1'000'000)
        return toFixed(static_cast<double>(n) / 1'000'000, 1) + QLatin1Char('M');
    if (n >= 1'000)
        return toFixed(static_cast<double>(n) / 1'000, 1) + QLatin1Char('k');
    return QString::number(n);
}

QString fmtUsd(double value) {
    const int decimals = value >= 1 ? 2 : value >= 0.01 ? 3 : 4;
    return QLatin1Char('$') + toFixed(value, decimals);
}

std::optional<QString> fmtDelta(double current, double previous) {
    if (!(previous > 0))
        return std::nullopt;
    const double pct = (current - previous) / previous * 100;
    if (std::fabs(pct) < 0.05)
        return QStringLiteral("+0.0%");
    return (pct >= 0 ? QStringLiteral("+") : QString()) + toFixed(pct, 1) + QLatin1Char('%');
}

QString fmtKpiNumber(double x, int decimals, const QString& suffix) {
    if (decimals > 0)
        return toFixed(x, decimals) + suffix;
    if (x >= 1'000'000)
        return toFixed(x / 1'000'000, 1) + QLatin1Char('M') + suffix;
    if (x >= 1'000)
        return toFixed(x / 1'000, 1) + QLatin1Char('k') + suffix;
    return toFixed(std::trunc(x), 0) + suffix;
}

} // namespace quorvane
