# cmake -DROOT=<source folder> -P task_start_check.cmake: fails when code
# outside the core toolkit (ROOT/core) starts a task with asio::detached,
# which drops whatever the task throws. Such a task is owned and joined
# (core::TaskHandle, core::TaskGroup) or started with core::spawn_logged.
file(GLOB_RECURSE sources "${ROOT}/*.cpp" "${ROOT}/*.hpp")
set(found "")
foreach(f IN LISTS sources)
  file(RELATIVE_PATH rel "${ROOT}" "${f}")
  if(rel MATCHES "^core/")
    continue()
  endif()
  file(STRINGS "${f}" hits REGEX "asio::detached")
  foreach(line IN LISTS hits)
    string(STRIP "${line}" line)
    list(APPEND found "${rel}: ${line}")
  endforeach()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "tasks started with asio::detached (use core::spawn_logged or an owned handle):\n  ${text}")
endif()
message(STATUS "no task started with asio::detached outside core")
