#pragma once

// What every log reader's fuzz target does: the input as a file, line by
// line as the collector hands it over, with the reader's saved state carried
// across a pass boundary after the fourth line, and what it still holds back
// asked for at the end. Any input must give events or line errors that say
// why, never a crash.
#include "collect/log_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

template <typename MakeReader>
void fuzzReader(MakeReader make, const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::backend;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto reader = make();
    ReaderOutput out;
    std::size_t from = 0, lines = 0;
    while (from < text.size()) {
        const std::size_t end = std::min(text.find('\n', from), text.size());
        if (const auto error = reader->readLine(text.substr(from, end - from), out);
            error && error->reason.empty())
            __builtin_trap();
        if (++lines == 4) {
            const auto state = reader->save();
            reader = make();
            // As the collector stores it: bytes that are not UTF-8 become U+FFFD.
            reader->restore(nlohmann::ordered_json::parse(
                state.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
        }
        from = end + 1;
    }
    reader->finish(out);
    for (const GenericEvent& event : out.events) {
        if (event.uniqueKey.empty() || event.tool == nullptr)
            __builtin_trap();
        (void)event.payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
}
