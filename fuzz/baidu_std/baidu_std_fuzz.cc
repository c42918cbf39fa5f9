// Fuzzes the baidu_std frame parser. The input is one byte that sets the size of the reads,
// then the byte stream of a connection. The stream is parsed once whole and once read by read,
// as a socket sees it; both must give the same frames and end in the same state, and every
// frame must be consistent with the sizes it was checked against.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "rpc/baidu_std.h"

namespace {

using zumet::vorn::rpc::IOBuf;
using namespace zumet::vorn::rpc::baidu_std;

constexpr uint64_t kMaxBodySize = 1 << 20;

struct Outcome {
    std::vector<std::string> frames;
    ParseStatus last = ParseStatus::kNeedMore;
};

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The meta's bytes in a stable form: map fields serialise in a per-instance order otherwise.
std::string Deterministic(const zumet::vorn::rpc::RpcMeta& meta) {
    std::string bytes;
    {
        google::protobuf::io::StringOutputStream stream(&bytes);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.SetSerializationDeterministic(true);
        meta.SerializePartialToCodedStream(&coded);
    }
    return bytes;
}

// Feeds `data` in reads of `read_size` bytes and parses after each read, as a socket does.
Outcome Parse(const uint8_t* data, size_t size, size_t read_size) {
    Outcome outcome;
    IOBuf source;
    for (size_t offset = 0; offset < size && outcome.last == ParseStatus::kNeedMore;) {
        const size_t n = std::min(read_size, size - offset);
        source.append(data + offset, n);
        offset += n;
        while (true) {
            Frame frame;
            size_t frame_size = 0;
            const size_t before = source.length();
            outcome.last = ParseFrame(&source, kMaxBodySize, &frame, &frame_size);
            if (outcome.last == ParseStatus::kNeedMore) {
                Check(source.length() == before);
                Check(frame_size == 0 || (frame_size > before && frame_size <= kMaxBodySize + 12));
                break;
            }
            if (outcome.last != ParseStatus::kOk) {
                break;
            }
            Check(frame.meta.attachment_size() >= 0);
            Check(frame.attachment.length() == static_cast<size_t>(frame.meta.attachment_size()));
            Check(before - source.length() >= kHeaderSize);
            outcome.frames.push_back(Deterministic(frame.meta) + "|" + frame.payload.to_string() +
                                     "|" + frame.attachment.to_string());
        }
    }
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const size_t read_size = 1 + data[0] % 64;
    const Outcome whole = Parse(data + 1, size - 1, size);
    const Outcome pieces = Parse(data + 1, size - 1, read_size);
    Check(whole.last == pieces.last);
    Check(whole.frames == pieces.frames);
    return 0;
}
