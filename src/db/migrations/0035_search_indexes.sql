-- Substring indexes of the texts the global search looks in, one per kind of record.
-- Each text is indexed with two U+0001 after it, so that every one- or two-character
-- piece of it starts a trigram: a short query looks up the trigrams it starts, a longer
-- one the trigrams it holds. Derived from their tables alone: never synced, and this
-- script runs again whenever a piece of it is missing, so every statement may repeat.
-- The activity index holds every text member the workbench questions read of a row
-- (entity_type too), so it can name every row that holds a question's words. The
-- activity index of the same kind without the padding gives way to it.
DROP TRIGGER IF EXISTS activity_search_insert;
DROP TRIGGER IF EXISTS activity_search_delete;
DROP TRIGGER IF EXISTS activity_search_update;
DROP TABLE IF EXISTS activity_search;
CREATE VIEW IF NOT EXISTS works_search_text AS SELECT id,title||char(1,1) AS title,summary||char(1,1) AS summary FROM works;
CREATE VIRTUAL TABLE IF NOT EXISTS works_search USING fts5(title,summary, content='works_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS works_search_insert AFTER INSERT ON works BEGIN INSERT INTO works_search(rowid,title,summary) VALUES(new.id,new.title||char(1,1),new.summary||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS works_search_delete AFTER DELETE ON works BEGIN INSERT INTO works_search(works_search,rowid,title,summary) VALUES('delete',old.id,old.title||char(1,1),old.summary||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS works_search_update AFTER UPDATE OF id,title,summary ON works BEGIN INSERT INTO works_search(works_search,rowid,title,summary) VALUES('delete',old.id,old.title||char(1,1),old.summary||char(1,1)); INSERT INTO works_search(rowid,title,summary) VALUES(new.id,new.title||char(1,1),new.summary||char(1,1)); END;
INSERT INTO works_search(works_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS tasks_search_text AS SELECT id,title||char(1,1) AS title,notes||char(1,1) AS notes,status||char(1,1) AS status,priority||char(1,1) AS priority FROM tasks;
CREATE VIRTUAL TABLE IF NOT EXISTS tasks_search USING fts5(title,notes,status,priority, content='tasks_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS tasks_search_insert AFTER INSERT ON tasks BEGIN INSERT INTO tasks_search(rowid,title,notes,status,priority) VALUES(new.id,new.title||char(1,1),new.notes||char(1,1),new.status||char(1,1),new.priority||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS tasks_search_delete AFTER DELETE ON tasks BEGIN INSERT INTO tasks_search(tasks_search,rowid,title,notes,status,priority) VALUES('delete',old.id,old.title||char(1,1),old.notes||char(1,1),old.status||char(1,1),old.priority||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS tasks_search_update AFTER UPDATE OF id,title,notes,status,priority ON tasks BEGIN INSERT INTO tasks_search(tasks_search,rowid,title,notes,status,priority) VALUES('delete',old.id,old.title||char(1,1),old.notes||char(1,1),old.status||char(1,1),old.priority||char(1,1)); INSERT INTO tasks_search(rowid,title,notes,status,priority) VALUES(new.id,new.title||char(1,1),new.notes||char(1,1),new.status||char(1,1),new.priority||char(1,1)); END;
INSERT INTO tasks_search(tasks_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS waiting_items_search_text AS SELECT id,title||char(1,1) AS title,waiting_for||char(1,1) AS waiting_for,notes||char(1,1) AS notes,status||char(1,1) AS status FROM waiting_items;
CREATE VIRTUAL TABLE IF NOT EXISTS waiting_items_search USING fts5(title,waiting_for,notes,status, content='waiting_items_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS waiting_items_search_insert AFTER INSERT ON waiting_items BEGIN INSERT INTO waiting_items_search(rowid,title,waiting_for,notes,status) VALUES(new.id,new.title||char(1,1),new.waiting_for||char(1,1),new.notes||char(1,1),new.status||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS waiting_items_search_delete AFTER DELETE ON waiting_items BEGIN INSERT INTO waiting_items_search(waiting_items_search,rowid,title,waiting_for,notes,status) VALUES('delete',old.id,old.title||char(1,1),old.waiting_for||char(1,1),old.notes||char(1,1),old.status||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS waiting_items_search_update AFTER UPDATE OF id,title,waiting_for,notes,status ON waiting_items BEGIN INSERT INTO waiting_items_search(waiting_items_search,rowid,title,waiting_for,notes,status) VALUES('delete',old.id,old.title||char(1,1),old.waiting_for||char(1,1),old.notes||char(1,1),old.status||char(1,1)); INSERT INTO waiting_items_search(rowid,title,waiting_for,notes,status) VALUES(new.id,new.title||char(1,1),new.waiting_for||char(1,1),new.notes||char(1,1),new.status||char(1,1)); END;
INSERT INTO waiting_items_search(waiting_items_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS calendar_events_search_text AS SELECT id,title||char(1,1) AS title,location||char(1,1) AS location,notes||char(1,1) AS notes,kind||char(1,1) AS kind FROM calendar_events;
CREATE VIRTUAL TABLE IF NOT EXISTS calendar_events_search USING fts5(title,location,notes,kind, content='calendar_events_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS calendar_events_search_insert AFTER INSERT ON calendar_events BEGIN INSERT INTO calendar_events_search(rowid,title,location,notes,kind) VALUES(new.id,new.title||char(1,1),new.location||char(1,1),new.notes||char(1,1),new.kind||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS calendar_events_search_delete AFTER DELETE ON calendar_events BEGIN INSERT INTO calendar_events_search(calendar_events_search,rowid,title,location,notes,kind) VALUES('delete',old.id,old.title||char(1,1),old.location||char(1,1),old.notes||char(1,1),old.kind||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS calendar_events_search_update AFTER UPDATE OF id,title,location,notes,kind ON calendar_events BEGIN INSERT INTO calendar_events_search(calendar_events_search,rowid,title,location,notes,kind) VALUES('delete',old.id,old.title||char(1,1),old.location||char(1,1),old.notes||char(1,1),old.kind||char(1,1)); INSERT INTO calendar_events_search(rowid,title,location,notes,kind) VALUES(new.id,new.title||char(1,1),new.location||char(1,1),new.notes||char(1,1),new.kind||char(1,1)); END;
INSERT INTO calendar_events_search(calendar_events_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS inbox_items_search_text AS SELECT id,content||char(1,1) AS content,converted_to_type||char(1,1) AS converted_to_type FROM inbox_items;
CREATE VIRTUAL TABLE IF NOT EXISTS inbox_items_search USING fts5(content,converted_to_type, content='inbox_items_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS inbox_items_search_insert AFTER INSERT ON inbox_items BEGIN INSERT INTO inbox_items_search(rowid,content,converted_to_type) VALUES(new.id,new.content||char(1,1),new.converted_to_type||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS inbox_items_search_delete AFTER DELETE ON inbox_items BEGIN INSERT INTO inbox_items_search(inbox_items_search,rowid,content,converted_to_type) VALUES('delete',old.id,old.content||char(1,1),old.converted_to_type||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS inbox_items_search_update AFTER UPDATE OF id,content,converted_to_type ON inbox_items BEGIN INSERT INTO inbox_items_search(inbox_items_search,rowid,content,converted_to_type) VALUES('delete',old.id,old.content||char(1,1),old.converted_to_type||char(1,1)); INSERT INTO inbox_items_search(rowid,content,converted_to_type) VALUES(new.id,new.content||char(1,1),new.converted_to_type||char(1,1)); END;
INSERT INTO inbox_items_search(inbox_items_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS resume_points_search_text AS SELECT id,current_state||char(1,1) AS current_state,next_step||char(1,1) AS next_step,remember||char(1,1) AS remember FROM resume_points;
CREATE VIRTUAL TABLE IF NOT EXISTS resume_points_search USING fts5(current_state,next_step,remember, content='resume_points_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS resume_points_search_insert AFTER INSERT ON resume_points BEGIN INSERT INTO resume_points_search(rowid,current_state,next_step,remember) VALUES(new.id,new.current_state||char(1,1),new.next_step||char(1,1),new.remember||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS resume_points_search_delete AFTER DELETE ON resume_points BEGIN INSERT INTO resume_points_search(resume_points_search,rowid,current_state,next_step,remember) VALUES('delete',old.id,old.current_state||char(1,1),old.next_step||char(1,1),old.remember||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS resume_points_search_update AFTER UPDATE OF id,current_state,next_step,remember ON resume_points BEGIN INSERT INTO resume_points_search(resume_points_search,rowid,current_state,next_step,remember) VALUES('delete',old.id,old.current_state||char(1,1),old.next_step||char(1,1),old.remember||char(1,1)); INSERT INTO resume_points_search(rowid,current_state,next_step,remember) VALUES(new.id,new.current_state||char(1,1),new.next_step||char(1,1),new.remember||char(1,1)); END;
INSERT INTO resume_points_search(resume_points_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS work_file_refs_search_text AS SELECT id,path||char(1,1) AS path,label||char(1,1) AS label FROM work_file_refs;
CREATE VIRTUAL TABLE IF NOT EXISTS work_file_refs_search USING fts5(path,label, content='work_file_refs_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS work_file_refs_search_insert AFTER INSERT ON work_file_refs BEGIN INSERT INTO work_file_refs_search(rowid,path,label) VALUES(new.id,new.path||char(1,1),new.label||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS work_file_refs_search_delete AFTER DELETE ON work_file_refs BEGIN INSERT INTO work_file_refs_search(work_file_refs_search,rowid,path,label) VALUES('delete',old.id,old.path||char(1,1),old.label||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS work_file_refs_search_update AFTER UPDATE OF id,path,label ON work_file_refs BEGIN INSERT INTO work_file_refs_search(work_file_refs_search,rowid,path,label) VALUES('delete',old.id,old.path||char(1,1),old.label||char(1,1)); INSERT INTO work_file_refs_search(rowid,path,label) VALUES(new.id,new.path||char(1,1),new.label||char(1,1)); END;
INSERT INTO work_file_refs_search(work_file_refs_search) VALUES('rebuild');
CREATE VIEW IF NOT EXISTS activity_text_search_text AS SELECT id,display_text||char(1,1) AS display_text,path||char(1,1) AS path,event_type||char(1,1) AS event_type,entity_type||char(1,1) AS entity_type FROM activity_events;
CREATE VIRTUAL TABLE IF NOT EXISTS activity_text_search USING fts5(display_text,path,event_type,entity_type, content='activity_text_search_text', content_rowid='id', tokenize='trigram', detail=none);
CREATE TRIGGER IF NOT EXISTS activity_text_search_insert AFTER INSERT ON activity_events BEGIN INSERT INTO activity_text_search(rowid,display_text,path,event_type,entity_type) VALUES(new.id,new.display_text||char(1,1),new.path||char(1,1),new.event_type||char(1,1),new.entity_type||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS activity_text_search_delete AFTER DELETE ON activity_events BEGIN INSERT INTO activity_text_search(activity_text_search,rowid,display_text,path,event_type,entity_type) VALUES('delete',old.id,old.display_text||char(1,1),old.path||char(1,1),old.event_type||char(1,1),old.entity_type||char(1,1)); END;
CREATE TRIGGER IF NOT EXISTS activity_text_search_update AFTER UPDATE OF id,display_text,path,event_type,entity_type ON activity_events BEGIN INSERT INTO activity_text_search(activity_text_search,rowid,display_text,path,event_type,entity_type) VALUES('delete',old.id,old.display_text||char(1,1),old.path||char(1,1),old.event_type||char(1,1),old.entity_type||char(1,1)); INSERT INTO activity_text_search(rowid,display_text,path,event_type,entity_type) VALUES(new.id,new.display_text||char(1,1),new.path||char(1,1),new.event_type||char(1,1),new.entity_type||char(1,1)); END;
INSERT INTO activity_text_search(activity_text_search) VALUES('rebuild');
-- The search orders of the larger kinds, so that their first rows are read without a sort.
CREATE INDEX IF NOT EXISTS tasks_search_order ON tasks((status = 'done'), due_at IS NULL, due_at, id);
CREATE INDEX IF NOT EXISTS waiting_items_search_order ON waiting_items((status = 'resolved'), follow_up_at IS NULL, follow_up_at, id);
CREATE INDEX IF NOT EXISTS calendar_events_search_order ON calendar_events(start_at, id);
CREATE INDEX IF NOT EXISTS inbox_items_search_order ON inbox_items((processed_at IS NOT NULL), created_at DESC, id);
-- The rank orders of the workbench questions (open first, time, id text), so that the rows
-- no index names are read from the top a page at a time without a sort.
CREATE INDEX IF NOT EXISTS tasks_rank_order ON tasks((CASE WHEN status IN ('done','resolved') THEN 0 ELSE 2 END) DESC, (CASE WHEN typeof(updated_at)='integer' THEN updated_at WHEN typeof(created_at)='integer' THEN created_at ELSE 0 END) DESC, CAST(id AS TEXT));
CREATE INDEX IF NOT EXISTS waiting_items_rank_order ON waiting_items((CASE WHEN status IN ('done','resolved') THEN 0 ELSE 2 END) DESC, (CASE WHEN typeof(updated_at)='integer' THEN updated_at WHEN typeof(created_at)='integer' THEN created_at ELSE 0 END) DESC, CAST(id AS TEXT));
CREATE INDEX IF NOT EXISTS calendar_events_rank_order ON calendar_events((CASE WHEN typeof(updated_at)='integer' THEN updated_at WHEN typeof(created_at)='integer' THEN created_at ELSE 0 END) DESC, CAST(id AS TEXT));
CREATE INDEX IF NOT EXISTS inbox_items_rank_order ON inbox_items((CASE WHEN typeof(created_at)='integer' THEN created_at ELSE 0 END) DESC, CAST(id AS TEXT));
