# Backup archives, the backup service, restore and storage maintenance.
qalo_module(backup
  CORE archive.cpp destination.cpp restore.cpp restore_apply.cpp service.cpp settings.cpp storage_cleanup.cpp storage_usage.cpp writer.cpp
  COMMANDS backup.cpp)
