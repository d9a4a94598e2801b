# Connection records, backend tasks and their teardown.
add_library(nqw_connections STATIC
  ${CMAKE_CURRENT_LIST_DIR}/conn_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/models.cpp)
target_link_libraries(nqw_connections PUBLIC nqw_core)
foreach(lib nqw_frame nqw_channel)
  if(TARGET ${lib})
    target_link_libraries(nqw_connections PUBLIC ${lib})
  endif()
endforeach()
