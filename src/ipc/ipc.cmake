target_sources(qalo_ipc PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/args.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
)
include(${CMAKE_CURRENT_LIST_DIR}/transport.cmake)
