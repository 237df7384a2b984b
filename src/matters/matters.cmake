qalo_module(matters
  CORE calendar_events.cpp capture_context.cpp inbox_continuity.cpp inbox_conversions.cpp inbox_items.cpp list_filters.cpp manual_completion.cpp
       record_deletion.cpp tasks.cpp today.cpp waiting_items.cpp
  COMMANDS matters.cpp)
