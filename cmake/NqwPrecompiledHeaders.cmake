# Precompiled headers for the heavy third-party headers nearly every unit
# includes (Asio, fmt, nlohmann-json, GoogleTest; libwebrtc for the stack
# layer only). Each set is compiled once per configuration by its first
# target and reused by the others: a PCH only works for units compiled with
# the same flags, so static libraries (-fPIC), executables (-fPIE) and
# hidden-visibility code each have a set of their own.
# Off by default under ccache: GCC writes a different PCH on every build, so
# each new build folder would miss the cache for every unit that uses one.
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(nqw_pch_default OFF)
else()
  set(nqw_pch_default ON)
endif()
option(NQW_PCH "precompile heavy third-party headers" ${nqw_pch_default})

set(nqw_pch_std
  <algorithm> <array> <atomic> <chrono> <cstddef> <cstdint> <cstring> <deque> <functional> <map>
  <memory> <mutex> <optional> <span> <string> <string_view> <thread> <utility> <vector>)
set(nqw_pch_asio_fmt_json
  <asio/any_io_executor.hpp> <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/detached.hpp>
  <asio/experimental/awaitable_operators.hpp> <asio/io_context.hpp> <asio/ip/tcp.hpp>
  <asio/post.hpp> <asio/read.hpp> <asio/redirect_error.hpp> <asio/steady_timer.hpp>
  <asio/strand.hpp> <asio/this_coro.hpp> <asio/use_awaitable.hpp> <asio/write.hpp>
  <fmt/format.h> <nlohmann/json.hpp>)
set(nqw_pch_headers_lib ${nqw_pch_std} ${nqw_pch_asio_fmt_json})
set(nqw_pch_headers_test ${nqw_pch_std} ${nqw_pch_asio_fmt_json} <gtest/gtest.h> <gmock/gmock.h>)
# Python.h goes first: it sets feature macros the standard headers read.
set(nqw_pch_headers_python <pybind11/pybind11.h> ${nqw_pch_std} ${nqw_pch_asio_fmt_json})
set(nqw_pch_headers_webrtc ${nqw_pch_std} ${nqw_pch_asio_fmt_json}
  "\"api/data_channel_interface.h\"" "\"api/jsep.h\"" "\"api/peer_connection_interface.h\""
  "\"rtc_base/thread.h\"")

set(nqw_pch_links_lib nqw_asio fmt::fmt nlohmann_json::nlohmann_json)
set(nqw_pch_links_test ${nqw_pch_links_lib} GTest::gtest GTest::gmock)

# nqw_precompile(<target> <set>): <set> is lib, test, python or webrtc.
# The lib and test sets are compiled by a small target of their own, so the
# targets reusing them wait for the PCH only, not for a whole library or test
# binary. One such target per kind of binary and set of compile options (the
# fuzzers' instrumentation gets a PCH of its own). The python and webrtc sets
# have a single user, which compiles its own.
function(nqw_precompile target set)
  if(NOT DEFINED nqw_pch_links_${set})
    get_property(owner GLOBAL PROPERTY nqw_pch_owner_${set})
    if(owner)
      target_precompile_headers(${target} REUSE_FROM ${owner})
    else()
      set_property(GLOBAL PROPERTY nqw_pch_owner_${set} ${target})
      target_precompile_headers(${target} PRIVATE ${nqw_pch_headers_${set}})
    endif()
    return()
  endif()
  get_target_property(type ${target} TYPE)
  get_target_property(options ${target} COMPILE_OPTIONS)
  string(MD5 key "${set};${type};${options}")
  string(SUBSTRING ${key} 0 8 key)
  set(owner nqw_pch_${set}_${key})
  if(NOT TARGET ${owner})
    set(source ${CMAKE_BINARY_DIR}/nqw_pch/${owner}.cpp)
    if(type STREQUAL "EXECUTABLE")
      file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
      add_executable(${owner} ${source})
    else()
      file(CONFIGURE OUTPUT ${source} CONTENT "// Only compiles the precompiled header.\n")
      add_library(${owner} STATIC ${source})
    endif()
    if(options)
      set_property(TARGET ${owner} PROPERTY COMPILE_OPTIONS "${options}")
    endif()
    target_link_libraries(${owner} PRIVATE ${nqw_pch_links_${set}})
    target_precompile_headers(${owner} PRIVATE ${nqw_pch_headers_${set}})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()

function(nqw_collect_targets out dir)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    nqw_collect_targets(below ${sub})
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives every target of the project its set; called once after every folder
# is added, so new libraries and tests take part without lines of their own.
# Static libraries take the libwebrtc set when they link the archive; test
# executables the GoogleTest set; the hidden-visibility module objects the
# pybind11 set. Other object libraries, benches and modules have too few
# units to repay a PCH.
function(nqw_precompile_all)
  if(NOT NQW_PCH)
    return()
  endif()
  nqw_collect_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(visibility ${target} CXX_VISIBILITY_PRESET)
    if(NOT links)
      set(links "")
    endif()
    set(set "")
    if(type STREQUAL "STATIC_LIBRARY")
      if("tg_owt::tg_owt" IN_LIST links)
        set(set webrtc)
      else()
        set(set lib)
      endif()
    elseif(type STREQUAL "OBJECT_LIBRARY" AND visibility STREQUAL "hidden"
           AND "pybind11::pybind11" IN_LIST links)
      set(set python)
    elseif(type STREQUAL "EXECUTABLE" AND NOT "Python3::Python" IN_LIST links
           AND ("GTest::gtest" IN_LIST links OR "GTest::gtest_main" IN_LIST links))
      set(set test)
    endif()
    if(set)
      nqw_precompile(${target} ${set})
    endif()
  endforeach()
endfunction()

# When a PCH is asked for under ccache anyway: ccache caches units that
# include one only when told to overlook its macros and time stamps.
if(NQW_PCH)
  foreach(lang C CXX)
    set(launcher "${CMAKE_${lang}_COMPILER_LAUNCHER}")
    if(launcher MATCHES "ccache" AND NOT launcher MATCHES "CCACHE_SLOPPINESS")
      set(CMAKE_${lang}_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env
          CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime ${launcher})
    endif()
  endforeach()
endif()
