CREATE TABLE workspaces (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  name       TEXT NOT NULL,
  root_path  TEXT NOT NULL,
  enabled    INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE works (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  title       TEXT NOT NULL,
  status      TEXT NOT NULL DEFAULT 'active',
  summary     TEXT,
  created_at  INTEGER NOT NULL,
  updated_at  INTEGER NOT NULL,
  archived_at INTEGER
);

CREATE TABLE resume_points (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  work_id       INTEGER NOT NULL REFERENCES works(id),
  current_state TEXT NOT NULL DEFAULT '',
  next_step     TEXT NOT NULL DEFAULT '',
  remember      TEXT NOT NULL DEFAULT '',
  source        TEXT NOT NULL DEFAULT 'manual',
  created_at    INTEGER NOT NULL
);

CREATE TABLE work_file_refs (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  work_id      INTEGER NOT NULL REFERENCES works(id),
  workspace_id INTEGER REFERENCES workspaces(id),
  path         TEXT NOT NULL,
  label        TEXT,
  pinned       INTEGER NOT NULL DEFAULT 0,
  created_at   INTEGER NOT NULL
);

CREATE TABLE tasks (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  work_id         INTEGER REFERENCES works(id),
  title           TEXT NOT NULL,
  status          TEXT NOT NULL DEFAULT 'next',
  priority        TEXT NOT NULL DEFAULT 'normal',
  due_at          INTEGER,
  scheduled_start INTEGER,
  scheduled_end   INTEGER,
  notes           TEXT,
  created_at      INTEGER NOT NULL,
  updated_at      INTEGER NOT NULL,
  completed_at    INTEGER
);

CREATE TABLE waiting_items (
  id           INTEGER PRIMARY KEY AUTOINCREMENT,
  work_id      INTEGER REFERENCES works(id),
  title        TEXT NOT NULL,
  waiting_for  TEXT NOT NULL DEFAULT '',
  started_at   INTEGER NOT NULL,
  follow_up_at INTEGER,
  status       TEXT NOT NULL DEFAULT 'open',
  notes        TEXT,
  created_at   INTEGER NOT NULL,
  updated_at   INTEGER NOT NULL,
  resolved_at  INTEGER
);

CREATE TABLE inbox_items (
  id                INTEGER PRIMARY KEY AUTOINCREMENT,
  content           TEXT NOT NULL,
  created_at        INTEGER NOT NULL,
  processed_at      INTEGER,
  converted_to_type TEXT,
  converted_to_id   INTEGER
);

CREATE TABLE calendar_events (
  id         INTEGER PRIMARY KEY AUTOINCREMENT,
  work_id    INTEGER REFERENCES works(id),
  title      TEXT NOT NULL,
  start_at   INTEGER NOT NULL,
  end_at     INTEGER,
  all_day    INTEGER NOT NULL DEFAULT 0,
  location   TEXT,
  notes      TEXT,
  kind       TEXT NOT NULL DEFAULT 'other',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE activity_events (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp     INTEGER NOT NULL,
  event_type    TEXT NOT NULL,
  workspace_id  INTEGER REFERENCES workspaces(id),
  work_id       INTEGER REFERENCES works(id),
  entity_type   TEXT,
  entity_id     INTEGER,
  path          TEXT,
  display_text  TEXT NOT NULL DEFAULT '',
  metadata_json TEXT,
  dedupe_key    TEXT
);

CREATE TABLE daily_briefs (
  id                   INTEGER PRIMARY KEY AUTOINCREMENT,
  brief_date           TEXT NOT NULL,
  generated_at         INTEGER NOT NULL,
  provider_id          TEXT,
  content              TEXT NOT NULL,
  source_snapshot_hash TEXT
);

-- API keys are never stored here in plain text; a connection only names its
-- entry in the system credential store.
CREATE TABLE provider_settings (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  display_name  TEXT NOT NULL,
  provider_type TEXT NOT NULL,
  base_url      TEXT NOT NULL DEFAULT '',
  model         TEXT NOT NULL DEFAULT '',
  enabled       INTEGER NOT NULL DEFAULT 0,
  created_at    INTEGER NOT NULL,
  updated_at    INTEGER NOT NULL
);

CREATE TABLE app_settings (
  key        TEXT PRIMARY KEY,
  value      TEXT,
  updated_at INTEGER NOT NULL
);

CREATE INDEX idx_works_status ON works(status);
CREATE INDEX idx_resume_points_work ON resume_points(work_id, created_at);
CREATE INDEX idx_work_file_refs_work ON work_file_refs(work_id);
CREATE INDEX IF NOT EXISTS idx_tasks_work ON tasks(work_id);
CREATE INDEX IF NOT EXISTS idx_tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS idx_tasks_due ON tasks(due_at);
CREATE INDEX IF NOT EXISTS idx_waiting_status ON waiting_items(status);
CREATE INDEX IF NOT EXISTS idx_waiting_followup ON waiting_items(follow_up_at);
CREATE INDEX idx_calendar_start ON calendar_events(start_at);
-- Range reads: open-ended events by start; finite ones by length class, then start, so
-- that each class is read back only as far as its longest event reaches.
CREATE INDEX idx_calendar_open ON calendar_events(start_at) WHERE end_at IS NULL;
CREATE INDEX idx_calendar_span ON calendar_events(
  (CASE WHEN end_at - start_at < 86400 THEN 0 WHEN end_at - start_at < 604800 THEN 1
        WHEN end_at - start_at < 2678400 THEN 2 WHEN end_at - start_at < 31622400 THEN 3 ELSE 4 END),
  start_at) WHERE end_at IS NOT NULL;
CREATE INDEX idx_activity_timestamp ON activity_events(timestamp);
CREATE INDEX idx_activity_event_type ON activity_events(event_type);
CREATE INDEX idx_activity_work ON activity_events(work_id);
CREATE INDEX idx_activity_path ON activity_events(path);
CREATE INDEX idx_daily_briefs_date ON daily_briefs(brief_date);
