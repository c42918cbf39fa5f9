// Text lookups for any code, the cache of system error texts, and the error value.
#include "common/error.h"

#include <atomic>
#include <climits>
#include <ostream>
#include <string>
#include <system_error>

#include "base/errno.pb.h"
#include "common/sharded_map.h"

namespace zumet::vorn::error {
namespace {

// System texts by error number, built once per number. Never destroyed, so texts handed out stay
// valid even for destructors that log during process exit. Only numbers below
// kMaxCachedSystemErrno get here, which bounds it to that many entries.
common::ShardedMap<uint32_t, std::string>& SystemErrorTexts() {
    static auto* texts = new common::ShardedMap<uint32_t, std::string>();
    return *texts;
}

}  // namespace

const char* GetErrorMessage(int code) {
    if (code == 0) {
        return "";
    }
    const uint32_t magnitude = ErrorMagnitude(code);
    if (IsVornError(code)) {
        return GetErrorMessage(static_cast<ErrorCode>(magnitude));
    }
    if (magnitude <= INT_MAX && rpc::Errno_IsValid(static_cast<int>(magnitude))) {
        // Descriptors live as long as the process, and so do their names.
        return rpc::Errno_descriptor()
            ->FindValueByNumber(static_cast<int>(magnitude))
            ->name()
            .c_str();
    }
    if (magnitude >= kMaxCachedSystemErrno) {
        return kUnknownErrorText;
    }
    return SystemErrorTexts()
        .FindOrInsertWith(
            magnitude,
            [magnitude] { return std::generic_category().message(static_cast<int>(magnitude)); })
        .c_str();
}

}  // namespace zumet::vorn::error

namespace zumet::vorn::common {

// A text shared by the Errors that hold a handle to it; freed with the last handle.
struct Error::SharedText {
    explicit SharedText(const char* message) : text(message != nullptr ? message : "") {}

    std::atomic<uint32_t> holders{1};
    std::string text;
};

Error::Error(int code, const char* message)
    : code_(Negated(code)), message_(new SharedText(message)) {}

Error::Error(const Error& other) : code_(other.code_), message_(other.message_) {
    if (message_ != nullptr) {
        message_->holders.fetch_add(1, std::memory_order_relaxed);
    }
}

Error::Error(Error&& other) noexcept : code_(other.code_), message_(other.message_) {
    other.code_ = 0;
    other.message_ = nullptr;
}

Error& Error::operator=(const Error& other) {
    if (this != &other) {
        if (other.message_ != nullptr) {
            other.message_->holders.fetch_add(1, std::memory_order_relaxed);
        }
        Release();
        code_ = other.code_;
        message_ = other.message_;
    }
    return *this;
}

Error& Error::operator=(Error&& other) noexcept {
    if (this != &other) {
        Release();
        code_ = other.code_;
        message_ = other.message_;
        other.code_ = 0;
        other.message_ = nullptr;
    }
    return *this;
}

Error::~Error() {
    Release();
}

void Error::Release() {
    if (message_ != nullptr && message_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete message_;
    }
    message_ = nullptr;
}

const char* Error::Message() const {
    if (code_ == 0) {
        return "";
    }
    if (message_ == nullptr) {
        message_ = new SharedText(error::GetErrorMessage(code_));
    }
    return message_->text.c_str();
}

void Error::Clear() {
    code_ = 0;
    if (message_ != nullptr) {
        message_->text.clear();
    }
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
    os << "{code: " << error.Code();
    const char* message = error.Message();
    if (*message != '\0') {
        os << ", message: \"" << message << '"';
    }
    return os << '}';
}

}  // namespace zumet::vorn::common

bool IsVornError(int code) {
    return zumet::vorn::error::IsVornError(code);
}

const char* ErrorMessage(int code) {
    return zumet::vorn::error::GetErrorMessage(code);
}
