#include "util/json_text.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

std::string libraryText(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Of eight bytes read as a little-endian word, a bit in each byte that needs
// an escape (a quote, a backslash, a control character). Bits above the
// lowest may be wrong; the lowest is not, and none means none.
std::uint64_t escapeBits(std::uint64_t word) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto zeros = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const std::uint64_t controls = (word - kOnes * 0x20) & ~word & kHighs;
    return controls | zeros(word ^ (kOnes * '"')) | zeros(word ^ (kOnes * '\\'));
}

// The letter of a byte's two-character escape, or 0 for one written in hexadecimal.
constexpr std::array<char, 0x60> kShortEscapes = [] {
    std::array<char, 0x60> letters{};
    letters['"'] = '"';
    letters['\\'] = '\\';
    letters['\b'] = 'b';
    letters['\f'] = 'f';
    letters['\n'] = 'n';
    letters['\r'] = 'r';
    letters['\t'] = 't';
    return letters;
}();

void appendText(std::string& out, const std::string& text) {
    if (!simdjson::validate_utf8(text.data(), text.size())) {
        out += libraryText(Json(text)); // the library's own replacement of bad bytes
        return;
    }
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    const char* p = text.data();
    const char* const end = p + text.size();
    const char* plain = p; // the bytes from here to p are copied as they are
    while (p < end) {
        if (std::endian::native == std::endian::little && end - p >= 8) {
            std::uint64_t word = 0;
            std::memcpy(&word, p, sizeof word);
            const std::uint64_t bits = escapeBits(word);
            if (bits == 0) {
                p += 8;
                continue;
            }
            p += std::countr_zero(bits) / 8; // the first byte to escape
        }
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        out.append(plain, static_cast<std::size_t>(p - plain));
        if (const char letter = kShortEscapes[c]; letter != 0) {
            const char escape[] = {'\\', letter};
            out.append(escape, sizeof escape);
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
            out.append(escape, sizeof escape);
        }
        plain = ++p;
    }
    out.append(plain, static_cast<std::size_t>(end - plain));
    out += '"';
}

template <typename Number> void appendNumber(std::string& out, Number number) {
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, number);
    (void)error; // 24 digits hold every 64-bit number
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void append(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
            if (!first)
                out += ',';
            first = false;
            appendText(out, key);
            out += ':';
            append(out, member);
        }
        out += '}';
        return;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first)
                out += ',';
            first = false;
            append(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::string:
        appendText(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::number_integer:
        appendNumber(out, value.get<std::int64_t>());
        return;
    case Json::value_t::number_unsigned:
        appendNumber(out, value.get<std::uint64_t>());
        return;
    default: // fractions, binary
        out += libraryText(value);
        return;
    }
}

} // namespace

std::string compactJson(const Json& value) {
    std::string out;
    append(out, value);
    return out;
}

} // namespace quorvane::backend
