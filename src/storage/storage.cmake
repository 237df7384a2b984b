qalo_module(storage CORE paths.cpp)
