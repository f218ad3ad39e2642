// libFuzzer target: one line of the generic event schema, as the hooks folder,
// the collectors and POST /api/v1/events hand it to the decoder. Any input
// must give an event or a refusal with a reason, never a crash.
#include "ingest/generic_event.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const auto decoded = quorvane::backend::decodeGenericEventLine(line);
    if (const auto* event = std::get_if<quorvane::backend::GenericEvent>(&decoded)) {
        // What the store does with an accepted event must work too.
        (void)event->payload.dump();
        if (event->uniqueKey.empty() || event->tool == nullptr)
            __builtin_trap();
    } else if (std::get<quorvane::backend::EventError>(decoded).reason.empty()) {
        __builtin_trap(); // a refusal always says why
    }
    return 0;
}
