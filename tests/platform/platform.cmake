qalo_tests(platform autostart_test.cpp browser_window_test.cpp credentials_secret_test.cpp desktop_test.cpp
  devtools_pipe_test.cpp
  folder_watch_test.cpp opener_test.cpp process_test.cpp single_instance_test.cpp)
