# The libtgowt-dev build that src/webrtc/CMakeLists.txt (a member pulled out
# of the archive by name, a symbol weakened) and src/webrtc/stack/
# (sctp_overrides.cpp, ice_check_timeout.cpp, link_compat.cpp, archive_layout.cpp and its object
# sizes) were made for. Another build may link and still misbehave.
set(NQW_TGOWT_VERSION "0~git20230105.5098730+dfsg-2")

# The installed libtgowt-dev version as dpkg knows it; empty when it cannot tell.
function(nqw_installed_tgowt_version out)
  set(version "")
  find_program(NQW_DPKG_QUERY dpkg-query)
  if(NQW_DPKG_QUERY)
    execute_process(COMMAND ${NQW_DPKG_QUERY} -W "-f=\${Version}" libtgowt-dev
                    OUTPUT_VARIABLE version OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(version "")
    endif()
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# Stops configure unless `found` is NQW_TGOWT_VERSION; with `allow_other` a
# warning only.
function(nqw_check_tgowt_version found allow_other)
  if(found STREQUAL NQW_TGOWT_VERSION)
    return()
  endif()
  if(found STREQUAL "")
    set(found "unknown (dpkg-query found no libtgowt-dev)")
  endif()
  set(msg "libtgowt-dev is ${found}, but src/webrtc/CMakeLists.txt and src/webrtc/stack/ "
      "(sctp_overrides.cpp, ice_check_timeout.cpp, link_compat.cpp, archive_layout.cpp) were made for ${NQW_TGOWT_VERSION}. "
      "Check them against the new archive, then update NQW_TGOWT_VERSION in cmake/NqwTgowtVersion.cmake, "
      "or configure with -DNQW_ALLOW_OTHER_TGOWT=ON to build anyway.")
  if(allow_other)
    message(WARNING ${msg})
  else()
    message(FATAL_ERROR ${msg})
  endif()
endfunction()
