/*
 * Translates between process error codes and the result byte of a message header, using one table
 * for both directions.
 */
#include "network/net_errcode.h"

#include "common/error_code.h"
#include "vorn_log.h"

namespace zumet::vorn::network {

namespace {

// The result bytes a peer may send, indexed by byte value.
constexpr int kRetToCode[] = {
    0,
    -error::kNetUnknownError,
    -error::kNetInvalidNetworkHeader,
    -error::kNetSendDataCrcIsWrong,
    -error::kNetFuncIsNotImplementedInServer,
};
constexpr uint8_t kRetUnknown = 1;

}  // namespace

int InnerToExt(uint8_t ret) {
    if (ret == 0) {
        return 0;
    }
    // A byte beyond the table, such as 9, gives the same unknown error as byte 1.
    const int code = ret < std::size(kRetToCode) ? kRetToCode[ret] : -error::kNetUnknownError;
    CHANNEL_LOG(network_logger, info) << "error code: " << unsigned{ret} << " --> " << code;
    return code;
}

uint8_t ExtToInner(int code) {
    if (code == 0) {
        return 0;
    }
    // The table holds negated codes, so either sign is accepted.
    const int negative = code > 0 ? -code : code;
    uint8_t ret = kRetUnknown;
    // Starts at 2 because 0 has returned already and 1 is the fallback.
    for (uint8_t i = 2; i < std::size(kRetToCode); ++i) {
        if (kRetToCode[i] == negative) {
            ret = i;
        }
    }
    CHANNEL_LOG(network_logger, info) << "error code: " << code << " --> " << unsigned{ret};
    return ret;
}

}  // namespace zumet::vorn::network
