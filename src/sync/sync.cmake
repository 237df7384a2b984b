qalo_module(sync CORE sync_error.cpp formats.cpp registry.cpp references.cpp rows.cpp fold.cpp fold_journal.cpp state_files.cpp
  record_spool.cpp merge.cpp merge_bookkeeping.cpp import.cpp conflicts.cpp settings.cpp probe.cpp blobs.cpp service.cpp
  COMMANDS sync.cpp)
