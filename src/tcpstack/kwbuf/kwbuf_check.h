// Consistency checks of kwbuf: a failed check is a bug (ours, or a caller's bad address given to
// kwbuf_free) or a descriptor that could not be allocated in the middle of a change; either
// leaves the heap in an unknown state, so it ends the process:
//   PANIC: <module>: <line>: assertion failed <module>:<line>: <expression>
// on standard error, then abort().
#pragma once

#include <cstdio>
#include <cstdlib>

namespace zumet::vorn::tcpstack {

[[noreturn]] inline void kwbuf_panic(const char* module, int line, const char* expression) {
    fprintf(stderr, "PANIC: %s: %d: ", module, line);
    fprintf(stderr, "assertion failed %s:%d: %s\n", module, line, expression);
    abort();
}

// The same end for a failure that is no checked expression: "PANIC: <module>: <line>: <message>".
[[noreturn]] inline void kwbuf_panic_message(const char* module, int line, const char* message) {
    fprintf(stderr, "PANIC: %s: %d: %s", module, line, message);
    abort();
}

}  // namespace zumet::vorn::tcpstack

#define KWBUF_CHECK(module, expression)                                            \
    do {                                                                           \
        if (__builtin_expect(!(expression), 0)) {                                  \
            ::zumet::vorn::tcpstack::kwbuf_panic((module), __LINE__, #expression); \
        }                                                                          \
    } while (0)
