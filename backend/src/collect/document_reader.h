#pragma once

#include "collect/log_reader.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane::backend {

// Larger documents are refused rather than read: parsing one costs several
// times its size in memory.
inline constexpr std::int64_t kMaxDocumentBytes = 128 * 1024 * 1024;

// A JSON document read whole; none, with the reason in error, when it cannot
// be read, is too large or is not valid JSON (also while it is half written:
// the write that completes it changes the file again, which reads it again).
std::optional<nlohmann::ordered_json> loadJsonDocument(const std::string& path, std::string& error);

// The same for a file that is optional beside another: none, silently, when it is absent.
std::optional<nlohmann::ordered_json> loadOptionalJsonDocument(const std::string& path);

// A reader of files that are rewritten rather than appended to.
class DocumentReader : public LogReader {
public:
    std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) override {
        (void)line;
        (void)out;
        return LineError{"this file is read as a whole document"};
    }
    bool readsWholeFile() const override { return true; }
};

// A whole number member from 0 (also one written as a JSON number with a
// fraction of zero); none when it is absent or anything else.
std::optional<std::int64_t> countMember(const nlohmann::ordered_json& object, const char* key);

// A number member; none when absent or not a finite number from 0.
std::optional<double> amountMember(const nlohmann::ordered_json& object, const char* key);

// "file:///home/dev/a%20b.py" → "/home/dev/a b.py"; anything else as written.
std::string filePathOf(std::string_view uri);

// A new event of a reader's own in out: its tool, task, type, time, summary
// (cut to 512 bytes), payload and unique key; the caller adds the rest.
GenericEvent& addEvent(ReaderOutput& out, const ToolInfo& tool, const std::string& task,
                       std::string type, Millis at, std::string_view summary,
                       nlohmann::ordered_json payload, std::string uniqueKey);

// An object, or JSON text holding one; else an empty object.
nlohmann::ordered_json objectFromText(const nlohmann::ordered_json& value);

// The final component of a path, and the folder that holds it.
std::string baseName(const std::string& path);
std::string parentOf(const std::string& path);

} // namespace quorvane::backend
