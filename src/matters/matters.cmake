qalo_module(matters
  CORE calendar_events.cpp inbox_conversions.cpp inbox_items.cpp manual_completion.cpp record_deletion.cpp tasks.cpp
  COMMANDS matters.cpp)
