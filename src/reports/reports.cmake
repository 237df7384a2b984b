qalo_module(reports
  CORE periods.cpp schedule_state.cpp report_store.cpp inputs.cpp contract.cpp run.cpp
  COMMANDS reports.cpp)
