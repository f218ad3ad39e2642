#pragma once

#include "ingest/generic_event.h"
#include "store/event_store.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::backend {

struct ToolInfo;

struct ReaderOutput {
    std::vector<GenericEvent> events;
    std::vector<TaskNote> notes;
    void clear() {
        events.clear();
        notes.clear();
    }
};

// Readable bytes the collector keeps after every line it hands to
// readPaddedLine (a JSON parser's look-ahead).
inline constexpr std::size_t kLinePadding = 64;

// A malformed line: skipped and reported with its file and line number.
struct LineError {
    std::string reason;
};

// Turns the complete lines of one file into events. A reader lives for one
// pass over one file; what it needs from earlier lines of the file (an open
// turn, tool calls awaiting their results) it saves as JSON, kept with the
// file's offset in the same transaction.
class LogReader {
public:
    virtual ~LogReader() = default;
    virtual void restore(const nlohmann::ordered_json& state) { (void)state; }
    virtual nlohmann::ordered_json save() const { return nullptr; }
    // One line without its newline; returns the reason when it is malformed.
    virtual std::optional<LineError> readLine(std::string_view line, ReaderOutput& out) = 0;
    // The same, for a line followed by at least kLinePadding readable bytes
    // (whatever they hold): a reader that parses in place needs no copy.
    virtual std::optional<LineError> readPaddedLine(std::string_view line, ReaderOutput& out) {
        return readLine(line, out);
    }
    // Called once the pass has handed over the file's new lines, also when
    // there were none: a reader that holds records back until records of
    // another file settle them gives out those that are settled by now.
    virtual void finish(ReaderOutput& out) { (void)out; }
    // While records are held back the file is visited again next pass, even unchanged.
    virtual bool holdsBack() const { return false; }

    // Files rewritten as a whole rather than appended to (JSON documents,
    // SQLite stores) are not read line by line: each time the file changes
    // the reader reads all of it itself, and unique keys keep what was
    // stored before from being stored again.
    virtual bool readsWholeFile() const { return false; }
    // Each malformed record or unreadable part adds its reason to errors.
    virtual void readWholeFile(const std::string& path, ReaderOutput& out,
                               std::vector<std::string>& errors) {
        (void)path;
        (void)out;
        (void)errors;
    }
};

// The reader for a tool's files in a format ("jsonl", "plaintext"); every
// reader also takes lines in the generic schema. path names the file (some
// formats take the session id from it).
std::unique_ptr<LogReader> makeLogReader(const ToolInfo& tool, std::string_view format,
                                         const std::string& path);

// Lines in the generic schema only (the hooks folder, tools without a reader).
std::unique_ptr<LogReader> makeGenericReader();

// A string member's text; empty when it is absent or not a string.
std::string_view textOf(const nlohmann::ordered_json& object, const char* key);

// A member of a JSON value; null when absent (operator[] on a const value
// is undefined for a missing key).
const nlohmann::ordered_json& memberOf(const nlohmann::ordered_json& object, const char* key);

// An id fit to name a session or a record: 1 to 512 bytes, no control characters.
bool usableId(std::string_view id);

// The JSON object on a line of an agent's log; none when the line is refused
// (the reason in error) or is a generic event (taken into out).
std::optional<nlohmann::ordered_json> readJsonRecord(std::string_view line, ReaderOutput& out,
                                                     std::optional<LineError>& error);

// The generic schema every reader also takes: false when the record is not a
// generic event; else true, with the event added to out or the refusal in error.
bool takeGenericEvent(const nlohmann::ordered_json& record, ReaderOutput& out,
                      std::optional<LineError>& error);

} // namespace quorvane::backend
