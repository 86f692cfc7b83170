# Texts that describe this build, handed to the engine as compile definitions
# so that diagnostics report the real compiler, target and profile.
set(LUNOR_COMPILER_VERSION "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -dumpmachine
                OUTPUT_VARIABLE LUNOR_TARGET_TRIPLE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT LUNOR_TARGET_TRIPLE)
  set(LUNOR_TARGET_TRIPLE "${CMAKE_SYSTEM_PROCESSOR}-unknown-${CMAKE_SYSTEM_NAME}")
endif()
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(LUNOR_PROFILE "debug")
else()
  set(LUNOR_PROFILE "release")
endif()
