// Runs a piece of a test in a forked child process and collects what it printed and how it ended.
//
// The logger is process-wide and initialised once per process, and failed assertions end the
// process: such tests run their body in a child. The child's standard output is a pipe (as when
// a tool's output is piped), its standard error a temporary file. A body that returns ends the
// child with exit(0), so the handlers of a normal exit run. The parent test process itself never
// initialises the logger, so the child starts from a logger without sink or writing thread.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace zumet::vorn::testing {

struct ChildResult {
    pid_t pid = -1;
    int status = 0;   // as waitpid reports it
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
};

inline ChildResult RunInChild(const std::function<void()>& body) {
    ChildResult result;
    int out_pipe[2];
    if (::pipe(out_pipe) != 0) {
        ADD_FAILURE() << "pipe failed";
        return result;
    }
    char err_path[] = "/tmp/vorn_child_stderr_XXXXXX";
    const int err_fd = ::mkstemp(err_path);
    if (err_fd < 0) {
        ADD_FAILURE() << "mkstemp failed";
        return result;
    }
    std::fflush(nullptr);  // nothing buffered in the parent may be written twice
    result.pid = ::fork();
    if (result.pid < 0) {
        ADD_FAILURE() << "fork failed";
        return result;
    }
    if (result.pid == 0) {
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(err_fd, STDERR_FILENO);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        ::close(err_fd);
        try {
            body();
        } catch (const std::exception& e) {
            // Never return into the test runner from the child.
            std::fprintf(stderr, "child body threw: %s\n", e.what());
            std::_Exit(3);
        }
        std::exit(0);
    }
    ::close(out_pipe[1]);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(out_pipe[0], buffer, sizeof(buffer))) > 0) {
        result.out.append(buffer, static_cast<size_t>(n));
    }
    ::close(out_pipe[0]);
    ::waitpid(result.pid, &result.status, 0);
    ::close(err_fd);
    std::ifstream err_file(err_path);
    result.err.assign(std::istreambuf_iterator<char>(err_file), std::istreambuf_iterator<char>());
    ::unlink(err_path);
    return result;
}

inline bool ExitedNormally(const ChildResult& child) {
    return WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0;
}

inline bool KilledBy(const ChildResult& child, int signal) {
    return WIFSIGNALED(child.status) && WTERMSIG(child.status) == signal;
}

}  // namespace zumet::vorn::testing
