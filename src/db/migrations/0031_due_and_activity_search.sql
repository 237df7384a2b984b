-- Open tasks and open follow-ups by due time: the day's overview walks only what is still open.
CREATE INDEX IF NOT EXISTS idx_tasks_open_due ON tasks(due_at, id) WHERE status <> 'done';
CREATE INDEX IF NOT EXISTS idx_waiting_status_followup ON waiting_items(status, follow_up_at, id);
-- A work's newest activity without sorting all of it.
CREATE INDEX IF NOT EXISTS idx_activity_work_time ON activity_events(work_id, timestamp);
-- Substring index of the activity texts the global search looks in. Derived from
-- activity_events alone: never synced, and this script runs again whenever a piece
-- of it is missing, so every statement here may repeat.
CREATE VIRTUAL TABLE IF NOT EXISTS activity_search USING fts5(display_text, path, event_type, content='activity_events', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS activity_search_insert AFTER INSERT ON activity_events BEGIN INSERT INTO activity_search(rowid,display_text,path,event_type) VALUES(new.id,new.display_text,new.path,new.event_type); END;
CREATE TRIGGER IF NOT EXISTS activity_search_delete AFTER DELETE ON activity_events BEGIN INSERT INTO activity_search(activity_search,rowid,display_text,path,event_type) VALUES('delete',old.id,old.display_text,old.path,old.event_type); END;
CREATE TRIGGER IF NOT EXISTS activity_search_update AFTER UPDATE OF id,display_text,path,event_type ON activity_events BEGIN INSERT INTO activity_search(activity_search,rowid,display_text,path,event_type) VALUES('delete',old.id,old.display_text,old.path,old.event_type); INSERT INTO activity_search(rowid,display_text,path,event_type) VALUES(new.id,new.display_text,new.path,new.event_type); END;
INSERT INTO activity_search(activity_search) VALUES('rebuild');
