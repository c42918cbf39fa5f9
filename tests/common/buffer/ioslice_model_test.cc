// Randomized model test: thousands of random operation sequences on a few slices, each mirrored on
// a std::string, with bytes and sizes compared after every step and every block accounted for at
// the end of every sequence.
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/buffer/buffer_test_support.h"
#include "common/buffer/ioslice.h"
#include "common/buffer/ioslice_area.h"
#include "common/buffer/ioslice_stream.h"

namespace zumet::vorn::common {
namespace {

using testing::BlockBaselineTest;

// The sequence index is also the random seed, so a failing sequence repeats exactly. 2500
// sequences of 40 steps give 100000 checked steps.
constexpr int kSequences = 2500;
constexpr int kStepsPerSequence = 40;
// With three slices, two independent picks name the same one in a third of the steps, which brings
// self-append, self-assignment and self-swap into the mix.
constexpr size_t kSlices = 3;
// Slices above this are cut back, to keep each step's comparison cheap.
constexpr size_t kMaxModelSize = 160 * 1024;

// Both counters restart at zero for each sequence and must agree at its end. They are plain ints
// because the deleter runs on the test's own thread.
int g_user_blocks_made = 0;
int g_user_blocks_freed = 0;
// Operation 5 passes no user pointer, so the argument is the data pointer itself, the array made
// there with new[].
void free_user_bytes(void* data) {
    delete[] static_cast<char*>(data);
    ++g_user_blocks_freed;
}

// Holds a few slices and one string per slice that says what its bytes must be. step() applies one
// random operation to both sides and verify() compares them. The caller must run verify() after a
// step, because step() checks return values but not the resulting content of each slice.
class ModelRun {
  public:
    explicit ModelRun(uint64_t seed) : rng_(seed) {}

    // The ASSERT macros return from this method on failure, which leaves slices and models out of
    // step, so the caller has to stop there.
    void step() {
        const size_t a = pick_slice();
        const size_t b = pick_slice();
        IOSlice& sa = slices_[a];
        std::string& ma = models_[a];
        IOSlice& sb = slices_[b];
        std::string& mb = models_[b];
        // Both bounds are inclusive: 0 to 20 have their own case and 21 reaches the default
        // branch.
        const int operation = uniform(0, 21);
        last_step_ = "operation " + std::to_string(operation) + " on slices " + std::to_string(a) +
                     ", " + std::to_string(b);
        switch (operation) {
            case 0: {  // append of bytes
                const std::string bytes = random_bytes(random_length());
                ASSERT_EQ(sa.append(bytes.data(), bytes.size()), 0);
                ma += bytes;
                break;
            }
            case 1: {  // append of characters, strings and views
                const std::string bytes = random_bytes(uniform(0, 40));
                // The same bytes go in three times, by character, as a string and as a view, so
                // the model grows by three copies.
                for (char c : bytes) {
                    ASSERT_EQ(sa.push_back(c), 0);
                }
                ASSERT_EQ(sa.append(bytes), 0);
                ASSERT_EQ(sa.append(IOPiece(bytes)), 0);
                ma += bytes + bytes + bytes;
                break;
            }
            case 2: {  // appendv over buffers of random lengths, some empty
                // The vector gets its final size here. Growing it later would move the strings,
                // and the pointers already stored in vec would dangle.
                std::vector<std::string> buffers(uniform(0, 6));
                std::vector<iovec> vec;
                for (std::string& buffer : buffers) {
                    buffer = random_bytes(random_length() / 2);
                    vec.push_back({buffer.data(), buffer.size()});
                    ma += buffer;
                }
                ASSERT_EQ(sa.appendv(vec.data(), vec.size()), 0);
                break;
            }
            case 3:  // append of a slice by sharing (possibly the slice itself)
                sa.append(sb);
                // A copy of mb is appended so that the model doubles cleanly when a and b are the
                // same slice.
                ma += std::string(mb);
                break;
            case 4: {  // append of a slice by moving
                // Moving from a copy leaves sb with its bytes, so the model of b stays as it is.
                // Only the copy has to end up empty.
                IOSlice copy = sb;
                sa.append(std::move(copy));
                ASSERT_TRUE(copy.empty());
                ma += std::string(mb);
                break;
            }
            case 5: {  // user data
                const std::string bytes = random_bytes(random_length());
                // The extra byte keeps the array non-empty for a length of 0, a case in which the
                // block still owns the array and must release it.
                char* heap = new char[bytes.size() + 1];
                std::memcpy(heap, bytes.data(), bytes.size());
                ++g_user_blocks_made;
                ASSERT_EQ(sa.append_user_data(heap, bytes.size(), &free_user_bytes, nullptr), 0);
                ma += bytes;
                break;
            }
            case 6: {  // cutn into another slice
                // Cutting a slice into itself is not modelled, so such a draw does nothing.
                if (a == b) {
                    break;
                }
                // The count may exceed the slice by up to 100, and cutn must then move what there
                // is. With 30 bytes and n = 80, m is 30.
                const size_t n = random_count(ma.size());
                const size_t m = std::min(n, ma.size());
                ASSERT_EQ(sa.cutn(&sb, n), m);
                mb += ma.substr(0, m);
                ma.erase(0, m);
                break;
            }
            case 7: {  // cutn into memory and into a string
                const size_t n = random_count(ma.size());
                const size_t m = std::min(n, ma.size());
                // The buffer has room for m bytes although n may be larger, so cutn has to clip
                // before it writes.
                std::string out(m, '\0');
                ASSERT_EQ(sa.cutn(out.data(), n), m);
                ASSERT_EQ(out, ma.substr(0, m));
                ma.erase(0, m);
                // Cutting into a string appends to it, so the prefix must survive.
                std::string text = "prefix";
                const size_t k = random_count(ma.size());
                const size_t taken = k == 0 ? 0 : std::min(k, ma.size());
                ASSERT_EQ(sa.cutn(&text, k), taken);
                ASSERT_EQ(text, "prefix" + ma.substr(0, taken));
                ma.erase(0, taken);
                break;
            }
            case 8: {
                const size_t n = random_count(ma.size());
                ASSERT_EQ(sa.pop_front(n), std::min(n, ma.size()));
                ma.erase(0, std::min(n, ma.size()));
                break;
            }
            case 9: {
                const size_t n = random_count(ma.size());
                ASSERT_EQ(sa.pop_back(n), std::min(n, ma.size()));
                ma.resize(ma.size() - std::min(n, ma.size()));
                break;
            }
            case 10: {  // append_to a slice at a position (possibly the slice itself)
                const size_t pos = random_count(ma.size());
                const size_t n = random_count(ma.size());
                // The expected range is taken before the call. When a and b are the same slice,
                // the call adds bytes to its own source, and the result must still cover the old
                // content alone.
                const std::string range = range_of(ma, n, pos);
                ASSERT_EQ(sa.append_to(&sb, n, pos), range.size());
                mb += range;
                break;
            }
            case 11: {  // copy_to a slice at a position (possibly the slice itself)
                const size_t pos = random_count(ma.size());
                const size_t n = random_count(ma.size());
                const std::string range = range_of(ma, n, pos);
                ASSERT_EQ(sa.copy_to(&sb, n, pos), range.size());
                mb += range;
                break;
            }
            case 12: {  // reading without consuming
                const size_t pos = random_count(ma.size());
                const size_t n = random_count(ma.size());
                const std::string range = range_of(ma, n, pos);
                std::string buffer(range.size() + 1, '#');
                ASSERT_EQ(sa.copy_to(buffer.data(), n, pos), range.size());
                ASSERT_EQ(buffer.substr(0, range.size()), range);
                std::string text = "old";
                ASSERT_EQ(sa.copy_to(&text, n, pos), range.size());
                // copy_to replaces the string, except that a position at or past the end leaves it
                // untouched. With n = 0 and a position inside the slice the string becomes empty,
                // whereas append_to below keeps the old text.
                ASSERT_EQ(text, pos >= ma.size() ? "old" : range);
                text = "old";
                ASSERT_EQ(sa.append_to(&text, n, pos), range.size());
                ASSERT_EQ(text, "old" + range);
                // No buffer is needed when n exceeds the slice, because fetch must then return
                // null instead of copying.
                std::string fetched(n > ma.size() ? 0 : n, '\0');
                const void* p = sa.fetch(fetched.data(), n);
                // An empty slice gives null even for n = 0, so that case is tested apart from
                // asking for too much.
                if (n > ma.size() || sa.empty()) {
                    ASSERT_EQ(p, nullptr);
                } else {
                    ASSERT_EQ(std::string(static_cast<const char*>(p), n), ma.substr(0, n));
                }
                break;
            }
            case 13:  // copy, move and swap
                switch (uniform(0, 3)) {
                    case 0:
                        sa = sb;
                        ma = std::string(mb);
                        break;
                    case 1:
                        // Moving a slice onto itself is skipped, since the model would clear the
                        // string it had just assigned.
                        if (a != b) {
                            sa = std::move(sb);
                            ma = std::move(mb);
                            mb.clear();
                        }
                        break;
                    case 2: {
                        IOSlice copy(sb);
                        // The swap hands the old content of sa to the temporary, which releases it
                        // at the end of this scope, so sa ends up equal to sb.
                        sa.swap(copy);
                        ma = std::string(mb);
                        break;
                    }
                    default:
                        sa.swap(sb);
                        ma.swap(mb);
                        break;
                }
                break;
            case 14:
                if (uniform(0, 3) == 0) {
                    sa.clear();
                    ma.clear();
                }
                break;
            case 15: {
                // The base is the size plus 5000, so resize both shrinks and grows. For 100 bytes
                // the new size lies between 0 and 5200.
                const size_t n = random_count(ma.size() + 5000);
                const char fill = static_cast<char>(uniform(0, 255));
                ASSERT_EQ(sa.resize(n, fill), 0);
                ma.resize(n, fill);
                break;
            }
            case 16: {
                char c = '?';
                const size_t got = sa.cut1(&c);
                ASSERT_EQ(got, ma.empty() ? 0u : 1u);
                if (got == 1) {
                    ASSERT_EQ(c, ma[0]);
                    ma.erase(0, 1);
                }
                break;
            }
            case 17: {  // writes through an area, with partial give-backs
                IOSliceArea area(&sa);
                for (int i = uniform(1, 4); i > 0; --i) {
                    const size_t n = random_length() + 1;
                    char* p = static_cast<char*>(area.reserve(n));
                    ASSERT_NE(p, nullptr);
                    const std::string bytes = random_bytes(n);
                    std::memcpy(p, bytes.data(), n);
                    ma += bytes;
                    const size_t back = random_count(n + 10);
                    // The amount is worked out before backup() changes the area. A request beyond
                    // reserved_size() is expected to give back just that much, and the model
                    // shrinks by the same number.
                    const size_t given = std::min<size_t>(back, area.reserved_size());
                    area.backup(back);
                    ma.resize(ma.size() - given);
                }
                break;
            }
            case 18: {  // the output stream, as a serializer drives it
                const size_t size_before = sa.size();
                IOSliceAsZeroCopyOutputStream out(&sa);
                for (int i = uniform(1, 3); i > 0; --i) {
                    void* data = nullptr;
                    int size = 0;
                    ASSERT_TRUE(out.Next(&data, &size));
                    ASSERT_GT(size, 0);
                    const int used = uniform(0, size);
                    const std::string bytes = random_bytes(used);
                    std::memcpy(data, bytes.data(), bytes.size());
                    ma += bytes;
                    // The unused tail goes back, possibly 0 bytes or the whole buffer, so the
                    // slice keeps exactly the bytes written. Without this the slice would contain
                    // bytes the model lacks.
                    out.BackUp(size - used);
                }
                // ByteCount covers what this stream added, not what the slice held before it, so
                // it is compared with the growth.
                ASSERT_EQ(out.ByteCount(), static_cast<int64_t>(sa.size() - size_before));
                break;
            }
            case 19: {  // the input stream with skips and give-backs
                IOSliceAsZeroCopyInputStream in(sa);
                std::string read;
                const void* data = nullptr;
                int size = 0;
                while (true) {
                    if (uniform(0, 4) == 0) {
                        const int skip = uniform(0, 3000);
                        const size_t before = read.size();
                        const bool complete = in.Skip(skip);
                        // A skip past the end consumes the rest and reports false. With 100 bytes,
                        // 80 read and a skip of 50, 20 bytes are skipped and the count ends at
                        // 100.
                        const size_t skipped = std::min<size_t>(skip, ma.size() - before);
                        ASSERT_EQ(complete, before + skip <= ma.size());
                        read += ma.substr(before, skipped);
                        ASSERT_EQ(in.ByteCount(), static_cast<int64_t>(read.size()));
                        continue;
                    }
                    if (!in.Next(&data, &size)) {
                        break;
                    }
                    // In about a third of the reads a random part is kept and the rest returned,
                    // and the following read or skip must start at the first returned byte.
                    // Keeping 0 makes no progress, but the other reads take the whole buffer, so
                    // the loop ends.
                    const int keep = uniform(0, 2) == 0 ? uniform(0, size) : size;
                    read.append(static_cast<const char*>(data), keep);
                    if (keep < size) {
                        in.BackUp(size - keep);
                    }
                    ASSERT_EQ(in.ByteCount(), static_cast<int64_t>(read.size()));
                }
                ASSERT_EQ(read, ma);
                break;
            }
            case 20:  // equality between slices
                ASSERT_EQ(sa.equals(sb), ma == mb);
                ASSERT_TRUE(sa.equals(IOPiece(ma)));
                break;
            default: {  // piece-level: move the front piece of one slice to the back of another
                if (a == b || sa.piece_count() == 0) {
                    break;
                }
                const IOSlice::BlockPiece front = sa.front_piece();
                // The reference travels with the piece: move_back_piece takes it over and
                // moveout_front_piece forgets it without releasing. Using pop_front_piece here
                // would release a reference that sb now owns.
                sb.move_back_piece(front);
                ASSERT_EQ(sa.moveout_front_piece(), 0);
                mb += ma.substr(0, front.length);
                ma.erase(0, front.length);
                break;
            }
        }
        // This runs over the whole array because one operation can grow either of two slices. A
        // slice of 170000 bytes loses 88080 and keeps its last 81920. The slice is cut first, as
        // the count comes from the model's size, which the erase changes.
        for (size_t i = 0; i < kSlices; ++i) {
            if (models_[i].size() > kMaxModelSize) {
                slices_[i].pop_front(models_[i].size() - kMaxModelSize / 2);
                models_[i].erase(0, models_[i].size() - kMaxModelSize / 2);
            }
        }
    }

    // Checks each slice through several independent views: its size, its pieces, its first byte
    // and its comparison with a flat buffer.
    void verify() const {
        for (size_t i = 0; i < kSlices; ++i) {
            const IOSlice& s = slices_[i];
            const std::string& m = models_[i];
            ASSERT_EQ(s.size(), m.size()) << "slice " << i;
            // The pieces, read one by one, hold the model's bytes in order.
            size_t covered = 0;
            for (size_t k = 0; k < s.piece_count(); ++k) {
                const IOPiece piece = s.backing_block(k);
                // This bound comes before the comparison, so memcmp cannot read past the model's
                // end when a piece is too long.
                ASSERT_LE(covered + piece.size, m.size()) << "slice " << i;
                ASSERT_TRUE(piece.size == 0 ||
                            std::memcmp(piece.data, m.data() + covered, piece.size) == 0)
                    << "slice " << i << " piece " << k;
                covered += piece.size;
            }
            // Catches pieces that are right as far as they go but leave out the end.
            ASSERT_EQ(covered, m.size()) << "slice " << i;
            ASSERT_EQ(s.piece_ptr(s.piece_count()), nullptr);
            // The reverse is not asserted for an empty model: a zero-length user-data piece leaves
            // size() at 0 while empty() is false.
            if (!m.empty()) {
                ASSERT_FALSE(s.empty());
                ASSERT_EQ(*s.fetch1(), m[0]);
            }
            ASSERT_TRUE(s.equals(IOPiece(m))) << "slice " << i;
        }
    }

    const std::string& last_step() const { return last_step_; }

    void clear() {
        for (IOSlice& s : slices_) {
            s.clear();
        }
    }

  private:
    // Both ends are included, unlike the usual half-open range.
    int uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    size_t pick_slice() { return static_cast<size_t>(uniform(0, kSlices - 1)); }
    // Mostly small, sometimes a few KiB, now and then more than a block.
    size_t random_length() {
        // Kinds 0 to 11 give 60 percent short lengths, 12 to 17 give 30 percent medium ones and
        // the last two give 10 percent up to 70000, which spans more than two 32 KiB blocks.
        const int kind = uniform(0, 19);
        if (kind < 12) {
            return static_cast<size_t>(uniform(0, 64));
        }
        if (kind < 18) {
            return static_cast<size_t>(uniform(65, 4096));
        }
        return static_cast<size_t>(uniform(4097, 70000));
    }
    // A count around a slice's size: often inside it, sometimes exactly it or beyond.
    size_t random_count(size_t size) {
        // Zero, the exact size and a count beyond it have one chance in six each, and the other
        // half falls between 0 and the size. The cast to int fits because step() cuts the slices
        // back.
        switch (uniform(0, 5)) {
            case 0:
                return 0;
            case 1:
                return size;
            case 2:
                return size + static_cast<size_t>(uniform(1, 100));
            default:
                return size == 0 ? 0 : static_cast<size_t>(uniform(0, static_cast<int>(size)));
        }
    }
    std::string random_bytes(size_t n) {
        std::string bytes(n, '\0');
        // Fills eight bytes per draw and shortens the last copy to fit: n = 20 takes copies of 8,
        // 8 and 4 bytes.
        for (size_t i = 0; i < n; i += sizeof(uint64_t)) {
            const uint64_t word = rng_();
            std::memcpy(bytes.data() + i, &word, std::min(sizeof(word), n - i));
        }
        return bytes;
    }
    static std::string range_of(const std::string& m, size_t n, size_t pos) {
        // The test on pos is needed because substr throws for a position past the end. A length
        // that runs past the end is clipped by substr itself.
        return pos >= m.size() ? std::string() : m.substr(pos, n);
    }

    std::mt19937_64 rng_;
    std::array<IOSlice, kSlices> slices_;
    // The string at an index mirrors the slice at the same index, so an operation must change both
    // or neither.
    std::array<std::string, kSlices> models_;
    std::string last_step_;
};

class IOSliceModelTest : public BlockBaselineTest {};

TEST_F(IOSliceModelTest, RandomOperationSequencesMatchAStringModel) {
    for (int sequence = 0; sequence < kSequences; ++sequence) {
        SCOPED_TRACE("sequence seed " + std::to_string(sequence));
        g_user_blocks_made = 0;
        g_user_blocks_freed = 0;
        {
            ModelRun run(static_cast<uint64_t>(sequence));
            for (int step = 0; step < kStepsPerSequence; ++step) {
                SCOPED_TRACE("step " + std::to_string(step));
                // A failed ASSERT inside step() merely returns from it. This wrapper turns that
                // into the end of the test and adds the operation that was running.
                ASSERT_NO_FATAL_FAILURE(run.step()) << run.last_step();
                ASSERT_NO_FATAL_FAILURE(run.verify()) << run.last_step();
            }
            run.clear();
        }
        // Blocks in the thread's cache still count as live, so the cache is emptied before the
        // totals are compared with the baseline.
        ioslice::remove_tls_block_chain();
        ASSERT_EQ(IOSlice::block_count(), base_count_);
        ASSERT_EQ(IOSlice::block_memory(), base_memory_);
        // A shortfall means a leaked user block and a surplus means a deleter that ran twice.
        ASSERT_EQ(g_user_blocks_freed, g_user_blocks_made);
    }
}

}  // namespace
}  // namespace zumet::vorn::common
