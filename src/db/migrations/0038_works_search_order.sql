-- The global search walks projects in the order it lists them (latest change first)
-- when a text is found on many of them.
CREATE INDEX IF NOT EXISTS works_search_order ON works(updated_at DESC, id);
