# Texts that describe this build, handed to the engine as compile definitions
# so that diagnostics report the real compiler, target and profile.
set(LUNOR_COMPILER_VERSION "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE LUNOR_TARGET_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT LUNOR_TARGET_TRIPLE)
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
