# Model output contracts: the strict readers and checks every model answer passes,
# readable documents and their store, the prompt header and the translation task.
qalo_module(contracts
  CORE code_fence.cpp expert_organization.cpp knowledge_answer.cpp model_output.cpp prompt_header.cpp proposal_payload.cpp
       readable_document.cpp readable_documents.cpp record_quote.cpp report_finding.cpp secretary_output.cpp translation.cpp
       translation_task.cpp workbench_answer.cpp
  COMMANDS contracts.cpp)

# A libFuzzer build (clang): the core is instrumented for the target in tests/contracts.
option(QALO_FUZZ "Build the contracts libFuzzer target (clang)" OFF)
if(QALO_FUZZ)
  target_compile_options(qalo_core PRIVATE -fsanitize=fuzzer-no-link,address)
endif()
