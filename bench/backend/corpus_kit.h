/*
 * Supplies seeded random draws and the text helpers that turn them into ids, timestamps and
 * JSON-ready strings. The helpers take the caller's Rng by reference and advance it, so the output
 * depends on the seed and on the order and number of draws; adding or moving one call changes what
 * follows it. TextBank builds its text once from a generator of its own, then uses the caller's
 * Rng only to choose where a slice starts.
 */
#pragma once

// Building blocks of the generated corpora: a portable random sequence, ids,
// JSON text and a bank of source-like text to cut tool outputs from.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::bench {

// xoshiro256**: the same sequence on every platform, unlike std's distributions.
class Rng {
public:
    // Spreads one seed over four words with splitmix64 steps. The mixing is one-to-one and its
    // input differs for each word, so the four words differ and the state can't be all zeros,
    // where xoshiro would stay stuck. Seed 0 is therefore valid.
    explicit Rng(std::uint64_t seed) {
        for (auto& word : m_s) {
            seed += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            word = z ^ (z >> 31);
        }
    }
    // The result comes from the state before the update. The xors then run in a fixed order, as
    // later ones read words that earlier ones have just changed; swapping two lines gives another
    // sequence.
    std::uint64_t next() {
        const std::uint64_t result = rotl(m_s[1] * 5, 7) * 9;
        const std::uint64_t t = m_s[1] << 17;
        m_s[2] ^= m_s[0];
        m_s[3] ^= m_s[1];
        m_s[1] ^= m_s[2];
        m_s[0] ^= m_s[3];
        m_s[2] ^= t;
        m_s[3] = rotl(m_s[3], 45);
        return result;
    }
    // In [0, n).
    std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : next() % n; }
    // Both ends are included: between(2, 14) takes below(13), 0 to 12, and adds 2. Needs lo <= hi.
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        return lo + static_cast<std::int64_t>(below(static_cast<std::uint64_t>(hi - lo + 1)));
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and scales them into [0, 1). Since
    // 1 is never returned, chance(1) is always true and chance(0) always false.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Log-normal around `median` with spread sigma (in natural-log units).
    double logNormal(double median, double sigma) {
        // Box-Muller turns two uniform draws into one normal value. unit() can return 0, whose
        // logarithm is minus infinity, hence the floor of 1e-12; it also keeps the normal value
        // within about 7.4 either way.
        const double u1 = std::max(unit(), 1e-12), u2 = unit();
        const double normal = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        return median * std::exp(sigma * normal);
    }
    template <typename T, std::size_t N> const T& pick(const T (&items)[N]) {
        return items[below(N)];
    }

private:
    // k must be 1 to 63, since a shift by 64 is undefined.
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t m_s[4];
};

inline std::string hexId(Rng& rng, int digits) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < digits; ++i)
        id += kHex[rng.below(16)];
    return id;
}

// The dashes go in from the back, so each insertion leaves the offsets still to come unchanged and
// the groups come out as 8-4-4-4-12 digits.
inline std::string uuid(Rng& rng) {
    std::string id = hexId(rng, 32);
    id.insert(20, "-");
    id.insert(16, "-");
    id.insert(12, "-");
    id.insert(8, "-");
    // With the dashes in place, index 14 is the first digit of the third group, where a UUID
    // carries its version.
    id[14] = '4';
    return id;
}

inline std::string base62(Rng& rng, int length) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string text;
    for (int i = 0; i < length; ++i)
        text += kChars[rng.below(62)];
    return text;
}

// Appends to out without quotes. Working byte by byte is fine for UTF-8, because no byte of a
// multi-byte character equals one of these ASCII characters.
inline void escapeInto(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += c;
        }
    }
}

inline std::string jsonString(std::string_view text) {
    std::string out = "\"";
    escapeInto(out, text);
    out += '"';
    return out;
}

inline std::string isoTime(std::int64_t ms) {
    const std::int64_t days = ms / 86'400'000;
    const std::int64_t rest = ms % 86'400'000;
    // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // Years here start on 1 March, which puts the leap day last. For 2000-02-29, days is 11016,
    // era 4 and doe 146096; this gives yoe 399, then doy 365, mp 11 and day 29.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year:
    // 399 + 1600 + 1 = 2000 in the example above.
    const std::int64_t year = yoe + era * 400 + (month <= 2);
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                  static_cast<long long>(year), static_cast<long long>(month),
                  static_cast<long long>(day), static_cast<long long>(rest / 3'600'000),
                  static_cast<long long>(rest / 60'000 % 60),
                  static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
    return text;
}

// Source-like text, already escaped for a JSON string and cut only at line
// boundaries, so any slice of it is valid inside quotes.
class TextBank {
public:
    // Adds lines until the text reaches 4 MiB, noting where each begins. The offsets are in rising
    // order, which the binary search in slice() relies on.
    explicit TextBank(std::uint64_t seed) {
        static const char* const kWords[] = {
            "const",   "return", "value",   "parser", "ledger", "invoice", "if",    "for",
            "while",   "self",   "result",  "error",  "async",  "await",   "this",  "config",
            "records", "amount", "total",   "assert", "import", "from",    "def",   "class",
            "struct",  "std",    "vector",  "string", "None",   "true",    "false", "null",
            "count",   "index",  "request", "reply",  "token",  "cache",   "week",  "date",
            "café",    "naïve",  "Grüße",   "—",      "→",      "日本",    "✓",     "λ"};
        static const char* const kPunct[] = {" = ", "(",  ")", ", ", ".",    ": ",   " + ", "[",
                                             "]",   " {", "}", ";",  " -> ", " == ", "\"",  "'"};
        Rng rng(seed ^ 0x7E47BA4CULL);
        std::string line;
        while (m_text.size() < (4u << 20)) {
            line.assign(rng.below(4) * 4, ' ');
            const auto words = rng.between(2, 14);
            for (std::int64_t i = 0; i < words; ++i) {
                line += rng.pick(kWords);
                line += rng.chance(0.35) ? rng.pick(kPunct) : " ";
            }
            if (rng.chance(0.05))
                line += "\t# note";
            m_starts.push_back(m_text.size());
            escapeInto(m_text, line);
            // Two characters, a backslash and an n, added already escaped; passing them through
            // escapeInto would double the backslash.
            m_text += "\\n";
        }
        // The end of the text counts as one more start, so a slice can finish after the last line.
        m_starts.push_back(m_text.size());
    }

    // About `bytes` of escaped text starting at a random line.
    std::string_view slice(Rng& rng, std::size_t bytes) const {
        // Capping the length at half the text and starting among the first half of the lines
        // leaves room for nearly the full length; a slice that would still run over stops at the
        // end of the text.
        bytes = std::min(bytes, m_text.size() / 2);
        const std::size_t first = rng.below(m_starts.size() / 2);
        const std::size_t from = m_starts[first];
        // Rounds up to the next line start: with starts 0, 40 and 95, 50 bytes from 0 give 95. The
        // minimum of 1 makes a request for 0 bytes return one whole line. The view points into
        // m_text, so the bank must outlive it.
        const auto end = std::lower_bound(m_starts.begin() + static_cast<std::ptrdiff_t>(first),
                                          m_starts.end(), from + std::max<std::size_t>(bytes, 1));
        const std::size_t to = end == m_starts.end() ? m_text.size() : *end;
        return std::string_view(m_text).substr(from, to - from);
    }

private:
    std::string m_text;
    std::vector<std::size_t> m_starts;
};

} // namespace quorvane::bench
