qalo_module(activity CORE events.cpp rollups.cpp)
