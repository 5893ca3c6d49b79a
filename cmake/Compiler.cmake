# Warnings for our own targets, and a compiler cache that survives fresh clones.
add_library(tivok_warnings INTERFACE)
target_compile_options(tivok_warnings INTERFACE -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT DEFINED CMAKE_CXX_COMPILER_LAUNCHER)
  if(DEFINED ENV{XDG_CACHE_HOME})
    set(_cache_home "$ENV{XDG_CACHE_HOME}")
  else()
    set(_cache_home "$ENV{HOME}/.cache")
  endif()
  set(_launcher ${CMAKE_COMMAND} -E env "CCACHE_DIR=${_cache_home}/tivok-derizur/ccache"
      "CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}" CCACHE_NOHASHDIR=1 ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
