// libFuzzer target: Cursor's CLI transcripts, or hook payloads as the hooks
// folder reads them (see reader_fuzz.h); the first byte picks. The editor's
// store is fuzzed through its rows by the Warp target's way of building one.
#include "collect/cursor_reader.h"

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace quorvane::backend;
    if (size == 0)
        return 0;
    if (data[0] % 2 == 0)
        fuzzReader([] { return makeCursorReader("/p/agent-transcripts/a/a.jsonl"); }, data + 1,
                   size - 1);
    else
        fuzzReader([] { return makeGenericReader(); }, data + 1, size - 1);
    return 0;
}
