-- Capture triggers made before version 24 added columns to these tables leave those
-- columns out of every captured change; the opening that applies this makes them again.
DROP TRIGGER IF EXISTS sync_capture_reports_INSERT;
DROP TRIGGER IF EXISTS sync_capture_reports_UPDATE;
DROP TRIGGER IF EXISTS sync_capture_reports_DELETE;
DROP TRIGGER IF EXISTS sync_capture_qa_sessions_INSERT;
DROP TRIGGER IF EXISTS sync_capture_qa_sessions_UPDATE;
DROP TRIGGER IF EXISTS sync_capture_qa_sessions_DELETE;
DROP TRIGGER IF EXISTS sync_capture_qa_turns_INSERT;
DROP TRIGGER IF EXISTS sync_capture_qa_turns_UPDATE;
DROP TRIGGER IF EXISTS sync_capture_qa_turns_DELETE;
