target_sources(qalo_ipc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ws_session.cpp
  ${CMAKE_CURRENT_LIST_DIR}/call_decoder.cpp
)
