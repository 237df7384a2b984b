-- A retry names the run it answers for, and a run is answered for once: a second retry
-- would ask the model (and bill the vendor) again for the same request.
ALTER TABLE analysis_run_requests ADD COLUMN retry_of INTEGER REFERENCES analysis_runs(id) ON DELETE SET NULL;
CREATE UNIQUE INDEX analysis_run_requests_retry_of ON analysis_run_requests(retry_of) WHERE retry_of IS NOT NULL;
