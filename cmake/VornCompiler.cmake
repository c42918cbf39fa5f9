# Compiler launcher, warnings and sanitizers for the whole tree.

# ccache caches the users of a precompiled header only with these two kinds of sloppiness: it
# then trusts that the header was built with the definitions its users see (VornTargets.cmake
# makes sure of that) and ignores __TIME__ and __DATE__ inside it.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER env CCACHE_SLOPPINESS=pch_defines,time_macros ${CCACHE_PROGRAM})
endif()

# LLVM's linker: a test program with its debug information links in a third of the time
# GNU ld takes, and the tree links some fifty programs.
add_link_options(-fuse-ld=lld)

# Warnings apply to our own targets only (vorn_target_flags), never to generated protobuf code.
set(VORN_WARNING_FLAGS -Wall -Wextra -Werror)

if(VORN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(VORN_SANITIZER_ADDRESS=1)
elseif(VORN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
  add_compile_definitions(VORN_SANITIZER_THREAD=1)
elseif(NOT VORN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VORN_SANITIZE must be empty, 'address' or 'thread'")
endif()

# Debug information. "full" (the default) serves a debugger; "lines" keeps line tables and
# function names only, which is all that backtraces, sanitizer reports and profiles read, and
# compiles about a fifth faster with a third of the disk (scripts/build.sh picks it for CI).
set(VORN_DEBUG_INFO "full" CACHE STRING "Debug information: full or lines")
if(VORN_DEBUG_INFO STREQUAL "full")
  add_compile_options(-g)
elseif(VORN_DEBUG_INFO STREQUAL "lines")
  add_compile_options(-g1)
else()
  message(FATAL_ERROR "VORN_DEBUG_INFO must be 'full' or 'lines'")
endif()

# The fuzz build instruments every library for coverage and checks memory and undefined
# behaviour; the fuzz targets add libFuzzer's main at link time.
if(VORN_FUZZ_ONLY)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
