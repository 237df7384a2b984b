qalo_module(knowledge CORE deleted_sources.cpp evidence_pack.cpp source_location.cpp)
