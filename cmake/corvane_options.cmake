# Compile options shared by every target of the project, so that one
# precompiled header can be reused by all of them.
add_library(corvane_options INTERFACE)
target_compile_features(corvane_options INTERFACE cxx_std_20)
target_compile_options(corvane_options INTERFACE -Wall -Wextra -pthread
  # Debug builds (the tests) fail on warnings; optimised builds only warn, since
  # GCC 12 reports false positives at -O3.
  $<$<CONFIG:Debug>:-Werror -Wno-error=deprecated-declarations>)
# GMime's pkg-config flags add these two; every target carries them so the one
# precompiled header stays valid for targets that link GMime.
target_compile_definitions(corvane_options INTERFACE
  _LARGEFILE64_SOURCE
  CORVANE_VERSION="${PROJECT_VERSION}"
  $<$<BOOL:${CORVANE_PACKAGED}>:CORVANE_PACKAGED=1>
  $<$<BOOL:${CORVANE_INSTALLED}>:CORVANE_INSTALLED=1>)

# GCC collects its garbage from a heap of a size set by the machine's memory,
# and our largest units (Beast's coroutines, JSON-heavy tests) then spend a
# tenth of their compile time collecting, and up to a third on a machine
# busy with other work. A larger first heap avoids most collections; it is
# sized so that one such heap per core takes at most half the memory.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  cmake_host_system_information(RESULT _corvane_mib QUERY TOTAL_PHYSICAL_MEMORY)
  cmake_host_system_information(RESULT _corvane_cores QUERY NUMBER_OF_LOGICAL_CORES)
  math(EXPR _corvane_heap_kib "${_corvane_mib} * 1024 / (2 * ${_corvane_cores})")
  if(_corvane_heap_kib GREATER 1048576)
    set(_corvane_heap_kib 1048576)
  endif()
  if(_corvane_heap_kib GREATER 131072)
    target_compile_options(corvane_options INTERFACE --param=ggc-min-heapsize=${_corvane_heap_kib})
  endif()
endif()

# LLVM's linker where installed: the test programs link in seconds instead of
# half a minute each.
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" CORVANE_HAVE_LLD)
if(CORVANE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(CORVANE_SANITIZE)
  string(REPLACE ";" "," _corvane_san "${CORVANE_SANITIZE}")
  target_compile_options(corvane_options INTERFACE -fsanitize=${_corvane_san} -fno-omit-frame-pointer)
  target_link_options(corvane_options INTERFACE -fsanitize=${_corvane_san})
endif()

# Adds a library made of every .cpp in the current folder. A folder without
# sources yet becomes an interface library so dependants link it already.
# SOURCES names the files instead (a folder that holds two libraries), and
# EXCLUDE leaves files of the folder to another library.
function(corvane_folder_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;SOURCES;EXCLUDE" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE _sources)
  else()
    file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  foreach(_excluded IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  if(_sources)
    add_library(${name} STATIC ${_sources})
    target_link_libraries(${name} PUBLIC corvane_options ${ARG_DEPS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    if(TARGET corvane_core AND NOT name STREQUAL "corvane_core")
      target_precompile_headers(${name} REUSE_FROM corvane_core)
    endif()
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE corvane_options ${ARG_DEPS})
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()

# The allocator of the daemon's programs. glibc grows each thread's heap a
# page at a time (a system call and a page fault per 4 KB), which the web
# server's thread pays for every connection when thousands open at once;
# jemalloc takes memory in large extents and keeps freed memory for reuse
# (its settings: daemon_allocator.cpp).
# Sanitizers bring their own allocator, so those builds keep the default.
if(NOT CORVANE_SANITIZE)
  find_library(CORVANE_JEMALLOC NAMES jemalloc REQUIRED)
endif()
function(corvane_use_daemon_allocator target)
  if(CORVANE_JEMALLOC)
    target_link_libraries(${target} PRIVATE ${CORVANE_JEMALLOC})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/daemon_allocator.cpp)
  endif()
endfunction()
