qalo_module(knowledge
  CORE deleted_sources.cpp classification_memory.cpp
  COMMANDS knowledge.cpp)
