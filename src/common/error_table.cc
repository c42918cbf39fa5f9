// The process-wide error message table: the rows of error_code.h laid out, at compile time, as a
// direct index over the own code range. It is constant-initialised (no code runs before main to
// build it), read-only and lock-free, and its texts live in static storage.
#include <array>
#include <cstddef>
#include <cstdint>

#include "common/error.h"

namespace zumet::vorn::error {
namespace {

constexpr uint32_t kOwnCodeFirst = 11000;
constexpr uint32_t kOwnCodeLast = 13999;

struct ErrorRow {
    uint32_t code;
    const char* message;
};

constexpr ErrorRow kErrorRows[] = {
#define VORN_ERROR_ROW(name, code, message) {code, message},
    VORN_ERROR_CODE_LIST(VORN_ERROR_ROW)
#undef VORN_ERROR_ROW
};

constexpr bool RowsAscendInOwnRange() {
    uint32_t previous = kOwnCodeFirst;
    for (const ErrorRow& row : kErrorRows) {
        if (row.code <= previous || row.code > kOwnCodeLast || row.message == nullptr) {
            return false;
        }
        previous = row.code;
    }
    return true;
}
static_assert(std::size(kErrorRows) == 436, "the table holds 436 codes");
static_assert(RowsAscendInOwnRange(), "codes ascend, each once, within 11001..13999");

// Message of own code c at index c - kOwnCodeFirst; null where the table has no entry.
using MessageIndex = std::array<const char*, kOwnCodeLast - kOwnCodeFirst + 1>;

constexpr MessageIndex BuildMessageIndex() {
    MessageIndex index{};
    for (const ErrorRow& row : kErrorRows) {
        index[row.code - kOwnCodeFirst] = row.message;
    }
    return index;
}
constexpr MessageIndex kMessageIndex = BuildMessageIndex();

// The table's message for `code`, or null when the table has no entry.
const char* FindMessage(uint32_t code) {
    if (code < kOwnCodeFirst || code > kOwnCodeLast) {
        return nullptr;
    }
    return kMessageIndex[code - kOwnCodeFirst];
}

}  // namespace

const char* GetErrorMessage(ErrorCode code) {
    // A negative value wraps far above the own range: no sign folding here.
    const char* message = FindMessage(static_cast<uint32_t>(code));
    return message != nullptr ? message : "";
}

bool IsVornError(int code) {
    return FindMessage(ErrorMagnitude(code)) != nullptr;
}

}  // namespace zumet::vorn::error
