ALTER TABLE weixin_binding ADD COLUMN menu_protocol_after_ms INTEGER NOT NULL DEFAULT 0;

-- Summons created up to now (plus the 300 s clock allowance and a 999 ms tail) were
-- sent under the previous menu numbering.
UPDATE weixin_binding
   SET menu_protocol_after_ms = (CAST(strftime('%s','now') AS INTEGER) + 301) * 1000 - 1;

UPDATE weixin_binding
   SET menu_mode = NULL,
       menu_expires_at = NULL
 WHERE menu_mode IN ('menu', 'record');
