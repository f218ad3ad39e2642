#pragma once

// Synthetic Claude Code transcripts shaped like the real ones: project
// folders of sessions, sub-agent files, streamed copies of one response,
// large tool outputs, compactions, API errors and failed commands. The same
// options always give the same bytes.
#include <cstdint>
#include <string>

namespace quorvane::bench {

struct CorpusOptions {
    std::string root;             // the projects folder to fill (created)
    std::int64_t bytes = 1 << 30; // about this much in total
    std::uint64_t seed = 1;
    int files = 2000; // sessions plus sub-agent files
    // The mix: tool outputs scaled (the line-size distribution), the share of
    // the bytes in the three sessions that read big files (from 256 MB up),
    // the share of the files that are sub-agents', and how many projects the
    // sessions fall into (0: a fixed set of 24 names).
    double outputScale = 1.0;
    double largeShare = 0.44;
    double subagentShare = 0.25;
    int projects = 0;
};

struct CorpusStats {
    int files = 0;
    int sessions = 0;
    int subagentFiles = 0;
    std::int64_t lines = 0;
    std::int64_t bytes = 0;
    std::int64_t largestFileBytes = 0;
    std::int64_t largestLineBytes = 0;
    std::string largestSession; // path of the largest main transcript
};

CorpusStats generateCorpus(const CorpusOptions& options);

// Appends at least `bytes` of further turns to a session transcript (the
// session id is the file's stem); returns the bytes written.
std::int64_t appendTurns(const std::string& path, std::int64_t bytes, std::uint64_t seed);

} // namespace quorvane::bench
