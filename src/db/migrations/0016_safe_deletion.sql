CREATE TABLE knowledge_deleted_sources (
  source_id  TEXT PRIMARY KEY,
  deleted_at INTEGER NOT NULL
);

ALTER TABLE works ADD COLUMN revision INTEGER NOT NULL DEFAULT 1;

-- Any update that leaves revision alone bumps it; an explicit new value is kept.
CREATE TRIGGER works_revision
AFTER UPDATE ON works
WHEN NEW.revision = OLD.revision
BEGIN
  UPDATE works SET revision = OLD.revision + 1 WHERE id = NEW.id;
END;
