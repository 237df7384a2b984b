-- A work's tasks, waiting items and events with every column its round fingerprint
-- hashes, in id order: a confirmation reads the rows of the works it touched from these
-- few pages instead of nearly every page of the tables. The tasks index replaces the
-- plain one on work_id.
CREATE INDEX IF NOT EXISTS tasks_work_rows ON tasks(work_id, id, title, status, priority, due_at, scheduled_start, scheduled_end, notes, completed_at);
DROP INDEX IF EXISTS idx_tasks_work;
CREATE INDEX IF NOT EXISTS waiting_items_work_rows ON waiting_items(work_id, id, title, waiting_for, started_at, follow_up_at, status, notes, resolved_at);
CREATE INDEX IF NOT EXISTS calendar_events_work_rows ON calendar_events(work_id, id, title, start_at, end_at, all_day, location, notes, kind);
