qalo_module(reports
  CORE periods.cpp schedule_state.cpp report_store.cpp inputs.cpp contract.cpp run.cpp
       brief_generation.cpp brief_snapshot.cpp brief_summary.cpp daily_briefs.cpp
  COMMANDS reports.cpp briefs.cpp)
