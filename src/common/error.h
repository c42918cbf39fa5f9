// Error texts and the error value.
//
// Codes are plain ints on every path (see error_code.h); a text is looked up only when something
// is logged or printed. Every text handed out by the lookups below is never null, never changes
// and stays valid for the life of the process, so callers may keep the pointer. All lookups may
// be called from any thread, also before main.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>

#include "common/error_code.h"

namespace zumet::vorn::error {

// The table's message for exactly `code` (no sign folding), or "" when the table has no entry.
// Lock-free: one array probe.
const char* GetErrorMessage(ErrorCode code);

// A text for any code, sign folded away: "" for 0; the table's message for an own code (which may
// be ""); else the RPC runtime's error name (1008 -> "ERPCTIMEDOUT"); else the operating system's
// text for the error number. System texts of numbers below kMaxCachedSystemErrno are built once
// and cached; larger numbers, which no platform defines, share the one text kUnknownErrorText, so
// codes from peers cannot grow the cache.
const char* GetErrorMessage(int code);

// True when the magnitude of `code` lies in 11000..13999 and the table holds it. The magnitude of
// INT_MIN is not representable and gives false.
bool IsVornError(int code);

// The magnitude of a code as unsigned, so that INT_MIN's (2^31) is representable.
inline constexpr uint32_t ErrorMagnitude(int code) {
    return code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
}

inline constexpr uint32_t kMaxCachedSystemErrno = 4096;
inline constexpr char kUnknownErrorText[] = "Unknown error";

}  // namespace zumet::vorn::error

namespace zumet::vorn::common {

// An error code with an optional message text, printable for log lines.
//
// The code is 0 (no error) or stored negated: Error(12308) and Error(-12308) both hold -12308;
// INT_MIN is kept as it is. The message is a reference-counted text shared by copies, so copying
// an Error copies no string; an Error without a message is the code and one null pointer.
//
// Threads: the share count is atomic, so copies may live in different threads. One Error object
// must not be used from two threads at once when one of them may call Message() (which attaches
// a text), Clear() or an assignment. Clear() empties a text that copies share, so clear a shared
// text only when no other holder reads it at the same time.
class Error {
  public:
    Error() = default;
    Error(std::nullptr_t) {}
    Error(error::ErrorCode code) : code_(Negated(code)) {}
    Error(int code) : code_(Negated(code)) {}
    // Attaches a copy of `message` (null gives an empty text). An attached text, even an empty
    // one, is shown instead of the table's text.
    Error(int code, const char* message);

    Error(const Error& other);
    Error(Error&& other) noexcept;
    Error& operator=(const Error& other);
    Error& operator=(Error&& other) noexcept;
    ~Error();

    static Error NoError() { return Error(0); }
    static Error NewError(error::ErrorCode code) { return Error(code); }
    static Error NewError(int code) { return Error(code); }
    static Error WithMessage(int code, const char* message) { return Error(code, message); }

    // 0, or the negated code.
    int Code() const { return code_; }

    // "" when the code is 0 (even with a message attached); else the attached text; else the text
    // of GetErrorMessage(Code()), which is copied and attached on the first call, so later calls
    // and later copies return that same text. Valid while this Error, or a copy sharing its text,
    // lives and is not cleared.
    const char* Message() const;

    // Sets the code to 0 and empties an attached text in place; the text stays attached, so
    // copies sharing it see it empty.
    void Clear();

  private:
    struct SharedText;

    static int Negated(int code) { return code > 0 ? -code : code; }
    void Release();

    int code_ = 0;
    mutable SharedText* message_ = nullptr;  // owned share; null when no text is attached
};

// Writes {code: <code>} or, when Message() is not empty, {code: <code>, message: "<message>"}.
std::ostream& operator<<(std::ostream& os, const Error& error);

}  // namespace zumet::vorn::common

// For callers outside the system's namespace: forward to error::IsVornError and
// error::GetErrorMessage(int).
bool IsVornError(int code);
const char* ErrorMessage(int code);
