qalo_module(kol
  CORE analysis.cpp drafts.cpp expert_evidence.cpp expert_evidence_list.cpp experts.cpp expert_deletion.cpp
       insights.cpp notes.cpp
  COMMANDS kol.cpp)
