#include "store/schema.h"

namespace quorvane::backend {

const std::vector<std::string_view>& schemaMigrations() {
    static const std::vector<std::string_view> migrations = {
        R"sql(
CREATE TABLE agents (
  id TEXT PRIMARY KEY,
  tool TEXT NOT NULL,
  name TEXT NOT NULL,
  hostname TEXT NOT NULL,
  os_username TEXT,
  created_at INTEGER NOT NULL,
  last_heartbeat_at INTEGER,
  is_demo INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE tasks (
  id TEXT PRIMARY KEY,
  source_tool TEXT NOT NULL,
  agent_id TEXT NOT NULL,
  title TEXT,
  -- when the title came from a prompt: that prompt's time (an earlier prompt
  -- read later replaces it); NULL for the agent's own title
  title_at INTEGER,
  started_at INTEGER NOT NULL,
  last_event_at INTEGER NOT NULL,
  last_event_type TEXT NOT NULL,
  -- newest explicit end (SESSION_END, TASK_COMPLETE)
  ended_at INTEGER,
  explicit_status TEXT,
  explicit_status_at INTEGER,
  retry_count INTEGER NOT NULL DEFAULT 0,
  -- every prompt-side token: uncached input, cache writes and cache reads
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  model TEXT,
  cwd TEXT,
  repo_name TEXT,
  git_branch TEXT,
  project_root TEXT,
  is_demo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX tasks_started ON tasks(started_at);
CREATE INDEX tasks_agent ON tasks(agent_id, last_event_at);

CREATE TABLE api_calls (
  id INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL,
  occurred_at INTEGER NOT NULL,
  model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_5m_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_1h_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  unpriced INTEGER NOT NULL DEFAULT 0,
  unique_key TEXT NOT NULL UNIQUE,
  is_demo INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX api_calls_task ON api_calls(task_id, model);

CREATE TABLE events (
  id INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  occurred_at INTEGER NOT NULL,
  is_retry_signal INTEGER NOT NULL DEFAULT 0,
  -- a failed attempt that becomes a retry signal once a further attempt follows
  retry_candidate INTEGER NOT NULL DEFAULT 0,
  payload TEXT,
  unique_key TEXT NOT NULL UNIQUE,
  is_demo INTEGER NOT NULL DEFAULT 0
);
-- Covers the dashboard's per-event figures without touching the table.
CREATE INDEX events_task_time ON events(task_id, occurred_at, event_type, is_retry_signal);

CREATE TABLE files (
  path TEXT PRIMARY KEY,
  device INTEGER,
  inode INTEGER,
  size INTEGER,
  offset INTEGER NOT NULL DEFAULT 0,
  mtime INTEGER,
  last_error TEXT
);

CREATE TABLE settings (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql",
        // Collectors: where each file's reader stopped and what it carries
        // over to the next pass; calls grouped by turn; how the last turn ended.
        R"sql(
ALTER TABLE files ADD COLUMN line INTEGER NOT NULL DEFAULT 0;
ALTER TABLE files ADD COLUMN reader_state TEXT;
-- hash of the file's first bytes: a file rewritten in place reads anew
ALTER TABLE files ADD COLUMN head TEXT;
ALTER TABLE api_calls ADD COLUMN turn_key TEXT;
CREATE INDEX api_calls_turn ON api_calls(turn_key) WHERE turn_key IS NOT NULL;
-- COMPLETED or ABANDONED as the agent's own record of its last turn says
ALTER TABLE tasks ADD COLUMN outcome TEXT;
ALTER TABLE tasks ADD COLUMN outcome_at INTEGER;
)sql",
    };
    return migrations;
}

} // namespace quorvane::backend
