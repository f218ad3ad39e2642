// libFuzzer target: an Aider chat history, line by line, with the reader's
// saved state carried across a pass boundary halfway. Never a crash.
#include "collect/aider_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::backend;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reader = makeAiderReader("/repo/.aider.chat.history.md");
    ReaderOutput out;
    std::size_t from = 0, lines = 0;
    while (from < text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        if (const auto error = reader->readLine(text.substr(from, end - from), out);
            error && error->reason.empty())
            __builtin_trap();
        if (++lines == 4) {
            const auto state = reader->save();
            reader = makeAiderReader("/repo/.aider.chat.history.md");
            reader->restore(nlohmann::ordered_json::parse(state.dump()));
        }
        from = end + 1;
    }
    for (const GenericEvent& event : out.events) {
        if (event.uniqueKey.empty() || event.tool == nullptr)
            __builtin_trap();
    }
    return 0;
}
