# The channel: control protocol, construction, run loop and the in-memory pipe.
add_library(nqw_channel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/message_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handoff.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/socks5_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/core.cpp
  ${CMAKE_CURRENT_LIST_DIR}/close_path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/frame_handling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/upload_accelerator.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host_handler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/size_signal.cpp
)
# The connection record and its teardown come from the connections fragment,
# included after this one; the name resolves when the build is generated.
target_link_libraries(nqw_channel PUBLIC nqw_core nqw_frame nqw_drelm_protocol nqw_drelm_guacd nqw_qel_socks5 nqw_connections nqw_asio
                      fmt::fmt nlohmann_json::nlohmann_json CURL::libcurl OpenSSL::Crypto)
