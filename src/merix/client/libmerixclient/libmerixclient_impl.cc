// The facade's operations: each writes its Begin line, calls the client's synchronous API with
// the id and width conversions of the header, writes its End line with the client's raw result,
// then folds the result. The End line's duration, and the slow-call test of the three data
// operations, come from one steady-clock reading before the call.
#include "merix/client/libmerixclient/libmerixclient.h"

#include <climits>
#include <thread>

#include "common/error_code.h"
#include "common/host_utils.h"
#include "merix/client/client.h"
#include "merix/client/fs_client_records.h"
#include "vorn_log.h"

namespace zumet::vorn::store::fc {

using merix::client::Client;

namespace {

// A Pread, Read or Append taking longer than this (in microseconds) is logged as slow.
constexpr uint32_t kSlowCallUs = 50000;
// A client id granted just after a check is noticed up to one period later, and giving up can
// overrun the wait limit by about as much.
constexpr auto kInitPollPeriod = std::chrono::milliseconds(100);

// The time since the operation began, in whole microseconds truncated to 32 bits.
class OpClock {
  public:
    // The steady clock is not moved by changes of the wall clock, so a duration cannot come out
    // negative or jump when the host's time is set.
    OpClock() : start_(std::chrono::steady_clock::now()) {}
    // Each call reads the clock anew, so a caller that needs one duration in two places has to
    // keep the value. The 32 bits wrap after about 71 minutes.
    uint32_t ElapsedUs() const {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now() - start_)
                                         .count());
    }

  private:
    const std::chrono::steady_clock::time_point start_;
};

// " ret = <r> duration = <d>us", the end of most End lines.
struct Tail {
    // The client's own code, before folding and negation: a line can show ret = 12625 where the
    // caller receives -11002.
    int r;
    uint32_t d;
};
// Operations build the Tail inside the End line's expression, after the client call has returned,
// so the duration covers the whole call.
std::ostream& operator<<(std::ostream& os, const Tail& tail) {
    return os << " ret = " << tail.r << " duration = " << tail.d << "us";
}

// Offsets and lengths must fit the client's 32-bit positions.
bool Fits32(uint64_t value) {
    // 4294967295 passes and 4294967296 does not. Offset and length are each tested alone, not
    // their sum.
    return value <= UINT32_MAX;
}

// A byte count or position on success, else the folded code.
int64_t CountOrCode(int r, uint32_t count) {
    // The 64-bit result keeps large counts positive: 3000000000 would be negative in an int. On
    // failure the count is dropped, so a caller never sees a partial count together with a code.
    return r == 0 ? int64_t{count} : int64_t{StandardizeErrCode(r)};
}

// The result of a call that never reached a client.
constexpr int kNoClient = error::kMerixClientClientIsBusy;

}  // namespace

// Works on the magnitude, so it does not matter whether the client reported a code as positive or
// negative. Folding twice changes nothing: 12627 gives -11002, and -11002 gives -11002 again.
int StandardizeErrCode(int code) {
    // The negation is done in unsigned arithmetic because negating INT_MIN as an int overflows;
    // here it yields 2147483648. For example, -12625 becomes 12625.
    const uint32_t magnitude =
        code < 0 ? 0u - static_cast<uint32_t>(code) : static_cast<uint32_t>(code);
    // 0 stands for "no folding applies", which works because the folded codes are not 0.
    int folded = 0;
    // A missing file and a missing directory give the same answer, the one IsExist also uses for
    // an absent path, so callers need to test a single code.
    if (magnitude == error::kMdsFileIsNotExist || magnitude == error::kMdsDiretoryIsNotExist) {
        folded = error::kInfoIsNotExist;
    } else if (magnitude == error::kMdsInodeIsWritingByOtherClient) {
        folded = error::kMerixClientFileIsNotClosed;
    }
    // The trace line is the place where the unfolded code, sign included, stays visible, since the
    // caller receives only the folded one.
    if (folded != 0) {
        CHANNEL_LOG(merixclient_logger, trace)
            << "Error code '" << code << "' was standardized to " << folded;
        return -folded;
    }
    // The magnitude of INT_MIN does not fit an int, so that code is returned as it came. Past this
    // test the magnitude lies between 1 and INT_MAX, which keeps the cast and negation below
    // within range.
    if (magnitude == 0 || code == INT_MIN) {
        return code;
    }
    return -static_cast<int>(magnitude);
}

// The result is handed on as the client gives it, without going through StandardizeErrCode.
int MerixClient::GlobalInitOpt() {
    return Client::GlobalInit(1);
}

MerixClient::MerixClient() = default;
MerixClient::~MerixClient() = default;

// The new client stays in a local variable until it holds an id. A failed Init therefore leaves
// client_ null: operations go on answering kNoClient, and the next Init starts over with a fresh
// client. client_ is written here without a lock, so no operation may run at the same time.
int MerixClient::Init(std::chrono::milliseconds wait_limit) {
    if (client_ != nullptr) {
        return 0;
    }
    std::shared_ptr<Client> client = Client::CreateInstance(common::GetHostname());
    client->Start();
    // The limit starts counting after Start has returned; time spent inside Start is not part of
    // it.
    const auto deadline = std::chrono::steady_clock::now() + wait_limit;
    // The state is tested before the start error and the deadline, so an id that arrived during
    // the last sleep still counts as success even when the limit has passed. A limit of 0 still
    // gets one check.
    while (client->state() != Client::kIdHeld) {
        // Looked at in each round so that a start-up failure ends the wait at once with its own
        // code, instead of running into the deadline and being reported as a connection failure.
        if (const int start_error = client->start_error(); start_error != 0) {
            client->Stop();
            return StandardizeErrCode(start_error);
        }
        // With the default limit of 10000 ms and a 100 ms period this allows roughly 100 rounds.
        // The last sleep is not shortened to meet the deadline.
        if (std::chrono::steady_clock::now() >= deadline) {
            std::string masters;
            // Joins the addresses with commas and no trailing one, as in [m1,m2]; without any
            // address the brackets stay empty.
            for (const std::string& address : client->fsmaster_addrs()) {
                masters += (masters.empty() ? "" : ",") + address;
            }
            CHANNEL_LOG(merixclient_logger, error)
                << "No client id from the file-system masters [" << masters << "] within "
                << wait_limit.count() << " ms: giving up.";
            // Stopped before the local reference goes away on return; client_ was never set, so
            // nothing else in the facade refers to this client.
            client->Stop();
            return -error::kChunkClientConnectFail;
        }
        std::this_thread::sleep_for(kInitPollPeriod);
    }
    // From here on operations reach the client; until this assignment they see a null pointer.
    client_ = std::move(client);
    return 0;
}

// The reference is kept after the stop. Operations read client_ without a lock, so resetting it
// here would race with those still running on other threads; the destructor releases it.
void MerixClient::UnInit() {
    if (client_ != nullptr) {
        client_->Stop();
    }
}

int MerixClient::GetLeaseTime() {
    return -error::kMerixClientNotSupportedByTheClient;
}

// Answers the same with or without a client, since none is consulted. The Begin and End lines are
// still written, so the attempt shows in the log.
int MerixClient::CreateFS(uint32_t pool_id, const std::string& fs_name) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " CreateFS Begin: pool_id = " << pool_id << " fs_name = " << fs_name;
    const OpClock clock;
    const int r = error::kMerixClientNotSupportedByTheClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " CreateFS End: pool_id = " << pool_id << " fs_name = " << fs_name
        << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int MerixClient::DeleteFS(uint32_t pool_id, const std::string& fs_name) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " DeleteFS Begin: pool_id = " << pool_id << " fs_name = " << fs_name;
    const OpClock clock;
    const int r = error::kMerixClientNotSupportedByTheClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " DeleteFS End: pool_id = " << pool_id << " fs_name = " << fs_name
        << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int MerixClient::MountFS(uint32_t pool_id, const std::string& fs_name) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " MountFS Begin: pool_id = " << pool_id << " fs_name = " << fs_name;
    const OpClock clock;
    uint32_t fs_id = 0;
    // The null test comes before the call in the operations, so an operation without a client
    // still writes both log lines and then returns the folded kNoClient, -12530.
    const int r = client_ ? client_->MountFS(fs_name, &fs_id) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " MountFS End: pool_id = " << pool_id << " fs_name = " << fs_name
        << Tail{r, clock.ElapsedUs()};
    // The id shares the return value with the negative codes: id 5 comes back as 5. An id has to
    // be below 2^31 to be told from an error.
    return r == 0 ? static_cast<int>(fs_id) : StandardizeErrCode(r);
}

int MerixClient::UnMountFS(int fs_id) {
    CHANNEL_LOG(merixclient_logger, debug) << " UnMountFS Begin: fs_id = " << fs_id;
    const OpClock clock;
    // Reverses the cast made by MountFS, so the client gets back exactly the id it handed out.
    const int r = client_ ? client_->UnMountFS(static_cast<uint32_t>(fs_id)) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " UnMountFS End: fs_id = " << fs_id << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int MerixClient::CreateDirectory(int fs_id, const std::string& dir_path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " CreateDirectory Begin: fs_id = " << fs_id << " dir_path = " << dir_path;
    const OpClock clock;
    const int r = client_ ? client_->CreateDir(static_cast<uint32_t>(fs_id), dir_path) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " CreateDirectory End: fs_id = " << fs_id << " dir_path = " << dir_path
        << Tail{r, clock.ElapsedUs()};
    // Replaced only in the returned value: the End line above keeps the raw code, so the log still
    // tells a new directory from one that was already there, which the caller cannot.
    return StandardizeErrCode(r == error::kMdsDiretoryIsAlreadyExist ? 0 : r);
}

int MerixClient::DeleteDirectory(int fs_id, const std::string& dir_path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " DeleteDirectory Begin: fs_id = " << fs_id << " dir_path = " << dir_path;
    const OpClock clock;
    const int r = client_ ? client_->DeleteDir(static_cast<uint32_t>(fs_id), dir_path) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " DeleteDirectory End: fs_id = " << fs_id << " dir_path = " << dir_path
        << Tail{r, clock.ElapsedUs()};
    // Unlike creation, deletion does not turn the opposite state into success: when the client
    // reports the directory as missing, the caller gets -11002.
    return StandardizeErrCode(r);
}

int MerixClient::CreateFile(int fs_id, const std::string& file_path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " CreateFile Begin: fs_id = " << fs_id << " file_path = " << file_path;
    const OpClock clock;
    const int r =
        client_ ? client_->CreateFile(static_cast<uint32_t>(fs_id), file_path) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " CreateFile End: fs_id = " << fs_id << " file_path = " << file_path
        << Tail{r, clock.ElapsedUs()};
    // An existing file counts as success, as with directories, so 0 does not prove that this call
    // created the file.
    return StandardizeErrCode(r == error::kMdsFileIsExist ? 0 : r);
}

int MerixClient::DeleteFile(int fs_id, const std::string& file_path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " DeleteFile Begin: fs_id = " << fs_id << " file_path = " << file_path;
    const OpClock clock;
    const int r =
        client_ ? client_->DeleteFile(static_cast<uint32_t>(fs_id), file_path) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " DeleteFile End: fs_id = " << fs_id << " file_path = " << file_path
        << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

// Both paths are resolved under the one fs_id, so a rename cannot name a target in another file
// system.
int MerixClient::RenameFile(int fs_id, const std::string& old_file_path,
                            const std::string& new_file_path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " RenameFile Begin: fs_id = " << fs_id << " old_file_path = " << old_file_path
        << " new_file_path = " << new_file_path;
    const OpClock clock;
    const int r =
        client_ ? client_->RenameFile(static_cast<uint32_t>(fs_id), old_file_path, new_file_path)
                : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " RenameFile End: fs_id = " << fs_id << " old_file_path = " << old_file_path
        << " new_file_path = " << new_file_path << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int MerixClient::RenameDirectory(int fs_id, const std::string& old_dir_path,
                                 const std::string& new_dir_path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " RenameDirectory Begin: fs_id = " << fs_id << " old_dir_path = " << old_dir_path
        << " new_dir_path = " << new_dir_path;
    const OpClock clock;
    const int r = client_
                      ? client_->RenameDir(static_cast<uint32_t>(fs_id), old_dir_path, new_dir_path)
                      : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " RenameDirectory End: fs_id = " << fs_id << " old_dir_path = " << old_dir_path
        << " new_dir_path = " << new_dir_path << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int MerixClient::IsExist(int fs_id, const std::string& path) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " IsExist Begin: fs_id = " << fs_id << " file_path = " << path;
    const OpClock clock;
    bool existed = false;
    int r = client_ ? client_->Access(static_cast<uint32_t>(fs_id), path, &existed) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " IsExist End: fs_id = " << fs_id << " file_path = " << path << " ret = " << r
        << " existed = " << (existed ? 1 : 0) << " duration = " << clock.ElapsedUs() << "us";
    // The client reports absence as a successful call with existed = false; it becomes an error
    // only here, after the log line. When the call itself failed, its code stands and existed is
    // not consulted.
    if (r == 0 && !existed) {
        r = error::kInfoIsNotExist;
    }
    return StandardizeErrCode(r);
}

int MerixClient::OpenFile(int fs_id, const std::string& file_path, FileAuth auth) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " OpenFile Begin: fs_id = " << fs_id << " file_path = " << file_path
        << " file_auth = " << static_cast<int>(auth);
    const OpClock clock;
    // The client is given no write-only mode, so kWriteOnly becomes RW here and the restriction is
    // kept by the facade in write_only_, which Pread and Read consult.
    const merix::client::FileOpenMode mode =
        auth == kReadOnly ? merix::client::FileOpenMode::RO : merix::client::FileOpenMode::RW;
    uint32_t descriptor = 0;
    const int r =
        client_ ? client_->OpenFile(static_cast<uint32_t>(fs_id), file_path, mode, &descriptor)
                : kNoClient;
    // Adding 1 keeps 0 free: descriptor 0 becomes file id 1. After a failure the value is used for
    // the log line alone and is not shifted.
    const int file_id = r == 0 ? static_cast<int>(descriptor + 1) : static_cast<int>(descriptor);
    CHANNEL_LOG(merixclient_logger, info)
        << " OpenFile End: fs_id = " << fs_id << " file_path = " << file_path
        << " file_auth = " << static_cast<int>(auth) << " ret = " << r << " fd = " << file_id
        << " duration = " << clock.ElapsedUs() << "us";
    // Returns before write_only_ is touched: after a failure file_id names no newly opened file
    // and could equal the id of another one.
    if (r != 0) {
        return StandardizeErrCode(r);
    }
    // Taken only after the client call, so a slow open does not hold up other threads that check
    // their ids in WriteOnly.
    std::lock_guard lock(write_only_mutex_);
    if (auth == kWriteOnly) {
        write_only_.insert(file_id);
    } else {
        // Descriptors are reused, and a mark left from an earlier file with this id would make
        // Pread and Read refuse this one with -12521.
        write_only_.erase(file_id);
    }
    return file_id;
}

int MerixClient::CloseFile(int file_id) {
    CHANNEL_LOG(merixclient_logger, debug) << " CloseFile Begin: file_id = " << file_id;
    const OpClock clock;
    // File id 1 maps back to descriptor 0. File id 0 wraps to 4294967295 in the unsigned
    // subtraction.
    const int r = client_ ? client_->CloseFile(Descriptor(file_id)) : kNoClient;
    CHANNEL_LOG(merixclient_logger, info)
        << " CloseFile End: file_id = " << file_id << Tail{r, clock.ElapsedUs()};
    // After a failed close the mark stays, so a file that is still open keeps its write-only
    // right.
    if (r == 0) {
        // The client frees the descriptor with the close: a later open may reuse it.
        std::lock_guard lock(write_only_mutex_);
        write_only_.erase(file_id);
    }
    return StandardizeErrCode(r);
}

int MerixClient::ReleaseFileLock(int file_id) {
    CHANNEL_LOG(merixclient_logger, debug) << " ReleaseFileLock Begin: file_id = " << file_id;
    const OpClock clock;
    const int r = error::kMerixClientNotSupportedByTheClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " ReleaseFileLock End: file_id = " << file_id << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int MerixClient::GetFileStat(int fs_id, const std::string& file_path, FileStat* stat) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " GetFileStat Begin: fs_id = " << fs_id << " file_path = " << file_path;
    const OpClock clock;
    merix::client::FileStat client_stat;
    const int r =
        client_ ? client_->Stat(static_cast<uint32_t>(fs_id), file_path, &client_stat) : kNoClient;
    // Done whatever the result, so the caller's struct does not keep old contents. Without a
    // client it receives the initial length of client_stat. The client's modify time appears only
    // in the End line.
    if (stat != nullptr) {
        stat->file_len = client_stat.file_len;
        stat->last_modify = 0;
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << " GetFileStat End: fs_id = " << fs_id << " file_path = " << file_path << " ret = " << r
        << " file_len = " << client_stat.file_len << " last_modify = " << client_stat.last_modify
        << " duration = " << clock.ElapsedUs() << "us";
    return StandardizeErrCode(r);
}

// Takes the mutex itself, and the mutex is not recursive, so this must not be called while
// write_only_mutex_ is held. The lock is released before the read starts, so reads do not wait for
// each other here.
bool MerixClient::WriteOnly(int file_id) {
    std::lock_guard lock(write_only_mutex_);
    return write_only_.count(file_id) != 0;
}

// The checks run from arguments to right to client, and the first that fails decides the code: an
// offset of 2^32 answers -12305 even on a write-only file or without a client.
int64_t MerixClient::Pread(int file_id, uint64_t offset, uint64_t length, void* buffer) {
    CHANNEL_LOG(merixclient_logger, debug) << " Pread Begin: file_id = " << file_id
                                           << " offset = " << offset << " length = " << length;
    const OpClock clock;
    uint32_t bytes_read = 0;
    // Stands when no branch below replaces it, which is the case when the arguments and the right
    // are fine but there is no client.
    int r = kNoClient;
    if (!Fits32(offset) || !Fits32(length)) {
        r = error::kChunkClientWrongParameters;
    } else if (WriteOnly(file_id)) {
        // Has to be refused here, because the client holds the file as read-write and knows
        // nothing of the narrower right.
        r = error::kMerixClientNoReadAuth;
    } else if (client_ != nullptr) {
        // Fits32 has passed for both values, so nothing is lost where the client works in 32 bits.
        r = client_->PRead(Descriptor(file_id), offset, length, buffer, &bytes_read);
    }
    // Read once, so the slow-call warning and the End line show the same duration.
    const uint32_t d = clock.ElapsedUs();
    // Exactly 50000 us does not count as slow yet.
    if (d > kSlowCallUs) {
        CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 1)
            << d << "us was costed for PReading. file_id = " << file_id << " offset = " << offset
            << " length = " << length << " bytes_read = " << bytes_read << " ret = " << r;
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << " Pread End: file_id = " << file_id << " offset = " << offset << " length = " << length
        << " bytes_read = " << bytes_read << " ret = " << r << " duration = " << d << "us";
    return CountOrCode(r, bytes_read);
}

// Carries no offset: the position belongs to the client's descriptor, and Seek and Tell work on
// that same position. Threads sharing one file id therefore share its position too, while Pread
// names its own offset.
int64_t MerixClient::Read(int file_id, uint64_t length, void* buffer) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " Read Begin: file_id = " << file_id << " length = " << length;
    const OpClock clock;
    uint32_t bytes_read = 0;
    int r = kNoClient;
    if (!Fits32(length)) {
        r = error::kChunkClientWrongParameters;
    } else if (WriteOnly(file_id)) {
        r = error::kMerixClientNoReadAuth;
    } else if (client_ != nullptr) {
        r = client_->Read(Descriptor(file_id), length, buffer, &bytes_read);
    }
    const uint32_t d = clock.ElapsedUs();
    if (d > kSlowCallUs) {
        // Not rate-limited, unlike the warnings of Pread and Append: each slow Read writes its own
        // line.
        CHANNEL_LOG(merixclient_logger, warning)
            << d << "us was costed for Reading. file_id = " << file_id << " length = " << length
            << " ret = " << r;
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << " Read End: file_id = " << file_id << " length = " << length << Tail{r, d};
    return CountOrCode(r, bytes_read);
}

// No right is checked here: write_only_ restricts reading only, and a file opened with kReadOnly
// was already opened as RO in the client.
int64_t MerixClient::Append(int file_id, const void* data, uint64_t length) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " Append Begin: file_id = " << file_id << " data_length = " << length;
    const OpClock clock;
    uint32_t bytes_written = 0;
    int r = kNoClient;
    if (!Fits32(length)) {
        r = error::kChunkClientWrongParameters;
    } else if (client_ != nullptr) {
        r = client_->Append(Descriptor(file_id), data, length, &bytes_written);
    }
    const uint32_t d = clock.ElapsedUs();
    if (d > kSlowCallUs) {
        CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 1)
            << d << "us was costed for Appending. file_id = " << file_id
            << " data_length = " << length << " ret = " << r;
    }
    CHANNEL_LOG(merixclient_logger, debug)
        << " Append End: file_id = " << file_id << " data_length = " << length << Tail{r, d};
    return CountOrCode(r, bytes_written);
}

int MerixClient::Seek(int file_id, uint64_t offset) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " Seek Begin: file_id = " << file_id << " offset = " << offset;
    const OpClock clock;
    int r = kNoClient;
    if (!Fits32(offset)) {
        r = error::kChunkClientWrongParameters;
    } else if (client_ != nullptr) {
        // The check above makes this cast lossless; without it an offset of 4294967296 would turn
        // into 0 and move to the start of the file.
        r = client_->Seek(Descriptor(file_id), static_cast<uint32_t>(offset));
    }
    CHANNEL_LOG(merixclient_logger, debug) << " Seek End: file_id = " << file_id
                                           << " offset = " << offset << Tail{r, clock.ElapsedUs()};
    return StandardizeErrCode(r);
}

int64_t MerixClient::Tell(int file_id) {
    CHANNEL_LOG(merixclient_logger, debug) << " Tell Begin: file_id = " << file_id;
    const OpClock clock;
    uint32_t position = 0;
    const int r =
        client_ ? client_->Tell(static_cast<int32_t>(Descriptor(file_id)), &position) : kNoClient;
    CHANNEL_LOG(merixclient_logger, debug)
        << " Tell End: file_id = " << file_id << Tail{r, clock.ElapsedUs()};
    // Position 0 is a valid answer, so callers must test for a negative value rather than for 0.
    return CountOrCode(r, position);
}

// Sorts the entries into two groups in two passes without a second list. With one name already in
// `names` and the entries a (file), b (dir), c (file), d (dir): directories = 2, first_file = 3
// and next_directory = 1, so b/ and d/ go to slots 1 and 2, a and c are pushed behind, and the
// result is old, b/, d/, a, c.
int MerixClient::ListDirectory(int fs_id, const std::string& dir_path,
                               std::vector<std::string>* names) {
    CHANNEL_LOG(merixclient_logger, debug)
        << " ListDirectory Begin: fs_id = " << fs_id << " dir_path = " << dir_path;
    const OpClock clock;
    std::vector<merix::client::DirEntry> entries;
    const int r =
        client_ ? client_->ListDir(static_cast<uint32_t>(fs_id), dir_path, &entries) : kNoClient;
    // After a failure `names` is left exactly as the caller passed it.
    if (r == 0 && names != nullptr) {
        // The number of directories must be known first, because it fixes the slot where the files
        // begin.
        size_t directories = 0;
        for (const merix::client::DirEntry& entry : entries) {
            directories += entry.type == ::merix::DIR ? 1 : 0;
        }
        // Room for every entry at once, so the resize and the pushes below do not reallocate. It
        // is an upper bound, since an entry of another type adds no name.
        names->reserve(names->size() + entries.size());
        // Directories in order at the front of the new part, files in order behind them.
        const size_t first_file = names->size() + directories;
        // Opens empty slots for the directories. The loop below fills each of them, because it
        // selects directories by the same test as the count above.
        names->resize(first_file);
        // Equals the size of `names` before the call, so names already there are not overwritten.
        size_t next_directory = first_file - directories;
        for (merix::client::DirEntry& entry : entries) {
            if (entry.type == ::merix::DIR) {
                (*names)[next_directory++] = std::move(entry.name.append("/"));
            } else if (entry.type == ::merix::FILE) {
                // An entry that is neither directory nor file is left out of the result. Moving
                // the name out is fine because `entries` is local and not read again.
                names->push_back(std::move(entry.name));
            }
        }
    }
    // The logged number is the whole size of `names`, including what the caller had in it before
    // the call.
    CHANNEL_LOG(merixclient_logger, debug)
        << " ListDirectory End: fs_id = " << fs_id << " dir_path = " << dir_path
        << " dirs/files num = " << (names != nullptr ? names->size() : 0)
        << " duration = " << clock.ElapsedUs() << "us";
    return StandardizeErrCode(r);
}

}  // namespace zumet::vorn::store::fc
