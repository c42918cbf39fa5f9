// CoOpenFile: opens a file of a mounted file system for reading (RO) or for reading and
// appending (RW), over an OpenFileAsyncContext; FileSystem::OpenFileAsync starts it.
//
// One attempt:
//   1. routes the full path by its name shard (12533) and marks the path as being opened in the
//      client (Client::OpenFilePrepare: 12507, 12528);
//   2. asks the path's inode number (quietly: an absent file is expected); an absent file
//      opened RW is created and asked again, a create answered 12618 (someone else created it
//      meanwhile) is asked again too; after kMaxQueryRounds rounds without an answer the attempt
//      ends with 12535 (retried after the pause). RO on an absent file: 12625;
//   3. refuses a second RW open of an inode this client holds open RW (12536, final);
//   4. opens the inode on its metadata server in the context's mode (12628 when another client
//      writes it);
//   5. settles the chunk lengths: RW seals every unsealed chunk (each takes the length its seal
//      reports), RO asks the chunk store the current length of every unsealed chunk;
//   6. checks the inode (its number, every chunk within the pool's chunk size, the file below
//      2^32 bytes: else 12526) and hands it to the client, which makes the File under the lowest
//      free file id (12531 when none is free), and counts the open in the file system.
//
// Undo: every exit after step 1's mark and before the File exists drops the mark; every exit
// after the metadata server may hold the inode open for this client (a lost open reply, 12308; a
// failed step 5 or 6) first closes the inode by number (TyingCloseInode) so that no lock is left
// behind. A mode other than RO or RW is refused with 12305 before anything is asked.
//
// TyingCloseInode tries mrx_client_max_close_retry times (0: until it succeeds or the client
// dies), pausing mrx_client_op_retry_period_ms, routing anew each time; 0, 12636 and 12653 mean
// the inode is no longer held. When it gives up it logs "Inode lock may be legacied." at fatal
// severity and the open fails with 12526.
//
// Client thread only (co_file_system_op.h).
#pragma once

#include <cstdint>
#include <memory>

#include "merix/client/filesystem/co_file_system_op.h"

namespace zumet::vorn::merix::client {

class CoOpenFile final : public CoFileSystemOp<OpenFileAsyncContext> {
  public:
    // Query and create rounds of one attempt before it gives up with 12535.
    static constexpr int kMaxQueryRounds = 4;

    using CoFileSystemOp::CoFileSystemOp;

    // Closes `inode_no` (opened in `mode`) on its metadata server: 0 once it is no longer held,
    // 12526 when every attempt failed, 12537 when the client died meanwhile.
    int TyingCloseInode(inode_no_t inode_no, FileOpenMode mode, const InodesShardInfo& shard);

  protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    // Step 2: the inode number of `full_path` into *inode_no.
    int QueryInodeNo(const std::string& full_path, FileOpenMode mode, inode_no_t* inode_no);
    // Steps 4 to 6 for an inode already routed; `full_path` is marked as being opened.
    int OpenInode(const std::string& full_path, inode_no_t inode_no, FileOpenMode mode);

    NamesShardInfo names_shard_;
    InodesShardInfo inodes_shard_;
};

}  // namespace zumet::vorn::merix::client
