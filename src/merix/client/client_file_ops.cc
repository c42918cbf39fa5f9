// The synchronous API of an open file's operations: each makes its context, posts it to the
// client thread through the call templates of client_sync_ops.h and waits for it.
#include <cstdint>

#include "common/error_code.h"
#include "merix/client/client.h"
#include "merix/client/client_sync_ops.h"
#include "vorn_log.h"

namespace zumet::vorn::merix::client {
namespace {

// Offsets and lengths live in 32 bits below the API.
bool Fits32(uint64_t value, const char* what) {
    // The limit itself passes: 4294967295 is accepted, while 4294967296 is logged and refused.
    if (value <= UINT32_MAX) {
        return true;
    }
    CHANNEL_LOG(merixclient_logger, warning)
        << "The " << what << " " << value << " does not fit the 32 bits of a file offset.";
    return false;
}

}  // namespace

int Client::OpenFile(uint32_t fs_id, const std::string& path, FileOpenMode mode,
                     uint32_t* file_id) {
    // The context type named here must be the one both lambdas cast to, since they receive only
    // the base pointer and the static_cast is not checked at run time.
    return FileSystemOp<&FileSystem::OpenFileAsync, OpenFileAsyncContext>(
        fs_id,
        [&path, mode](FileSystemOpAsyncContext* ctx) {
            auto* open = static_cast<OpenFileAsyncContext*>(ctx);
            open->path = path;
            open->mode = static_cast<uint32_t>(mode);
        },
        [file_id](FileSystemOpAsyncContext* ctx) {
            // On failure the caller's file_id is left untouched, unlike the byte counts of the
            // read and append calls, which are zeroed first.
            if (ctx->result == 0) {
                *file_id = static_cast<OpenFileAsyncContext*>(ctx)->file_id;
            }
        });
}

int Client::CloseFile(uint32_t file_id) {
    // The id is used twice: as the argument of FileOp and as a field of the context. The last
    // argument is empty because a close has no output to copy back.
    return FileOp<&File::CloseAsync, CloseFileAsyncContext>(
        file_id,
        [file_id](FileOpAsyncContext* ctx) {
            static_cast<CloseFileAsyncContext*>(ctx)->file_id = file_id;
        },
        {});
}

int Client::PRead(uint32_t file_id, uint64_t offset, uint64_t length, void* buffer,
                  uint32_t* bytes_read) {
    *bytes_read = 0;
    // The checks must come before the narrowing casts below: an offset of 4294967296 would be cast
    // to 0 and read the start of the file. The offset is tested first, so when both are too large
    // only the offset is logged. The count is already 0 on this return.
    if (!Fits32(offset, "offset") || !Fits32(length, "length")) {
        return error::kChunkClientWrongParameters;
    }
    return FileOp<&File::PReadAsync, PReadAsyncContext>(
        file_id,
        [offset, length, buffer](FileOpAsyncContext* ctx) {
            auto* pread = static_cast<PReadAsyncContext*>(ctx);
            pread->offset = static_cast<uint32_t>(offset);
            pread->length = static_cast<uint32_t>(length);
            pread->buffer = buffer;
        },
        [bytes_read](FileOpAsyncContext* ctx) {
            *bytes_read = static_cast<PReadAsyncContext*>(ctx)->bytes_read;
        });
}

int Client::Read(uint32_t file_id, uint64_t length, void* buffer, uint32_t* bytes_read) {
    *bytes_read = 0;
    // No offset is passed by this call, so the length is the only value to check before it is
    // narrowed.
    if (!Fits32(length, "length")) {
        return error::kChunkClientWrongParameters;
    }
    return FileOp<&File::ReadAsync, ReadAsyncContext>(
        file_id,
        [length, buffer](FileOpAsyncContext* ctx) {
            auto* read = static_cast<ReadAsyncContext*>(ctx);
            read->length = static_cast<uint32_t>(length);
            read->buffer = buffer;
        },
        [bytes_read](FileOpAsyncContext* ctx) {
            *bytes_read = static_cast<ReadAsyncContext*>(ctx)->bytes_read;
        });
}

int Client::Append(uint32_t file_id, const void* data, uint64_t length, uint32_t* bytes_written) {
    *bytes_written = 0;
    if (!Fits32(length, "length")) {
        return error::kChunkClientWrongParameters;
    }
    // The context carries the caller's data pointer, not a copy of the bytes, so the data must
    // stay unchanged until this call returns. The count is copied back without looking at the
    // result, so after a failure it is whatever the context holds.
    return FileOp<&File::AppendAsync, AppendAsyncContext>(
        file_id,
        [data, length](FileOpAsyncContext* ctx) {
            auto* append = static_cast<AppendAsyncContext*>(ctx);
            append->length = static_cast<uint32_t>(length);
            append->data = data;
        },
        [bytes_written](FileOpAsyncContext* ctx) {
            *bytes_written = static_cast<AppendAsyncContext*>(ctx)->bytes_written;
        });
}

}  // namespace zumet::vorn::merix::client
