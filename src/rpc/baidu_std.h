// The baidu_std frame codec: 12-byte header ("PRPC", body_size, meta_size; sizes in network byte
// order), the serialised RpcMeta, then the payload (message, then attachment).
//
// The serializer builds a whole frame in an IOBuf, copying the header, meta and message into
// blocks and sharing the attachment's blocks. The parser works on the bytes received so far:
// it takes a frame off their front once the frame is complete, reports how many bytes the
// frame needs while it is not, and checks every size before using it. Both are stateless and
// may be used by any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include <google/protobuf/message.h>

#include "base/iobuf.h"
#include "rpc/rpc_meta.pb.h"

namespace zumet::vorn::rpc::baidu_std {

constexpr size_t kHeaderSize = 12;

// Serialises `meta` (its attachment_size set from `attachment`: the attachment's length when
// it is not empty, cleared otherwise), the message (none when null) and the attachment into
// *out (appended). The message is serialised as it stands; required fields are the caller's
// to check. False, with *out unchanged, when the body would not fit the 32-bit body_size.
bool PackFrame(RpcMeta* meta, const google::protobuf::Message* message, const IOBuf& attachment,
               IOBuf* out);

enum class ParseStatus {
    kOk,                 // a frame was taken off the front of the source
    kNeedMore,           // the bytes so far are a valid beginning of a frame
    kBadMagic,           // the stream does not start with "PRPC"
    kBodyTooLarge,       // body_size above the receive limit
    kMetaTooLarge,       // meta_size above body_size
    kBadMeta,            // the meta does not parse as RpcMeta
    kBadAttachmentSize,  // attachment_size negative or above the payload size
};

// A short text naming the status, for logs and error texts.
const char* ParseStatusText(ParseStatus status);

struct Frame {
    RpcMeta meta;
    IOBuf payload;     // the serialised message
    IOBuf attachment;  // the last attachment_size bytes of the frame's payload
};

// Takes one frame off the front of *source into *frame when the source holds a whole one.
// kNeedMore leaves the source untouched and sets *frame_size to the whole frame's size once
// the header is in (else to 0). Any error status means the stream can no longer be trusted:
// the source is left in an unspecified state and the connection must be closed.
// `max_body_size` is the receive limit on body_size.
ParseStatus ParseFrame(IOBuf* source, uint64_t max_body_size, Frame* frame, size_t* frame_size);

}  // namespace zumet::vorn::rpc::baidu_std
