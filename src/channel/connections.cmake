# Connection records, backend tasks and their teardown.
add_library(nqw_connections STATIC
  ${CMAKE_CURRENT_LIST_DIR}/models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connect_as.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials_url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials_handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connections.cpp
  ${CMAKE_CURRENT_LIST_DIR}/db_proxy_handshake.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connections_open.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connections_setup.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server.cpp
  ${CMAKE_CURRENT_LIST_DIR}/server_tasks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/connections_wiring.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handler_event_sink.cpp ${CMAKE_CURRENT_LIST_DIR}/handler_sessions.cpp)
target_link_libraries(nqw_connections PUBLIC nqw_core OpenSSL::Crypto ZLIB::ZLIB CURL::libcurl nqw_drelm_protocol nqw_drelm_guacd
                      nqw_drelm_handlers nqw_qel_socks5)
foreach(lib nqw_frame nqw_channel)
  if(TARGET ${lib})
    target_link_libraries(nqw_connections PUBLIC ${lib})
  endif()
endforeach()
