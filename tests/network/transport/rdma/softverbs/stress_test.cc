// Several threads posting on one QP while one thread polls each CQ (the shape the transport
// gives the provider), run also under ASan and TSan: every message arrives once, intact, in
// each sender's order, and every READ brings the right bytes.
#include <atomic>
#include <thread>

#include "softverbs_test_support.h"

namespace zumet::vorn::network::softverbs {
namespace {

using testing::ConnectPair;
using testing::Endpoint;
using testing::FillPattern;
using testing::Ops;
using testing::PatternByte;
using testing::QpOptions;

constexpr int kSenders = 3;
constexpr int kSlotsPerSender = 64;
constexpr uint32_t kMessage = 2048;
constexpr int kMessagesPerSender = 1500;
constexpr int kReads = 200;
constexpr uint32_t kReadBytes = 100000;
constexpr int kReceives = 128;
constexpr size_t kBuffer = 8 << 20;
// Layout of the sender's buffer: message slots, then two READ targets.
constexpr uint64_t kReadTarget = uint64_t{kSenders} * kSlotsPerSender * kMessage;
// The receiver: receive slots, then the READ source.
constexpr uint64_t kReadSource = uint64_t{kReceives} * kMessage;

// A message slot holds its sender and slot number, then a pattern of both; slots are written
// once, before any thread posts, so a WQE's memory never changes under it.
uint32_t SlotSeed(int sender, int slot) {
    return static_cast<uint32_t>(sender * kSlotsPerSender + slot);
}

TEST(SoftverbsStress, ThreadsPostingWhileOnePollsEachCq) {
    QpOptions options;
    options.max_send_wr = 128;
    options.max_recv_wr = kReceives;
    Endpoint a("sv0", kBuffer, options);
    Endpoint b("sv1", kBuffer, options);
    ConnectPair(a, b);
    for (int sender = 0; sender < kSenders; ++sender) {
        for (int slot = 0; slot < kSlotsPerSender; ++slot) {
            uint8_t* data = a.buffer + uint64_t(sender * kSlotsPerSender + slot) * kMessage;
            FillPattern(data, kMessage, SlotSeed(sender, slot));
            data[0] = static_cast<uint8_t>(sender);
            data[1] = static_cast<uint8_t>(slot);
        }
    }
    FillPattern(b.buffer + kReadSource, kReadBytes, 4242);
    for (int i = 0; i < kReceives; ++i) {
        ASSERT_EQ(b.PostRecv(i, uint64_t(i) * kMessage, kMessage), 0);
    }

    std::atomic<int> reads_done{0};
    std::atomic<int> send_completions{0};
    std::atomic<int> failures{0};
    const int total_sends = kSenders * kMessagesPerSender;

    // The receiver: one thread polls its receive CQ, checks and re-posts.
    std::thread receiver([&] {
        int next_slot[kSenders] = {};
        int received = 0;
        ibv_wc wcs[32];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (received < total_sends && std::chrono::steady_clock::now() < deadline) {
            const int n = Ops().poll_cq(b.recv_cq, 32, wcs);
            for (int i = 0; i < n; ++i) {
                const uint8_t* data = b.buffer + wcs[i].wr_id * kMessage;
                const int sender = data[0];
                const int slot = data[1];
                bool ok = wcs[i].status == IBV_WC_SUCCESS && wcs[i].byte_len == kMessage &&
                          sender < kSenders && slot == next_slot[sender];
                for (uint32_t k = 2; ok && k < kMessage; ++k) {
                    ok = data[k] == PatternByte(SlotSeed(sender, slot), k);
                }
                if (!ok) {
                    failures.fetch_add(1);
                } else {
                    next_slot[sender] = (slot + 1) % kSlotsPerSender;
                }
                ++received;
                if (b.PostRecv(wcs[i].wr_id, wcs[i].wr_id * kMessage, kMessage) != 0) {
                    failures.fetch_add(1);
                }
            }
        }
        EXPECT_EQ(received, total_sends);
    });
    // The sender's send-CQ poller.
    std::thread poller([&] {
        ibv_wc wcs[32];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (send_completions.load() + reads_done.load() < total_sends + kReads &&
               std::chrono::steady_clock::now() < deadline) {
            const int n = Ops().poll_cq(a.send_cq, 32, wcs);
            for (int i = 0; i < n; ++i) {
                if (wcs[i].status != IBV_WC_SUCCESS) {
                    failures.fetch_add(1);
                }
                if (wcs[i].opcode != IBV_WC_RDMA_READ) {
                    send_completions.fetch_add(1);
                    continue;
                }
                const uint8_t* target = a.buffer + kReadTarget + (wcs[i].wr_id % 2) * kReadBytes;
                for (uint32_t k = 0; k < kReadBytes; ++k) {
                    if (target[k] != PatternByte(4242, k)) {
                        failures.fetch_add(1);
                        break;
                    }
                }
                reads_done.fetch_add(1);
            }
        }
    });
    // Posting threads: senders, and one thread with a READ at a time.
    const auto post_retrying = [&](auto post) {
        int error;
        while ((error = post()) == ENOMEM) {
            std::this_thread::yield();  // the send queue is full: wait for completions
        }
        if (error != 0) {
            failures.fetch_add(1);
        }
    };
    std::vector<std::thread> posters;
    for (int sender = 0; sender < kSenders; ++sender) {
        posters.emplace_back([&, sender] {
            for (int i = 0; i < kMessagesPerSender; ++i) {
                const int slot = i % kSlotsPerSender;
                post_retrying([&] {
                    return a.Post(IBV_WR_SEND, i,
                                  uint64_t(sender * kSlotsPerSender + slot) * kMessage, kMessage);
                });
            }
        });
    }
    posters.emplace_back([&] {
        for (int i = 0; i < kReads; ++i) {
            while (reads_done.load() < i && failures.load() == 0) {
                std::this_thread::yield();
            }
            post_retrying([&] {
                return a.Post(IBV_WR_RDMA_READ, i, kReadTarget + (i % 2) * kReadBytes, kReadBytes,
                              true, 0, b.Addr(kReadSource), b.mr->rkey);
            });
        }
    });
    for (std::thread& poster : posters) {
        poster.join();
    }
    poller.join();
    receiver.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(send_completions.load(), total_sends);
    EXPECT_EQ(reads_done.load(), kReads);
}

}  // namespace
}  // namespace zumet::vorn::network::softverbs
