#!/usr/bin/env bash
# usage: bench/ingest-digest.sh BIN CORPUS_DIR OUT_DIR
# First ingest of CORPUS_DIR (a folder of Claude Code project folders) by BIN
# into a fresh database under OUT_DIR, then a second pass (must store nothing),
# then a digest of every table in key order into OUT_DIR/digest.txt.
# (roll-up tables are read in their primary-key order)
# Compare two binaries with: diff A/digest.txt B/digest.txt
set -euo pipefail
bin=$1 corpus=$2 out=$3
rm -rf "$out"; mkdir -p "$out/home"; mkdir -m 700 "$out/data"
run() { HOME=$out/home QUORVANE_DATA_DIR=$out/data QUORVANE_CLAUDE_PATHS=$corpus "$bin" ingest --once; }
run > "$out/first.txt" 2>&1
run > "$out/second.txt" 2>&1
db=$out/data/quorvane-lite.db
q() { sqlite3 -batch "$db" "$1"; }
{
  echo "second pass: $(tail -1 "$out/second.txt")"
  echo "tasks: $(q "SELECT COUNT(*), SUM(input_tokens), SUM(output_tokens), printf('%.6f', SUM(cost_usd)), SUM(retry_count) FROM tasks")"
  echo "calls: $(q "SELECT COUNT(*), SUM(input_tokens), SUM(output_tokens), SUM(cache_read_tokens), SUM(cache_write_5m_tokens), SUM(cache_write_1h_tokens), printf('%.6f', SUM(cost_usd)) FROM api_calls")"
  echo "events: $(q "SELECT COUNT(*), SUM(is_retry_signal) FROM events")"
  for t in rollup_tasks rollup_repos rollup_types rollup_models rollup_hours rollup_repos_total rollup_types_total rollup_hours_total; do
    echo "$t: $(q "SELECT COUNT(*) FROM $t") $(q "SELECT * FROM $t" | md5sum | cut -c1-32)"
  done
  echo "tasks md5: $(q "SELECT id, source_tool, agent_id, title, title_at, started_at, last_event_at, last_event_type, ended_at, explicit_status, retry_count, input_tokens, output_tokens, printf('%.9f', cost_usd), model, cwd, repo_name, git_branch, project_root, outcome, outcome_at FROM tasks ORDER BY id" | md5sum | cut -c1-32)"
  echo "events md5: $(q "SELECT task_id, event_type, summary, occurred_at, is_retry_signal, retry_candidate, payload, unique_key FROM events ORDER BY unique_key" | md5sum | cut -c1-32)"
  echo "calls md5: $(q "SELECT task_id, occurred_at, model, input_tokens, output_tokens, cache_read_tokens, cache_write_5m_tokens, cache_write_1h_tokens, printf('%.9f', cost_usd), unpriced, cost_recorded, unique_key, turn_key FROM api_calls ORDER BY unique_key" | md5sum | cut -c1-32)"
  echo "files md5: $(q "SELECT path, size, offset, line, reader_state, head, last_error FROM files ORDER BY path" | md5sum | cut -c1-32)"
} > "$out/digest.txt"
cat "$out/digest.txt"
