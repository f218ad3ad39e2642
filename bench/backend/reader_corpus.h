#pragma once

// Synthetic logs of the agents that keep documents, patch logs and SQLite
// stores rather than Claude Code's transcripts, in the shapes their readers
// take: sessions of prompts, model requests with token counts, commands with
// long outputs, edits and completions. The same options give the same bytes.
#include <cstdint>
#include <string>

namespace quorvane::bench {

struct ReaderCorpus {
    std::string watchPath; // what the tool's collector is pointed at
    int files = 0;
    int sessions = 0;
    std::int64_t bytes = 0; // on disk
};

// <root>/tasks/<id>/ui_messages.json documents.
ReaderCorpus generateClineCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed);
// <root>/session-state/<id>/events.jsonl (the command-line agent) and
// <root>/workspaceStorage/<hash>/chatSessions/<id>.jsonl patch logs (the editor), half each.
ReaderCorpus generateCopilotCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed);
// <root>/state.vscdb: composers and their messages in cursorDiskKV.
ReaderCorpus generateCursorCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed);
// <root>/warp.sqlite: queries, commands and conversations with their usage.
ReaderCorpus generateWarpCorpus(const std::string& root, std::int64_t bytes, std::uint64_t seed);

} // namespace quorvane::bench
