-- Existing combined institution texts stay as they are; splitting them is left to the user.
ALTER TABLE kol_experts ADD COLUMN department TEXT NOT NULL DEFAULT '';
