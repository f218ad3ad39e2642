/*
 * Reads an Aider chat history line by line and turns it into events. A header line opens a
 * session; later lines are matched by their opening words and become prompts, edits, failures or
 * token usage through add(). The history gives no time but the header's, so the line number within
 * the session supplies both the order and the event keys. Lines must therefore arrive in file
 * order, and save() and restore() carry the position and open session from one pass to the next.
 */
#include "collect/aider_reader.h"

#include "util/text.h"
#include "util/tools.h"

#include <cmath>
#include <ctime>
#include <filesystem>

namespace quorvane::backend {

namespace {

using Json = nlohmann::ordered_json;

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// "YYYY-MM-DD HH:MM:SS" in the machine's local time, as Aider writes it.
std::optional<Millis> parseLocalTime(std::string_view text) {
    std::tm parts{};
    int year, month, day, hour, minute, second;
    // The copy supplies the terminating zero that sscanf() needs, and its length test refuses a
    // header cut short.
    const std::string copy(text.substr(0, 19));
    if (copy.size() != 19 || std::sscanf(copy.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &year, &month,
                                         &day, &hour, &minute, &second) != 6)
        return std::nullopt;
    // The day is not checked against the month: mktime() carries an excess over, so February 31
    // becomes a day in early March. Second 60 allows for a leap second.
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value makes mktime() work out whether summer time applied on that date.
    parts.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&parts);
    if (seconds == static_cast<std::time_t>(-1))
        return std::nullopt;
    return static_cast<Millis>(seconds) * 1000;
}

// "6.2k" → 6200, "1.5M" → 1500000, "118" → 118.
std::optional<std::int64_t> parseAmount(std::string_view text) {
    std::string number;
    double scale = 1;
    for (char c : text) {
        if ((c >= '0' && c <= '9') || c == '.')
            number += c;
        else if (c == ',')
            continue;
        else {
            // The first other character ends the number and may scale it: "6.2k sent" stops at k
            // and gives 6200, while "118 received" stops at the space and stays 118.
            scale = c == 'k' ? 1e3 : c == 'M' ? 1e6 : 1;
            break;
        }
    }
    if (number.empty() || number == ".")
        return std::nullopt;
    const double value = std::strtod(number.c_str(), nullptr) * scale;
    // The upper limit keeps the rounded value well inside 64 bits.
    if (!std::isfinite(value) || value < 0 || value > 1e12)
        return std::nullopt;
    return static_cast<std::int64_t>(std::llround(value));
}

class AiderReader final : public LogReader {
public:
    // The folder that holds the history serves as the repository, and later as the events' working
    // directory.
    explicit AiderReader(const std::string& path)
        : m_path(path), m_repo(std::filesystem::path(path).parent_path().string()),
          m_tool(findTool("AIDER")) {}

    // Members missing from the state take their start values. Without the saved index, the next
    // pass would number its lines anew and give out keys already used.
    void restore(const Json& state) override {
        if (!state.is_object())
            return;
        m_session = state.value("session", std::string());
        m_start = state.value("start", Millis{0});
        m_index = state.value("index", std::int64_t{0});
        m_model = state.value("model", std::string());
        m_started = state.value("started", false);
        m_inPrompt = state.value("inPrompt", false);
    }

    Json save() const override {
        return Json{{"session", m_session}, {"start", m_start},     {"index", m_index},
                    {"model", m_model},     {"started", m_started}, {"inPrompt", m_inPrompt}};
    }

    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        // A history written in another encoding (a Latin-1 terminal): what is
        // not UTF-8 becomes U+FFFD here, so titles and summaries stay text.
        std::string repaired;
        if (!isValidUtf8(line)) {
            // The line now points into repaired, which is why that string is declared for the
            // whole method.
            repaired = repairUtf8(line);
            line = repaired;
        }
        if (!line.empty() && line.front() == '{') {
            // A generic event among the history (a hook writing beside it).
            Json record;
            try {
                record = parseJsonLimited(line);
            } catch (const Json::exception&) {
                record = nullptr;
            }
            // Returns before m_index moves, so a generic event does not shift the numbering of the
            // history lines around it.
            if (std::optional<LineError> error; takeGenericEvent(record, out, error))
                return error;
        }
        m_out = &out;
        ++m_index;
        constexpr std::string_view kHeader = "# aider chat started at ";
        if (startsWith(line, kHeader)) {
            const auto start = parseLocalTime(line.substr(kHeader.size()));
            if (!start)
                return LineError{"aider chat header without a usable time"};
            m_start = *start;
            // The path hash keeps two repositories apart whose chats start in the same second. The
            // same file and header give the same id on every reading.
            m_session = sha256Hex(m_path).substr(0, 12) + "-" + std::to_string(*start / 1000);
            m_index = 0;
            m_started = false;
            m_inPrompt = false;
            return std::nullopt;
        }
        if (m_session.empty())
            return std::nullopt; // lines before any session header belong to none
        const bool prompt = startsWith(line, "#### ");
        // Of consecutive "#### " lines, only the first makes an event; m_inPrompt marks the rest
        // as its continuation.
        if (prompt && !m_inPrompt) {
            const std::string text = trim(line.substr(5));
            if (!m_started) {
                // The session's start waits for the first prompt, so that it can carry the text,
                // but is dated back to the header's time.
                m_started = true;
                add("SESSION_START", "start", "Session started", Json{{"initialQuery", text}})
                    .occurredAt = m_start;
            }
            add("USER_PROMPT", std::to_string(m_index), text, Json{{"prompt", text}});
        }
        m_inPrompt = prompt;
        if (prompt)
            return std::nullopt;

        std::string_view body = line;
        if (startsWith(body, "> "))
            body.remove_prefix(2);
        // Runs before the prefixes are tested, so line ends and padding do not get into file
        // names.
        while (!body.empty() && (body.back() == ' ' || body.back() == '\r'))
            body.remove_suffix(1);
        if (startsWith(body, "Main model: ") || startsWith(body, "Model: ")) {
            // Skips the colon and its space, then stops at the next space: "Main model: abc with
            // diff" gives "abc". The name holds for later usage lines until another model line
            // comes.
            std::string_view rest = body.substr(body.find(':') + 2);
            m_model = truncateUtf8(rest.substr(0, rest.find(' ')), 256);
        } else if (startsWith(body, "Tokens: ")) {
            readTokens(body);
        } else if (startsWith(body, "Applied edit to ")) {
            // 16 is the length of "Applied edit to ".
            const std::string file(body.substr(16));
            add("EDIT", std::to_string(m_index), "Edited " + file,
                Json{{"file", file}, {"search", ""}, {"note", ""}});
        } else if (body.find("did not conform to the edit format") != std::string_view::npos) {
            add("EDIT", std::to_string(m_index), "Edit failed to apply",
                Json{{"file", ""}, {"search", ""}, {"note", ""}, {"error", std::string(body)}});
        } else if (startsWith(body, "Attempt to fix test errors?")) {
            add("TEST_FAIL", std::to_string(m_index), "Tests failed",
                Json{{"test", ""}, {"error", std::string(body)}, {"command", "/test"}});
        } else if (startsWith(body, "Attempt to fix lint errors?")) {
            add("COMMAND_FAILED", std::to_string(m_index), "Lint failed",
                Json{{"command", "/lint"}, {"error", std::string(body)}, {"exitCode", nullptr}});
        }
        return std::nullopt;
    }

private:
    // "Tokens: 6.2k sent, 3.1k cache write, 2k cache hit, 118 received. Cost: $0.03 message, …"
    void readTokens(std::string_view body) {
        std::int64_t sent = 0, received = 0, written = 0, hit = 0;
        std::optional<double> cost;
        std::string_view counts = body.substr(8);
        // Cuts off the cost sentence. A decimal point is not followed by a space, so "6.2k" stays
        // whole.
        counts = counts.substr(0, counts.find(". "));
        std::size_t from = 0;
        while (from < counts.size()) {
            // After the last part find() gives npos; the minimum turns that into the end of the
            // text, and the step of 2 then ends the loop.
            const std::size_t end = std::min(counts.find(", ", from), counts.size());
            const std::string part(trim(counts.substr(from, end - from)));
            if (const auto amount = parseAmount(part)) {
                if (part.find("cache write") != std::string::npos)
                    written = *amount;
                else if (part.find("cache hit") != std::string::npos)
                    hit = *amount;
                else if (part.find("sent") != std::string::npos)
                    sent = *amount;
                else if (part.find("received") != std::string::npos)
                    received = *amount;
            }
            from = end + 2;
        }
        if (const auto at = body.find("Cost: $"); at != std::string_view::npos) {
            const std::string number(body.substr(at + 7, 32));
            char* stop = nullptr;
            const double value = std::strtod(number.c_str(), &stop);
            // No digits, a negative or a huge value leaves the cost unset, which is not the same
            // as a cost of 0.
            if (stop != number.c_str() && std::isfinite(value) && value >= 0 && value < 1e6)
                cost = value;
        }
        // The payload shows the full prompt size, while event.inputTokens below holds only the
        // uncached rest.
        GenericEvent& event = add("TOKEN_USAGE", std::to_string(m_index), "Model turn",
                                  Json{{"model", m_model.empty() ? "unknown" : m_model},
                                       {"inputTokens", sent},
                                       {"outputTokens", received}});
        event.model = m_model.empty() ? std::string("unknown") : m_model;
        // "sent" counts the whole prompt, cached parts included.
        event.inputTokens = std::max<std::int64_t>(0, sent - written - hit);
        event.cacheWriteTokens = written;
        event.cacheReadTokens = hit;
        event.outputTokens = received;
        event.costUsd = cost;
    }

    // Appends an event to the current output and fills in what all events of the session share.
    // The reference is good only until the next call, which may move the vector's elements.
    GenericEvent& add(std::string type, const std::string& key, std::string summary, Json payload) {
        GenericEvent& event = m_out->events.emplace_back();
        event.tool = m_tool;
        event.taskId = m_session;
        event.type = std::move(type);
        // The history has no times but the session's start: keep the order.
        event.occurredAt = m_start + m_index;
        event.summary = truncateUtf8(summary, 512);
        event.payload = std::move(payload);
        // Built from the session and the line number, so reading the same history again gives the
        // same key.
        event.uniqueKey = "aider:" + m_session + ":" + key;
        // A relative path gives no working directory, since it would mean nothing outside this
        // process.
        if (!m_repo.empty() && m_repo[0] == '/')
            event.cwd = m_repo;
        return event;
    }

    const std::string m_path;
    const std::string m_repo;
    const ToolInfo* m_tool;
    // Set for each line; add() may be called only while readLine() is running.
    ReaderOutput* m_out = nullptr;

    std::string m_session;
    Millis m_start = 0;
    std::int64_t m_index = 0; // lines since the session's header
    std::string m_model;
    bool m_started = false;
    bool m_inPrompt = false;
};

} // namespace

std::unique_ptr<LogReader> makeAiderReader(const std::string& path) {
    return std::make_unique<AiderReader>(path);
}

} // namespace quorvane::backend
