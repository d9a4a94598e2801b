# Frame wire format, capabilities and fragmentation: pure code under the
# channel, built as its own library so it can be tested and fuzzed alone.
add_library(nqw_frame STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tube_protocol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capabilities.cpp
  ${CMAKE_CURRENT_LIST_DIR}/assembler.cpp)
target_link_libraries(nqw_frame PUBLIC nqw_core)
