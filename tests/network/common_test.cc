// Network type words, the SGE limits over a recording GetTransInfo, and connection export.
#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "common/error_code.h"
#include "network/common.h"
#include "network/conn_export.h"
#include "network/net_option.h"
#include "network_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::LogCapture;
using testing::RecordingTransport;
using testing::RunOnNewThread;
using testing::SlotGuard;

// Here the text is a single word: surrounding blanks are not trimmed and make it unequal, and a
// prefix such as in "rdma2" is no match. "dpdk" alone is not the DPDK word either. The row ending
// in byte 0xC4 checks that the case-blind comparison copes with a character outside ASCII.
TEST(TypeWordTest, WholeWordsWithoutRegardToCase) {
    struct Case {
        std::string text;
        bool rdma, dpdk, tcp, rc, xrc;
    };
    const Case cases[] = {
        {"rdma", true, false, false, false, false},
        {"RDMA", true, false, false, false, false},
        {"Rdma", true, false, false, false, false},
        {" rdma", false, false, false, false, false},
        {"rdma ", false, false, false, false, false},
        {"rdma2", false, false, false, false, false},
        {"ovat-dpdk", false, true, false, false, false},
        {"OVAT-DPDK", false, true, false, false, false},
        {"dpdk", false, false, false, false, false},
        {"kernel-tcp", false, false, true, false, false},
        {"Kernel-TCP", false, false, true, false, false},
        {"rc", false, false, false, true, false},
        {"RC", false, false, false, true, false},
        {"xrc", false, false, false, false, true},
        {"XRc", false, false, false, false, true},
        {"", false, false, false, false, false},
        {"rdma\xC4", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        // The quotes make leading and trailing blanks visible in a failure message.
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(IsRdmaNetwork(c.text), c.rdma);
        EXPECT_EQ(IsDpdkNetwork(c.text), c.dpdk);
        EXPECT_EQ(IsTcpNetwork(c.text), c.tcp);
        EXPECT_EQ(IsRdmaModeRc(c.text), c.rc);
        EXPECT_EQ(IsRdmaModeXrc(c.text), c.xrc);
    }
}

TEST(TypeWordTest, ListsSplitAtCommasOnlyAndKeepEmptyWords) {
    // Two commas give three words; the empty ones are not dropped.
    EXPECT_EQ(GetTypeList(",rdma,"), (std::vector<std::string>{"", "rdma", ""}));
    // Blanks, tabs and line ends are trimmed around each word. Blanks inside a word, semicolons
    // and bars stay, as the next check shows.
    EXPECT_EQ(GetTypeList(" rdma \t, kernel-tcp\r\n"),
              (std::vector<std::string>{"rdma", "kernel-tcp"}));
    EXPECT_EQ(GetTypeList("a b;c|d"), (std::vector<std::string>{"a b;c|d"}));
    EXPECT_EQ(GetTypeList(""), (std::vector<std::string>{""}));

    struct Case {
        std::string text;
        bool rdma, dpdk, tcp;
    };
    // The list checks split and trim first, so " rdma " counts here although IsRdmaNetwork refuses
    // " rdma". A bar is no separator: "rdma|kernel-tcp" is one unknown word and supports nothing.
    const Case cases[] = {
        {" rdma ", true, false, false},
        {"rdma, kernel-tcp", true, false, true},
        {"rdma,,KERNEL-TCP", true, false, true},
        {"rdma|kernel-tcp", false, false, false},
        {"ovat-dpdk,rdma", true, true, false},
        {"dpdk", false, false, false},
        {"", false, false, false},
        {",", false, false, false},
        {" , ", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        EXPECT_EQ(IsSupportRDMA(c.text), c.rdma);
        EXPECT_EQ(IsSupportDpdk(c.text), c.dpdk);
        EXPECT_EQ(IsSupportTcp(c.text), c.tcp);
    }
}

class SgeLimitTest : public ::testing::Test {
  protected:
    // The option is a global, so a value left by one case would change the limits seen by later
    // tests.
    void TearDown() override { g_net_option.max_rndv_sge = 0; }
    RecordingTransport transport_;
};

TEST_F(SgeLimitTest, RawLengthDecidesBetweenSendAndRendezvousLimits) {
    SlotGuard<TransportInterface> guard(&transport_);
    struct Case {
        uint32_t max_rndv_sge;
        uint32_t length;
        int max_sge;
        int io_max_sge;
    };
    // 16896 is the last length under the send limit; one byte more moves to the rendezvous limit.
    // The I/O limit is one entry below the full one: 6 and 5, 106 and 105. A nonzero max_rndv_sge
    // sets the rendezvous I/O limit itself, so 32 gives 33 and 32, and leaves the send limit
    // alone.
    const Case cases[] = {
        {0, 0, 6, 5},      {0, 16896, 6, 5},    {0, 16897, 106, 105},
        {32, 16896, 6, 5}, {32, 16897, 33, 32}, {32, UINT32_MAX, 33, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.max_rndv_sge) + " / " + std::to_string(c.length));
        g_net_option.max_rndv_sge = c.max_rndv_sge;
        // Limits are remembered per thread, so each case runs on a thread that has not asked yet.
        RunOnNewThread([&] {
            EXPECT_EQ(GetMaxSge(c.length), c.max_sge);
            EXPECT_EQ(GetIoMaxSge(c.length), c.io_max_sge);
        });
    }
}

TEST_F(SgeLimitTest, AskedOncePerThreadAndAgainAfterAFailure) {
    RunOnNewThread([&] {
        // No transport yet, then one that refuses, then one that answers.
        EXPECT_EQ(GetMaxSge(100), 0);
        EXPECT_EQ(GetIoMaxSge(100), 0);
        // Installed only now, so the two calls above ran without a transport. Their 0 was not
        // remembered, or the later calls could not succeed.
        SlotGuard<TransportInterface> guard(&transport_);
        transport_.trans_info_ret = QX_E_NOT_INIT;
        EXPECT_EQ(GetMaxSge(100), 0);
        EXPECT_EQ(transport_.trans_info_calls, 1);
        transport_.trans_info_ret = 0;
        EXPECT_EQ(GetMaxSge(100), 6);
        EXPECT_EQ(GetMaxSge(20000), 106);
        transport_.trans_info.max_send_sge = 9;  // never seen again by this thread
        EXPECT_EQ(GetIoMaxSge(100), 5);
        // One refused call and one answered call. The successful answer served both limits and
        // both length ranges without asking again.
        EXPECT_EQ(transport_.trans_info_calls, 2);
    });
    // The guard inside the lambda ended with it, so the transport has to be installed again for
    // the second thread.
    SlotGuard<TransportInterface> guard(&transport_);
    RunOnNewThread([&] { EXPECT_EQ(GetMaxSge(100), 9); });  // each thread asks for itself
    EXPECT_EQ(transport_.trans_info_calls, 3);
}

// ---- Connection export ----

EntityAddrT Addr(const char* ip, uint16_t port) {
    // Zeroing the whole record matters because the tests compare ConnInfo with memcmp, and an IPv4
    // address fills only the first four bytes of addr.
    EntityAddrT addr{};
    in_addr in{};
    inet_pton(AF_INET, ip, &in);
    std::memcpy(addr.addr, &in, sizeof(in));
    // Ports are stored in network byte order: 9000 is 0x2328, so the bytes in memory are 23 28.
    addr.port = htons(port);
    return addr;
}

class ConnExportTest : public ::testing::Test {
  protected:
    ConnExportTest() {
        // The peer comes first in the pair and the local address second, the reverse of the order
        // in which both exports print them.
        transport_.conns[0x7f3a2c001200] = {Addr("10.0.0.9", 9000), Addr("10.0.0.5", 53412)};
        transport_.conns[255] = {Addr("198.18.0.2", 1), Addr("198.18.0.1", 65535)};
    }
    RecordingTransport transport_;
};

TEST_F(ConnExportTest, RecordJsonAndTextOfTwoConnections) {
    SlotGuard<TransportInterface> guard(&transport_);
    struct Case {
        unsigned long conn;
        std::string json;
        std::string text;
    };
    // The same handle is decimal in the JSON and hex without a prefix in the text: 0x7f3a2c001200
    // is 139887823032832, and 255 is ff. Ports 1 and 65535 in the second row are the ends of the
    // usable range.
    const Case cases[] = {
        {0x7f3a2c001200,
         R"({"no.":139887823032832,"local":"10.0.0.5:53412","peer":"10.0.0.9:9000"})",
         " conn: 7f3a2c001200 [local addr: 10.0.0.5:53412, peer addr: 10.0.0.9:9000]"},
        {255, R"({"no.":255,"local":"198.18.0.1:65535","peer":"198.18.0.2:1"})",
         " conn: ff [local addr: 198.18.0.1:65535, peer addr: 198.18.0.2:1]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ConnDetail detail{};
        // A marker to show that a successful export leaves reserved as the caller set it.
        detail.reserved = 77;
        detail.conn = c.conn;
        ASSERT_EQ(ExportConnDetail(c.conn, &detail), 0);
        EXPECT_EQ(detail.reserved, 77u);
        EXPECT_EQ(detail.conn, c.conn);
        EXPECT_EQ(std::memcmp(&detail.info, &transport_.conns[c.conn], sizeof(ConnInfo)), 0);

        // The object starts with a foreign key and a stale peer. The expected text has neither, so
        // the export replaces the contents rather than merging into them. Serializing follows
        // insertion order, which fixes the order of the keys too.
        boost::json::object json{{"old", 1}, {"peer", "x"}};
        ASSERT_EQ(ExportConnInfoJson(c.conn, &json), 0);
        EXPECT_EQ(boost::json::serialize(json), c.json);

        EXPECT_EQ(ExportConnInfo(c.conn), c.text);
    }
}

TEST_F(ConnExportTest, RefusedHandleAndMissingTransportLeaveTheOutputsAlone) {
    const ConnDetail untouched{1, 2, {Addr("1.2.3.4", 5), Addr("6.7.8.9", 10)}};
    const boost::json::object old_json{{"old", 1}};
    struct Case {
        bool installed;
        int code;
        const char* log;
    };
    // 0x1234 is not among the transport's connections, so the first case is refused with -1,
    // logged in hex as ffffffff, while the caller gets a different code. The second case has no
    // transport to ask.
    const Case cases[] = {
        {true, -error::kNetCanNotGetConnectionInfo, "conn: 1234, ret: ffffffff"},
        {false, -error::kNetIsNotInited, "conn: 1234, transport is uninitialized."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TransportInterface::SetMockPtr(c.installed ? &transport_ : nullptr);
        LogCapture log;
        ConnDetail detail = untouched;
        EXPECT_EQ(ExportConnDetail(0x1234, &detail), c.code);
        EXPECT_EQ(detail.reserved, 1u);
        // Still 2 rather than 0x1234: on failure not even the requested handle is written to the
        // record.
        EXPECT_EQ(detail.conn, 2u);
        EXPECT_EQ(std::memcmp(&detail.info, &untouched.info, sizeof(ConnInfo)), 0);
        boost::json::object json = old_json;
        EXPECT_EQ(ExportConnInfoJson(0x1234, &json), c.code);
        EXPECT_EQ(json, old_json);
        // The text export has no error code to return; a failure shows only as the missing address
        // part.
        EXPECT_EQ(ExportConnInfo(0x1234), " conn: 1234");
        // One line from each of the three exports above.
        EXPECT_EQ(log.Count(std::string("can't get conn detail info. ") + c.log), 3);
        // Empties the slot by hand, since SetMockPtr was called without a guard and the fixture's
        // transport does not outlive the test.
        TransportInterface::SetMockPtr(nullptr);
    }
}

}  // namespace
}  // namespace zumet::vorn::network
