/*
 * Hands each thread its own latency logger, built in place on that thread's first call.
 */
#include "network/perf_logger.h"

#include <pthread.h>

#include <string>

namespace zumet::vorn::network {

common::PerfLogger& ThreadPerfLogger() {
    thread_local common::PerfLogger perf_logger(
        std::to_string(static_cast<unsigned long>(pthread_self())), 0, kNetPerfPointCount);
    return perf_logger;
}

}  // namespace zumet::vorn::network
