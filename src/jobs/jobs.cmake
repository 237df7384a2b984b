# Job records, admission, the request codec and the runner; the kinds' bodies come
# from commands/job_table.cpp.
qalo_module(jobs
  CORE ai_jobs.cpp job_progress.cpp job_request.cpp runner.cpp
  COMMANDS jobs.cpp)
