// The result a chunk server's answer code `r` gives the caller: 0 for 0, else -r (a chunk
// server reports failures as positive codes of the process error table). Computed in 64 bits so
// that no value a peer sends overflows.
#pragma once

#include <cstdint>

namespace zumet::vorn::store::cc {

inline int ServerResult(int32_t r) {
    return static_cast<int>(-static_cast<int64_t>(r));
}

}  // namespace zumet::vorn::store::cc
