// CallSite: where a call came from, taken as a defaulted last parameter.
//
//     bool SubmitJob(Job job, CallSite origin = {});   // origin: the caller's file and line
//
// The compiler fills the file and line of the expression that calls the function whose parameter
// it is (g++ and clang alike, unlike std::source_location, which clang 14 lacks). The file name
// is a string literal of the program: valid for the life of the process, never freed. Two words,
// so that it rides along with queued work for free.
#pragma once

namespace zumet::vorn::common {

struct CallSite {
    constexpr CallSite(const char* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : file(file), line(line) {}

    const char* file;
    unsigned line;
};

}  // namespace zumet::vorn::common
