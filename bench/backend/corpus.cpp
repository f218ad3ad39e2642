/*
 * Generates a synthetic corpus of coding-agent transcripts, as JSON Lines files, for benchmarks.
 * generateCorpus shares the requested bytes out among sessions and sub-agents, then runs one
 * SessionWriter per session, which adds turns until its file reaches its budget. A turn is a user
 * prompt followed by model calls and their tool results; a Task call runs a nested SessionWriter
 * on a file of its own. Writer counts what is really written, and those counts steer both the end
 * of a file and the budgets of later sessions. One Rng is passed by reference through a session
 * and its sub-agents. appendTurns reuses the same path to grow an existing file.
 */
#include "corpus.h"
#include "corpus_kit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace quorvane::bench {

namespace {

namespace fs = std::filesystem;

const char* const kProjects[] = {"ledgerly",   "orbit-api",  "tidepool",  "meshwork",
                                 "quillmate",  "harbor-ui",  "sprocket",  "fernhill",
                                 "cobalt-cli", "pinecrest",  "lumen-db",  "wayfarer",
                                 "kestrel",    "brightline", "sablefish", "northwind-etl",
                                 "marigold",   "copperleaf", "driftwood", "atlas-infra"};
// "main" is listed three times so that it fills three of the nine slots and comes up more often;
// the empty entry gives records with a blank branch name.
const char* const kBranches[] = {"main",    "main",           "main",
                                 "develop", "fix/iso-week",   "feat/export-csv",
                                 "HEAD",    "refactor/store", ""};
// The first name fills three of the five slots, which weights the pick towards it.
const char* const kModels[] = {"claude-sonnet-4-5-20250929", "claude-sonnet-4-5-20250929",
                               "claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805",
                               "claude-haiku-4-5-20251001"};
// toolResult looks for "test" in the command, which four of these twelve contain; those fail more
// often and end their failed output with a test failure line. Changing the list changes the share
// of failures in the corpus.
const char* const kCommands[] = {"git status",
                                 "git diff --stat",
                                 "ls -la src",
                                 "npm run build",
                                 "cargo build --release",
                                 "make -j4",
                                 "python -m pytest tests -q",
                                 "npm test",
                                 "go test ./...",
                                 "cargo test",
                                 "grep -rn TODO src",
                                 "rg --files | head -50"};
// Raw text, used for prompts, summaries and titles alike. It has to go through jsonString or
// escapeInto before it enters a record.
const char* const kPrompts[] = {
    "tests/test_dates.py::test_iso_week fails on CI. Please fix it.",
    "Add a CSV export to the invoices page, with the same columns as the table.",
    "Why is the build slow? Profile it and suggest two changes.",
    "Refactor the store module so readers never block the writer.",
    "Write tests for the retry logic in the HTTP client.",
    "The dashboard shows the wrong total for last week — investigate.",
    "Rename `Ledger.close` to `Ledger.finalize` everywhere and update the docs.",
    "Can you explain what this function does and simplify it?"};

// What one session is meant to get. The bytes cover the session's own file; the sizes of its
// sub-agents' files are kept apart, in agentBytes.
struct Budget {
    std::int64_t bytes = 0;
    int subagents = 0;
    double heaviness = 1; // scales tool outputs: the biggest sessions read big files
};

// Owns one output file and counts what goes into it. The counts include text still in the buffer,
// so they are right at any moment, while the file on disk is complete once the Writer is
// destroyed. Copying is disabled because two owners would close the same FILE.
class Writer {
public:
    Writer(const std::string& path, bool append) {
        m_file = std::fopen(path.c_str(), append ? "ab" : "wb");
        if (!m_file)
            throw std::runtime_error("cannot write " + path);
        // A 1 MiB buffer keeps the number of write calls low. setvbuf has to come before any other
        // operation on the stream.
        std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
    }
    ~Writer() { std::fclose(m_file); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Appends the newline to the caller's own string, which avoids a copy of lines that can run to
    // megabytes; the caller should not reuse the text afterwards. The newline is included in bytes
    // and largestLine.
    void line(std::string& text) {
        text += '\n';
        std::fwrite(text.data(), 1, text.size(), m_file);
        bytes += static_cast<std::int64_t>(text.size());
        largestLine = std::max(largestLine, static_cast<std::int64_t>(text.size()));
        ++lines;
    }

    std::int64_t bytes = 0;
    std::int64_t lines = 0;
    std::int64_t largestLine = 0;

private:
    std::FILE* m_file = nullptr;
};

// Carries a tool call from the response that made it to the record holding its result: the id
// links the two, and the command or file shapes the result.
struct PendingTool {
    std::string id;
    std::string name;
    std::string command; // Bash
    std::string file;    // Read, Edit, Write
};

// Writes one transcript: a session, or a sub-agent's file of it.
class SessionWriter {
public:
    // The generator, text bank and output are held by reference and must outlive this object. The
    // model is drawn here, so a transcript keeps one model throughout, and a sub-agent may have
    // another than its parent.
    SessionWriter(Rng& rng, const TextBank& bank, Writer& out, std::string sessionId,
                  std::string cwd, std::string branch, std::int64_t clock, double heaviness)
        : m_rng(rng), m_bank(bank), m_out(out), m_sessionId(std::move(sessionId)),
          m_cwd(std::move(cwd)), m_branch(std::move(branch)), m_clock(clock),
          m_heaviness(heaviness), m_model(rng.pick(kModels)) {}

    // Call before run: a non-empty id marks the records as a sidechain and turns off the summary,
    // title and file snapshot records.
    void asSubagent(std::string agentId) { m_agentId = std::move(agentId); }

    // Turns until the file holds `bytes`; spawns sub-agents spread over it.
    void run(std::int64_t bytes, int subagents, const std::string& folder, CorpusStats& stats) {
        if (m_agentId.empty() && m_rng.chance(0.2)) {
            std::string text =
                "{\"type\":\"summary\",\"summary\":" + jsonString(m_rng.pick(kPrompts)) +
                ",\"leafUuid\":\"" + uuid(m_rng) + "\"}";
            m_out.line(text);
        }
        // Set before the first turn, because turn compares it with the bytes written to decide
        // whether to stop early.
        m_budget = bytes;
        int spawned = 0;
        bool titled = false;
        while (m_out.bytes < bytes) {
            const bool spawn =
                spawned < subagents && m_out.bytes >= bytes * (spawned + 1) / (subagents + 1);
            // The folder doubles as the signal to spawn: an empty string means no sub-agent this
            // turn. The thresholds split the budget evenly, so with 90,000 bytes and two
            // sub-agents the spawns come at the first turns that begin at or after 30,000 and
            // 60,000 bytes.
            turn(spawn ? folder : std::string(), stats);
            spawned += spawn ? 1 : 0;
            // Tried after each turn until it succeeds once, so a long session nearly always gets a
            // title and a short one may have none.
            if (!titled && m_agentId.empty() && m_rng.chance(0.5)) {
                titled = true;
                std::string text =
                    "{\"type\":\"ai-title\",\"aiTitle\":" + jsonString(m_rng.pick(kPrompts)) +
                    ",\"sessionId\":\"" + m_sessionId + "\"}";
                m_out.line(text);
            }
        }
        // Sub-agents whose turn never came (tiny budgets) still get their file.
        while (spawned < subagents) {
            turn(folder, stats);
            ++spawned;
        }
    }

    std::int64_t clock() const { return m_clock; }
    const std::string& lastCall() const { return m_lastCall; }

private:
    // Begins a record with the fields that the chained records share and leaves the JSON object
    // open; the caller adds its own members and hands the text to close. The clock moves on by at
    // least 200 ms here, so timestamps rise from record to record within a file.
    std::string open(const char* type) {
        m_clock += m_rng.between(200, 20'000);
        std::string text = "{\"parentUuid\":";
        text += m_parent.empty() ? "null" : "\"" + m_parent + "\"";
        text += ",\"isSidechain\":";
        text += m_agentId.empty() ? "false" : "true";
        if (!m_agentId.empty())
            text += ",\"agentId\":\"" + m_agentId + "\"";
        text += ",\"userType\":\"external\",\"cwd\":" + jsonString(m_cwd) + ",\"sessionId\":\"" +
                m_sessionId + "\",\"version\":\"2.1.120\",\"gitBranch\":" + jsonString(m_branch) +
                ",\"entrypoint\":\"cli\",\"type\":\"" + type + "\"";
        return text;
    }

    // Finishes a record begun by open. Its new uuid becomes m_parent, which the next open writes
    // as parentUuid, so records form one chain in file order. Opening a second record before
    // closing the first would give both the same parent. The summary, title and snapshot lines
    // bypass this pair and stay out of the chain.
    void close(std::string& text) {
        m_parent = uuid(m_rng);
        text += ",\"uuid\":\"" + m_parent + "\",\"timestamp\":\"" + isoTime(m_clock) + "\"}";
        m_out.line(text);
    }

    // content: already escaped for a JSON string.
    void userText(const std::string& content, const char* extra = "") {
        std::string text = open("user");
        text += extra;
        text += ",\"message\":{\"role\":\"user\",\"content\":\"" + content + "\"}";
        close(text);
    }

    // The fields are raw JSON members and must begin with a comma, since they follow the subtype
    // directly.
    void system(const char* subtype, const std::string& fields) {
        std::string text = open("system");
        text += ",\"subtype\":\"";
        text += subtype;
        text += "\"" + fields;
        close(text);
    }

    // Heaviness scales the median, so a tool with median 700 in a session of heaviness 25 is drawn
    // around 17,500 bytes. The clamp to between 16 bytes and 3 MiB stops the long tail of the
    // distribution from producing one enormous line.
    std::size_t outputSize(double median, double sigma) {
        const double size = m_rng.logNormal(median * m_heaviness, sigma);
        return static_cast<std::size_t>(std::clamp(size, 16.0, 3.0 * 1024 * 1024));
    }

    // One user prompt and the model calls that answer it, with occasional extra records around
    // them. A non-empty subagentFolder makes the first call spawn a sub-agent whose file goes
    // there.
    void turn(const std::string& subagentFolder, CorpusStats& stats) {
        if (m_rng.chance(0.03))
            userText(
                "<command-name>/clear</command-name>\\n<command-message>clear</command-message>");
        if (m_rng.chance(0.02))
            userText("Caveat: The messages below were generated by the user while running local "
                     "commands.",
                     ",\"isMeta\":true");
        // Built already escaped, as userText expects. The doubled backslash puts the two
        // characters \n into the JSON; a real newline would split the record over two lines.
        std::string prompt;
        escapeInto(prompt, m_rng.pick(kPrompts));
        if (m_rng.chance(0.3))
            prompt += "\\n\\n" + std::string(m_bank.slice(m_rng, outputSize(400, 1.0)));
        userText(prompt);
        if (m_agentId.empty() && m_rng.chance(0.5)) {
            std::string text = "{\"type\":\"file-history-snapshot\",\"messageId\":\"" +
                               uuid(m_rng) + "\",\"snapshot\":{\"messageId\":\"" + uuid(m_rng) +
                               "\",\"trackedFileBackups\":{},\"timestamp\":\"" + isoTime(m_clock) +
                               "\"},\"isSnapshotUpdate\":false}";
            m_out.line(text);
        }

        // A sub-agent is spawned by a tool call, so that turn has at least two calls.
        const auto calls = m_rng.between(subagentFolder.empty() ? 1 : 2, 10);
        for (std::int64_t call = 0; call < calls; ++call) {
            if (m_rng.chance(0.03))
                system("api_error",
                       ",\"level\":\"error\",\"error\":{\"status\":529,\"message\":\"overloaded\"},"
                       "\"retryInMs\":612.5,\"retryAttempt\":1,\"maxRetries\":10");
            const bool last = call + 1 == calls;
            // A last call makes no tool calls, so the spawn is asked for on call 0, which the
            // lower bound of two calls keeps from being the last.
            std::vector<PendingTool> tools = modelCall(last, !subagentFolder.empty() && call == 0);
            for (const PendingTool& tool : tools) {
                // The sub-agent runs before its result is written, because toolResult quotes the
                // id that spawnSubagent leaves in m_spawned.
                if (tool.name == "Task")
                    spawnSubagent(tool, subagentFolder, stats);
                toolResult(tool);
            }
            // No tools means the closing response has been written. The budget is tested after the
            // results, so a tool call is not left without its result, and a sub-agent asked for
            // when the file is already full is still written; such a turn ends without a closing
            // response.
            if (tools.empty() || m_out.bytes >= m_budget)
                break;
            if (m_rng.chance(0.02)) {
                userText("[Request interrupted by user for tool use]");
                break;
            }
        }
        if (m_rng.chance(0.005)) {
            // An API failure as the harness writes it.
            std::string text = open("assistant");
            text += ",\"isApiErrorMessage\":true,\"apiErrorStatus\":500,\"requestId\":\"req_011" +
                    base62(m_rng, 24) + "\",\"message\":{\"id\":\"" + uuid(m_rng) +
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"<synthetic>\","
                    "\"content\":[{\"type\":\"text\",\"text\":\"API Error: 500 "
                    "{\\\"type\\\":\\\"error\\\"}\"}],\"stop_reason\":\"stop_sequence\","
                    "\"usage\":{\"input_tokens\":0,\"output_tokens\":0}}";
            close(text);
        }
        if (m_rng.chance(0.8))
            system("turn_duration", ",\"durationMs\":" + std::to_string(m_rng.between(800, 90000)));
        if (m_rng.chance(0.02)) {
            // Clearing the parent makes the boundary record start a new chain with a null
            // parentUuid; the summary that follows hangs from the boundary.
            m_parent.clear();
            system("compact_boundary",
                   ",\"content\":\"Conversation compacted\",\"level\":\"info\","
                   "\"compactMetadata\":{\"trigger\":\"" +
                       std::string(m_rng.chance(0.7) ? "auto" : "manual") +
                       "\",\"preTokens\":" + std::to_string(m_rng.between(90000, 180000)) + "}");
            userText("This session is being continued from a previous conversation that ran out "
                     "of context. Summary:\\n" +
                         std::string(m_bank.slice(m_rng, outputSize(3000, 0.5))),
                     ",\"isCompactSummary\":true,\"isVisibleInTranscriptOnly\":true");
        }
    }

    // One API response, one line per content block, usage growing as it streams.
    std::vector<PendingTool> modelCall(bool last, bool spawn) {
        const std::string messageId = "msg_01" + base62(m_rng, 24);
        const std::string requestId = "req_011" + base62(m_rng, 24);
        // Kept as "message id|request id" for spawnSubagent, which splits it at the bar to copy
        // this response into a sub-agent's file.
        m_lastCall = messageId + "|" + requestId;
        std::vector<std::string> blocks;
        std::vector<PendingTool> tools;
        if (m_rng.chance(0.5))
            blocks.push_back("{\"type\":\"thinking\",\"thinking\":\"" +
                             std::string(m_bank.slice(m_rng, outputSize(600, 0.8))) +
                             "\",\"signature\":\"" + base62(m_rng, 344) + "\"}");
        // A last call always gets a text block and any other call at least one tool block, so
        // blocks is never empty and there is a final line to carry the full usage.
        if (m_rng.chance(0.7) || last)
            blocks.push_back("{\"type\":\"text\",\"text\":\"" +
                             std::string(m_bank.slice(m_rng, outputSize(300, 0.9))) + "\"}");
        if (!last) {
            const auto count = spawn ? 1 : m_rng.between(1, 3);
            for (std::int64_t i = 0; i < count; ++i) {
                tools.push_back(toolUse(spawn));
                // toolUse leaves the block's JSON in m_toolBlock, which its next call overwrites,
                // so it is copied at once.
                blocks.push_back(m_toolBlock);
            }
        }
        const std::int64_t input = m_rng.between(1, 12);
        const std::int64_t cacheRead = m_rng.between(8000, 160000);
        const std::int64_t cacheWrite = m_rng.between(0, 6000);
        // Cache writes go wholly to one of the two lifetimes, so the pair adds up to
        // cache_creation_input_tokens: 4000 is split as 4000 and 0, or as 0 and 4000.
        const std::int64_t oneHour = m_rng.chance(0.1) ? cacheWrite : 0;
        const std::int64_t output = m_rng.between(40, 2500);
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const bool final = i + 1 == blocks.size();
            // Output tokens grow from line to line and reach the true figure on the final one.
            // With three blocks and 1000 tokens the lines show 200, 400 and 1000, all under the
            // same ids; a reader that adds them up gets 1600 instead of 1000.
            const std::int64_t shown =
                final ? output
                      : std::max<std::int64_t>(1, output * static_cast<std::int64_t>(i + 1) /
                                                      static_cast<std::int64_t>(blocks.size() + 2));
            std::string text = open("assistant");
            text += ",\"requestId\":\"" + requestId + "\",\"message\":{\"id\":\"" + messageId +
                    "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"" + m_model +
                    "\",\"content\":[" + blocks[i] + "],\"stop_reason\":";
            // Lines before the final one have no stop reason yet; the final one tells whether the
            // turn ends or tool results follow.
            text += !final ? "null" : last ? "\"end_turn\"" : "\"tool_use\"";
            text += ",\"stop_sequence\":null,\"usage\":{\"input_tokens\":" + std::to_string(input) +
                    ",\"cache_creation_input_tokens\":" + std::to_string(cacheWrite) +
                    ",\"cache_read_input_tokens\":" + std::to_string(cacheRead) +
                    ",\"cache_creation\":{\"ephemeral_5m_input_tokens\":" +
                    std::to_string(cacheWrite - oneHour) +
                    ",\"ephemeral_1h_input_tokens\":" + std::to_string(oneHour) +
                    "},\"output_tokens\":" + std::to_string(shown) +
                    ",\"service_tier\":\"standard\"}}";
            close(text);
        }
        return tools;
    }

    // Returns the call for toolResult and, as a second result, leaves its JSON block in
    // m_toolBlock.
    PendingTool toolUse(bool spawn) {
        PendingTool tool;
        tool.id = "toolu_01" + base62(m_rng, 22);
        const auto kind = m_rng.below(100);
        // The thresholds are cumulative: out of 100, 35 are Bash, 30 Read, 18 Edit, 7 Grep, 6
        // Write and 4 Glob. Task comes from spawn alone, so a sub-agent, which runs with none to
        // spawn, cannot nest another.
        tool.name = spawn       ? "Task"
                    : kind < 35 ? "Bash"
                    : kind < 65 ? "Read"
                    : kind < 83 ? "Edit"
                    : kind < 90 ? "Grep"
                    : kind < 96 ? "Write"
                                : "Glob";
        std::string input;
        const std::string file =
            m_cwd + "/src/" + hexId(m_rng, 6) + (m_rng.chance(0.5) ? ".py" : ".ts");
        if (tool.name == "Bash") {
            tool.command = m_rng.pick(kCommands);
            input = "{\"command\":" + jsonString(tool.command) + ",\"description\":\"Run it\"}";
        } else if (tool.name == "Read") {
            tool.file = file;
            input = "{\"file_path\":" + jsonString(file) + "}";
        } else if (tool.name == "Edit") {
            tool.file = file;
            input = "{\"file_path\":" + jsonString(file) + ",\"old_string\":\"" +
                    std::string(m_bank.slice(m_rng, 120)) + "\",\"new_string\":\"" +
                    std::string(m_bank.slice(m_rng, 140)) + "\"}";
        } else if (tool.name == "Write") {
            tool.file = file;
            input = "{\"file_path\":" + jsonString(file) + ",\"content\":\"" +
                    std::string(m_bank.slice(m_rng, outputSize(3000, 1.0))) + "\"}";
        } else if (tool.name == "Task") {
            input = "{\"description\":\"Explore the code\",\"subagent_type\":\"Explore\","
                    "\"prompt\":\"Find where the totals are computed.\"}";
        } else {
            input = "{\"pattern\":\"TODO\",\"path\":" + jsonString(m_cwd) + "}";
        }
        m_toolBlock = "{\"type\":\"tool_use\",\"id\":\"" + tool.id + "\",\"name\":\"" + tool.name +
                      "\",\"input\":" + input + "}";
        return tool;
    }

    // Writes the user record that answers a tool call. The output usually goes in twice, in the
    // tool_result block and in toolUseResult, so such a line is about twice as long as the output
    // drawn for it.
    void toolResult(const PendingTool& tool) {
        bool failed = false;
        std::string content; // escaped text of the tool_result block
        std::string result;  // the toolUseResult member, JSON
        if (tool.name == "Bash") {
            const bool test = tool.command.find("test") != std::string::npos;
            failed = m_rng.chance(test ? 0.35 : 0.12);
            std::string output(m_bank.slice(m_rng, outputSize(700, 1.6)));
            if (failed) {
                const std::string code = std::to_string(m_rng.chance(0.8) ? 1 : 2);
                if (test)
                    output += "FAILED tests/test_" + hexId(m_rng, 4) +
                              ".py::test_case - AssertionError: assert 52 == 1\\n1 failed";
                content = "Exit code " + code + "\\n" + output;
                // A failure is a JSON string here, where a success is an object, so readers of
                // toolUseResult meet both types.
                result = "\"Error: Exit code " + code + "\\n" + output + "\"";
            } else {
                content = output;
                result = "{\"stdout\":\"" + output +
                         "\",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false,"
                         "\"noOutputExpected\":false}";
            }
        } else if (tool.name == "Read") {
            const std::string text(m_bank.slice(m_rng, outputSize(2500, 1.5)));
            content = text;
            result = "{\"type\":\"text\",\"file\":{\"filePath\":" + jsonString(tool.file) +
                     ",\"content\":\"" + text +
                     "\",\"numLines\":120,\"startLine\":1,"
                     "\"totalLines\":120}}";
        } else if (tool.name == "Edit" || tool.name == "Write") {
            // Of 100 edits and writes, 5 are rejected by the user, 3 fail on a missing string and
            // the other 92 succeed.
            const auto roll = m_rng.below(100);
            if (roll < 5) {
                failed = true;
                content = "The user doesn't want to proceed with this tool use. The tool use was "
                          "rejected (eg. if it was a file edit, the new_string was NOT written to "
                          "the file).";
                result = "\"Error: The user doesn't want to proceed with this tool use.\"";
            } else if (roll < 8) {
                failed = true;
                content = "<tool_use_error>String to replace not found in file.</tool_use_error>";
                result = "\"Error: String to replace not found in file.\"";
            } else {
                // The whole original file appears in toolUseResult alone, while the content stays
                // one short sentence, so a long line here carries little visible text.
                const std::string original(m_bank.slice(m_rng, outputSize(2000, 1.4)));
                content = "The file " + tool.file + " has been updated.";
                result = "{\"filePath\":" + jsonString(tool.file) +
                         ",\"oldString\":\"x\","
                         "\"newString\":\"y\",\"originalFile\":\"" +
                         original +
                         "\",\"structuredPatch\":[{\"oldStart\":1,\"oldLines\":2,\"newStart\":1,"
                         "\"newLines\":2,\"lines\":[\" ctx\",\"-old\",\"+new\"]}],"
                         "\"userModified\":false,\"replaceAll\":false}";
            }
        } else if (tool.name == "Task") {
            content = "Done. The totals are computed in src/totals.py.\\nagentId: " + m_spawned;
            result = "{\"status\":\"completed\",\"agentId\":\"" + m_spawned + "\"}";
        } else {
            const std::string list(m_bank.slice(m_rng, outputSize(800, 1.0)));
            content = list;
            result = "{\"mode\":\"files_with_matches\",\"numFiles\":12,\"filenames\":[],"
                     "\"content\":\"" +
                     list + "\",\"numLines\":12}";
        }
        std::string text = open("user");
        text += ",\"message\":{\"role\":\"user\",\"content\":[{\"type\":\"tool_result\","
                "\"tool_use_id\":\"" +
                tool.id + "\",\"content\":\"" + content + "\"";
        if (failed)
            text += ",\"is_error\":true";
        // The result is a complete JSON value and is added without quotes.
        text += "}]},\"toolUseResult\":" + result;
        close(text);
    }

    void spawnSubagent(const PendingTool& tool, const std::string& folder, CorpusStats& stats);

    Rng& m_rng;
    const TextBank& m_bank;
    Writer& m_out;
    const std::string m_sessionId;
    const std::string m_cwd;
    const std::string m_branch;
    // Milliseconds since the Unix epoch, moved on by open and, after a sub-agent, brought up to
    // that agent's last record.
    std::int64_t m_clock;
    const double m_heaviness;
    const std::string m_model;
    // Empty for a main session; several branches use that as the test.
    std::string m_agentId;
    // The uuid of the last chained record, empty at the start of a chain.
    std::string m_parent;
    std::string m_toolBlock;
    std::string m_spawned;
    std::string m_lastCall;
    std::int64_t m_budget = 0;

public:
    // Set by the generator: what each sub-agent file of this session gets.
    std::vector<std::int64_t> subagentBytes;
};

// Writes a sub-agent's file while the parent waits in the middle of its turn. The nested writer
// shares the session id, folder, branch and clock but has its own output and its own chain of
// uuids.
void SessionWriter::spawnSubagent(const PendingTool& tool, const std::string& folder,
                                  CorpusStats& stats) {
    (void)tool;
    m_spawned = hexId(m_rng, 17);
    // Sizes are taken from the back of the list, one for each spawn; 4096 stands in when none is
    // left.
    const std::int64_t bytes = subagentBytes.empty() ? 4096 : subagentBytes.back();
    if (!subagentBytes.empty())
        subagentBytes.pop_back();
    fs::create_directories(folder);
    Writer out(folder + "/agent-" + m_spawned + ".jsonl", false);
    SessionWriter agent(m_rng, m_bank, out, m_sessionId, m_cwd, m_branch, m_clock, m_heaviness);
    agent.asSubagent(m_spawned);
    // Zero sub-agents here is what keeps the nesting one level deep.
    agent.run(bytes, 0, folder, stats);
    if (!m_lastCall.empty() && m_rng.chance(0.3)) {
        // The parent's last response copied into the sub-agent's file, with
        // a smaller usage snapshot: de-duplicated across files.
        const auto bar = m_lastCall.find('|');
        std::string text = agent.open("assistant");
        text += ",\"requestId\":\"" + m_lastCall.substr(bar + 1) + "\",\"message\":{\"id\":\"" +
                m_lastCall.substr(0, bar) +
                "\",\"type\":\"message\",\"role\":\"assistant\","
                "\"model\":\"" +
                m_model +
                "\",\"content\":[],\"stop_reason\":null,"
                "\"usage\":{\"input_tokens\":1,\"cache_read_input_tokens\":100,"
                "\"output_tokens\":1}}";
        agent.close(text);
    }
    // The sub-agent's clock has run ahead, so the parent catches up; its tool result is then dated
    // after the sub-agent's last record.
    m_clock = std::max(m_clock, agent.clock());
    ++stats.files;
    ++stats.subagentFiles;
    // Read after the copied response has been added, so that the totals include it.
    stats.lines += out.lines;
    stats.bytes += out.bytes;
    stats.largestFileBytes = std::max(stats.largestFileBytes, out.bytes);
    stats.largestLineBytes = std::max(stats.largestLineBytes, out.largestLine);
}

// Turns a working directory into a folder name: /home/dev/src/orbit-api becomes
// -home-dev-src-orbit-api. Different paths can give the same name, as a slash and a hyphen both
// end up as a hyphen.
std::string slugOf(const std::string& cwd) {
    std::string slug = cwd;
    for (char& c : slug) {
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '-';
    }
    return slug;
}

constexpr std::int64_t kEpoch = 1'788'000'000'000; // September 2026

} // namespace

// Plans the sizes first and writes afterwards, one session at a time, with its sub-agents' files
// written from within its run. Throws invalid_argument for non-positive files or bytes, and
// runtime_error when a file cannot be opened. The byte total is a target: whole turns and minimum
// sizes can push the result above it.
CorpusStats generateCorpus(const CorpusOptions& options) {
    if (options.files < 1 || options.bytes < 1)
        throw std::invalid_argument("corpus: files and bytes must be positive");
    Rng rng(options.seed);
    const TextBank bank(options.seed);
    CorpusStats stats;

    // A quarter of the files are sub-agents'; sizes are heavy-tailed, and at
    // 256 MB and above the three largest sessions hold over 40 % of the bytes
    // (by default).
    const int subagents =
        std::clamp(static_cast<int>(static_cast<double>(options.files) * options.subagentShare), 0,
                   options.files - 1);
    // At least one, because sub-agents are capped at files - 1; a sub-agent needs a session to own
    // it. With 100 files and a share of 0.25 there are 75 sessions and 25 sub-agents.
    const int sessions = options.files - subagents;
    std::vector<Budget> budgets(static_cast<std::size_t>(sessions));
    std::vector<double> weights;
    double sum = 0;
    for (int i = 0; i < options.files; ++i) {
        // One weight per file: the first ones belong to the sessions in order, the rest to the
        // sub-agents, which is why share is later called with sessions + i.
        weights.push_back(rng.logNormal(1.0, 1.3));
        sum += weights.back();
    }
    const bool huge = options.bytes >= (256LL << 20) && sessions > 3 && options.largeShare > 0;
    // The three fractions below add up to 0.44, so this scale makes them add up to largeShare:
    // 0.66 gives 1.5 and shares of 0.30, 0.21 and 0.15. The cap of 0.9 leaves a tenth of the bytes
    // for the other files.
    const double scale = std::min(options.largeShare, 0.9) / 0.44;
    const double fixed[] = {0.20 * scale, 0.14 * scale, 0.10 * scale};
    double rest = 1.0;
    if (huge) {
        for (int i = 0; i < 3; ++i) {
            budgets[static_cast<std::size_t>(i)].bytes =
                static_cast<std::int64_t>(fixed[i] * static_cast<double>(options.bytes));
            budgets[static_cast<std::size_t>(i)].heaviness = 25;
            rest -= fixed[i];
            // The fixed sessions leave the weighted pool, so the remaining weights are divided by
            // their own sum and together fill rest.
            sum -= weights[static_cast<std::size_t>(i)];
        }
    }
    // Reads sum and rest by reference, so it must run after the fixed shares are taken off. A
    // weight of 2 in a sum of 100, with rest at 0.56 and 1,000,000,000 bytes, gives 11,200,000;
    // small results are raised to 1500.
    const auto share = [&](int i) {
        return std::max<std::int64_t>(
            1500, static_cast<std::int64_t>(weights[static_cast<std::size_t>(i)] / sum * rest *
                                            static_cast<double>(options.bytes)));
    };
    for (int i = huge ? 3 : 0; i < sessions; ++i)
        budgets[static_cast<std::size_t>(i)].bytes = share(i);
    for (Budget& budget : budgets)
        budget.heaviness *= options.outputScale;
    std::vector<std::vector<std::int64_t>> agentBytes(static_cast<std::size_t>(sessions));
    for (int i = 0; i < subagents; ++i) {
        // The owner is drawn at random, so a session may have several sub-agents or none.
        const auto owner =
            static_cast<std::size_t>(rng.below(static_cast<std::uint64_t>(sessions)));
        agentBytes[owner].push_back(share(sessions + i));
    }

    std::int64_t planned = 0; // what the files written so far were meant to hold
    std::int64_t largestSession = 0;
    for (int i = 0; i < sessions; ++i) {
        const std::string project =
            options.projects > 0
                ? "project-" +
                      std::to_string(rng.below(static_cast<std::uint64_t>(options.projects)))
                : std::string(rng.pick(kProjects));
        const std::string cwd = "/home/dev/src/" + project;
        const std::string folder = options.root + "/" + slugOf(cwd);
        fs::create_directories(folder);
        const std::string sessionId = uuid(rng);
        const std::string path = folder + "/" + sessionId + ".jsonl";
        Budget budget = budgets[static_cast<std::size_t>(i)];
        // Files end on a whole turn, so they overshoot: later ones give it back.
        const std::int64_t overshoot = stats.bytes - planned;
        // Added after overshoot is computed, so that overshoot compares only finished files with
        // their plan. Sub-agents' sizes count as well, since their bytes are in stats too.
        planned += budget.bytes;
        for (const std::int64_t agent : agentBytes[static_cast<std::size_t>(i)])
            planned += agent;
        // If 100,000 bytes were planned so far and 130,000 written, a session meant to hold 80,000
        // gets 50,000. The floor of 1500 applies when the excess is larger than the budget, and
        // what remains passes to the next session.
        budget.bytes = std::max<std::int64_t>(1500, budget.bytes - overshoot);
        Writer out(path, false);
        SessionWriter session(rng, bank, out, sessionId, cwd, rng.pick(kBranches),
                              kEpoch + static_cast<std::int64_t>(rng.below(30ULL * 86'400'000)),
                              budget.heaviness);
        // Must be filled before run, whose sub-agent count is taken from its size; the spawns then
        // empty it.
        session.subagentBytes = agentBytes[static_cast<std::size_t>(i)];
        session.run(budget.bytes, static_cast<int>(session.subagentBytes.size()),
                    folder + "/" + sessionId + "/subagents", stats);
        ++stats.files;
        ++stats.sessions;
        stats.lines += out.lines;
        stats.bytes += out.bytes;
        stats.largestLineBytes = std::max(stats.largestLineBytes, out.largestLine);
        // Compares main sessions alone, by the bytes written and not by budget, whereas
        // largestFileBytes takes in sub-agents' files too.
        if (out.bytes > largestSession) {
            largestSession = out.bytes;
            stats.largestSession = path;
        }
        stats.largestFileBytes = std::max(stats.largestFileBytes, out.bytes);
    }
    return stats;
}

// Grows a transcript by whole turns and returns the bytes added, which may exceed the number asked
// for. The Writer counts from zero even when the file already has content, so the budget covers
// the new text alone. The session id is taken from the file name, as generateCorpus names its
// files, and the first chained record added has a null parent.
std::int64_t appendTurns(const std::string& path, std::int64_t bytes, std::uint64_t seed) {
    Rng rng(seed);
    const TextBank bank(seed);
    Writer out(path, true);
    const fs::path file(path);
    CorpusStats ignored;
    SessionWriter session(rng, bank, out, file.stem().string(), "/home/dev/src/ledgerly", "main",
                          kEpoch + 31LL * 86'400'000, 1.0);
    session.run(bytes, 0, file.parent_path().string(), ignored);
    return out.bytes;
}

} // namespace quorvane::bench
