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

# Boost.Log is linked dynamically; its headers need to know.
set_property(TARGET Boost::log APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_LOG_DYN_LINK)
set_property(TARGET Boost::log_setup APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS BOOST_LOG_DYN_LINK)
