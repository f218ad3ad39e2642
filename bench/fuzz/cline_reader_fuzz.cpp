// libFuzzer target: Cline's task documents (see reader_fuzz.h); the first
// byte picks which of them the rest is.
#include "collect/cline_reader.h"

#include "reader_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static const char* const kFiles[] = {"tasks/17/ui_messages.json", "state/taskHistory.json",
                                         "sessions/s1/s1.json", "sessions/s1/s1.messages.json"};
    fuzzDocument(quorvane::backend::makeClineReader, kFiles[data[0] % 4], data + 1, size - 1);
    return 0;
}
