-- Rows written while the capture triggers still left version 24's columns out: each is
-- journaled once more with those columns, so the next fold stamps them as a fresh edit
-- and every peer takes them. Nothing is journaled while no dataset is connected.
WITH late(table_name, row_key, after_json) AS (
  SELECT 'qa_sessions', CAST(id AS TEXT),
         json_object('expert_id', expert_id, 'expert_scoped', expert_scoped, 'expert_label', expert_label)
    FROM qa_sessions WHERE expert_id IS NOT NULL OR expert_scoped <> 0 OR expert_label IS NOT NULL
  UNION ALL
  SELECT 'qa_turns', CAST(id AS TEXT),
         json_object('expert_id', expert_id, 'expert_scoped', expert_scoped, 'expert_label', expert_label)
    FROM qa_turns WHERE expert_id IS NOT NULL OR expert_scoped <> 0 OR expert_label IS NOT NULL
  UNION ALL
  SELECT 'reports', CAST(id AS TEXT), json_object('structured_json', structured_json, 'evidence_json', evidence_json)
    FROM reports WHERE structured_json IS NOT NULL OR evidence_json IS NOT NULL
)
INSERT INTO sync_pending_edits(seq, table_name, row_key, before_json, after_json, occurred_at_ms)
SELECT s.next_seq + row_number() OVER (ORDER BY late.table_name, late.row_key), late.table_name, late.row_key, '{}',
       late.after_json, CAST((julianday('now') - 2440587.5) * 86400000 AS INTEGER)
  FROM late, sync_local_state s
 WHERE s.id = 1 AND s.dataset_id <> '';

UPDATE sync_local_state
   SET next_seq = max(next_seq, (SELECT max(seq) FROM sync_pending_edits)), updated_at = strftime('%s', 'now')
 WHERE id = 1 AND EXISTS (SELECT 1 FROM sync_pending_edits);
