// Memory registration with the RDMA devices: the access each region kind gets, whole regions and
// their keys, on-demand regions in 4 GiB pieces (the request of a missing piece, its registration
// by the connection thread, scatter-gather entries across a boundary), and a real SEND over the
// keys the lookups give.
#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "network/transport/memory_region.h"
#include "rdma_test_support.h"

namespace zumet::vorn::network {
namespace {

using testing::Inject;
using testing::LogCapture;
using testing::RdmaContext;
using testing::StubDev;
using testing::TestQp;
using testing::WaitCompletions;
using testing::WaitFor;

// The tests register regions over real mappings, then check both the lookups by address range and
// the table of pieces behind each region. A whole region has its keys at once. An on-demand region
// starts with empty pieces: the first scatter-gather request answers that they are pending, the
// connection thread registers them, and the test waits for that before it asks again. RdmaMr keeps
// the ids and mappings it hands out so that teardown can undo them.
constexpr uint64_t kGiB = 1ull << 30;
constexpr uint64_t kPiece = 4 * kGiB;

int Lines(const LogCapture& capture, const std::string& start) {
    int count = 0;
    for (const testing::LoggedLine& line : capture.Lines()) {
        // A search from position 0 can match only at the start of the text, so this counts by
        // prefix and the varying tail of a message does not matter.
        count += line.text.rfind(start, 0) == 0 ? 1 : 0;
    }
    return count;
}

TEST(RdmaMrAccess, EachRegionKindGetsItsAccess) {
    struct Case {
        uint16_t flags;
        int access;
    };
    // Verbs always allow local reads, so a region that is only sent from needs no flag and gets 0.
    // Receiving needs local write, which verbs also demand wherever remote write is given. Rights
    // of combined flags add up.
    const Case cases[] = {
        {QX_MR_META_RX | QX_MR_META_TX, IBV_ACCESS_LOCAL_WRITE},
        {QX_MR_RAW_RX | QX_MR_REMOTE_READ, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_READ},
        {QX_MR_BUF_POOL, IBV_ACCESS_LOCAL_WRITE | IBV_ACCESS_REMOTE_WRITE | IBV_ACCESS_REMOTE_READ},
        {QX_MR_META_TX, 0},
        {QX_MR_REMOTE_READ, IBV_ACCESS_REMOTE_READ},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(qx_rdma_mr_access(c.flags), c.access) << c.flags;
    }
}

class RdmaMr : public RdmaContext {
  protected:
    void SetUp() override { StartContext(); }
    void TearDown() override {
        for (int id : ids_) {
            UnRegisterMem(id);
        }
        RdmaContext::TearDown();
        // Unmapping comes last, after the regions are unregistered and the context is torn down,
        // so the memory outlasts its users.
        for (auto [base, len] : maps_) {
            munmap(base, len);
        }
    }

    // Returns an address aligned to `align`, which must be a power of two. The mapping is longer
    // by `align`, so rounding up still leaves `len` bytes: a base 1 GiB past a 4 GiB boundary
    // moves up by 3 GiB. Without reserved swap, and with pages filled on first touch, many GiB
    // cost almost nothing.
    char* Map(uint64_t len, uint64_t align = 4096) {
        void* base = mmap(nullptr, len + align, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(base, MAP_FAILED);
        // The base is kept, not the aligned address, because munmap needs the range that was
        // mapped.
        maps_.emplace_back(base, len + align);
        const uint64_t at = (reinterpret_cast<uintptr_t>(base) + align - 1) & ~(align - 1);
        return reinterpret_cast<char*>(at);
    }
    // The id is also the index into the context's region table. A failed registration gives null
    // and is not recorded for teardown.
    qx_mr_t* Register(void* addr, uint64_t len, int flags) {
        const int id = RegisterMem(addr, len, flags);
        EXPECT_GE(id, 0);
        if (id < 0) {
            return nullptr;
        }
        ids_.push_back(id);
        return &ctx_->mrs[id];
    }
    // The pieces on the first device. The region must be registered for RC, as nothing here checks
    // for null.
    static qx_rdma_piece_t* Pieces(qx_mr_t* mr) {
        return static_cast<qx_rdma_mr_t*>(mr->reg[QX_TRANSPORT_TYPE_RC])->devs[0].pieces;
    }
    // An atomic load, because the connection thread sets the pointer while the test waits on it.
    static bool Registered(qx_mr_t* mr, uint32_t piece) {
        return Pieces(mr)[piece].mr.load() != nullptr;
    }
    // Returns the number of entries filled, or an error code.
    int Sgl(ibv_sge* sge, void* addr, uint64_t len) {
        const iovec iov{addr, len};
        return get_sgl_from_iovs(ctx_, sge, &iov, 1, 0, QX_TRANSPORT_TYPE_RC, 0);
    }

    std::vector<int> ids_;
    std::vector<std::pair<void*, uint64_t>> maps_;
};

TEST_F(RdmaMr, AWholeRegionHasOnePieceAndItsKeys) {
    char* base = Map(1 << 20);
    qx_mr_t* mr = Register(base, 1 << 20, QX_MR_RAW_RX | QX_MR_REMOTE_READ);
    ASSERT_NE(mr, nullptr);
    ASSERT_TRUE(Registered(mr, 0));
    const qx_rdma_piece_t& piece = Pieces(mr)[0];
    const auto addr = reinterpret_cast<uintptr_t>(base);
    EXPECT_EQ(get_mr_by_range(ctx_, addr + 100, 200), mr);
    EXPECT_EQ(get_mr_key_by_range(ctx_, addr + 100, 200, 0, 0, 0), piece.lkey);
    // The last argument chooses the key: 0 for the local one, 1 for the remote one.
    EXPECT_EQ(get_mr_key_by_range(ctx_, addr + 100, 200, 0, 0, 1), piece.rkey);

    LogCapture capture;
    // The range starts 100 bytes before the end and is 200 long, so its second half lies outside
    // the region.
    EXPECT_EQ(get_mr_by_range(ctx_, addr + (1 << 20) - 100, 200), nullptr);
    qx_rdma_piece_t* found = nullptr;
    EXPECT_EQ(get_sub_mr(ctx_, addr + (1 << 20) - 100, 200, 0, 0, &found), QX_E_NO_MR);
    EXPECT_EQ(Lines(capture, "No MR for range"), 1);
    // The range is inside the region, but the region has no registration for this transport, which
    // gives a message of its own.
    EXPECT_EQ(get_sub_mr(ctx_, addr, 200, 0, QX_TRANSPORT_TYPE_XRC, &found), QX_E_NO_MR);
    EXPECT_EQ(Lines(capture, "No rdma MR for range"), 1);
    EXPECT_EQ(get_mr_key_by_range(ctx_, addr + (1 << 20) - 100, 200, 0, 0, 0), 0u);
    EXPECT_EQ(rdma_reg_mr(ctx_, mr, 2), QX_E_TRANSPORT);
}

TEST_F(RdmaMr, AFailedRegistrationLeavesTheEntryFree) {
    char* base = Map(1 << 20);
    ASSERT_EQ(Inject("fail reg_mr 12"), "ok");
    // Called directly, since Register would count the expected failure as a test failure.
    EXPECT_EQ(RegisterMem(base, 1 << 20, QX_MR_RAW_RX), QX_E_REG_MR);
    EXPECT_EQ(ctx_->mrs[0].addr, nullptr);
    EXPECT_EQ(ctx_->mrs[0].reg[QX_TRANSPORT_TYPE_RC], nullptr);
}

// A 10 GiB on-demand region that starts 1 GiB below a 4 GiB boundary.
TEST_F(RdmaMr, OnDemandPiecesAreRegisteredWhenASendFirstNeedsThem) {
    // The region runs from 3 GiB to 13 GiB past an aligned address. It touches the pieces at 0, 4,
    // 8 and 12 GiB, so it has four, holding 1, 4, 4 and 1 GiB.
    char* start = Map(kPiece + 10 * kGiB, kPiece) + 3 * kGiB;
    qx_mr_t* mr = Register(start, 10 * kGiB, QX_MR_ON_DEMAND);
    ASSERT_NE(mr, nullptr);
    EXPECT_EQ(qx_rdma_mr_piece_count(mr), 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_FALSE(Registered(mr, k)) << k;
    }
    // The first boundary inside the region, so 200 bytes around it lie half in piece 0 and half in
    // piece 1.
    char* boundary = start + kGiB;
    std::memset(boundary - 100, 'x', 200);
    ibv_sge sge[4];
    {
        LogCapture capture;
        EXPECT_EQ(Sgl(sge, boundary - 100, 200), QX_E_MR_PENDING);
        ASSERT_TRUE(WaitFor([&] { return Registered(mr, 0) && Registered(mr, 1); }));
        EXPECT_EQ(
            Lines(capture, "ondemand mr id " + std::to_string(mr->id) + " need register for range"),
            1);
        EXPECT_EQ(capture.Count("ondemand mr id " + std::to_string(mr->id) +
                                " need register for range <0x" +
                                [&] {
                                    char hex[32];
                                    std::snprintf(hex, sizeof(hex), "%lx",
                                                  reinterpret_cast<unsigned long>(boundary - 100));
                                    return std::string(hex);
                                }() +
                                " 200>, start_idx 0, end_idx 1 type 0.\n"),
                  1);
        // A piece can be seen as registered before its line is logged, so the lines are waited for
        // separately: one request and two registrations.
        ASSERT_TRUE(WaitFor([&] { return Lines(capture, "ondemand mr id") == 3; }));
        EXPECT_EQ(
            Lines(capture, "ondemand mr id " + std::to_string(mr->id) + " register sub mr idx"), 2);
        EXPECT_FALSE(Registered(mr, 2));
        EXPECT_FALSE(Registered(mr, 3));
    }
    // The same call now succeeds and splits the range at the boundary, since each piece has its
    // own key.
    ASSERT_EQ(Sgl(sge, boundary - 100, 200), 2);
    EXPECT_EQ(sge[0].addr, reinterpret_cast<uintptr_t>(boundary - 100));
    EXPECT_EQ(sge[0].length, 100u);
    EXPECT_EQ(sge[0].lkey, Pieces(mr)[0].lkey);
    EXPECT_EQ(sge[1].addr, reinterpret_cast<uintptr_t>(boundary));
    EXPECT_EQ(sge[1].length, 100u);
    EXPECT_EQ(sge[1].lkey, Pieces(mr)[1].lkey);
    EXPECT_NE(sge[0].lkey, sge[1].lkey);

    // The keys are the provider's: a SEND from both pieces arrives whole.
    qx_rdma_dev_t* dev = StubDev(&ctx_->devs[0]);
    ibv_cq* cq = qx_verbs()->create_cq(dev->context, 64, nullptr, nullptr, 0);
    ASSERT_NE(cq, nullptr);
    {
        // The inner scope ends both queue pairs before destroy_cq, which fails while a queue pair
        // still uses the CQ.
        TestQp sender(dev, cq, cq);
        TestQp receiver(dev, cq, cq);
        ASSERT_EQ(sender.Connect(receiver), 0);
        ASSERT_EQ(receiver.Connect(sender), 0);
        std::vector<char> inbox(256, 0);
        ibv_mr* inbox_mr =
            qx_verbs()->reg_mr(dev->pd, inbox.data(), inbox.size(), IBV_ACCESS_LOCAL_WRITE);
        ASSERT_NE(inbox_mr, nullptr);
        // The receive is posted before the send, so the message finds a buffer waiting.
        ASSERT_EQ(receiver.PostRecv(
                      2, ibv_sge{reinterpret_cast<uintptr_t>(inbox.data()), 256, inbox_mr->lkey}),
                  0);
        ASSERT_EQ(sender.Send(4, {sge[0], sge[1]}), 0);
        const std::vector<ibv_wc> wcs = WaitCompletions(cq, 2);
        ASSERT_EQ(wcs.size(), 2u);
        for (const ibv_wc& wc : wcs) {
            EXPECT_EQ(wc.status, IBV_WC_SUCCESS) << wc.wr_id;
            // Both completions arrive on the shared CQ; the byte count is checked only for the
            // receive, id 2.
            if (wc.wr_id == 2) {
                EXPECT_EQ(wc.byte_len, 200u);
            }
        }
        EXPECT_EQ(std::string(inbox.data(), 200), std::string(200, 'x'));
        EXPECT_EQ(qx_verbs()->dereg_mr(inbox_mr), 0);
    }
    EXPECT_EQ(qx_verbs()->destroy_cq(cq), 0);

    // Across three pieces: the third is requested first, then the range is refused.
    LogCapture capture;
    // The range ends 100 bytes into piece 2, the only one still missing. Once it is there the
    // refusal is final, and piece 3 was never asked for.
    EXPECT_EQ(Sgl(sge, boundary - 100, kPiece + 200), QX_E_MR_PENDING);
    ASSERT_TRUE(WaitFor([&] { return Registered(mr, 2); }));
    EXPECT_EQ(Sgl(sge, boundary - 100, kPiece + 200), QX_E_SGE_MAP);
    EXPECT_FALSE(Registered(mr, 3));
}

}  // namespace
}  // namespace zumet::vorn::network
