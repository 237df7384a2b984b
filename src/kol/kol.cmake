qalo_module(kol
  CORE experts.cpp expert_deletion.cpp expert_evidence.cpp insights.cpp notes.cpp
  COMMANDS kol.cpp)
