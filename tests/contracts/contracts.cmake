qalo_tests(contracts answers_test.cpp fuzz_entry.cpp fuzz_test.cpp readable_document_test.cpp
  readable_documents_test.cpp secretary_output_test.cpp translation_task_test.cpp translation_test.cpp)
target_compile_definitions(qalo_tests PRIVATE QALO_FUZZ_CORPUS="${CMAKE_CURRENT_SOURCE_DIR}/contracts/fuzz_corpus")

# The libFuzzer target over the same entry: -DQALO_FUZZ=ON with clang.
if(QALO_FUZZ)
  add_executable(contracts_fuzz contracts/contracts_fuzz.cpp contracts/fuzz_entry.cpp)
  target_include_directories(contracts_fuzz PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_options(contracts_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_options(contracts_fuzz PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(contracts_fuzz PRIVATE qalo_core)
endif()
