# Texts that describe this build, handed to the engine as compile definitions
# so that diagnostics report the real compiler, target and profile.
# The compiler's own version line, e.g. "g++ (Debian 12.2.0-14+deb12u1) 12.2.0".
execute_process(COMMAND ${CMAKE_CXX_COMPILER} --version
                OUTPUT_VARIABLE lunor_compiler_banner ERROR_QUIET)
string(REGEX MATCH "^[^\n]*" LUNOR_COMPILER_VERSION "${lunor_compiler_banner}")
if(NOT LUNOR_COMPILER_VERSION)
  set(LUNOR_COMPILER_VERSION "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
endif()
# The target as arch-vendor-os-env: gcc's "x86_64-linux-gnu" names no vendor,
# so "unknown" is filled in ("x86_64-unknown-linux-gnu").
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE LUNOR_TARGET_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(LUNOR_TARGET_TRIPLE MATCHES "^([^-]+)-(linux)-(.+)$")
  set(LUNOR_TARGET_TRIPLE "${CMAKE_MATCH_1}-unknown-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}")
elseif(NOT LUNOR_TARGET_TRIPLE)
  set(LUNOR_TARGET_TRIPLE "${CMAKE_SYSTEM_PROCESSOR}-unknown-${CMAKE_SYSTEM_NAME}")
endif()
# The source revision: 12 hexadecimal digits, empty outside a git checkout.
find_package(Git QUIET)
set(LUNOR_GIT_SHA "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                  OUTPUT_VARIABLE LUNOR_GIT_SHA OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                  RESULT_VARIABLE lunor_git_result)
  if(NOT lunor_git_result EQUAL 0)
    set(LUNOR_GIT_SHA "")
  endif()
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(LUNOR_PROFILE "debug")
else()
  set(LUNOR_PROFILE "release")
endif()
