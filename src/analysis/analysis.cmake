qalo_module(analysis CORE schedule_state.cpp)
