qalo_tests(jobs ai_jobs_test.cpp job_request_test.cpp jobs_test.cpp)
