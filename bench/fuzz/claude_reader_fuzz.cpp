// libFuzzer target: a Claude Code transcript (see reader_fuzz.h). The same
// lines read with every line shortened before it is parsed must give the
// same events, notes and errors as read whole.
#include "collect/claude_reader.h"

#include "reader_fuzz.h"

namespace {

using namespace quorvane::backend;

std::string describe(const ReaderOutput& out, const std::vector<std::string>& errors) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const GenericEvent& event : out.events)
        all.push_back({event.taskId, event.type, event.occurredAt, event.summary, event.payload,
                       event.payloadText, event.title.value_or("-"), event.model.value_or("-"),
                       event.inputTokens.value_or(-1), event.outputTokens.value_or(-1),
                       event.cacheReadTokens.value_or(-1), event.cacheWriteTokens.value_or(-1),
                       event.cacheWrite1hTokens.value_or(-1), event.cwd.value_or("-"),
                       event.gitBranch.value_or("-"), event.uniqueKey, event.callKey.value_or("-"),
                       event.turnKey.value_or("-")});
    for (const TaskNote& note : out.notes)
        all.push_back({note.taskId, note.at, note.title.value_or("-"), note.outcome.value_or("-")});
    all.push_back(errors);
    return all.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string readAll(std::string_view text, const TrimLimits& limits) {
    auto reader = makeClaudeReader("/p/session.jsonl", limits);
    ReaderOutput out;
    std::vector<std::string> errors;
    for (std::size_t from = 0; from < text.size();) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        const auto error = reader->readLine(text.substr(from, end - from), out);
        errors.push_back(error ? error->reason : "");
        from = end + 1;
    }
    reader->finish(out);
    return describe(out, errors);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzReader([] { return makeClaudeReader("/p/session.jsonl"); }, data, size);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (readAll(text, TrimLimits{.minLine = 0}) != readAll(text, TrimLimits{.minLine = SIZE_MAX}))
        __builtin_trap();
    return 0;
}
