/*
 * Checks IOBuf against plain std::string models under random operations, then pins down block
 * sharing, ownership, comparison and stream behaviour in small fixed cases. The fixture keeps two
 * ledgers around each test, live blocks and deleter runs of user data, and both must balance once
 * the test's buffers are gone. AppendUser feeds the second ledger and also gives tests runs with
 * known boundaries, because it hands over a separate allocation for each call. The deleter
 * counters are plain globals, so these tests must not run at the same time in one process.
 */
#include "base/iobuf.h"

#include <google/protobuf/type.pb.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/iobuf_block.h"
#include "base/zero_copy_stream.h"

namespace zumet::vorn::rpc {
namespace {

// User data handed to IOBufs: every buffer's deleter must run exactly once.
int g_user_allocated = 0;
int g_user_deleted = 0;

// The deleter passed to IOBuf. It must match the new char[] in AppendUser, and its count is how
// tests see when the last reference to a buffer has gone.
void DeleteUserData(void* data) {
    ++g_user_deleted;
    delete[] static_cast<char*>(data);
}

class IOBufTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The block that small appends are filling stays live between tests. Retiring it before
        // the count is read keeps an earlier test's leftover out of the baseline.
        iobuf_internal::RetireCurrentBlock();
        baseline_blocks_ = iobuf_internal::LiveBlockCount();
        g_user_allocated = 0;
        g_user_deleted = 0;
    }
    void TearDown() override {
        // The test's own buffers are already destroyed here, but the current block may still be
        // held for further appends and would look like a leak without this call.
        iobuf_internal::RetireCurrentBlock();
        EXPECT_EQ(iobuf_internal::LiveBlockCount(), baseline_blocks_) << "blocks leaked";
        EXPECT_EQ(g_user_deleted, g_user_allocated) << "user-data deleters";
    }

    // Makes n lowercase letters that step by 7 through the alphabet. As 7 and 26 share no factor,
    // 26 neighbouring bytes all differ, so a slice shifted by a few bytes does not compare equal.
    // Seed 1 gives "bip...", from 1, 8 and 15.
    static std::string Pattern(size_t n, uint32_t seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            s[i] = static_cast<char>('a' + (seed + i * 7) % 26);
        }
        return s;
    }

    // Appends `bytes` to buf as a user-data block.
    static void AppendUser(IOBuf* buf, const std::string& bytes) {
        // The extra byte means that even an empty string gets a real allocation for the deleter to
        // free.
        char* data = new char[bytes.size() + 1];
        std::memcpy(data, bytes.data(), bytes.size());
        ++g_user_allocated;
        // The count before the call tells a deleter run during this append from runs that earlier
        // operations caused.
        const int deleted_before = g_user_deleted;
        // The meta value 77 is what get_first_data_meta is later expected to return. A failed
        // ASSERT leaves only this helper, so the calling test goes on.
        ASSERT_EQ(buf->append_user_data_with_meta(data, bytes.size(), &DeleteUserData, 77), 0);
        // Zero bytes: nothing is appended and the data is freed at once.
        ASSERT_EQ(g_user_deleted - deleted_before, bytes.empty() ? 1 : 0);
    }

    // Joins the runs in order, which checks the block-by-block view separately from equals and
    // operator==.
    static std::string Runs(const IOBuf& buf) {
        std::string joined;
        for (size_t i = 0; i < buf.backing_block_num(); ++i) {
            joined.append(buf.backing_block(i));
        }
        return joined;
    }

    int64_t baseline_blocks_ = 0;
};

TEST_F(IOBufTest, RandomOperationsMatchStringModel) {
    // A fixed seed makes every run draw the same operations, so the round and step in a failure
    // message lead back to the same state.
    std::mt19937 rng(20240611);
    constexpr int kBufs = 4;
    for (int round = 0; round < 20; ++round) {
        std::vector<IOBuf> bufs(kBufs);
        std::vector<std::string> models(kBufs);
        for (int step = 0; step < 300; ++step) {
            const int a = static_cast<int>(rng() % kBufs);
            const int b = static_cast<int>(rng() % kBufs);
            IOBuf& buf = bufs[a];
            std::string& model = models[a];
            const size_t len = model.size();
            // Picks from 0 to limit inclusive. Callers pass len + 1 or len + 2 so that some
            // requests reach past the end of the buffer.
            auto pick = [&](size_t limit) { return limit == 0 ? 0 : rng() % (limit + 1); };
            switch (rng() % 14) {
                case 0: {
                    // About one append in eight has 65536 to 135535 bytes. The others stay below
                    // 3000, and zero is among them.
                    const size_t n = rng() % 8 == 0 ? 65536 + rng() % 70000 : rng() % 3000;
                    const std::string bytes = Pattern(n, static_cast<uint32_t>(rng()));
                    ASSERT_EQ(buf.append(bytes.data(), bytes.size()), 0);
                    model += bytes;
                    break;
                }
                case 1: {
                    const std::string bytes = Pattern(rng() % 5000, static_cast<uint32_t>(rng()));
                    AppendUser(&buf, bytes);
                    model += bytes;
                    break;
                }
                case 2: {
                    // Copied before the append, so when a == b the model grows by its old
                    // contents: "ab" becomes "abab".
                    const std::string other = models[b];
                    buf.append(bufs[b]);  // also self-append when a == b
                    model += other;
                    break;
                }
                case 3: {
                    const size_t pos = pick(len + 2);
                    const size_t n = rng() % 4 == 0 ? IOBuf::npos : pick(len);
                    IOBuf& out = bufs[b];
                    // substr throws when pos is greater than the size, so positions from the end
                    // onward are mapped to an empty result first. The value is also taken before
                    // models[b] changes, which matters when out is buf itself.
                    const std::string expect = pos >= len ? std::string() : model.substr(pos, n);
                    EXPECT_EQ(buf.append_to(&out, n, pos), expect.size());
                    models[b] += expect;
                    break;
                }
                case 4: {
                    // Cutting from a buffer into itself is left out of the model.
                    if (a == b) {
                        break;
                    }
                    const size_t n = pick(len + 2);
                    // substr stops at the end of the string, so moved.size() is the clamped count
                    // that cutn must return: with 5 bytes held and n = 7 it is 5.
                    const std::string moved = model.substr(0, n);
                    EXPECT_EQ(buf.cutn(&bufs[b], n), moved.size());
                    model.erase(0, moved.size());
                    models[b] += moved;
                    break;
                }
                case 5: {
                    const size_t n = pick(len + 2);
                    std::string out(n, '\0');
                    const size_t got = buf.cutn(out.data(), n);
                    // An ASSERT, because the lines below use got as a length in both strings.
                    ASSERT_EQ(got, std::min(n, len));
                    EXPECT_EQ(out.substr(0, got), model.substr(0, got));
                    model.erase(0, got);
                    break;
                }
                case 6: {
                    // The existing text shows that cutting into a string appends to it and does
                    // not replace what it holds.
                    std::string out = "prefix";
                    const size_t n = pick(len);
                    EXPECT_EQ(buf.cutn(&out, n), n);
                    EXPECT_EQ(out, "prefix" + model.substr(0, n));
                    model.erase(0, n);
                    break;
                }
                case 7: {
                    const size_t n = pick(len + 2);
                    EXPECT_EQ(buf.pop_front(n), std::min(n, len));
                    model.erase(0, std::min(n, len));
                    break;
                }
                case 8: {
                    const size_t n = pick(len + 2);
                    EXPECT_EQ(buf.pop_back(n), std::min(n, len));
                    model.resize(len - std::min(n, len));
                    break;
                }
                case 9: {
                    const size_t pos = pick(len + 1);
                    const size_t n = pick(len);
                    std::string out(n, '\0');
                    // The raw-pointer form may write at most n bytes, which is all that out has
                    // room for. The string form below must give the same bytes.
                    const size_t got = buf.copy_to(out.data(), n, pos);
                    const std::string expect = pos >= len ? std::string() : model.substr(pos, n);
                    ASSERT_EQ(got, expect.size());
                    EXPECT_EQ(out.substr(0, got), expect);
                    std::string as_string;
                    buf.copy_to(&as_string, n, pos);
                    EXPECT_EQ(as_string, expect);
                    break;
                }
                case 10: {
                    const size_t n = pick(len);
                    std::string aux(n, '\0');
                    // The result may point into the buffer or at aux, so only the bytes are
                    // compared. For n = 0 it must still be non-null, even on an empty buffer.
                    const void* p = buf.fetch(aux.data(), n);
                    ASSERT_NE(p, nullptr);
                    EXPECT_EQ(std::string(static_cast<const char*>(p), n), model.substr(0, n));
                    // One byte more than the buffer holds must be refused. aux has room for only n
                    // bytes, so the refusal has to come before anything is copied.
                    EXPECT_EQ(buf.fetch(aux.data(), len + 1), nullptr);
                    if (len > 0) {
                        EXPECT_EQ(*static_cast<const char*>(buf.fetch1()), model[0]);
                    } else {
                        EXPECT_EQ(buf.fetch1(), nullptr);
                    }
                    break;
                }
                case 11:
                    // a == b is allowed here and must leave the buffer as it was.
                    buf.swap(bufs[b]);
                    model.swap(models[b]);
                    break;
                case 12:
                    if (rng() % 2 == 0) {
                        // Copy assignment also runs with a == b, while the move below is kept to
                        // distinct buffers.
                        bufs[b] = buf;
                        models[b] = model;
                    } else if (a != b) {
                        bufs[b] = std::move(buf);
                        models[b] = std::move(model);
                        // A moved-from std::string has unspecified contents, so it is cleared to
                        // match the IOBuf, which must be empty after a move.
                        model.clear();
                        EXPECT_TRUE(buf.empty());
                    }
                    break;
                case 13:
                    // Clearing happens in only about one step in 56, which lets the buffers grow
                    // long chains in between.
                    if (rng() % 4 == 0) {
                        buf.clear();
                        model.clear();
                    }
                    break;
            }
            // All four buffers are checked after each step, not only the ones just used, because
            // an operation on one could damage bytes in a block that another shares.
            for (int i = 0; i < kBufs; ++i) {
                ASSERT_EQ(bufs[i].length(), models[i].size())
                    << "round " << round << " step " << step;
                ASSERT_TRUE(bufs[i].equals(models[i])) << "round " << round << " step " << step;
                ASSERT_EQ(Runs(bufs[i]), models[i]);
                // Taking j below i covers each of the 6 pairs once.
                for (int j = 0; j < i; ++j) {
                    ASSERT_EQ(bufs[i] == bufs[j], models[i] == models[j])
                        << "round " << round << " step " << step;
                }
            }
        }
    }
}

TEST_F(IOBufTest, SmallAppendsShareOneBlockAndLargeOnesGetTheirOwn) {
    IOBuf a;
    IOBuf b;
    a.append("hello", 5);
    a.append("!", 1);
    EXPECT_EQ(a.backing_block_num(), 1u);  // the second append extended the first run
    b.append("world", 5);
    // a holds 6 bytes, "hello!", so b's first byte lies 6 bytes after a's first: two buffers can
    // own neighbouring runs of one block.
    EXPECT_EQ(static_cast<const char*>(b.fetch1()), static_cast<const char*>(a.fetch1()) + 6);
    a.append("?", 1);  // b's bytes follow a's run now: a new run in the same block
    EXPECT_EQ(a.backing_block_num(), 2u);
    EXPECT_TRUE(a.equals("hello!?"));

    // Ten bytes above the threshold must arrive as a single run and not be split over several
    // blocks.
    const std::string big(IOBuf::kLargeAppendThreshold + 10, 'x');
    IOBuf c;
    c.append(big);
    EXPECT_EQ(c.backing_block_num(), 1u);
    EXPECT_TRUE(c.equals(big));
}

TEST_F(IOBufTest, AppendToOfOneBackingBlockGivesThatBlockAlone) {
    IOBuf buf;
    AppendUser(&buf, Pattern(1000, 1));
    AppendUser(&buf, Pattern(3000, 2));
    AppendUser(&buf, Pattern(500, 3));
    ASSERT_EQ(buf.backing_block_num(), 3u);
    // Runs through 0, 1000 and 4000, the starts of the three runs.
    size_t offset = 0;
    for (size_t i = 0; i < buf.backing_block_num(); ++i) {
        const std::string_view block = buf.backing_block(i);
        IOBuf holder;
        EXPECT_EQ(buf.append_to(&holder, block.size(), offset), block.size());
        ASSERT_EQ(holder.backing_block_num(), 1u);
        // Equal addresses prove that the slice refers to the original block and that no bytes were
        // copied.
        EXPECT_EQ(holder.backing_block(0).data(), block.data());
        EXPECT_EQ(holder.backing_block(0).size(), block.size());
        EXPECT_EQ(holder.fetch1(), static_cast<const void*>(block.data()));
        offset += block.size();
    }
    EXPECT_EQ(buf.get_first_data_meta(), 77u);
}

TEST_F(IOBufTest, UserDataOutlivesTheBufferThatTookItAndIsFreedOnce) {
    IOBuf kept;
    {
        IOBuf source;
        AppendUser(&source, "user bytes");
        // Takes 4 bytes from position 5 of "user bytes", which is "byte". This small slice has to
        // keep the whole allocation alive.
        source.append_to(&kept, 4, 5);
        // A further holder of the same data. It goes away together with source and must not cause
        // a second delete.
        IOBuf copy = source;
        EXPECT_EQ(g_user_deleted, 0);
    }
    EXPECT_EQ(g_user_deleted, 0);
    EXPECT_TRUE(kept.equals("byte"));
    kept.clear();
    EXPECT_EQ(g_user_deleted, 1);
}

TEST_F(IOBufTest, BlockRefKeepsTheRunAliveAfterTheBufferGoes) {
    void* ref = nullptr;
    const char* run = nullptr;
    {
        IOBuf source;
        AppendUser(&source, "first");
        AppendUser(&source, "second run");
        ASSERT_EQ(source.backing_block_num(), 2u);
        // With two runs the valid indexes are 0 and 1, so 2 yields null.
        EXPECT_EQ(source.acquire_block_ref(2), nullptr);
        ref = source.acquire_block_ref(1);
        ASSERT_NE(ref, nullptr);
        run = source.backing_block(1).data();
    }
    EXPECT_EQ(g_user_deleted, 1) << "only the run without a reference is freed";
    // run was read from source, which is destroyed by now. Only ref keeps this memory valid.
    EXPECT_EQ(std::string(run, 10), "second run");
    IOBuf::release_block_ref(ref);
    EXPECT_EQ(g_user_deleted, 2);
    // Null is accepted and does nothing.
    IOBuf::release_block_ref(nullptr);
}

TEST_F(IOBufTest, ComparesChainsWhoseRunsSplitApart) {
    IOBuf a;
    IOBuf b;
    // a splits as 3 + 5 bytes and b as 1 + 6 + 1, so no inner boundary lines up although both
    // spell "abcdefgh".
    AppendUser(&a, "abc");
    AppendUser(&a, "defgh");
    AppendUser(&b, "a");
    AppendUser(&b, "bcdefg");
    AppendUser(&b, "h");
    EXPECT_TRUE(a == b);
    IOBuf c = b;
    c.pop_back(1);
    // c is now "abcdefgx", as long as a, so the comparison has to reach the last byte to tell them
    // apart.
    AppendUser(&c, "x");
    EXPECT_FALSE(a == c) << "the last byte differs";
    c.pop_back(1);
    EXPECT_FALSE(a == c) << "shorter";
}

TEST_F(IOBufTest, RejectsUserDataItCannotHold) {
    IOBuf buf;
    char byte = 0;
    // The refused call must not run the deleter either: nothing was counted as allocated, so
    // TearDown expects zero deletions.
    EXPECT_EQ(buf.append_user_data(nullptr, 10, &DeleteUserData), -1);
    // One more than a 32-bit length can express. Only one byte stands behind the pointer, so the
    // size must be refused before any data is read.
    EXPECT_EQ(buf.append_user_data(&byte, size_t{UINT32_MAX} + 1, nullptr), -1);
    EXPECT_TRUE(buf.empty());
    EXPECT_EQ(buf.get_first_data_meta(), 0u);
}

TEST_F(IOBufTest, MessageRoundTripsThroughTheStreams) {
    google::protobuf::EnumValue request;
    request.set_name(Pattern(100000, 9));
    request.set_number(42);
    IOBuf buf;
    // Bytes already in the buffer must survive, and the stream must append behind them without
    // counting them in ByteCount.
    buf.append("head", 4);
    {
        // The inner scope destroys the stream before the buffer's length is checked.
        IOBufAsZeroCopyOutputStream out(&buf);
        ASSERT_TRUE(request.SerializeToZeroCopyStream(&out));
        EXPECT_EQ(out.ByteCount(), static_cast<int64_t>(request.ByteSizeLong()));
    }
    EXPECT_EQ(buf.length(), 4 + request.ByteSizeLong());  // unused room was given back
    buf.pop_front(4);
    google::protobuf::EnumValue parsed;
    IOBufAsZeroCopyInputStream in(buf);
    ASSERT_TRUE(parsed.ParseFromZeroCopyStream(&in));
    EXPECT_EQ(parsed.name(), request.name());
    EXPECT_EQ(parsed.number(), 42);
}

TEST_F(IOBufTest, InputStreamBacksUpAndSkips) {
    IOBuf buf;
    AppendUser(&buf, "0123");
    AppendUser(&buf, "456789");
    IOBufAsZeroCopyInputStream in(buf);
    const void* data;
    int size;
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "0123");
    // Returns "23", so the count drops from 4 to 2 and the next call hands out those two bytes
    // again.
    in.BackUp(2);
    EXPECT_EQ(in.ByteCount(), 2);
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "23");
    // Skips "456", crossing into the second run from its start and leaving "789".
    EXPECT_TRUE(in.Skip(3));
    ASSERT_TRUE(in.Next(&data, &size));
    EXPECT_EQ(std::string(static_cast<const char*>(data), size), "789");
    EXPECT_TRUE(in.Skip(0));
    EXPECT_FALSE(in.Next(&data, &size));
    EXPECT_EQ(in.ByteCount(), 10);

    // Each stream keeps its own position, so a new one over the same buffer starts again at zero.
    IOBufAsZeroCopyInputStream exact(buf);
    EXPECT_TRUE(exact.Skip(10));  // ends exactly at the end
    IOBufAsZeroCopyInputStream beyond(buf);
    EXPECT_FALSE(beyond.Skip(11));
}

}  // namespace
}  // namespace zumet::vorn::rpc
