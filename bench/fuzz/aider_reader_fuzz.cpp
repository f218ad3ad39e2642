// libFuzzer target: an Aider chat history (see reader_fuzz.h).
#include "collect/aider_reader.h"

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzzReader([] { return quorvane::backend::makeAiderReader("/repo/.aider.chat.history.md"); },
               data, size);
    return 0;
}
