// libFuzzer target: a Claude Code transcript, line by line, as the collector
// hands it to the reader, with the reader's saved state carried across a
// pass boundary halfway. Any input must give events or line errors, never a crash.
#include "collect/claude_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::backend;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reader = makeClaudeReader("/p/session.jsonl");
    ReaderOutput out;
    std::size_t from = 0, lines = 0;
    while (from < text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        if (const auto error = reader->readLine(text.substr(from, end - from), out);
            error && error->reason.empty())
            __builtin_trap(); // a refusal always says why
        if (++lines == 4) {
            const auto state = reader->save();
            reader = makeClaudeReader("/p/session.jsonl");
            reader->restore(nlohmann::ordered_json::parse(state.dump()));
        }
        from = end + 1;
    }
    for (const GenericEvent& event : out.events) {
        if (event.uniqueKey.empty() || event.tool == nullptr)
            __builtin_trap();
        (void)event.payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return 0;
}
