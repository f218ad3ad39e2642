// Windsurf keeps its transcripts encrypted: its Cascade hooks' payloads,
// appended to the hooks folder, are what the collector reads.
#include "collect_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace quorvane::backend::test {
namespace {

namespace fs = std::filesystem;

TEST(WindsurfHooks, CascadeHookPayloadsBecomeATaskWithoutInventedUsage) {
    CollectFixture fx;
    fs::create_directories(fx.dataDir() + "/hooks");
    fs::copy(fs::path(__FILE__).parent_path() / "data" / "windsurf" / "hooks_events.jsonl",
             fx.dataDir() + "/hooks/windsurf.jsonl");
    // Without a time of its own the line needs the one the hook command adds.
    CollectFixture::write(
        fx.dataDir() + "/hooks/windsurf.jsonl",
        R"({"agent_action_name":"pre_user_prompt","trajectory_id":"t2",)"
        R"("tool_info":{"user_prompt":"later"}})"
        "\n"
        R"({"agent_action_name":"pre_user_prompt","trajectory_id":"t2",)"
        R"("received_at":"2026-09-14T09:00:00Z","tool_info":{"user_prompt":"later"}})"
        "\n",
        true);
    const PassSummary summary = fx.pass();
    EXPECT_EQ(summary.errors, 1);
    EXPECT_NE(fx.collector().status().lastError.value_or("").find("windsurf.jsonl:5: no time"),
              std::string::npos)
        << fx.collector().status().lastError.value_or("");

    const std::string task = "windsurf:traj-5e6f7a8b";
    EXPECT_EQ(fx.eventTypes(task),
              (std::vector<std::string>{"USER_PROMPT", "TOOL_USAGE", "EDIT", "TASK_COMPLETE"}));
    EXPECT_EQ(fx.scalar("SELECT title FROM tasks WHERE id = '" + task + "'"),
              "test_iso_week fails, fix it");
    EXPECT_EQ(fx.scalar("SELECT repo_name FROM tasks WHERE id = '" + task + "'"), "ledgerly");
    EXPECT_EQ(fx.status(task), "COMPLETED");
    // The hooks carry no tokens and no model: no call is made up.
    EXPECT_EQ(fx.count("SELECT COUNT(*) FROM api_calls"), 0);
    // A prompt with no answer yet.
    EXPECT_EQ(fx.status("windsurf:t2"), "ABANDONED");
}

} // namespace
} // namespace quorvane::backend::test
