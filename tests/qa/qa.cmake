qalo_tests(qa answering_test.cpp corpus_test.cpp index_counts_test.cpp sessions_test.cpp)
