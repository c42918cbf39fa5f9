# libFuzzer targets need clang, while the tree builds with g++. The main build therefore builds
# the fuzz targets in a second, clang-compiled build of the same tree (an ExternalProject in
# <build>/fuzz-build with VORN_FUZZ_ONLY=ON) and registers one bounded ctest run per target.
#
#   vorn_fuzz(<name> SOURCES ... DEPS ... [CORPUS dir] [SECONDS n])
#
# In the fuzz build it makes executable fuzz_<name> (libFuzzer + ASan + UBSan, with every library
# instrumented); in the main build it adds the ctest "fuzz_<name>" that runs it for SECONDS
# (default 20) over a copy of CORPUS (default fuzz/<name>/corpus).

set(VORN_FUZZ_BUILD_DIR ${CMAKE_BINARY_DIR}/fuzz-build)

function(vorn_fuzz name)
  cmake_parse_arguments(ARG "" "CORPUS;SECONDS" "SOURCES;DEPS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS 20)
  endif()
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/corpus)
  endif()
  if(VORN_FUZZ_ONLY)
    add_executable(fuzz_${name} ${ARG_SOURCES})
    vorn_target_flags(fuzz_${name})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(fuzz_${name} PRIVATE ${ARG_DEPS})
    add_dependencies(fuzz_targets fuzz_${name})
  else()
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${CMAKE_CURRENT_BINARY_DIR})
    set(exe ${VORN_FUZZ_BUILD_DIR}/${rel}/fuzz_${name})
    add_test(NAME fuzz_${name}
      COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzz.sh ${exe} ${ARG_CORPUS} ${ARG_SECONDS})
    set_tests_properties(fuzz_${name} PROPERTIES TIMEOUT 300 LABELS fuzz)
  endif()
endfunction()

if(VORN_FUZZ_ONLY)
  add_custom_target(fuzz_targets)
elseif(VORN_BUILD_FUZZ)
  find_program(VORN_CLANG_CXX clang++ REQUIRED)
  find_program(VORN_CLANG_C clang REQUIRED)
  include(ExternalProject)
  ExternalProject_Add(vorn_fuzz_build
    SOURCE_DIR ${CMAKE_SOURCE_DIR}
    BINARY_DIR ${VORN_FUZZ_BUILD_DIR}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
      -DCMAKE_C_COMPILER=${VORN_CLANG_C}
      -DCMAKE_CXX_COMPILER=${VORN_CLANG_CXX}
      -DCMAKE_BUILD_TYPE=RelWithDebInfo
      -DVORN_FUZZ_ONLY=ON
      -DVORN_PCH=${VORN_PCH}
      -DVORN_DEBUG_INFO=${VORN_DEBUG_INFO}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${VORN_FUZZ_BUILD_DIR} --target fuzz_targets
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    USES_TERMINAL_BUILD ON)
endif()
