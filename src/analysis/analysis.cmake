qalo_module(analysis
  CORE analysis_input.cpp brief.cpp brief_bullets.cpp catalogs.cpp collect.cpp coverage.cpp directions.cpp
       directory_scan.cpp documents.cpp persist_result.cpp prompts.cpp proposal_validation.cpp request_scope.cpp
       reuse.cpp round_history.cpp run.cpp runs.cpp schedule_state.cpp snapshot.cpp snapshot_chars.cpp snapshot_text.cpp
       work_draft.cpp
  COMMANDS analysis.cpp)
