// CoListDir: the listing of one directory of a mounted file system, started by
// FileSystem::ListDirAsync over a ListDirAsyncContext, run by the retrying loop (co_client_op.h)
// once per attempt.
//
// A directory's entries may lie in several name shards: the one holding the directory's full
// path and every following shard whose start begins with it (FileSystem::PathMapping). One
// attempt empties the context's entries and lists every such shard in waves: each wave asks every
// shard not yet finished, all in parallel, for at most max_count entries after its start key
// (DealList), and waits for all of them. A reply of fewer than max_count entries finishes its
// shard; otherwise the shard's next start key is the full path of the reply's last entry. Each
// entry joins the context's list under its name within the directory; once every shard has
// finished the list is sorted by name, byte by byte (the type takes no part; duplicates are
// kept). A directory without entries lists as 0 and an empty list.
//
// What a metadata server sends is checked before use:
//
//   an entry whose path does not begin with "<dir>/", whose name is empty, "." or "..", or
//   holds a '/' (not a child of the directory), or whose type is neither FILE nor DIR
//                                                    skipped, with a warning
//   a full reply whose last path does not lie after the start key it was asked from (the shard
//   would be asked the same again for ever)          12526, the listing fails
//
// The first failing call ends the attempt with its result (12308, or the server's `r`; 12607,
// 12613 and 12615 have the loop refresh the map, and the next attempt lists every shard again
// from an empty list). The other calls of that wave are not waited for: each appends only into
// its shard's record, which it shares with the wave's collector until it ends, never into the
// context. max_count (mrx_client_max_list_count, read at construction) of 0 is refused with 12525
// before any call.
//
// Threads: client thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "merix/client/filesystem/co_file_system_op.h"

namespace zumet::vorn::merix::client {

class CoListDir final : public CoFileSystemOp<ListDirAsyncContext> {
  public:
    // The listing of one shard.
    struct ListCtx {
        NamesShardInfo shard;
        bool finished = false;
        std::string start;              // the full path to list after; empty: from the first
        std::vector<DirEntry> entries;  // the latest reply's, with full paths
    };

    explicit CoListDir(std::shared_ptr<ListDirAsyncContext> ctx);

    uint32_t max_count() const { return max_count_; }

  protected:
    int Entry(std::weak_ptr<common::coroutine::CoroutineBase> self) override;

  private:
    // Lists every shard of `shards` into `result` and sorts it: 0 or the first failure.
    int ListAndMerge(const std::vector<NamesShardInfo>& shards, std::vector<DirEntry>* result);
    // Takes the latest reply of `list` into `result` and moves the shard on: 0, or 12526 when
    // the shard does not advance.
    int TakeReply(ListCtx& list, std::vector<DirEntry>* result) const;

    const uint32_t max_count_;
    std::string dir_path_;  // full path of the directory, set by each attempt
};

}  // namespace zumet::vorn::merix::client
