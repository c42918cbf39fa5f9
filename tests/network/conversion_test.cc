// IOSlice <-> iovec conversions and the references that hold received transport buffers.
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error_code.h"
#include "network/utils/conversion.h"
#include "network_test_support.h"

namespace zumet::vorn::network {
namespace {

using common::IOSlice;
using testing::InMemoryBuf;
using testing::LogCapture;
using testing::RecordingTransport;
using testing::RunOnNewThread;
using testing::SlotGuard;

// Caller memory the slices of the tests point into: byte i holds i * 7 + 3.
char* Backing() {
    // The bytes are built once, on the first call, and the vector is not resized afterwards, so
    // pointers into it stay valid for the whole run. The largest range used ends at 40576, well
    // inside the 1 MiB.
    static std::vector<char> bytes = [] {
        std::vector<char> b(1 << 20);
        for (size_t i = 0; i < b.size(); ++i) {
            // The cast keeps the low eight bits: bytes 0, 1 and 2 hold 3, 10 and 17. The pattern
            // repeats after 256 bytes, so a piece taken from a wrong offset shows up unless it is
            // off by a multiple of 256.
            b[i] = static_cast<char>(i * 7 + 3);
        }
        return b;
    }();
    return bytes.data();
}

struct Range {
    size_t offset;
    size_t length;
};

// A zero-length range is appended like the others, which lets the table below check how empty
// pieces are treated.
IOSlice SliceOver(const std::vector<Range>& ranges) {
    IOSlice slice;
    for (const Range& r : ranges) {
        slice.append_user_data(Backing() + r.offset, r.length, nullptr, nullptr);
    }
    return slice;
}

// Joins the entries from index `from` on; 1 skips a header entry. An index at or past the end
// gives an empty string.
std::string Bytes(const std::vector<iovec>& entries, size_t from) {
    std::string bytes;
    for (size_t i = from; i < entries.size(); ++i) {
        bytes.append(static_cast<const char*>(entries[i].iov_base), entries[i].iov_len);
    }
    return bytes;
}

// Ten separate 100-byte pieces.
std::vector<Range> Scattered(int count, size_t length = 100) {
    // Each piece starts 64 bytes after the end of the one before it, so neighbours cannot be
    // merged: with length 100, piece 0 ends at 100 and piece 1 starts at 164.
    std::vector<Range> ranges;
    for (int i = 0; i < count; ++i) {
        ranges.push_back({static_cast<size_t>(i) * (length + 64), length});
    }
    return ranges;
}

// Every case starts with a header entry already in `out` and checks that the data entries are
// added behind it, that the slice's bytes stay the same, and whether its pieces were gathered into
// one buffer.
TEST(IOSliceToIoVecTest, Table) {
    struct Case {
        const char* name;
        std::vector<Range> ranges;
        uint16_t max_send_sge;  // 0: the transport cannot be asked
        uint32_t max_buf_size;  // of the buffer double
        int ret;
        size_t data_entries;
        bool copied;
    };
    // The header entry counts against the limit: five pieces need 6 entries and fifteen need 16,
    // while sixteen need 17 and are copied at a limit of 16. In "adjacent merged" the piece at 100
    // ends at 120, where the next starts, so three pieces give two entries. The last case needs
    // 40000 bytes in one buffer but may have 32768.
    const Case cases[] = {
        {"empty", {}, 6, 4u << 20, 0, 0, false},
        {"adjacent merged", {{0, 10}, {100, 20}, {120, 30}}, 6, 4u << 20, 0, 2, false},
        {"zero-length dropped", {{0, 10}, {500, 0}, {600, 5}}, 6, 4u << 20, 0, 2, false},
        {"at the limit", Scattered(5), 6, 4u << 20, 0, 5, false},
        {"over the limit", Scattered(5), 3, 4u << 20, 0, 1, true},
        {"limit 0", Scattered(2), 0, 4u << 20, 0, 1, true},
        {"fifteen", Scattered(15), 16, 4u << 20, 0, 15, false},
        {"sixteen", Scattered(16), 16, 4u << 20, 0, 1, true},
        {"copy larger than a buffer", Scattered(10, 4000), 3, 32768,
         -error::kNetMemoryIsOutofBounds, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTransport transport;
        // The same limit below and above raw_len.
        transport.trans_info.max_send_sge = c.max_send_sge;
        // For a limit of 0 the cast wraps to 65535, which is harmless because the query itself is
        // scripted to fail in that case.
        transport.trans_info.max_rndv_sge = static_cast<uint16_t>(c.max_send_sge - 1);
        transport.trans_info_ret = c.max_send_sge == 0 ? QX_E_NOT_INIT : 0;
        InMemoryBuf buf(1, c.max_buf_size);
        SlotGuard<TransportInterface> transport_guard(&transport);
        SlotGuard<BufInterface> buf_guard(&buf);
        // Three cases expect the warning although a repeat within 10 s is silent, so each case
        // needs the fresh rate-limit state of a new thread.
        RunOnNewThread([&] {
            IOSlice slice = SliceOver(c.ranges);
            // Taken before the call, because a conversion that copies also replaces the pieces of
            // the slice itself.
            const std::string before = slice.to_string();
            const size_t pieces_before = slice.backing_block_num();
            int header = 0;
            std::vector<iovec> out{{&header, sizeof(header)}};
            LogCapture log;
            EXPECT_EQ(IOSliceToIoVec(&slice, &out), c.ret);
            // Must stop here on a mismatch, since out[1] is read below. It leaves just the lambda,
            // so the remaining cases still run.
            ASSERT_EQ(out.size(), 1 + c.data_entries);
            EXPECT_EQ(out[0].iov_base, &header);
            EXPECT_EQ(slice.to_string(), before);
            EXPECT_EQ(Bytes(out, 1), c.ret == 0 ? before : "");
            if (c.copied) {
                EXPECT_EQ(slice.backing_block_num(), 1u);
                // The entry points into the buffer the slice now holds, so the slice has to
                // outlive any use of `out`.
                EXPECT_EQ(out[1].iov_base, slice.backing_block(0).data);
                EXPECT_EQ(log.Count("sge_num > io_max_sge"), 1);
                // Rate-limited: the same statement again within 10 s logs nothing.
                IOSlice again = SliceOver(c.ranges);
                std::vector<iovec> more;
                EXPECT_EQ(IOSliceToIoVec(&again, &more), 0);
                EXPECT_EQ(log.Count("sge_num > io_max_sge"), 1);
            } else {
                EXPECT_EQ(slice.backing_block_num(), pieces_before);
            }
            if (c.ret != 0) {
                EXPECT_EQ(log.Count("exceeds the largest transport buffer"), 1);
            }
        });
    }
}

TEST(ConversionTest, CopySliceAndCallerMemoryWraps) {
    const IOSlice scattered = SliceOver(Scattered(4));
    const IOSlice copy = CopySlice(scattered);
    EXPECT_EQ(copy.backing_block_num(), 1u);
    EXPECT_EQ(copy.to_string(), scattered.to_string());
    EXPECT_TRUE(CopySlice(IOSlice()).empty());

    // The empty middle entry keeps its place as a piece: three pieces, 4 + 0 + 2 = 6 bytes.
    // IOSliceToIoVec, in contrast, drops empty pieces.
    iovec entries[] = {{Backing(), 4}, {Backing() + 8, 0}, {Backing() + 16, 2}};
    const IOSlice wrapped = IoVecToIoSlice(entries, 3);
    EXPECT_EQ(wrapped.backing_block_num(), 3u);
    EXPECT_EQ(wrapped.size(), 6u);
    EXPECT_EQ(wrapped.backing_block(0).data, Backing());
    EXPECT_TRUE(IoVecToIoSlice(nullptr, 3).empty());
    EXPECT_TRUE(IoVecToIoSlice(entries, 0).empty());
    EXPECT_TRUE(IoVecToIoSlice(entries, 3, nullptr).equals(wrapped));
}

class MemRefTest : public ::testing::Test {
  protected:
    RecordingTransport transport_;
    // Declared after transport_, so it is destroyed first and the slot is released while the
    // double still exists.
    SlotGuard<TransportInterface> guard_{&transport_};
    char header_[44] = {};
    iovec header_iov_{header_, sizeof(header_)};
};

// Follows one received message of a header and three data buffers. The pieces share one reference
// count, and the buffers go back in a single call when the last piece is dropped.
TEST_F(MemRefTest, EveryBufferBackOnceAfterTheLastPieceOnTheReceivingThread) {
    iovec data[] = {{Backing(), 100}, {Backing() + 1000, 200}, {Backing() + 5000, 300}};
    int receiving_tid = 0;
    IOSlice copy;
    testing::ThreadRunner receiver;
    receiver.Run([&] {
        receiving_tid = common::sysutils::GetTid();
        IOSlice slice = IoVecToIoSlice(data, 3, &header_iov_);
        EXPECT_EQ(slice.size(), 600u);
        EXPECT_EQ(slice.backing_block(1).data, Backing() + 1000);
        // The local slice ends with the lambda; this copy keeps the message referenced beyond it.
        copy = slice;
    });
    // Pieces dropped on another thread only lower the count.
    RunOnNewThread([&] {
        IOSlice part;
        copy.append_to(&part, 150, 0);  // shares pieces 0 and 1
    });
    EXPECT_TRUE(transport_.Returns().empty());
    // Runs on the same thread as the first closure. The last reference has to be dropped there,
    // and the counters are kept per thread.
    receiver.Run([&] {
        copy.clear();
        const TlsBufStat stat = GetTlsBufStat();
        // Counts messages, not buffers: four buffers make one. The bytes include the header, 44 +
        // 100 + 200 + 300 = 644.
        EXPECT_EQ(stat.received_count, 1u);
        EXPECT_EQ(stat.returned_count, 1u);
        EXPECT_EQ(stat.received_bytes, 644u);
        EXPECT_EQ(stat.returned_bytes, 644u);
    });
    const auto returns = transport_.Returns();
    ASSERT_EQ(returns.size(), 1u);
    EXPECT_EQ(returns[0].tid, receiving_tid);
    ASSERT_EQ(returns[0].entries.size(), 4u);
    EXPECT_EQ(returns[0].entries[0].iov_base, header_);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(returns[0].entries[1 + i].iov_base, data[i].iov_base);
        EXPECT_EQ(returns[0].entries[1 + i].iov_len, data[i].iov_len);
    }
}

TEST_F(MemRefTest, HeaderOnlyMessagesAndCounters) {
    RunOnNewThread([&] {
        {
            // Without data there is still one empty piece, so that something holds the header
            // until the slice ends.
            IOSlice slice = IoVecToIoSlice(nullptr, 0, &header_iov_);
            EXPECT_EQ(slice.size(), 0u);
            EXPECT_TRUE(transport_.Returns().empty());  // the empty piece holds the header
        }
        ASSERT_EQ(transport_.Returns().size(), 1u);
        EXPECT_EQ(transport_.Returns()[0].entries.size(), 1u);

        // Fifteen data entries are the most that fit beside a header; the death test below shows
        // sixteen aborting.
        iovec fifteen[15];
        for (int i = 0; i < 15; ++i) {
            fifteen[i] = {Backing() + i * 10, 10};
        }
        IOSlice held = IoVecToIoSlice(fifteen, 15, &header_iov_);
        { IOSlice dropped = IoVecToIoSlice(fifteen, 1, &header_iov_); }
        // The header-only message and `dropped` have gone back; `held` still keeps its buffers.
        EXPECT_EQ(transport_.Returns().size(), 2u);
        const TlsBufStat stat = GetTlsBufStat();
        EXPECT_EQ(stat.received_count, 3u);
        EXPECT_EQ(stat.returned_count, 2u);
        ResetTlsBufStat();
        const TlsBufStat reset = GetTlsBufStat();
        // The reset keeps what is still outstanding, here `held`, so that a later return does not
        // make returned exceed received.
        EXPECT_EQ(reset.received_count, 1u);
        EXPECT_EQ(reset.returned_count, 0u);
        EXPECT_EQ(reset.received_bytes, 44u + 150u);
        EXPECT_EQ(reset.returned_bytes, 0u);
    });
    EXPECT_EQ(transport_.Returns().size(), 3u);
}

TEST_F(MemRefTest, ContractBreachesEndTheProcess) {
    // The threadsafe style runs each death test in a freshly executed process, which matters
    // because these tests start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    iovec sixteen[16];
    for (int i = 0; i < 16; ++i) {
        sixteen[i] = {Backing() + i, 1};
    }
    EXPECT_EXIT(IoVecToIoSlice(sixteen, 16, &header_iov_), ::testing::KilledBySignal(SIGABRT), "");
    // Here the breach is the thread: the last reference is dropped on a thread other than the one
    // that received the message.
    EXPECT_EXIT(
        {
            IOSlice slice = IoVecToIoSlice(sixteen, 2, &header_iov_);
            RunOnNewThread([&] { slice.clear(); });
        },
        ::testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
}  // namespace zumet::vorn::network
