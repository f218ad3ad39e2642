// libFuzzer target: Continue dev data (see reader_fuzz.h).
#include "collect/continue_reader.h"

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzReader([] { return quorvane::backend::makeContinueReader("/p/tokensGenerated.jsonl"); },
               data, size);
    return 0;
}
