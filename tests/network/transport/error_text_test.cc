// TransportErrToStr over the whole code block, and codes around it.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "network/transport/transport_api.h"

namespace zumet::vorn::network {
namespace {

// Pins the mapping from transport error codes to text with a literal table, and separately ties
// named constants to the numbers that table uses. One test walks the rows and compares what
// TransportErrToStr returns. The other checks a few constants directly, since the table holds bare
// numbers and would not notice a constant that had moved. Codes -1751 to -1762 lie in the walked
// range yet expect this fallback text.
constexpr const char* kUnknown = "unknown transport error";

// Code and text are written out as literals, so a renumbered constant or a reworded message fails
// a row instead of changing the expectation along with it.
struct ErrorRow {
    int code;
    const char* text;
};

// Texts as the library's callers see them; every code of the block, and neighbours outside it.
constexpr ErrorRow kRows[] = {
    {-1700, "QxInit is not called or init failed"},
    {-1701, "failed to allocate memory"},
    {-1702, "failed to open socket"},
    {-1703, "failed to bind socket"},
    {-1704, "failed to connect peer"},
    {-1705, "failed to listen socket"},
    {-1706, "input conn is not a valid connection ID"},
    {-1707, "input sub_queue is invalid"},
    {-1708, "no MR for data buffer"},
    {-1709, "too many MR registered"},
    {-1710, "ibv register MR failed"},
    {-1711, "QxInit is called twice"},
    {-1712, "worker number is not in valid range"},
    {-1713, "failed to open ibv context"},
    {-1714, "failed to alloc protection domain"},
    {-1715, "failed to create epoll fd"},
    {-1716, "failed to create completion queue"},
    {-1717, "failed to create pthread"},
    {-1718, "failed to post receive buffer"},
    {-1719, "no available channel"},
    {-1720, "worker not initialized"},
    {-1721, "failed to create rte_ring"},
    {-1722, "failed to init poller"},
    {-1723, "transport not available"},
    {-1724, "failed to create QP"},
    {-1725, "failed to modify QP state"},
    {-1726, "failed to open xrcd"},
    {-1727, "failed to create srq"},
    {-1728, "failed to get srqn"},
    {-1729, "connection closed when send msg"},
    {-1730, "device number is not in valid range"},
    {-1731, "failed to refill rx buffer in XRC SRQ"},
    {-1732, "failed to refill rx buffer in RC RQ"},
    {-1733, "failed attach scheduler"},
    {-1734, "operation not support"},
    {-1735, "query info failed"},
    {-1736, "no ipaddr info in init option"},
    {-1737, "no io depth info in init option"},
    {-1738, "failed to create wr pool"},
    {-1739, "conn is in initialization"},
    {-1740, "conn is in error"},
    {-1741, "invalid param"},
    {-1742, "SQ is full when post send failed"},
    {-1743, "failed to post send"},
    {-1744, "exceed capability of device"},
    {-1745, "iov_num exceed max_send_sge"},
    {-1746, "wr is not enough for fill wr when create channel"},
    {-1747, "failed send message by hardware"},
    {-1748, "no flow control credit to send message to remote subqueue"},
    {-1749, "sub queue id is bigger than remote worker number"},
    {-1750, "flow control sync buffer is not enough"},
    {-1751, kUnknown},
    {-1752, kUnknown},
    {-1753, kUnknown},
    {-1754, kUnknown},
    {-1755, kUnknown},
    {-1756, kUnknown},
    {-1757, kUnknown},
    {-1758, kUnknown},
    {-1759, kUnknown},
    {-1760, kUnknown},
    {-1761, kUnknown},
    {-1762, kUnknown},
    {-1699, kUnknown},
    {0, kUnknown},
    {1700, kUnknown},
    {INT_MIN, kUnknown},
    {INT_MAX, kUnknown},
};

// The last rows probe the edges: -1699 sits just before the first code, 1700 is a known code with
// its sign lost, and INT_MIN has no positive int counterpart, so a lookup that negates its
// argument first would overflow there.
TEST(TransportErrToStr, EveryCodeHasItsTextAndOthersOneFixedText) {
    for (const ErrorRow& row : kRows) {
        const char* text = TransportErrToStr(row.code);
        // Must stop the test on null, because the next line builds a std::string from the pointer,
        // which is undefined for null.
        ASSERT_NE(text, nullptr) << row.code;
        // Compares contents, not addresses, and carries on after a mismatch so that one run lists
        // each wrong code.
        EXPECT_EQ(std::string(text), row.text) << row.code;
    }
}

TEST(TransportErrToStr, NamedCodesMatchTheirNumbers) {
    EXPECT_EQ(QX_E_NOT_INIT, -1700);
    EXPECT_EQ(QX_E_FC_SYNC_BUF, -1750);
    // Named codes can still lack a text of their own: -1759 and -1761 both expect the fallback in
    // the table.
    EXPECT_EQ(QX_E_NO_OVAT, -1759);
    EXPECT_EQ(QX_E_WRITE, -1761);
    EXPECT_STREQ(TransportErrToStr(QX_E_CONN_CLOSED), "connection closed when send msg");
    // Send statuses are the error codes with the sign flipped, as unsigned: the text checked above
    // belongs to -1729, so this status is 1729.
    EXPECT_EQ(QX_SEND_CHANNEL_CLOSED, static_cast<unsigned>(-QX_E_CONN_CLOSED));
    EXPECT_EQ(QX_SEND_FAILED_BY_DEVICE, static_cast<unsigned>(-QX_E_SEND_BY_DEVICE));
}

}  // namespace
}  // namespace zumet::vorn::network
