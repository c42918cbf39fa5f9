// One attempt of a positional read walks the file from the context's offset: NextIO maps the
// next byte to its chunk and cuts a stretch that ends at the chunk's end or at the read size
// limit, the chunk-store read copies the stretch's bytes into the caller's buffer, and the loop
// stops at the end of the file or when every wanted byte is there. A read (CoRead) runs one such
// attempt as a child over a positional context at the file's position.
#include "merix/client/filesystem/co_read.h"

#include <algorithm>
#include <chrono>

#include "merix/client/client_configs.h"
#include "merix/client/coroutines/co_store.h"

namespace zumet::vorn::merix::client {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kSlowStretchMs = 50;

}  // namespace

CoPRead::Stretch CoPRead::NextIO(uint32_t offset, uint32_t wanted) {
    const File::ChunkOffset at = file_->MapFileOfs(offset);
    if (at.chunk == nullptr) {
        CHANNEL_LOG(merixclient_logger, debug)
            << "Cannot map offset=" << offset << " to file(i_no=" << file_->inode().i_no << ")"
            << ", return null.";
        return {};
    }
    return {std::min(wanted, at.chunk->chunk_len - at.inner), at.inner, at.chunk};
}

void CoPRead::SetStateStart() {
    holds_reading_ = file_->EnterPositionalRead();
}

void CoPRead::SetStateFinish() {
    if (holds_reading_) {
        file_->LeavePositionalRead();
        holds_reading_ = false;
    }
}

int CoPRead::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    uint32_t remaining = ctx_->length;
    const uint32_t base = ctx_->offset;
    if (const FsRef ref = GetFsRef(); ref.fs == nullptr) {
        return ref.error;
    }
    const uint32_t max_io = static_cast<uint32_t>(std::min<uint64_t>(
        ClientConfigs::GetInstance()->configs->mrx_client_max_read_io_size, UINT32_MAX));
    ctx_->bytes_read = 0;
    while (remaining != 0) {
        const Stretch s = NextIO(base + ctx_->bytes_read, std::min(remaining, max_io));
        if (s.chunk == nullptr) {
            break;
        }
        const Clock::time_point noted = Clock::now();
        uint32_t answered = 0;
        const int r =
            Call<CoReadChunk_Store>(client_->cc_wrapper(), "ReadChunk", s.chunk->chunk_id, s.inner,
                                    s.length, BufSeek(ctx_->buffer, ctx_->bytes_read), &answered);
        const int64_t ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - noted).count();
        if (ms > kSlowStretchMs) {
            CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 1)
                << ms << "ms was costed for PREAD. inode_no = " << file_->inode().i_no
                << " data_length = " << s.length << " ret = " << r;
        }
        if (r != 0) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Failed to read " << s.length << "bytes from " << *s.chunk
                << ". offset=" << s.inner;
            return error::kMerixClientOpNeedToBeRetried;
        }
        if (answered != s.length) {
            CHANNEL_LOG(merixclient_logger, warning)
                << "Expected to read " << s.length << " bytes from " << *s.chunk << " but "
                << answered << " bytes returned. offset=" << s.inner;
            return error::kMerixClientBadReadLength;
        }
        ctx_->bytes_read += s.length;
        remaining -= s.length;
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << "Read " << ctx_->bytes_read << " from file(i_no=" << file_->inode().i_no
        << "). offset=" << base << ", request_len=" << ctx_->length;
    return 0;
}

int CoRead::OpEntry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    const uint32_t position = file_->position();
    auto pread = std::make_shared<PReadAsyncContext>(ctx_->client);
    ctx_->ToPReadCtx(pread.get(), position);
    pread->callback = nullptr;  // only the read's own context answers its caller
    const int r = Call(std::make_shared<CoPRead>(pread, file_, /*one_attempt=*/true));
    ctx_->bytes_read = pread->bytes_read;
    if (r == 0) {
        file_->set_position(position + pread->bytes_read);
    }
    return r;
}

}  // namespace zumet::vorn::merix::client
