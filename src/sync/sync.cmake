qalo_module(sync CORE sync_error.cpp formats.cpp registry.cpp references.cpp rows.cpp fold.cpp fold_journal.cpp table_facts.cpp
  state_io.cpp chunk_reader.cpp state_files.cpp export.cpp
  record_spool.cpp merge.cpp merge_bookkeeping.cpp import.cpp set_aside.cpp conflicts.cpp settings.cpp probe.cpp blobs.cpp service.cpp
  unfinished_connect.cpp
  COMMANDS sync.cpp)
