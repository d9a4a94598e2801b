# The data-channel wrapper: a WebRTC data channel as a channel's message pipe.
add_library(nqw_tube_data_channel STATIC ${CMAKE_CURRENT_SOURCE_DIR}/webrtc_data_channel.cpp)
target_link_libraries(nqw_tube_data_channel PUBLIC nqw_channel nqw_webrtc_stack nqw_core)
