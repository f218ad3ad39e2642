-- The tables of warp.sqlite the reader uses (columns as Warp declares them) and one conversation.
CREATE TABLE ai_queries (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, exchange_id TEXT NOT NULL, conversation_id TEXT NOT NULL, start_ts DATETIME NOT NULL, input TEXT NOT NULL, working_directory TEXT, output_status TEXT NOT NULL, model_id TEXT NOT NULL DEFAULT '', planning_model_id TEXT NOT NULL DEFAULT '', coding_model_id TEXT NOT NULL DEFAULT '');
CREATE TABLE commands (id INTEGER PRIMARY KEY NOT NULL, command TEXT NOT NULL, exit_code INTEGER, start_ts DATETIME, completed_ts DATETIME, pwd TEXT, shell TEXT, username TEXT, hostname TEXT, session_id BIGINT, git_branch TEXT, is_agent_executed BOOLEAN NOT NULL DEFAULT FALSE);
CREATE TABLE agent_conversations (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, conversation_id TEXT NOT NULL UNIQUE, conversation_data TEXT NOT NULL, last_modified_at TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP);
INSERT INTO ai_queries (exchange_id, conversation_id, start_ts, input, working_directory, output_status, model_id, planning_model_id, coding_model_id)
VALUES ('b1c2d3e4-0000-4000-8000-000000000001','c0nv-0000-4000-8000-000000000001','2026-09-14 08:40:00.123',
        '[{"Query":{"text":"test_iso_week fails, fix it","context":[],"referenced_attachments":{}}}]',
        '/home/dev/src/ledgerly','"Completed"','claude-4-5-sonnet','','');
INSERT INTO commands (command, exit_code, start_ts, completed_ts, pwd, shell, username, hostname, session_id, git_branch, is_agent_executed)
VALUES ('python -m pytest tests/test_dates.py -q', 1, '2026-09-14 08:40:05.000', '2026-09-14 08:40:05.600', '/home/dev/src/ledgerly', 'bash', 'dev', 'devbox', 1789373600, 'fix/iso-week', 1);
INSERT INTO commands (command, exit_code, start_ts, completed_ts, pwd, shell, username, hostname, session_id, git_branch, is_agent_executed)
VALUES ('ls', 0, '2026-09-14 08:40:07.000', '2026-09-14 08:40:07.100', '/home/dev/src/ledgerly', 'bash', 'dev', 'devbox', 1789373600, 'fix/iso-week', 0);
INSERT INTO agent_conversations (conversation_id, conversation_data, last_modified_at)
VALUES ('c0nv-0000-4000-8000-000000000001',
 '{"server_conversation_token":"tok-SYNTH","conversation_usage_metadata":{"was_summarized":false,"context_window_usage":0.12,"credits_spent":3.0,"platform_credits_spent":0.0,"total_provider_cost_in_cents":12.5,"credits_spent_for_last_block":1.0,"token_usage":[{"model_id":"claude-4-5-sonnet","warp_tokens":18210,"byok_tokens":0,"custom_endpoint_tokens":0,"warp_token_usage_by_category":{"primary_agent":18210},"byok_token_usage_by_category":{},"custom_endpoint_token_usage_by_category":{}},{"model_id":"gpt-5","warp_tokens":1790,"byok_tokens":0,"custom_endpoint_tokens":0}],"tool_usage_metadata":{"run_command_stats":{"count":2,"commands_executed":2}}}}',
 '2026-09-14 08:40:21.000');
