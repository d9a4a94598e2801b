# The channel: control protocol, construction, run loop and the in-memory pipe.
add_library(nqw_channel STATIC
  ${CMAKE_CURRENT_LIST_DIR}/message_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/memory_pipe.cpp
  ${CMAKE_CURRENT_LIST_DIR}/control_message.cpp
  ${CMAKE_CURRENT_LIST_DIR}/redaction.cpp
  ${CMAKE_CURRENT_LIST_DIR}/credentials.cpp
  ${CMAKE_CURRENT_LIST_DIR}/handoff.cpp
)
target_link_libraries(nqw_channel PUBLIC nqw_core nqw_asio fmt::fmt nlohmann_json::nlohmann_json
                      CURL::libcurl OpenSSL::Crypto)
if(TARGET nqw_frame)
  target_link_libraries(nqw_channel PUBLIC nqw_frame)
endif()
