# Every third-party dependency, found once from Debian's packages (scripts/install-deps.sh).

find_package(Threads REQUIRED)
find_package(Protobuf 3.21 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS
  log log_setup thread filesystem system context coroutine json)
find_package(PkgConfig REQUIRED)
pkg_check_modules(GFLAGS REQUIRED IMPORTED_TARGET gflags)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(LIBCONFIG REQUIRED IMPORTED_TARGET libconfig)
pkg_check_modules(NUMA REQUIRED IMPORTED_TARGET numa)
# DPDK's flags force rte_config.h and -march=corei7, which its inline mempool and memcpy code
# needs; link it PRIVATE (and in the tests that call it) so that the rest of the tree keeps the
# x86-64 baseline. As an imported target its headers are system headers: no warnings of ours.
pkg_check_modules(DPDK REQUIRED IMPORTED_TARGET libdpdk)

# Boost.Log is linked dynamically; its headers need to know.
set_property(TARGET Boost::log APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_LOG_DYN_LINK)
set_property(TARGET Boost::log_setup APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_LOG_DYN_LINK)
