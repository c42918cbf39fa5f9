# Helpers that give every library, test, benchmark and fuzz target the same shape.
#
#   vorn_library(<name> SOURCES ... [DEPS ...])          static library vorn_<name>
#   vorn_proto_library(<name> PROTOS ... [DEPS ...])     generated code as static library vorn_<name>
#   vorn_test(<name> SOURCES ... [DEPS ...] [TIMEOUT s] [ARGS ...])
#                                                        GoogleTest executable vorn_<name>_test, one ctest
#   vorn_test_run(<name> TARGET exe ...)                  a further ctest entry over a test executable
#   vorn_bench(<name> SOURCES ... [DEPS ...])            Google Benchmark executable bench_<name>
#
# Every target sees the source root (src/) and the generated-code root on its include path, so
# headers are included by their path below src/, e.g. "common/error.h"; src/include holds
# vorn_log.h, included as "vorn_log.h".
#
# Precompiled headers (option VORN_PCH, on by default). Most of the compile time of a file is
# spent parsing the same third-party headers: the standard library, Boost.Log behind vorn_log.h,
# the protobuf runtime behind every .pb.h, and GoogleTest in tests. They are compiled once per
# build tree into two precompiled headers, one for code and one for tests (VORN_PCH_HEADERS and
# VORN_TEST_PCH_HEADERS below), which every target reuses:
#   - vorn_target_flags() gives a target the code header; vorn_library, vorn_bench and the fuzz
#     targets call it, so a new library gets it with nothing more;
#   - vorn_test() gives its program the test header; a GoogleTest program made by hand takes it
#     with one line after vorn_target_flags:   vorn_precompiled_headers(<target> TEST)
# The lists hold headers from outside the tree only: editing our own headers never rebuilds a
# precompiled header. Since the headers are force-included, a file that forgets an include of
# the standard library may still compile here: `scripts/build.sh --no-pch` builds without them.
# g++ before 13 drops the `#pragma GCC diagnostic` state of a precompiled header. libstdc++'s
# <bits/char_traits.h> silences with it the false -Warray-bounds, -Wstringop-overflow and
# -Wstringop-overread that inlined string code raises at -O2; under a precompiled header they
# would reach our files and fail the build. There those three stay warnings but are no errors
# (VORN_PCH_LOST_PRAGMA_FLAGS); the `--no-pch` build keeps them errors.

set(VORN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VORN_GENERATED_DIR})

set(VORN_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <set>
  <sstream> <string> <string_view> <thread> <unordered_map> <vector>
  <boost/log/sources/global_logger_storage.hpp> <boost/log/sources/record_ostream.hpp>
  <boost/log/sources/severity_channel_logger.hpp> <boost/log/trivial.hpp>
  <google/protobuf/generated_message_bases.h> <google/protobuf/generated_message_reflection.h>
  <google/protobuf/message.h> <google/protobuf/service.h>
)
set(VORN_TEST_PCH_HEADERS ${VORN_PCH_HEADERS} <gtest/gtest.h>)

# The targets that own the two precompiled headers. A precompiled header is only valid under
# the same options and definitions as its users: both get the tree-wide ones (warnings, language
# level, sanitizers, the shared-library definitions of VornDependencies.cmake).
if(VORN_PCH)
  file(WRITE ${CMAKE_BINARY_DIR}/vorn_pch_host.cc "")
  add_library(vorn_pch_code OBJECT ${CMAKE_BINARY_DIR}/vorn_pch_host.cc)
  target_compile_options(vorn_pch_code PRIVATE ${VORN_WARNING_FLAGS})
  target_link_libraries(vorn_pch_code PRIVATE protobuf::libprotobuf)
  target_precompile_headers(vorn_pch_code PRIVATE ${VORN_PCH_HEADERS})
  add_library(vorn_pch_test OBJECT ${CMAKE_BINARY_DIR}/vorn_pch_host.cc)
  target_compile_options(vorn_pch_test PRIVATE ${VORN_WARNING_FLAGS})
  target_link_libraries(vorn_pch_test PRIVATE protobuf::libprotobuf GTest::gtest)
  target_precompile_headers(vorn_pch_test PRIVATE ${VORN_TEST_PCH_HEADERS})
endif()

if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(VORN_PCH_LOST_PRAGMA_FLAGS
    -Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread)
endif()

# vorn_precompiled_headers(<target> CODE|TEST): <target> reuses the code or the test header.
# The choice takes effect once the whole tree is known (vorn_apply_precompiled_headers).
function(vorn_precompiled_headers target kind)
  if(NOT VORN_PCH)
    return()
  endif()
  string(TOLOWER ${kind} kind)
  set_property(TARGET ${target} PROPERTY VORN_PCH_FROM vorn_pch_${kind})
  set_property(GLOBAL APPEND PROPERTY VORN_PCH_TARGETS ${target})
endfunction()

# A target that inherits compile options other than definitions from a dependency (DPDK's
# -march=corei7 and forced rte_config.h reach vorn_tcpstack and the programs that link DPDK)
# cannot use a header precompiled without them: it parses its headers itself. Usage
# requirements travel through the plain entries of LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES,
# not through $<LINK_ONLY:...> (the private dependencies of a static library).
function(vorn_apply_precompiled_headers)
  get_property(targets GLOBAL PROPERTY VORN_PCH_TARGETS)
  list(REMOVE_DUPLICATES targets)
  foreach(target IN LISTS targets)
    get_target_property(queue ${target} LINK_LIBRARIES)
    set(seen)
    set(usable TRUE)
    while(queue AND usable)
      list(POP_FRONT queue dependency)
      if(NOT TARGET ${dependency} OR dependency IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${dependency})
      # Definitions given as options (GoogleTest's -DGTEST_HAS_PTHREAD=1) are the hosts' too.
      get_target_property(options ${dependency} INTERFACE_COMPILE_OPTIONS)
      if(options)
        list(FILTER options EXCLUDE REGEX "^-D")
      endif()
      if(options)
        set(usable FALSE)
      endif()
      get_target_property(links ${dependency} INTERFACE_LINK_LIBRARIES)
      if(links)
        list(APPEND queue ${links})
      endif()
    endwhile()
    if(usable)
      get_target_property(host ${target} VORN_PCH_FROM)
      set_property(TARGET ${target} PROPERTY PRECOMPILE_HEADERS_REUSE_FROM ${host})
      target_compile_options(${target} PRIVATE ${VORN_PCH_LOST_PRAGMA_FLAGS})
    endif()
  endforeach()
endfunction()
if(VORN_PCH)
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL vorn_apply_precompiled_headers)
endif()

function(vorn_target_flags target)
  target_compile_options(${target} PRIVATE ${VORN_WARNING_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/include ${VORN_GENERATED_DIR})
  vorn_precompiled_headers(${target} CODE)
endfunction()

function(vorn_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(vorn_${name} STATIC ${ARG_SOURCES})
  vorn_target_flags(vorn_${name})
  target_link_libraries(vorn_${name} PUBLIC ${ARG_DEPS})
endfunction()

# Generates C++ from .proto files given relative to src/, so that a file src/store/x.proto is
# imported as "store/x.proto" and its header included as "store/x.pb.h".
function(vorn_proto_library name)
  cmake_parse_arguments(ARG "" "" "PROTOS;DEPS" ${ARGN})
  set(sources)
  foreach(proto IN LISTS ARG_PROTOS)
    get_filename_component(abs ${proto} ABSOLUTE)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/src ${abs})
    string(REGEX REPLACE "\\.proto$" "" stem ${rel})
    set(cc ${VORN_GENERATED_DIR}/${stem}.pb.cc)
    set(h ${VORN_GENERATED_DIR}/${stem}.pb.h)
    add_custom_command(
      OUTPUT ${cc} ${h}
      COMMAND protobuf::protoc --cpp_out=${VORN_GENERATED_DIR} -I${CMAKE_SOURCE_DIR}/src ${abs}
      DEPENDS ${abs} protobuf::protoc
      COMMENT "protoc ${rel}"
      VERBATIM)
    list(APPEND sources ${cc})
  endforeach()
  add_library(vorn_${name} STATIC ${sources})
  target_include_directories(vorn_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${VORN_GENERATED_DIR})
  target_link_libraries(vorn_${name} PUBLIC protobuf::libprotobuf ${ARG_DEPS})
  vorn_precompiled_headers(vorn_${name} CODE)
endfunction()

# Environment of every ctest entry over a test program: under a --tsan build the suppressions of
# tests/tsan.supp (inherited by the programs a test starts). Entries made with add_test directly
# set it as well.
set(VORN_TEST_ENVIRONMENT
  "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1 allocator_may_return_null=1")

function(vorn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ARGS" ${ARGN})
  set(exe vorn_${name}_test)
  add_executable(${exe} ${ARG_SOURCES})
  vorn_target_flags(${exe})
  vorn_precompiled_headers(${exe} TEST)
  target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  vorn_test_run(${name} TARGET ${exe} TIMEOUT "${ARG_TIMEOUT}" ARGS ${ARG_ARGS})
endfunction()

# One ctest entry over a test executable: vorn_test_run(<name> TARGET <exe> [TIMEOUT s]
# [WRAPPER cmd...] [ARGS ...]). WRAPPER runs before the network namespace is made (for example
# scripts/hugepages.sh reserve N); ARGS go to the test program.
function(vorn_test_run name)
  cmake_parse_arguments(ARG "" "TARGET;TIMEOUT" "WRAPPER;ARGS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # Each test program gets a network namespace of its own, so parallel programs never collide
  # on a port (the sandbox of scripts/test.sh gives the rights to make one).
  add_test(NAME ${name} COMMAND ${ARG_WRAPPER} ${CMAKE_SOURCE_DIR}/scripts/netns-run.sh
    $<TARGET_FILE:${ARG_TARGET}> ${ARG_ARGS})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS unit
    ENVIRONMENT "${VORN_TEST_ENVIRONMENT}")
endfunction()

function(vorn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  vorn_target_flags(bench_${name})
  target_include_directories(bench_${name} PRIVATE ${CMAKE_SOURCE_DIR}/bench)
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
