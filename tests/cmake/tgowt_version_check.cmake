# cmake -DFOUND=<version> -DALLOW=<ON|OFF> -P tgowt_version_check.cmake:
# the configure-time check of the libtgowt-dev version on its own.
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/NqwTgowtVersion.cmake)
if(FOUND STREQUAL "expected")
  set(FOUND "${NQW_TGOWT_VERSION}")
endif()
nqw_check_tgowt_version("${FOUND}" ${ALLOW})
message(STATUS "tgowt version accepted")
