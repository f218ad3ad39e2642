// libFuzzer target: Warp's and Cursor's stores with any content in the
// columns the readers parse (see reader_fuzz.h): the input, split at its
// first newline, becomes the JSON columns of one row each.
#include "collect/cursor_reader.h"
#include "collect/warp_reader.h"

#include "reader_fuzz.h"

#include <sqlite3.h>

#include <unistd.h>

namespace {

// Makes a fresh database at `path`: `schema` may hold several statements, but `insert` must be a
// single one, since prepare compiles only the first. `first` and `second` are bound to its ?1 and
// ?2. The old file goes first, because the same path is used again and CREATE TABLE would fail on
// tables left from the previous build.
void build(const std::string& path, const char* schema, const char* insert,
           const std::string& first, const std::string& second) {
    ::unlink(path.c_str());
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // No waits on the disk: a run builds three stores.
    sqlite3_exec(db, "PRAGMA synchronous = OFF; PRAGMA journal_mode = MEMORY", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(db, schema, nullptr, nullptr, nullptr);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, insert, -1, &statement, nullptr);
    // The explicit length keeps NUL bytes in the input from cutting the value short. SQLITE_STATIC
    // makes no copy, so both strings must live until the statement is finalized; they belong to
    // the caller and do.
    sqlite3_bind_text(statement, 1, first.data(), static_cast<int>(first.size()), SQLITE_STATIC);
    sqlite3_bind_text(statement, 2, second.data(), static_cast<int>(second.size()), SQLITE_STATIC);
    sqlite3_step(statement);
    // The statement has to go before the connection: sqlite3_close refuses to close while one is
    // still open.
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Runs a new reader over the whole store. Reported errors are an acceptable outcome; an event
// without a key or a tool is not, and traps.
template <typename Make> void readStore(Make make, const std::string& path) {
    using namespace quorvane::backend;
    auto reader = make(path);
    ReaderOutput out;
    std::vector<std::string> errors;
    reader->readWholeFile(path, out, errors);
    for (const GenericEvent& event : out.events) {
        if (event.uniqueKey.empty() || event.tool == nullptr)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Made once per process and used by every run. mkdtemp writes the final name into its
    // argument, hence the local array instead of a literal.
    static const std::string dir = [] {
        char folder[] = "/tmp/quorvane-fuzz-store.XXXXXX";
        return std::string(::mkdtemp(folder) ? folder : "/tmp");
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Without a newline, find gives npos and min turns it into the size: "abc" becomes "abc" and
    // an empty second part. Only the first newline splits, so "a\nb\nc" gives "a" and "b\nc".
    const std::size_t split = std::min(text.find('\n'), text.size());
    const std::string first = text.substr(0, split);
    const std::string second = split < text.size() ? text.substr(split + 1) : std::string();

    // The input lands in the query's input and output_status columns; the command row is fixed,
    // and agent_conversations stays empty.
    build(dir + "/warp.sqlite",
          "CREATE TABLE ai_queries (id INTEGER PRIMARY KEY, exchange_id TEXT, conversation_id "
          "TEXT, start_ts TEXT, input TEXT, working_directory TEXT, output_status TEXT);"
          "CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY, conversation_id TEXT, "
          "conversation_data TEXT, last_modified_at TEXT);"
          "CREATE TABLE commands (id INTEGER PRIMARY KEY, command TEXT, exit_code INTEGER, "
          "start_ts TEXT, completed_ts TEXT, pwd TEXT, git_branch TEXT, is_agent_executed "
          "INTEGER);"
          "INSERT INTO commands VALUES (1, 'pytest', 1, '2026-01-01 00:00:01', "
          "'2026-01-01 00:00:02', '/p', 'main', 1);",
          "INSERT INTO ai_queries VALUES (1, 'e', 'c', '2026-01-01 00:00:00', ?1, '/p', ?2);"
          "",
          first, second);
    readStore(quorvane::backend::makeWarpReader, dir + "/warp.sqlite");
    // The same path again, now with conversations alone, so the reader also meets a store without
    // the ai_queries and commands tables.
    build(dir + "/warp.sqlite",
          "CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY, "
          "conversation_id TEXT, conversation_data TEXT, last_modified_at TEXT);",
          "INSERT INTO agent_conversations VALUES (1, 'c', ?1, ?2)", first, second);
    readStore(quorvane::backend::makeWarpReader, dir + "/warp.sqlite");

    // Here the two parts become the values of two rows whose keys share the id "c".
    build(dir + "/state.vscdb", "CREATE TABLE cursorDiskKV (key TEXT UNIQUE, value BLOB);",
          "INSERT INTO cursorDiskKV VALUES ('composerData:c', ?1), ('bubbleId:c:b', ?2)", first,
          second);
    readStore(quorvane::backend::makeCursorReader, dir + "/state.vscdb");
    return 0;
}
