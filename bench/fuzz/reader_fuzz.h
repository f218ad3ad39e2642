#pragma once

// What every log reader's fuzz target does: the input as a file, line by
// line as the collector hands it over, with the reader's saved state carried
// across a pass boundary after the fourth line, and what it still holds back
// asked for at the end. Any input must give events or line errors that say
// why, never a crash.
#include "collect/log_reader.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <stdlib.h>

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

// What every reader of whole files does with any content of the file at
// `relative` (under a private folder): events with keys, or errors that say
// why, never a crash.
template <typename MakeReader>
void fuzzDocument(MakeReader make, const std::string& relative, const std::uint8_t* data,
                  std::size_t size) {
    using namespace quorvane::backend;
    static const std::string root = [] {
        char folder[] = "/tmp/quorvane-fuzz.XXXXXX";
        return std::string(::mkdtemp(folder) ? folder : "/tmp");
    }();
    const std::string path = root + "/" + relative;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    auto reader = make(path);
    ReaderOutput out;
    std::vector<std::string> errors;
    reader->readWholeFile(path, out, errors);
    for (const std::string& error : errors) {
        if (error.empty())
            __builtin_trap();
    }
    for (const GenericEvent& event : out.events) {
        if (event.uniqueKey.empty() || event.tool == nullptr)
            __builtin_trap();
        (void)event.payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    (void)reader->save().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
