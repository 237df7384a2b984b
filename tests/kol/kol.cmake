qalo_tests(kol experts_test.cpp expert_deletion_test.cpp expert_evidence_test.cpp)
