// libFuzzer target: Copilot's CLI events line by line, or an editor chat
// session's patch log or legacy document (see reader_fuzz.h); the first byte picks.
#include "collect/copilot_reader.h"

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using quorvane::backend::makeCopilotReader;
    if (size == 0)
        return 0;
    switch (data[0] % 3) {
    case 0:
        fuzzReader([] { return makeCopilotReader("/p/session-state/s1/events.jsonl"); }, data + 1,
                   size - 1);
        break;
    case 1:
        fuzzDocument(makeCopilotReader, "w/chatSessions/s1.jsonl", data + 1, size - 1);
        break;
    default:
        fuzzDocument(makeCopilotReader, "w/chatSessions/s1.json", data + 1, size - 1);
    }
    return 0;
}
