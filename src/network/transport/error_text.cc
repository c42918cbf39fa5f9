// Texts of the transport's error codes (TransportErrToStr).
#include <iterator>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {

namespace {

// Entry i is the text of code -(1700 + i).
constexpr const char* kErrorTexts[] = {
    "QxInit is not called or init failed",
    "failed to allocate memory",
    "failed to open socket",
    "failed to bind socket",
    "failed to connect peer",
    "failed to listen socket",
    "input conn is not a valid connection ID",
    "input sub_queue is invalid",
    "no MR for data buffer",
    "too many MR registered",
    "ibv register MR failed",
    "QxInit is called twice",
    "worker number is not in valid range",
    "failed to open ibv context",
    "failed to alloc protection domain",
    "failed to create epoll fd",
    "failed to create completion queue",
    "failed to create pthread",
    "failed to post receive buffer",
    "no available channel",
    "worker not initialized",
    "failed to create rte_ring",
    "failed to init poller",
    "transport not available",
    "failed to create QP",
    "failed to modify QP state",
    "failed to open xrcd",
    "failed to create srq",
    "failed to get srqn",
    "connection closed when send msg",
    "device number is not in valid range",
    "failed to refill rx buffer in XRC SRQ",
    "failed to refill rx buffer in RC RQ",
    "failed attach scheduler",
    "operation not support",
    "query info failed",
    "no ipaddr info in init option",
    "no io depth info in init option",
    "failed to create wr pool",
    "conn is in initialization",
    "conn is in error",
    "invalid param",
    "SQ is full when post send failed",
    "failed to post send",
    "exceed capability of device",
    "iov_num exceed max_send_sge",
    "wr is not enough for fill wr when create channel",
    "failed send message by hardware",
    "no flow control credit to send message to remote subqueue",
    "sub queue id is bigger than remote worker number",
    "flow control sync buffer is not enough",
};
// The lookup below trusts position alone, so the table must stay gapless and in code order. The
// assert pins its size to 51 and the distance between the first and last code to 50, but a text
// inserted in one place and dropped in another would still compile and shift those between them.
static_assert(std::size(kErrorTexts) == 51 && -QX_E_NOT_INIT + 50 == -QX_E_FC_SYNC_BUF);

// Codes without a text of their own (-1751 to -1761 and anything outside the block).
constexpr const char* kUnknownErrorText = "unknown transport error";

}  // namespace

// The result is a string constant and is not null for any int, so callers can print it directly
// and must not free it.
const char* TransportErrToStr(int code) {
    // The subtraction is done in long and the range is checked before the table is touched. Code
    // -1706 gives index 6, the invalid connection ID text, and -1750 gives 50, the last entry.
    // Code -1751 gives 51 and 0 gives -1700, so both end at the unknown text.
    const long index = static_cast<long>(QX_E_NOT_INIT) - code;  // -1700 -> 0; no overflow
    if (index < 0 || index >= static_cast<long>(std::size(kErrorTexts))) {
        return kUnknownErrorText;
    }
    return kErrorTexts[index];
}

}  // namespace zumet::vorn::network
