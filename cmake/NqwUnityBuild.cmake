# Unity builds for our libraries and the GoogleTest executables: their units
# sit on top of the same heavy instantiations (Asio coroutines, fmt, json,
# GoogleTest), which a batch compiles once instead of once per file.
# File-local names (anonymous namespaces, statics) of a library are unique
# within it: of several files with a log target constant, one calls it
# kTarget and the others name theirs after the file (kRuntimeTarget). A test file whose file-local names (or using-directives) clash
# with another file of its binary is compiled alone: list it below.
option(NQW_UNITY "compile our libraries and test executables as unity batches" ON)
set(NQW_UNITY_BATCH 16 CACHE STRING "source files per unity batch of a library")
# A test executable's files share more (GoogleTest, fixtures, the helpers of
# its folder) than a library's, and none is large: one batch each.
set(NQW_UNITY_TEST_BATCH 32 CACHE STRING "source files per unity batch of a test executable")
set(nqw_unity_alone
  tests/cpp/tube_webrtc/channel_over_data_channel_test.cpp)
list(TRANSFORM nqw_unity_alone PREPEND ${PROJECT_SOURCE_DIR}/)

# Called once after every folder is added (like nqw_precompile_all), so new
# libraries and test executables take part without lines of their own.
function(nqw_unity_build)
  if(NOT NQW_UNITY)
    return()
  endif()
  nqw_collect_targets(targets ${PROJECT_SOURCE_DIR})
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    get_target_property(links ${target} LINK_LIBRARIES)
    get_target_property(dir ${target} SOURCE_DIR)
    if(NOT links)
      set(links "")
    endif()
    cmake_path(RELATIVE_PATH dir BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE rel)
    get_target_property(sources ${target} SOURCES)
    list(LENGTH sources count)
    set(ours_lib OFF)
    if(type MATCHES "^(STATIC|OBJECT)_LIBRARY$" AND rel MATCHES "^(src|libs)/" AND count GREATER 1)
      set(ours_lib ON)
    endif()
    set(test_exe OFF)
    if(type STREQUAL "EXECUTABLE" AND ("GTest::gtest" IN_LIST links OR "GTest::gtest_main" IN_LIST links))
      set(test_exe ON)
    endif()
    set(batch ${NQW_UNITY_BATCH})
    if(test_exe)
      set(batch ${NQW_UNITY_TEST_BATCH})
    endif()
    if(ours_lib OR test_exe)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
      # GCC takes an included .cpp for a header and warns about each fixture
      # in an anonymous namespace; in a batch that is no ODR hazard.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
      foreach(source IN LISTS sources)
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE path)
        if(path IN_LIST nqw_unity_alone)
          set_source_files_properties(${path} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  endforeach()
endfunction()
