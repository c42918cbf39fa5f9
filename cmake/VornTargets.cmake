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

set(VORN_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${VORN_GENERATED_DIR})

function(vorn_target_flags target)
  target_compile_options(${target} PRIVATE ${VORN_WARNING_FLAGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/include ${VORN_GENERATED_DIR})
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
endfunction()

function(vorn_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;ARGS" ${ARGN})
  set(exe vorn_${name}_test)
  add_executable(${exe} ${ARG_SOURCES})
  vorn_target_flags(${exe})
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
    ENVIRONMENT "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp second_deadlock_stack=1 allocator_may_return_null=1")
endfunction()

function(vorn_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(bench_${name} ${ARG_SOURCES})
  vorn_target_flags(bench_${name})
  target_link_libraries(bench_${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
endfunction()
