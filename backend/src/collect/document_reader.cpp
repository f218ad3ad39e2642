#include "collect/document_reader.h"

#include "util/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

// Documents nest deeper than log lines (messages holding content blocks
// holding tool input); deeper than this is refused.
constexpr int kMaxDocumentDepth = 128;

// With quietIfAbsent a missing file leaves error untouched, while other open failures still fill
// it.
std::optional<std::string> readAll(const std::string& path, std::string& error,
                                   bool quietIfAbsent) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (!(quietIfAbsent && errno == ENOENT))
            error = std::string("cannot read: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string text;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || info.st_size > kMaxDocumentBytes) {
        error = info.st_size > kMaxDocumentBytes
                    ? "larger than " + std::to_string(kMaxDocumentBytes / (1024 * 1024)) +
                          " MB; not read"
                    : std::string("cannot read: ") + std::strerror(errno);
        ::close(fd);
        return std::nullopt;
    }
    // The reported size is only a first guess; have counts the bytes really filled, and the text
    // is trimmed to it at the end.
    text.resize(static_cast<std::size_t>(info.st_size));
    std::size_t have = 0;
    while (true) {
        // The file may have grown since fstat; read to its end (within the limit).
        if (have == text.size()) {
            if (text.size() >= static_cast<std::size_t>(kMaxDocumentBytes)) {
                error = "grew beyond the size limit while being read";
                ::close(fd);
                return std::nullopt;
            }
            // A 10-byte file fills its buffer on the first read, so the buffer grows to max(20,
            // 4096) = 4096 and the next read returns 0, which ends the loop.
            text.resize(std::max<std::size_t>(text.size() * 2, 4096));
        }
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0) {
            // A signal can interrupt the read before any byte arrives; have is unchanged, so the
            // same read is tried again.
            if (errno == EINTR)
                continue;
            error = std::string("cannot read: ") + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        have += static_cast<std::size_t>(got);
    }
    ::close(fd);
    text.resize(have);
    return text;
}

std::optional<Json> parseDocument(const std::string& text, std::string& error) {
    try {
        return parseJsonLimited(text, kMaxDocumentDepth);
    } catch (const Json::exception& failure) {
        error = std::string("not valid JSON: ") + failure.what();
        return std::nullopt;
    }
}

} // namespace

// Escapes are decoded byte by byte, since one UTF-8 character may span several of them; validity
// can be judged only once the whole path is built.
std::string filePathOf(std::string_view uri) {
    constexpr std::string_view kScheme = "file://";
    if (uri.substr(0, kScheme.size()) != kScheme)
        return truncateUtf8(uri, 1024);
    std::string_view rest = uri.substr(kScheme.size());
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        // An escape needs two hex digits after the percent sign, else it is kept literally. For
        // %20 the byte is 2 * 16 + 0 = 32, a space, and i then skips both digits.
        if (rest[i] == '%' && i + 2 < rest.size() && hexValue(rest[i + 1]) >= 0 &&
            hexValue(rest[i + 2]) >= 0) {
            path += static_cast<char>(hexValue(rest[i + 1]) * 16 + hexValue(rest[i + 2]));
            i += 2;
        } else {
            path += rest[i];
        }
    }
    return isValidUtf8(path) ? truncateUtf8(path, 1024) : truncateUtf8(uri, 1024);
}

std::optional<Json> loadJsonDocument(const std::string& path, std::string& error) {
    const auto text = readAll(path, error, false);
    if (!text)
        return std::nullopt;
    return parseDocument(*text, error);
}

// The reason stays in a local string, so the caller gets the same empty result for an absent file
// as for one that cannot be read or parsed.
std::optional<Json> loadOptionalJsonDocument(const std::string& path) {
    std::string error;
    const auto text = readAll(path, error, true);
    if (!text)
        return std::nullopt;
    return parseDocument(*text, error);
}

// The bound of 10^15 lies below 2^53, so a double within it holds whole numbers exactly and the
// cast loses nothing.
std::optional<std::int64_t> countMember(const Json& object, const char* key) {
    const Json& value = memberOf(object, key);
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 1'000'000'000'000'000ULL)
        return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 3.0 passes and gives 3; 3.5 fails the floor comparison and gives none.
        if (std::isfinite(number) && number >= 0 && number <= 1e15 && std::floor(number) == number)
            return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

// Integers and fractions both qualify; a value above 1e9 counts as absent.
std::optional<double> amountMember(const Json& object, const char* key) {
    const Json& value = memberOf(object, key);
    if (!value.is_number())
        return std::nullopt;
    const double number = value.get<double>();
    if (!std::isfinite(number) || number < 0 || number > 1e9)
        return std::nullopt;
    return number;
}

// The returned reference points into out.events and is valid only until that vector grows, so fill
// in further fields before adding another event. The event keeps a pointer to tool, which has to
// outlive it.
GenericEvent& addEvent(ReaderOutput& out, const ToolInfo& tool, const std::string& task,
                       std::string type, Millis at, std::string_view summary, Json payload,
                       std::string uniqueKey) {
    GenericEvent& event = out.events.emplace_back();
    event.tool = &tool;
    event.taskId = task;
    event.type = std::move(type);
    event.occurredAt = at;
    event.summary = truncateUtf8(summary, 512);
    event.payload = std::move(payload);
    event.uniqueKey = std::move(uniqueKey);
    return event;
}

// Malformed text ends in the same empty object as a wrong type, so callers can look up members
// without a check.
Json objectFromText(const Json& value) {
    if (value.is_object())
        return value;
    if (value.is_string()) {
        try {
            Json parsed = parseJsonLimited(value.get<std::string>());
            if (parsed.is_object())
                return parsed;
        } catch (const Json::exception&) {
        }
    }
    return Json::object();
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A bare name such as "a.json" gives ".", the current folder.
std::string parentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

} // namespace quorvane::backend
