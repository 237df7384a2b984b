qalo_module(knowledge CORE deleted_sources.cpp)
