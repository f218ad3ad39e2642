#include "store/schema.h"

namespace quorvane::backend {

// A step has to work both on a new database that runs the whole list and on an old one full of
// rows. The roll-up step therefore writes its 'rollups_built_to' marker only if tasks exist. The
// cost step derives estimated as calls - unpriced, so a row of an unlisted tool with 10 calls, 2
// of them unpriced, gets 8; if the roll-ups are still unbuilt at that point, the update simply
// finds no rows. Columns added as NOT NULL carry a default, because SQLite refuses to add them
// otherwise. The partial indexes serve only queries whose WHERE implies the index's own condition.
const std::vector<std::string_view>& schemaMigrations() {
    // The vector is built once, on the first call, and its views point into string literals that
    // live as long as the program, so no SQL is copied. The comma between two literals matters:
    // without it the compiler joins the neighbours into one entry and every later step moves down
    // by one version. In the totals step the INSERT ... SELECT brings in the rows that exist
    // already, and from then on the triggers carry only differences: a split row going from 3 to 5
    // tasks moves a total of 10 to 10 + 5 - 3 = 12.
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
        // Roll-ups: sums over the tasks that started in each UTC hour and day
        // (span 3600000 or 86400000, bucket its start), per tool, agent and
        // primary model ('' for none), kept by the apply path.
        R"sql(
CREATE TABLE rollup_tasks (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL,
  source_tool TEXT NOT NULL, agent_id TEXT NOT NULL, model TEXT NOT NULL,
  tasks INTEGER NOT NULL, completed INTEGER NOT NULL, abandoned INTEGER NOT NULL,
  retries INTEGER NOT NULL, retried_tasks INTEGER NOT NULL,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, cost_usd REAL NOT NULL,
  duration_ms INTEGER NOT NULL,
  -- completed tasks per duration bucket
  d0 INTEGER NOT NULL, d1 INTEGER NOT NULL, d2 INTEGER NOT NULL, d3 INTEGER NOT NULL,
  d4 INTEGER NOT NULL, d5 INTEGER NOT NULL, d6 INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, source_tool, agent_id, model)
) WITHOUT ROWID;

-- repo_name '' for tasks without a repository
CREATE TABLE rollup_repos (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL,
  source_tool TEXT NOT NULL, agent_id TEXT NOT NULL, model TEXT NOT NULL,
  repo_name TEXT NOT NULL,
  tasks INTEGER NOT NULL, completed INTEGER NOT NULL, retries INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, source_tool, agent_id, model, repo_name)
) WITHOUT ROWID;

CREATE TABLE rollup_types (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL,
  source_tool TEXT NOT NULL, agent_id TEXT NOT NULL, model TEXT NOT NULL,
  event_type TEXT NOT NULL,
  events INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, source_tool, agent_id, model, event_type)
) WITHOUT ROWID;

-- the calls of the tasks, by the model of each call
CREATE TABLE rollup_models (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL,
  source_tool TEXT NOT NULL, agent_id TEXT NOT NULL, model TEXT NOT NULL,
  call_model TEXT NOT NULL,
  input_tokens INTEGER NOT NULL, output_tokens INTEGER NOT NULL, calls INTEGER NOT NULL,
  cost_usd REAL NOT NULL, unpriced INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, source_tool, agent_id, model, call_model)
) WITHOUT ROWID;

-- by UTC hour of the instant: events and retry signals that occurred in it,
-- tasks that started in it, and tasks (by their status once inactive) whose
-- last event fell in it
CREATE TABLE rollup_hours (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL,
  source_tool TEXT NOT NULL, agent_id TEXT NOT NULL, model TEXT NOT NULL,
  hour INTEGER NOT NULL,
  events INTEGER NOT NULL, retries INTEGER NOT NULL, started INTEGER NOT NULL,
  completed INTEGER NOT NULL, abandoned INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, source_tool, agent_id, model, hour)
) WITHOUT ROWID;

-- the tasks that may be active now, and the most retried ones (with the
-- columns of the filters, so that only the ten shown are read)
CREATE INDEX tasks_last_event ON tasks(last_event_at);
CREATE INDEX tasks_retries ON tasks(retry_count DESC, last_event_at DESC, started_at, source_tool,
  agent_id, model);

-- an existing database builds its roll-ups after the upgrade, in slices of
-- tasks by rowid; this is where the next slice starts
INSERT INTO settings(key, value) SELECT 'rollups_built_to', '0' WHERE EXISTS (SELECT 1 FROM tasks);
)sql",
        // Where each call's cost comes from: 1 when the agent recorded it, 0
        // when it is our estimate (or unknown: unpriced). Calls stored before
        // took it from their tool: Cline, Warp and Aider recorded theirs. The
        // default needs no rewrite, so only those tools' calls are updated.
        R"sql(
ALTER TABLE api_calls ADD COLUMN cost_recorded INTEGER NOT NULL DEFAULT 0;
UPDATE api_calls SET cost_recorded = 1 WHERE unpriced = 0 AND task_id IN
  (SELECT id FROM tasks WHERE source_tool IN ('CLINE', 'WARP', 'AIDER'));

-- the calls priced by our table (neither recorded nor unpriced)
ALTER TABLE rollup_models ADD COLUMN estimated INTEGER NOT NULL DEFAULT 0;
UPDATE rollup_models SET estimated = calls - unpriced
  WHERE source_tool NOT IN ('CLINE', 'WARP', 'AIDER');
)sql",
        // The sums of three roll-ups over every tool, agent and model, which
        // the dashboard without a filter reads (a tenth of the rows). Triggers
        // keep each equal to the sum of its split rows in the same
        // transaction; a split row's key never changes. An existing
        // database adds up the split rows it has.
        R"sql(
CREATE TABLE rollup_repos_total (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL, repo_name TEXT NOT NULL,
  tasks INTEGER NOT NULL, completed INTEGER NOT NULL, retries INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, repo_name)
) WITHOUT ROWID;
INSERT INTO rollup_repos_total SELECT span, bucket, repo_name, SUM(tasks), SUM(completed),
    SUM(retries) FROM rollup_repos
  GROUP BY 1, 2, 3;
CREATE TRIGGER rollup_repos_inserted AFTER INSERT ON rollup_repos BEGIN
  INSERT INTO rollup_repos_total VALUES (NEW.span, NEW.bucket, NEW.repo_name, NEW.tasks,
      NEW.completed, NEW.retries)
    ON CONFLICT DO UPDATE SET tasks = tasks + excluded.tasks,
      completed = completed + excluded.completed, retries = retries + excluded.retries;
END;
CREATE TRIGGER rollup_repos_updated AFTER UPDATE ON rollup_repos BEGIN
  UPDATE rollup_repos_total SET tasks = tasks + NEW.tasks - OLD.tasks,
      completed = completed + NEW.completed - OLD.completed,
      retries = retries + NEW.retries - OLD.retries
    WHERE span = NEW.span AND bucket = NEW.bucket AND repo_name = NEW.repo_name;
END;
CREATE TRIGGER rollup_repos_deleted AFTER DELETE ON rollup_repos BEGIN
  UPDATE rollup_repos_total SET tasks = tasks - OLD.tasks, completed = completed - OLD.completed,
      retries = retries - OLD.retries
    WHERE span = OLD.span AND bucket = OLD.bucket AND repo_name = OLD.repo_name;
  DELETE FROM rollup_repos_total
    WHERE span = OLD.span AND bucket = OLD.bucket AND repo_name = OLD.repo_name AND tasks = 0;
END;

CREATE TABLE rollup_types_total (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL, event_type TEXT NOT NULL,
  events INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, event_type)
) WITHOUT ROWID;
INSERT INTO rollup_types_total SELECT span, bucket, event_type, SUM(events) FROM rollup_types
  GROUP BY 1, 2, 3;
CREATE TRIGGER rollup_types_inserted AFTER INSERT ON rollup_types BEGIN
  INSERT INTO rollup_types_total VALUES (NEW.span, NEW.bucket, NEW.event_type, NEW.events)
    ON CONFLICT DO UPDATE SET events = events + excluded.events;
END;
CREATE TRIGGER rollup_types_updated AFTER UPDATE ON rollup_types BEGIN
  UPDATE rollup_types_total SET events = events + NEW.events - OLD.events
    WHERE span = NEW.span AND bucket = NEW.bucket AND event_type = NEW.event_type;
END;
CREATE TRIGGER rollup_types_deleted AFTER DELETE ON rollup_types BEGIN
  UPDATE rollup_types_total SET events = events - OLD.events
    WHERE span = OLD.span AND bucket = OLD.bucket AND event_type = OLD.event_type;
  DELETE FROM rollup_types_total
    WHERE span = OLD.span AND bucket = OLD.bucket AND event_type = OLD.event_type AND events = 0;
END;

CREATE TABLE rollup_hours_total (
  span INTEGER NOT NULL, bucket INTEGER NOT NULL, hour INTEGER NOT NULL,
  events INTEGER NOT NULL, retries INTEGER NOT NULL, started INTEGER NOT NULL,
  completed INTEGER NOT NULL, abandoned INTEGER NOT NULL,
  PRIMARY KEY (span, bucket, hour)
) WITHOUT ROWID;
INSERT INTO rollup_hours_total SELECT span, bucket, hour, SUM(events), SUM(retries), SUM(started),
    SUM(completed), SUM(abandoned) FROM rollup_hours
  GROUP BY 1, 2, 3;
CREATE TRIGGER rollup_hours_inserted AFTER INSERT ON rollup_hours BEGIN
  INSERT INTO rollup_hours_total VALUES (NEW.span, NEW.bucket, NEW.hour, NEW.events, NEW.retries,
      NEW.started, NEW.completed, NEW.abandoned)
    ON CONFLICT DO UPDATE SET events = events + excluded.events,
      retries = retries + excluded.retries, started = started + excluded.started,
      completed = completed + excluded.completed, abandoned = abandoned + excluded.abandoned;
END;
CREATE TRIGGER rollup_hours_updated AFTER UPDATE ON rollup_hours BEGIN
  UPDATE rollup_hours_total SET events = events + NEW.events - OLD.events,
      retries = retries + NEW.retries - OLD.retries, started = started + NEW.started - OLD.started,
      completed = completed + NEW.completed - OLD.completed,
      abandoned = abandoned + NEW.abandoned - OLD.abandoned
    WHERE span = NEW.span AND bucket = NEW.bucket AND hour = NEW.hour;
END;
CREATE TRIGGER rollup_hours_deleted AFTER DELETE ON rollup_hours BEGIN
  UPDATE rollup_hours_total SET events = events - OLD.events, retries = retries - OLD.retries,
      started = started - OLD.started, completed = completed - OLD.completed,
      abandoned = abandoned - OLD.abandoned
    WHERE span = OLD.span AND bucket = OLD.bucket AND hour = OLD.hour;
  DELETE FROM rollup_hours_total WHERE span = OLD.span AND bucket = OLD.bucket AND hour = OLD.hour
    AND events = 0 AND started = 0 AND completed = 0 AND abandoned = 0;
END;
)sql",
        // Failed attempts not yet counted as retries, found per task without
        // reading the task's other events.
        R"sql(
CREATE INDEX IF NOT EXISTS events_retry_pending ON events(task_id) WHERE retry_candidate = 1 AND is_retry_signal = 0;
)sql",
        // Events and calls found by a number made from their key (keyHash),
        // not by the key's text: the unique indexes on those long, random
        // texts were the largest part of what storing a new event cost. The
        // tables are copied into these in slices, when the database is opened,
        // and the copies take their names once every row is copied
        // (rekeyPendingTables); until then the old tables keep only their
        // keys' indexes, and nothing but the copy reads them. The key stays
        // unique: an event or call is stored only when no row has both its
        // number and its text.
        R"sql(
DROP INDEX IF EXISTS events_task_time;
DROP INDEX IF EXISTS events_retry_pending;
DROP INDEX IF EXISTS events_key;
DROP INDEX IF EXISTS api_calls_task;
DROP INDEX IF EXISTS api_calls_turn;
DROP INDEX IF EXISTS api_calls_key;
CREATE TABLE events_rekeyed (
  id INTEGER PRIMARY KEY,
  task_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  occurred_at INTEGER NOT NULL,
  is_retry_signal INTEGER NOT NULL DEFAULT 0,
  -- a failed attempt that becomes a retry signal once a further attempt follows
  retry_candidate INTEGER NOT NULL DEFAULT 0,
  payload TEXT,
  unique_key TEXT NOT NULL,
  is_demo INTEGER NOT NULL DEFAULT 0,
  -- keyHash(unique_key)
  key_hash INTEGER NOT NULL
);
CREATE INDEX events_task_time ON events_rekeyed(task_id, occurred_at, event_type, is_retry_signal);
CREATE INDEX events_retry_pending ON events_rekeyed(task_id) WHERE retry_candidate = 1 AND is_retry_signal = 0;
CREATE INDEX events_key ON events_rekeyed(key_hash);
CREATE TABLE api_calls_rekeyed (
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
  unique_key TEXT NOT NULL,
  is_demo INTEGER NOT NULL DEFAULT 0,
  turn_key TEXT,
  cost_recorded INTEGER NOT NULL DEFAULT 0,
  -- keyHash(unique_key), and keyHash(turn_key) when there is a turn
  key_hash INTEGER NOT NULL,
  turn_hash INTEGER
);
CREATE INDEX api_calls_task ON api_calls_rekeyed(task_id, model);
CREATE INDEX api_calls_turn ON api_calls_rekeyed(turn_hash) WHERE turn_hash IS NOT NULL;
CREATE INDEX api_calls_key ON api_calls_rekeyed(key_hash);
)sql",
    };
    return migrations;
}

} // namespace quorvane::backend
