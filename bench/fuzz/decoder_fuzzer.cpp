// Feeds arbitrary bytes through the same path a reply takes: parse, then
// decode. A DecodeError is the expected answer to bad input; any other
// exception, crash or sanitizer report is a finding.
#include "models/agent.h"
#include "models/collector_config.h"
#include "models/dashboard.h"
#include "models/json_text.h"
#include "models/task.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Touch what the views later read from a decoded record.
template <typename T> void use(const T&) {}
[[maybe_unused]] void use(const quorvane::TaskDetail& detail) {
    (void)detail.displayLabel();
    for (const auto& event : detail.timeline)
        (void)quorvane::jsonText(event.payload);
}
[[maybe_unused]] void use(const quorvane::TaskListResponse& list) {
    for (const auto& task : list.items)
        (void)task.displayLabel();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const quorvane::Json json =
            quorvane::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
        use(QUORVANE_FUZZ_DECODE(json));
    } catch (const quorvane::DecodeError&) {
    }
    return 0;
}
