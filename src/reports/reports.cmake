qalo_module(reports CORE periods.cpp schedule_state.cpp)
