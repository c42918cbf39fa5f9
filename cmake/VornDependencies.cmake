# Every third-party dependency, found once from Debian's packages (scripts/install-deps.sh).

find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
set(VORN_BOOST_COMPONENTS log log_setup thread filesystem system context coroutine json)
find_package(Boost 1.81 REQUIRED COMPONENTS ${VORN_BOOST_COMPONENTS})
find_package(PkgConfig REQUIRED)
pkg_check_modules(GFLAGS REQUIRED IMPORTED_TARGET gflags)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)
pkg_check_modules(NUMA REQUIRED IMPORTED_TARGET numa)
pkg_check_modules(PCAP REQUIRED IMPORTED_TARGET libpcap)
# DPDK's flags force rte_config.h and -march=corei7, which its inline mempool and memcpy code
# needs; link it PRIVATE (and in the tests that call it) so that the rest of the tree keeps the
# x86-64 baseline. As an imported target its headers are system headers: no warnings of ours.
pkg_check_modules(DPDK REQUIRED IMPORTED_TARGET libdpdk)
pkg_check_modules(IBVERBS REQUIRED IMPORTED_TARGET libibverbs)

# Boost.Log is linked dynamically; its headers need to know.
set_property(TARGET Boost::log APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_LOG_DYN_LINK)
set_property(TARGET Boost::log_setup APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_LOG_DYN_LINK)

# The definitions that the shared Boost and fmt libraries ask of their users (BOOST_*_DYN_LINK,
# BOOST_*_NO_LIB, FMT_SHARED) apply to every target of the tree, not only to those that link
# the library: they only pick the shared form that the tree links anyway, and with one set of
# definitions everywhere one precompiled header (VornTargets.cmake) is valid in every target.
function(vorn_interface_definitions out)
  set(definitions)
  set(seen)
  set(queue ${ARGN})
  while(queue)
    list(POP_FRONT queue target)
    if(NOT TARGET ${target} OR target IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${target})
    get_target_property(target_definitions ${target} INTERFACE_COMPILE_DEFINITIONS)
    if(target_definitions)
      list(APPEND definitions ${target_definitions})
    endif()
    get_target_property(link ${target} INTERFACE_LINK_LIBRARIES)
    if(link)
      list(APPEND queue ${link})
    endif()
  endwhile()
  list(REMOVE_DUPLICATES definitions)
  set(${out} ${definitions} PARENT_SCOPE)
endfunction()
list(TRANSFORM VORN_BOOST_COMPONENTS PREPEND Boost:: OUTPUT_VARIABLE boost_targets)
vorn_interface_definitions(shared_library_definitions ${boost_targets} fmt::fmt)
add_compile_definitions(${shared_library_definitions})
