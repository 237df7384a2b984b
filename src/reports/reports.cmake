qalo_module(reports CORE periods.cpp schedule_state.cpp)
qalo_module(reports
  CORE brief_generation.cpp brief_snapshot.cpp brief_summary.cpp daily_briefs.cpp
  COMMANDS briefs.cpp)
