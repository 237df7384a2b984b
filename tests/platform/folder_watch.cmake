# Tests of the recursive folder watcher, on real inotify.
target_sources(qalo_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/folder_watch_test.cpp)
