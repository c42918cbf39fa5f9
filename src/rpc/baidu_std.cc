/*
 * Builds frames into an IOBuf and cuts them off the front of one. PackFrame has to know all sizes
 * before its first output byte, because the header carries them, so it measures, rejects what does
 * not fit, and only then writes. ParseFrame copies the header out without consuming it and starts
 * removing bytes once the whole frame is there. After kNeedMore a caller can therefore call again
 * with the same source when more bytes have arrived.
 */
#include "rpc/baidu_std.h"

#include <google/protobuf/io/coded_stream.h>

#include <cstring>

#include "base/zero_copy_stream.h"

namespace zumet::vorn::rpc::baidu_std {
namespace {

// Single characters instead of a string literal, so sizeof is 4 with no terminating zero.
constexpr char kMagic[4] = {'P', 'R', 'P', 'C'};
// Metas up to this size are parsed from a stack copy when they straddle blocks.
constexpr size_t kStackMetaSize = 512;

// Shifting gives the same bytes on any host: 300 is written as 00 00 01 2C.
void PutBigEndian32(char* out, uint32_t value) {
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

uint32_t GetBigEndian32(const char* in) {
    // Read as unsigned, since a plain char of 0x80 or above may be negative and would spread its
    // sign over the higher bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Parses without protobuf's own error log: a peer's bad meta is reported by the caller.
bool ParseMeta(const IOBuf& bytes, RpcMeta* meta) {
    char stack[kStackMetaSize];
    bool parsed;
    if (bytes.length() <= kStackMetaSize) {
        const void* flat = bytes.fetch(stack, bytes.length());
        parsed = meta->ParsePartialFromArray(flat, static_cast<int>(bytes.length()));
    } else {
        IOBufAsZeroCopyInputStream stream(bytes);
        parsed = meta->ParsePartialFromZeroCopyStream(&stream);
    }
    // The partial parse calls accept absent required fields, so those are checked here.
    return parsed && meta->IsInitialized();
}

}  // namespace

bool PackFrame(RpcMeta* meta, const google::protobuf::Message* message, const IOBuf& attachment,
               IOBuf* out) {
    // Settled before the meta is measured, as this field changes the meta's size. Clearing it
    // removes a value left from an earlier use of the same meta.
    if (attachment.empty()) {
        meta->clear_attachment_size();
    } else if (attachment.length() > INT32_MAX) {
        return false;
    } else {
        meta->set_attachment_size(static_cast<int32_t>(attachment.length()));
    }
    // ByteSizeLong also caches the sizes that SerializeWithCachedSizes relies on below, so neither
    // meta nor message may change in between.
    const size_t meta_size = meta->ByteSizeLong();
    const size_t message_size = message == nullptr ? 0 : message->ByteSizeLong();
    // Added in 64 bits so that the limit check sees the true sum. A meta of 20, a message of 100
    // and an attachment of 50 bytes give a body of 170 and a frame of 182.
    const uint64_t body_size = uint64_t{meta_size} + message_size + attachment.length();
    if (body_size > UINT32_MAX) {
        return false;
    }
    char header[kHeaderSize];
    std::memcpy(header, kMagic, sizeof(kMagic));
    PutBigEndian32(header + 4, static_cast<uint32_t>(body_size));
    PutBigEndian32(header + 8, static_cast<uint32_t>(meta_size));
    {
        // The streams live in their own scope because the coded stream settles its buffered output
        // when destroyed; the attachment may be appended only after that.
        IOBufAsZeroCopyOutputStream stream(out);
        google::protobuf::io::CodedOutputStream coded(&stream);
        coded.WriteRaw(header, kHeaderSize);
        meta->SerializeWithCachedSizes(&coded);
        if (message != nullptr) {
            message->SerializeWithCachedSizes(&coded);
        }
    }
    out->append(attachment);
    return true;
}

const char* ParseStatusText(ParseStatus status) {
    switch (status) {
        case ParseStatus::kOk:
            return "ok";
        case ParseStatus::kNeedMore:
            return "incomplete frame";
        case ParseStatus::kBadMagic:
            return "bad magic (not baidu_std)";
        case ParseStatus::kBodyTooLarge:
            return "body_size above max_body_size";
        case ParseStatus::kMetaTooLarge:
            return "meta_size above body_size";
        case ParseStatus::kBadMeta:
            return "unparseable RpcMeta";
        case ParseStatus::kBadAttachmentSize:
            return "attachment_size outside the payload";
    }
    return "unknown parse status";
}

ParseStatus ParseFrame(IOBuf* source, uint64_t max_body_size, Frame* frame, size_t* frame_size) {
    *frame_size = 0;
    char header[kHeaderSize];
    const size_t have = source->copy_to(header, kHeaderSize, 0);
    // Compares just the bytes present: "PR" may still become a frame, "GE" is rejected after two
    // bytes, and an empty source passes on to kNeedMore.
    if (std::memcmp(header, kMagic, std::min(have, sizeof(kMagic))) != 0) {
        return ParseStatus::kBadMagic;
    }
    if (have < kHeaderSize) {
        return ParseStatus::kNeedMore;
    }
    const uint32_t body_size = GetBigEndian32(header + 4);
    const uint32_t meta_size = GetBigEndian32(header + 8);
    // Checked before waiting for the body, so an oversized frame is refused on its 12 header bytes
    // instead of being buffered.
    if (body_size > max_body_size) {
        return ParseStatus::kBodyTooLarge;
    }
    // Also keeps the payload_size subtraction below from wrapping.
    if (meta_size > body_size) {
        return ParseStatus::kMetaTooLarge;
    }
    if (source->length() < kHeaderSize + size_t{body_size}) {
        *frame_size = kHeaderSize + size_t{body_size};
        return ParseStatus::kNeedMore;
    }
    // From here on bytes are consumed, so the later errors leave the source partly cut.
    source->pop_front(kHeaderSize);
    IOBuf meta_bytes;
    source->cutn(&meta_bytes, meta_size);
    frame->meta.Clear();
    if (!ParseMeta(meta_bytes, &frame->meta)) {
        return ParseStatus::kBadMeta;
    }
    const size_t payload_size = body_size - meta_size;
    const int64_t attachment_size = frame->meta.attachment_size();
    // The sign is tested before the cast, which would turn a negative size into a huge one. A
    // payload of 150 with an attachment_size of 50 splits into 100 message bytes and 50 attachment
    // bytes.
    if (attachment_size < 0 || static_cast<uint64_t>(attachment_size) > payload_size) {
        return ParseStatus::kBadAttachmentSize;
    }
    // A reused Frame may still hold the previous frame's bytes.
    frame->payload.clear();
    frame->attachment.clear();
    source->cutn(&frame->payload, payload_size - static_cast<size_t>(attachment_size));
    source->cutn(&frame->attachment, static_cast<size_t>(attachment_size));
    return ParseStatus::kOk;
}

}  // namespace zumet::vorn::rpc::baidu_std
