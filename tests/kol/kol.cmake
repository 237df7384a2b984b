qalo_tests(kol analysis_test.cpp drafts_test.cpp expert_evidence_test.cpp expert_evidence_list_test.cpp experts_test.cpp
           expert_deletion_test.cpp)
