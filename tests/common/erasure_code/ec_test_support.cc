/*
 * Supplies what the erasure code tests share: slow GF(2^8) arithmetic with reference matrices,
 * aligned chunk buffers, loss patterns, log capture and a count of matrix inversions. A test
 * typically fills a Stripe, hands its pointers to a codec and compares the bytes with
 * ReferenceCode run on a matrix built here. The inversion counter and the log level belong to the
 * whole process, so tests that use them affect one another if they overlap.
 */
#include "ec_test_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/expressions/message.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/make_shared.hpp>

#include "vorn_log.h"

namespace {

// Atomic because codecs may invert from several threads; relaxed order is enough, as no other data
// is published through it.
std::atomic<uint64_t> inversions{0};

}  // namespace

// Counts the inversions the codec asks for: this definition in the test program takes the place
// of ISA-L's for every caller linked into it, and forwards to the library's own.
extern "C" int gf_invert_matrix(unsigned char* in, unsigned char* out, const int n) {
    using Invert = int (*)(unsigned char*, unsigned char*, int);
    // RTLD_NEXT finds the definition that comes after this one in library search order, which
    // requires ISA-L to be loaded as a shared library. The static makes the lookup happen once,
    // even with threads racing to it.
    static const auto isal_invert = reinterpret_cast<Invert>(dlsym(RTLD_NEXT, "gf_invert_matrix"));
    inversions.fetch_add(1, std::memory_order_relaxed);
    return isal_invert(in, out, n);
}

namespace zumet::vorn::common::ec_test {

namespace {

// Keeps the suite's output to warnings and above; LogCapture lowers the level while it lives.
class QuietLogs : public ::testing::Environment {
  public:
    void SetUp() override { Logger::SetCoreSeverityLvl(boost::log::trivial::warning); }
};
// Registered during static initialisation, while the level is set later in SetUp, once logging has
// been constructed. GoogleTest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment* const quiet_logs =
    ::testing::AddGlobalTestEnvironment(new QuietLogs);

}  // namespace

// Shift-and-add multiplication modulo 0x11d. When a shift drops the top bit, XORing 0x1d reduces
// the result: 0x80 times 2 shifts to 0 and becomes 0x1d.
uint8_t GfMul(uint8_t a, uint8_t b) {
    uint8_t product = 0;
    while (b != 0) {
        if (b & 1) {
            product ^= a;
        }
        const bool carry = a & 0x80;
        a = static_cast<uint8_t>(a << 1);
        if (carry) {
            a ^= 0x1d;
        }
        b >>= 1;
    }
    return product;
}

// Tries each nonzero byte until the product is 1. Zero has no inverse and gives 0.
uint8_t GfInv(uint8_t a) {
    for (int b = 1; b < 256; ++b) {
        if (GfMul(a, static_cast<uint8_t>(b)) == 1) {
            return static_cast<uint8_t>(b);
        }
    }
    return 0;
}

namespace {
// Builds all k + m rows, row by row in one array: the identity on top, and zero rows below for the
// caller to fill.
std::vector<uint8_t> Identity(int k, int m) {
    std::vector<uint8_t> matrix(static_cast<size_t>(k + m) * k, 0);
    for (int i = 0; i < k; ++i) {
        matrix[static_cast<size_t>(i) * k + i] = 1;
    }
    return matrix;
}
}  // namespace

// Row k + r holds the powers of 2^r. With k = 4 the first code row is 1 1 1 1, a plain XOR, and
// the second is 1 2 4 8.
std::vector<uint8_t> VandermondeMatrix(int k, int m) {
    std::vector<uint8_t> matrix = Identity(k, m);
    uint8_t gen = 1;
    for (int i = k; i < k + m; ++i) {
        uint8_t p = 1;
        for (int j = 0; j < k; ++j) {
            matrix[static_cast<size_t>(i) * k + j] = p;
            p = GfMul(p, gen);
        }
        gen = GfMul(gen, 2);
    }
    return matrix;
}

std::vector<uint8_t> CauchyMatrix(int k, int m) {
    std::vector<uint8_t> matrix = Identity(k, m);
    for (int i = k; i < k + m; ++i) {
        for (int j = 0; j < k; ++j) {
            // The row number is at least k and the column below k, so their XOR is not zero and
            // has an inverse. Row numbers must fit in a byte, which limits k + m to 256.
            matrix[static_cast<size_t>(i) * k + j] = GfInv(static_cast<uint8_t>(i ^ j));
        }
    }
    return matrix;
}

// Reads only the first k entries of data, so the full result of all_bytes can be passed. There
// must be at least k of them, each no shorter than the first.
std::vector<std::vector<uint8_t>> ReferenceCode(const std::vector<uint8_t>& matrix, int k, int m,
                                                const std::vector<std::vector<uint8_t>>& data) {
    const size_t length = data[0].size();
    std::vector<std::vector<uint8_t>> code(m, std::vector<uint8_t>(length, 0));
    for (int c = 0; c < m; ++c) {
        const uint8_t* row = &matrix[static_cast<size_t>(k + c) * k];
        for (int j = 0; j < k; ++j) {
            for (size_t b = 0; b < length; ++b) {
                code[c][b] ^= GfMul(row[j], data[j][b]);
            }
        }
    }
    return code;
}

void Stripe::Free::operator()(uint8_t* p) const {
    std::free(p);
}

// The stride is the length rounded up to 64 plus 64 spare bytes, so length 100 gives 192. That
// keeps chunk starts aligned and the total a multiple of the alignment, as aligned_alloc expects.
// Only the k data chunks get random bytes; code chunks and gaps start as zeros.
Stripe::Stripe(int k, int m, uint32_t length, uint32_t seed)
    : n_(k + m), length_(length), stride_((length + 63) / 64 * 64 + 64) {
    base_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, stride_ * n_)));
    std::memset(base_.get(), 0, stride_ * n_);
    std::mt19937 random(seed);
    for (int i = 0; i < k; ++i) {
        for (uint32_t b = 0; b < length; ++b) {
            chunk(i)[b] = static_cast<uint8_t>(random());
        }
    }
}

// The pointers lead into the stripe's own memory, data chunks first, and are valid only while it
// lives.
std::vector<void*> Stripe::pointers() {
    std::vector<void*> result;
    for (int i = 0; i < n_; ++i) {
        result.push_back(chunk(i));
    }
    return result;
}

std::vector<std::vector<uint8_t>> Stripe::all_bytes() {
    std::vector<std::vector<uint8_t>> result;
    for (int i = 0; i < n_; ++i) {
        result.push_back(bytes(i));
    }
    return result;
}

// Lists subsets in lexicographic order: n = 3 and size 2 give {0,1}, {0,2}, {1,2}. Size 0 gives
// one empty subset, and a size above n gives none.
std::vector<std::vector<int>> Subsets(int n, int size) {
    std::vector<std::vector<int>> result;
    std::vector<int> current;
    // Depth-first over the next member, ascending.
    auto walk = [&](auto&& self, int from) -> void {
        if (static_cast<int>(current.size()) == size) {
            result.push_back(current);
            return;
        }
        for (int i = from; i < n; ++i) {
            current.push_back(i);
            self(self, i + 1);
            current.pop_back();
        }
    };
    walk(walk, 0);
    return result;
}

struct LogCapture::Impl {
    class Backend
        : public boost::log::sinks::basic_sink_backend<boost::log::sinks::synchronized_feeding> {
      public:
        void consume(const boost::log::record_view& record) {
            const auto channel = boost::log::extract<std::string>("Channel", record);
            // A record without a channel yields an empty reference, which has to be tested before
            // it is read.
            if (!channel || *channel != "common") {
                return;
            }
            std::string message = record[boost::log::expressions::smessage].get();
            // Drop "[tid] [file:line] [function()] ".
            size_t start = 0;
            for (int i = 0; i < 3; ++i) {
                const size_t end = message.find("] ", start);
                if (end == std::string::npos) {
                    break;
                }
                // Moves past one bracketed field per round, so "[7] [a.cc:5] [f()] done" is stored
                // as "done". A message with fewer fields keeps whatever is left.
                start = end + 2;
            }
            // The sink frontend already serialises calls to consume; this lock is for tests that
            // read or clear the list while other threads log.
            std::lock_guard<std::mutex> guard(lock);
            messages.push_back(message.substr(start));
        }

        mutable std::mutex lock;
        std::vector<std::string> messages;
    };

    boost::shared_ptr<Backend> backend = boost::make_shared<Backend>();
    boost::shared_ptr<boost::log::sinks::synchronous_sink<Backend>> sink =
        boost::make_shared<boost::log::sinks::synchronous_sink<Backend>>(backend);
    // Read while Impl is being built, before the LogCapture constructor body changes the level, so
    // the destructor can put the old one back. Nested captures have to end in reverse order for
    // this to work.
    int saved_level = Logger::GetCoreSeverityLvl();
};

LogCapture::LogCapture() : impl_(std::make_unique<Impl>()) {
    boost::log::core::get()->add_sink(impl_->sink);
    Logger::SetCoreSeverityLvl(boost::log::trivial::trace);
}

LogCapture::~LogCapture() {
    Logger::SetCoreSeverityLvl(static_cast<severity_level>(impl_->saved_level));
    boost::log::core::get()->remove_sink(impl_->sink);
}

std::vector<std::string> LogCapture::Messages() const {
    std::lock_guard<std::mutex> guard(impl_->backend->lock);
    return impl_->backend->messages;
}

// Counts messages that contain the text, not occurrences, so a message with two matches adds 1.
size_t LogCapture::Count(const std::string& text) const {
    size_t count = 0;
    for (const std::string& message : Messages()) {
        count += message.find(text) != std::string::npos;
    }
    return count;
}

void LogCapture::Clear() {
    std::lock_guard<std::mutex> guard(impl_->backend->lock);
    impl_->backend->messages.clear();
}

// The count runs from program start and is not reset here, so a test should compare the values
// before and after the calls it measures.
uint64_t InversionCount() {
    return inversions.load(std::memory_order_relaxed);
}

}  // namespace zumet::vorn::common::ec_test
