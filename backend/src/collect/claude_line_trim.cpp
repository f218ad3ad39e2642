#include "collect/claude_line_trim.h"

#include "collect/log_reader.h"
#include "ingest/generic_event.h"
#include "util/text.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvane::backend {

namespace {

// Where a value sits, as far as the transcript reader is concerned.
enum class Zone : std::uint8_t {
    Other,          // read as it stands (or not read, and not worth telling apart)
    Root,           // the line's object
    Unread,         // under the tool's own result or an image's source: never read
    Message,        // the line's message
    MessageContent, // the message's blocks
    Block,          // one of them
    BlockContent,   // a block's own blocks (a tool's output)
    InnerBlock,     // one of those
};

// How much of a text value the reader needs.
enum class Keep : std::uint8_t { All, Prompt, Output, Nothing };

// Keys are compared as written: a key spelled with escapes is taken for
// another, which keeps its value whole.
Zone childZone(Zone parent, std::string_view key, bool object) {
    switch (parent) {
    case Zone::Root:
        if (key == "toolUseResult")
            return Zone::Unread;
        return object && key == "message" ? Zone::Message : Zone::Other;
    case Zone::Unread:
        return Zone::Unread;
    case Zone::Message:
        return !object && key == "content" ? Zone::MessageContent : Zone::Other;
    case Zone::MessageContent:
        return object ? Zone::Block : Zone::Other;
    case Zone::Block:
        if (key == "source")
            return Zone::Unread; // an image's data
        return !object && key == "content" ? Zone::BlockContent : Zone::Other;
    case Zone::BlockContent:
        return object ? Zone::InnerBlock : Zone::Other;
    case Zone::InnerBlock:
        return key == "source" ? Zone::Unread : Zone::Other;
    case Zone::Other:
        break;
    }
    return Zone::Other;
}

Keep keepOf(Zone parent, std::string_view key) {
    // Text where an object would not be read either (the tool's result as text).
    if (childZone(parent, key, true) == Zone::Unread)
        return Keep::Nothing;
    switch (parent) {
    case Zone::Message:
        return key == "content" ? Keep::Prompt : Keep::All;
    case Zone::Block:
        if (key == "thinking")
            return Keep::Nothing;
        if (key == "text")
            return Keep::Prompt; // a prompt's block, or an error's text
        return key == "content" ? Keep::Output : Keep::All;
    case Zone::InnerBlock:
        return key == "text" ? Keep::Output : Keep::All;
    default:
        return Keep::All;
    }
}

// The code unit of "\uXXXX" at p, or -1.
int unitAt(const char* p, const char* end) {
    if (end - p < 6 || p[0] != '\\' || p[1] != 'u')
        return -1;
    int unit = 0;
    for (int i = 2; i < 6; ++i) {
        const int digit = hexValue(p[i]);
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// The length of the escape at p (a backslash), or 0 when the parser might
// refuse it. Stricter than the parser where in doubt: a lone surrogate of
// either half counts as refused.
std::size_t escapeLength(const char* p, const char* end) {
    if (end - p < 2)
        return 0;
    switch (p[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
        return 2;
    case 'u': {
        const int unit = unitAt(p, end);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF))
            return 0;
        if (unit < 0xD800 || unit > 0xDBFF)
            return 6;
        const int low = unitAt(p + 6, end);
        return low >= 0xDC00 && low <= 0xDFFF ? 12 : 0;
    }
    default:
        return 0;
    }
}

struct Scanned {
    const char* at = nullptr; // null: a bad escape, a control character or no end
    bool closed = false;      // at is the closing quote
};

// Walks a string's text from p, a character at a time, until its closing
// quote or until it stands for at least `wanted` bytes (never stopping inside
// an escape; an escape counts as the fewest bytes it can stand for). With
// checkControls, a raw control character counts as bad, as the parser has
// it; without, the parser that reads those bytes later decides.
Scanned scanText(const char* p, const char* end, std::size_t wanted, bool checkControls) {
    std::size_t produced = 0;
    while (produced < wanted && p < end) {
#if defined(__SSE2__)
        if (end - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            unsigned special = static_cast<unsigned>(
                                   _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')))) |
                               static_cast<unsigned>(
                                   _mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'))));
            if (checkControls) {
                const __m128i top = _mm_set1_epi8(0x1F);
                special |= static_cast<unsigned>(
                    _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(bytes, top), top)));
            }
            if (special == 0) {
                p += 16;
                produced += 16;
                continue;
            }
            // Plain bytes up to the first that is not, or as many as wanted.
            const auto plain =
                std::min(static_cast<std::size_t>(std::countr_zero(special)), wanted - produced);
            p += plain;
            produced += plain;
            if (produced >= wanted)
                break;
        }
#endif
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"')
            return {p, true};
        if (c == '\\') {
            const std::size_t length = escapeLength(p, end);
            if (length == 0)
                return {};
            p += length;
            produced += length == 12 ? 4 : 1;
        } else if (checkControls && c < 0x20) {
            return {};
        } else {
            ++p;
            ++produced;
        }
    }
    if (p >= end)
        return {};
    return {p, false};
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVANE_TRIM_AVX2 1

// Of a 64-byte block's backslashes, the bytes they escape; escapedNext says
// whether the block's first byte is escaped, and then the next block's.
std::uint64_t escapedBytes(std::uint64_t backslashes, std::uint64_t& escapedNext) {
    constexpr std::uint64_t kEven = 0x5555555555555555ULL;
    backslashes &= ~escapedNext;
    const std::uint64_t followsBackslash = backslashes << 1 | escapedNext;
    const std::uint64_t oddStarts = backslashes & ~kEven & ~followsBackslash;
    std::uint64_t evenStartsSum = 0;
    escapedNext = __builtin_add_overflow(oddStarts, backslashes, &evenStartsSum) ? 1 : 0;
    return (kEven ^ (evenStartsSum << 1)) & followsBackslash;
}

#define QUORVANE_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

QUORVANE_AVX2_INLINE std::uint64_t bitsOf(__m256i low, __m256i high) {
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(low)) |
           static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(high))) << 32;
}

QUORVANE_AVX2_INLINE std::uint64_t maskOf(__m256i low, __m256i high, char c) {
    const __m256i wanted = _mm256_set1_epi8(c);
    return bitsOf(_mm256_cmpeq_epi8(low, wanted), _mm256_cmpeq_epi8(high, wanted));
}

// Where the 32 bytes are letters an escape may have: " \\ / b f n r t u.
// Looked up by each half of a byte: a letter's high half selects a bit that
// its low half's entry has.
QUORVANE_AVX2_INLINE __m256i escapeLetters(__m256i bytes) {
    // High halves 2, 5, 6 and 7 are bits 1, 2, 4 and 8.
    const __m256i byHigh = _mm256_setr_epi8(0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0, //
                                            0, 0, 1, 0, 0, 2, 4, 8, 0, 0, 0, 0, 0, 0, 0, 0);
    // Low half 2: " b r; 4: t; 5: u; 6: f; C: \\; E: n; F: /.
    const __m256i byLow = _mm256_setr_epi8(0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1,
                                           0, 0, 1 | 4 | 8, 0, 8, 8, 4, 0, 0, 0, 0, 0, 2, 0, 4, 1);
    const __m256i halves = _mm256_set1_epi8(0x0F);
    const __m256i highs =
        _mm256_shuffle_epi8(byHigh, _mm256_and_si256(_mm256_srli_epi16(bytes, 4), halves));
    const __m256i lows = _mm256_shuffle_epi8(byLow, _mm256_and_si256(bytes, halves));
    return _mm256_cmpeq_epi8(_mm256_and_si256(highs, lows), _mm256_setzero_si256());
}

QUORVANE_AVX2_INLINE std::uint64_t escapeLettersOf(__m256i low, __m256i high) {
    return ~bitsOf(escapeLetters(low), escapeLetters(high));
}

QUORVANE_AVX2_INLINE std::uint64_t controlsOf(__m256i low, __m256i high) {
    const __m256i top = _mm256_set1_epi8(0x1F);
    return bitsOf(_mm256_cmpeq_epi8(_mm256_max_epu8(low, top), top),
                  _mm256_cmpeq_epi8(_mm256_max_epu8(high, top), top));
}

// Each byte of index (0 to 15) looked up in table.
QUORVANE_AVX2_INLINE __m256i lookUp(const std::uint8_t (&table)[16], __m256i index) {
    const __m128i entries = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table));
    return _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(entries), index);
}

// UTF-8 checked 32 bytes at a time by looking up, for each byte and the one
// before it, the faults their halves allow (too short, too long, overlong,
// a surrogate, above U+10FFFF); a byte that two or three before it say must
// continue a character is checked against that. The result has a byte that
// is not zero where a character is bad or left unfinished by the next byte.
// previous holds the 32 bytes before these (zeros at the start of a text).
QUORVANE_AVX2_INLINE __m256i utf8Faults(__m256i bytes, __m256i previous) {
    constexpr std::uint8_t kTooShort = 1 << 0, kTooLong = 1 << 1, kOverlong3 = 1 << 2,
                           kTooLarge = 1 << 3, kSurrogate = 1 << 4, kOverlong2 = 1 << 5,
                           kTooLarge1000 = 1 << 6, kOverlong4 = 1 << 6, kTwoConts = 1 << 7;
    constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
    constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
    const __m256i halves = _mm256_set1_epi8(0x0F);
    const __m256i highOfBytes = _mm256_and_si256(_mm256_srli_epi16(bytes, 4), halves);
    // The bytes 1, 2 and 3 before each.
    const __m256i carried = _mm256_permute2x128_si256(previous, bytes, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(bytes, carried, 15);
    const __m256i prev2 = _mm256_alignr_epi8(bytes, carried, 14);
    const __m256i prev3 = _mm256_alignr_epi8(bytes, carried, 13);

    // By the high half of the byte before: ASCII, a continuation, the lead
    // of two, three and four bytes.
    constexpr std::uint8_t kLead2 = kTooShort | kOverlong2,
                           kLead3 = kTooShort | kOverlong3 | kSurrogate,
                           kLead4 = kTooShort | kTooLarge | kTooLarge1000 | kOverlong4;
    static constexpr std::uint8_t kFirstHigh[16] = {
        kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong, kTooLong,  kTooLong, kTooLong,
        kTwoConts, kTwoConts, kTwoConts, kTwoConts, kLead2,   kTooShort, kLead3,   kLead4};
    // By its low half.
    constexpr std::uint8_t kLow0 = kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                           kLow1 = kCarry | kOverlong2, kLow4 = kCarry | kTooLarge,
                           kLowD = kLarge | kSurrogate;
    static constexpr std::uint8_t kFirstLow[16] = {kLow0,  kLow1,  kCarry, kCarry, kLow4,  kLarge,
                                                   kLarge, kLarge, kLarge, kLarge, kLarge, kLarge,
                                                   kLarge, kLowD,  kLarge, kLarge};
    // By the high half of the byte itself.
    constexpr std::uint8_t kCont1000 =
        kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
    constexpr std::uint8_t kCont1001 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
    constexpr std::uint8_t kCont101 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
    static constexpr std::uint8_t kSecondHigh[16] = {
        kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
        kCont1000, kCont1001, kCont101,  kCont101,  kTooShort, kTooShort, kTooShort, kTooShort};
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(lookUp(kFirstHigh, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), halves)),
                         lookUp(kFirstLow, _mm256_and_si256(prev1, halves))),
        lookUp(kSecondHigh, highOfBytes));
    // The third and fourth bytes of three- and four-byte characters.
    const __m256i third = _mm256_subs_epu8(prev2, _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80)));
    const __m256i fourth =
        _mm256_subs_epu8(prev3, _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80)));
    const __m256i mustContinue =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    return _mm256_xor_si256(mustContinue, special);
}

// scanText(p, end, SIZE_MAX, true) 64 bytes at a time, with the text's UTF-8
// checked on the way: the closing quote of text that is all valid, else null.
// Reads up to 64 bytes past end.
[[gnu::target("avx2")]] const char* validTextEnd(const char* p, const char* end) {
    std::uint64_t escapedNext = 0;
    const char* checkedUntil = p; // escapes before this were checked with the one before them
    __m256i previous = _mm256_setzero_si256(); // the 32 bytes before these, for UTF-8
    bool previousAscii = true;
    while (true) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
        const auto available = static_cast<std::size_t>(end - p);
        const std::uint64_t inText = available >= 64 ? ~0ULL : (1ULL << available) - 1;
        const std::uint64_t escaped = escapedBytes(maskOf(low, high, '\\'), escapedNext);
        const std::uint64_t quotes = maskOf(low, high, '"') & ~escaped & inText;
        const std::uint64_t before = quotes != 0 ? (quotes & (0 - quotes)) - 1 : inText;
        if ((controlsOf(low, high) & before) != 0)
            return nullptr;
        // A character left unfinished shows at the byte after it, the quote.
        const std::uint64_t upToQuote = quotes != 0 ? before << 1 | 1 : inText;
        const std::uint64_t nonAscii = bitsOf(low, high);
        if (nonAscii != 0 || !previousAscii) {
            const __m256i zero = _mm256_setzero_si256();
            const std::uint64_t faults = ~bitsOf(_mm256_cmpeq_epi8(utf8Faults(low, previous), zero),
                                                 _mm256_cmpeq_epi8(utf8Faults(high, low), zero));
            if ((faults & upToQuote) != 0)
                return nullptr;
        }
        previous = high;
        previousAscii = (nonAscii >> 61) == 0;
        const std::uint64_t letters = escaped & before;
        if (letters != 0) {
            if ((letters & ~escapeLettersOf(low, high)) != 0)
                return nullptr;
            // A code point's digits, and a surrogate's other half.
            for (std::uint64_t units = letters & maskOf(low, high, 'u'); units != 0;
                 units &= units - 1) {
                const char* at = p + std::countr_zero(units);
                if (at < checkedUntil)
                    continue; // the second half of a pair
                const std::size_t length = escapeLength(at - 1, end);
                if (length == 0)
                    return nullptr;
                checkedUntil = at - 1 + length;
            }
        }
        if (quotes != 0)
            return p + std::countr_zero(quotes);
        if (available <= 64)
            return nullptr;
        p += 64;
    }
}

bool hasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// The closing quote of text from p that is all valid, UTF-8 included, else null.
const char* validTextEndOf(const char* p, const char* end, bool blocks) {
    (void)blocks; // without 64-byte blocks on this processor family
#if defined(QUORVANE_TRIM_AVX2)
    if (blocks && hasAvx2())
        return validTextEnd(p, end);
#endif
    const Scanned scanned = scanText(p, end, SIZE_MAX, true);
    if (!scanned.closed || !simdjson::validate_utf8(p, static_cast<std::size_t>(scanned.at - p)))
        return nullptr;
    return scanned.at;
}

// The closing quote of a string whose text starts at start; cut is where
// the text is cut, or stays null when it is kept whole.
const char* endOfString(const char* start, const char* end, Keep keep, const TrimLimits& limits,
                        const char*& cut) {
    cut = nullptr;
    const char* from = start;
    if (keep == Keep::Prompt) {
        // Blanks do not count: the reader looks past them for the prompt.
        while (from < end && (*from == ' ' || *from == '\\')) {
            if (*from == ' ') {
                ++from;
            } else if (const std::size_t length = escapeLength(from, end); length != 0) {
                from += length;
            } else {
                return nullptr;
            }
        }
    }
    const std::size_t wanted = keep == Keep::All      ? SIZE_MAX
                               : keep == Keep::Prompt ? limits.prompt
                               : keep == Keep::Output ? limits.output
                                                      : 0;
    const Scanned head = scanText(from, end, wanted, false);
    if (!head.at || head.closed)
        return head.at;
    // Cut after a whole character; what is cut must be text the parser takes.
    const char* at = head.at;
    for (int ahead = 0; ahead < 3 && at < end && (static_cast<unsigned char>(*at) & 0xC0) == 0x80;
         ++ahead)
        ++at;
    const char* close = validTextEndOf(at, end, limits.blocks);
    if (!close)
        return nullptr;
    cut = at;
    return close;
}

// White space between JSON tokens.
bool isJsonSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

struct Frame {
    Zone zone = Zone::Other;
    bool object = false;
    bool expectKey = false;
    std::string_view key; // of the member being read, as written
};

} // namespace

std::optional<std::string_view> trimClaudeLine(std::string_view line, std::vector<char>& buffer,
                                               const TrimLimits& limits) {
    if (line.size() < limits.minLine)
        return std::nullopt;
    const char* p = line.data();
    const char* const end = p + line.size();
    std::array<Frame, kMaxJsonDepth> stack;
    std::size_t depth = 0;

    const char* copied = p; // the bytes before this are in the buffer
    std::size_t size = 0;
    bool cutAny = false;
    const auto copyTo = [&](const char* upTo) {
        const auto count = static_cast<std::size_t>(upTo - copied);
        std::memcpy(buffer.data() + size, copied, count);
        size += count;
    };

    while (p < end) {
        const char c = *p;
        if (c == '{' || c == '[') {
            if (depth == stack.size())
                return std::nullopt;
            Zone zone = Zone::Root;
            if (depth == 0) {
                if (c != '{')
                    return std::nullopt;
            } else {
                const Frame& top = stack[depth - 1];
                zone = childZone(top.zone, top.object ? top.key : std::string_view(), c == '{');
            }
            stack[depth++] = Frame{zone, c == '{', c == '{', {}};
            ++p;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return std::nullopt;
            ++p;
            if (--depth == 0)
                break; // what follows is the parser's to judge
        } else if (c == ':' && depth > 0) {
            stack[depth - 1].expectKey = false;
            ++p;
        } else if (c == ',' && depth > 0) {
            stack[depth - 1].expectKey = stack[depth - 1].object;
            ++p;
        } else if (c == '"' && depth > 0) {
            Frame& top = stack[depth - 1];
            const char* const start = p + 1;
            const bool isKey = top.object && top.expectKey;
            const Keep keep =
                isKey ? Keep::All : keepOf(top.zone, top.object ? top.key : std::string_view());
            if (!cutAny && keep != Keep::All && buffer.size() < line.size() + kLinePadding)
                buffer.resize(line.size() + kLinePadding);
            const char* cut = nullptr;
            const char* const close = endOfString(start, end, keep, limits, cut);
            if (!close)
                return std::nullopt;
            if (isKey)
                top.key = std::string_view(start, static_cast<std::size_t>(close - start));
            if (cut && cut < close) {
                copyTo(cut);
                copied = close;
                cutAny = true;
            }
            p = close + 1;
        } else if (depth == 0 && !isJsonSpace(c)) {
            return std::nullopt;
        } else {
            ++p;
        }
    }
    if (!cutAny)
        return std::nullopt;
    copyTo(end);
    return std::string_view(buffer.data(), size);
}

} // namespace quorvane::backend
