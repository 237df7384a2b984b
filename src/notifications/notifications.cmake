qalo_module(notifications
  CORE reminders.cpp reminder_service.cpp
  COMMANDS notifications.cpp)
