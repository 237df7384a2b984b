-- A failed job keeps the code of its condition and the values it names beside its text,
-- so the page can word the failure in its own language.
ALTER TABLE ai_jobs ADD COLUMN error_code TEXT;
ALTER TABLE ai_jobs ADD COLUMN error_params TEXT;
