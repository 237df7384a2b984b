qalo_module(analysis
  CORE analysis_input.cpp brief.cpp brief_bullets.cpp catalogs.cpp collect.cpp coverage.cpp directions.cpp documents.cpp
       persist_result.cpp proposal_validation.cpp request_scope.cpp round_history.cpp schedule_state.cpp snapshot.cpp
       work_draft.cpp)
