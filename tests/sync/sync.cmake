qalo_tests(sync formats_test.cpp capture_fold_test.cpp scenarios_test.cpp state_files_test.cpp random_sync_test.cpp
  settings_probe_test.cpp service_test.cpp blobs_test.cpp sync_commands_test.cpp two_programs_test.cpp batches_test.cpp cloud_drive_test.cpp
  record_spool_test.cpp chunk_reader_test.cpp table_facts_test.cpp drive_client_test.cpp)
qalo_tests(support syncthing_instance.cpp)
