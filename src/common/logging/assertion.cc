// Failed assertions: the text on standard output, the stack trace, the log record, the signal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>

#include <boost/stacktrace.hpp>

#include "vorn_log.h"

namespace zumet::vorn::assertion {

namespace {
bool g_raise_abort = true;

const char* BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}
}  // namespace

bool RaiseAbort() {
    return g_raise_abort;
}

void SetRaiseAbort(bool raise_abort) {
    g_raise_abort = raise_abort;
}

void Fail(const char* condition, const char* file, int line, const char* signature,
          const char* function, bool fatal_only) {
    const bool abort = !fatal_only && RaiseAbort();
    std::printf(
        abort ? "vorn abort `%s' failed at %s:%d: %s.\n" : "vorn fatal `%s' failed at %s:%d: %s.\n",
        condition, BaseName(file), line, signature);
    // Standard output may be a pipe or a file, fully buffered: the signal would lose the line.
    std::fflush(stdout);

    std::ostringstream trace;
    trace << boost::stacktrace::stacktrace();
    std::cerr << trace.str() << "\n";
    std::cerr.flush();

    // The log statement's level and enabled tests (an unlimited statement passes the limiter).
    const bool log_passed =
        Logger::GetCoreSeverityLvl() <= boost::log::trivial::fatal && Logger::Enabled();
    if (log_passed) {
        logger::detail::RecordWriter record(common_logger::get(), boost::log::trivial::fatal, file,
                                            line, function, 0, 0);
        if (record.Active()) {
            record.Stream() << (abort ? "vorn abort `" : "vorn fatal `") << condition << "':\n"
                            << trace.str();
            record.Push();
        }
        Logger::Flush();
    }
    std::raise(abort ? SIGABRT : SIGKILL);
    // SIGKILL cannot return. SIGABRT returns when it is blocked or its handler returns: abort()
    // unblocks it and restores the default action, so the process still ends with SIGABRT.
    std::abort();
}

}  // namespace zumet::vorn::assertion
