// A shard's byte sequence against a plain string: appends mixing runs kept by reference with
// copied ones, cuts and rewrites, drops; and bytes handed out by a read never change afterwards.
#include "cluster/shard_memory.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace zumet::vorn::testcluster {
namespace {

// `count` bytes that differ from those of another `seed`.
std::string Bytes(uint32_t seed, size_t count) {
    std::string bytes(count, '\0');
    uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// An attachment of `pieces`, each appended on its own: pieces of 64 KiB and more get a block of
// their own, smaller ones share the thread's small blocks.
rpc::IOBuf Attachment(const std::vector<std::string>& pieces) {
    rpc::IOBuf attachment;
    for (const std::string& piece : pieces)
        attachment.append(piece);
    return attachment;
}

TEST(ShardBytes, KeepsLargeRunsByReferenceAndCopiesSmallOnes) {
    const std::string small = Bytes(1, 3000);
    const std::string large = Bytes(2, 200 << 10);
    const rpc::IOBuf attachment = Attachment({small, large});
    const char* const large_in_attachment = attachment.backing_block(1).data();
    ASSERT_EQ(attachment.backing_block(1).size(), large.size());

    ShardBytes bytes;
    bytes.Rewrite(0, attachment, 0, attachment.size());
    EXPECT_EQ(bytes.HeldBytes(), small + large);

    rpc::IOBuf read;
    bytes.AppendTo(0, bytes.size(), &read);
    EXPECT_EQ(read.to_string(), small + large);
    // The small run was copied; the large one is the attachment's own memory, shared.
    bool shares_large = false;
    for (size_t i = 0; i < read.backing_block_num(); ++i) {
        EXPECT_NE(read.backing_block(i).data(), attachment.backing_block(0).data());
        shares_large = shares_large || read.backing_block(i).data() == large_in_attachment;
    }
    EXPECT_TRUE(shares_large);
}

// Random appends, rewrites behind the end, cuts and drops, each checked against a string; every
// read's result is kept and checked again at the end: a later cut and rewrite that reuses the
// memory of copied bytes must not reach bytes already handed out.
TEST(ShardBytes, MatchesAStringAndReadsNeverChangeAfterwards) {
    std::mt19937 random(7);
    auto uniform = [&random](uint64_t low, uint64_t high) {
        return std::uniform_int_distribution<uint64_t>(low, high)(random);
    };
    ShardBytes bytes;
    std::string model;       // every byte ever written at its position
    uint64_t held_from = 0;  // bytes before it were dropped
    std::vector<std::pair<rpc::IOBuf, std::string>> reads;
    uint32_t seed = 100;
    for (int step = 0; step < 600; ++step) {
        const uint64_t choice = uniform(0, 99);
        if (choice < 60) {
            // An append at the end, past it (zeros between), or a rewrite from a little before
            // it (a code shard's tail).
            const uint64_t kind = uniform(0, 3);
            const uint64_t at =
                kind == 0   ? model.size() + uniform(1, 5000)
                : kind == 1 ? model.size() - std::min<uint64_t>(model.size(), uniform(1, 5000))
                            : model.size();
            std::vector<std::string> pieces;
            std::string written;
            for (uint64_t piece = uniform(1, 3); piece > 0; --piece) {
                const size_t length =
                    uniform(0, 9) < 3 ? uniform(16 << 10, 150 << 10) : uniform(1, 6000);
                pieces.push_back(Bytes(seed++, length));
                written += pieces.back();
            }
            // All but a head of the attachment, as the meta follows the data in a request.
            const size_t skip = uniform(0, std::min<uint64_t>(written.size() - 1, 3000));
            const rpc::IOBuf attachment = Attachment(pieces);
            // The charge never grows by more than was asked for it.
            const size_t most =
                bytes.charged_extents() + bytes.ExtentsToRewrite(at, written.size() - skip);
            bytes.Rewrite(at, attachment, skip, written.size() - skip);
            EXPECT_LE(bytes.charged_extents(), most);
            if (at <= held_from)
                held_from = at;
            model.resize(at, '\0');
            model += written.substr(skip);
        } else if (choice < 70) {
            const uint64_t length = uniform(0, model.size());
            bytes.Truncate(length);
            model.resize(length);
            held_from = std::min(held_from, length);
        } else if (choice < 73) {
            bytes.Release();
            held_from = model.size();
        } else if (model.size() > held_from) {
            const uint64_t offset = uniform(held_from, model.size() - 1);
            const uint64_t length = uniform(1, model.size() - offset);
            rpc::IOBuf read;
            bytes.AppendTo(offset, length, &read);
            reads.emplace_back(std::move(read), model.substr(offset, length));
            ASSERT_TRUE(reads.back().first.equals(reads.back().second)) << "step " << step;
        }
        ASSERT_EQ(bytes.size(), model.size()) << "step " << step;
        ASSERT_EQ(bytes.held_from(), held_from) << "step " << step;
        ASSERT_TRUE(bytes.HeldBytes() == model.substr(held_from)) << "step " << step;
    }
    for (size_t i = 0; i < reads.size(); ++i)
        EXPECT_TRUE(reads[i].first.equals(reads[i].second)) << "read " << i;
    EXPECT_GT(reads.size(), 50u);
}

}  // namespace
}  // namespace zumet::vorn::testcluster
