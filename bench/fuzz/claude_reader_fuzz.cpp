// libFuzzer target: a Claude Code transcript (see reader_fuzz.h).
#include "collect/claude_reader.h"

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzReader([] { return quorvane::backend::makeClaudeReader("/p/session.jsonl"); }, data, size);
    return 0;
}
