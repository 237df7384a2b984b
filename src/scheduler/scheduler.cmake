qalo_module(scheduler CORE due_checks.cpp scheduler_service.cpp)
