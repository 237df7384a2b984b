-- weixin_binding and weixin_receipts are device-local: they must never be included in
-- cloud synchronization or portable exports.
ALTER TABLE weixin_binding ADD COLUMN menu_mode TEXT CHECK (menu_mode IN ('menu', 'record'));
ALTER TABLE weixin_binding ADD COLUMN menu_expires_at INTEGER;
ALTER TABLE weixin_binding ADD COLUMN menu_after_ms INTEGER NOT NULL DEFAULT 0;
ALTER TABLE weixin_binding ADD COLUMN menu_after_id TEXT NOT NULL DEFAULT '0';
ALTER TABLE weixin_binding ADD COLUMN last_brief_at INTEGER;

-- Disabling or re-binding withdraws an open menu and resets the ordering watermark.
CREATE TRIGGER weixin_menu_revoke
AFTER UPDATE OF enabled, bot_id, owner_id, bound_at ON weixin_binding
FOR EACH ROW
WHEN NEW.enabled = 0
  OR NEW.bot_id IS NOT OLD.bot_id
  OR NEW.owner_id IS NOT OLD.owner_id
  OR NEW.bound_at IS NOT OLD.bound_at
BEGIN
  UPDATE weixin_binding
     SET menu_mode = NULL,
         menu_expires_at = NULL,
         menu_after_ms = 0,
         menu_after_id = '0'
   WHERE id = NEW.id;
END;

-- Rebuilt to widen the action CHECK; every earlier receipt is kept, since a receipt
-- is the record that a message id was consumed.
ALTER TABLE weixin_receipts RENAME TO weixin_receipts_legacy;
DROP INDEX weixin_receipts_rate;
CREATE TABLE weixin_receipts (
  bot_id      TEXT NOT NULL,
  message_id  TEXT NOT NULL,
  received_at INTEGER NOT NULL,
  action      TEXT NOT NULL CHECK (action IN ('capture', 'global', 'brief', 'menu', 'job_status', 'pending_status', 'exit_menu', 'rate_limited', 'queue_busy', 'record_next', 'retired_command')),
  inbox_id    INTEGER,
  job_id      INTEGER,
  PRIMARY KEY (bot_id, message_id)
);
INSERT INTO weixin_receipts (bot_id, message_id, received_at, action, inbox_id, job_id)
  SELECT bot_id, message_id, received_at, action, inbox_id, job_id FROM weixin_receipts_legacy;
DROP TABLE weixin_receipts_legacy;
CREATE INDEX weixin_receipts_rate ON weixin_receipts(bot_id, received_at);
