-- The row versions that are tombstones: every import lists them (deleted knowledge
-- sources, collecting settled tombstones), and without this that reads every version.
CREATE INDEX IF NOT EXISTS sync_row_versions_tombstones ON sync_row_versions(table_name, row_key) WHERE deleted = 1;
