qalo_module(knowledge
  CORE deleted_sources.cpp classification_memory.cpp evidence_pack.cpp source_location.cpp
  COMMANDS knowledge.cpp)
