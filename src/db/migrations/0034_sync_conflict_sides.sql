-- The two stamps an open sync conflict stands between (device and sequence of each side), so
-- that a later decision that has seen both closes it on every device. NULL for conflicts
-- recorded before, and for a side that had no stamp.
ALTER TABLE sync_conflicts ADD COLUMN local_device_id TEXT;
ALTER TABLE sync_conflicts ADD COLUMN local_seq INTEGER;
ALTER TABLE sync_conflicts ADD COLUMN remote_device_id TEXT;
ALTER TABLE sync_conflicts ADD COLUMN remote_seq INTEGER;
