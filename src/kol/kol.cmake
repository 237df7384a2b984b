qalo_module(kol
  CORE analysis.cpp drafts.cpp expert_evidence.cpp experts.cpp expert_deletion.cpp insights.cpp notes.cpp
  COMMANDS kol.cpp)
