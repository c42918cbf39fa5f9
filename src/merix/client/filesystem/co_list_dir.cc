/*
 * Lists a directory by paging through its shards in parallel and merging the pages into one sorted
 * list. Entry sets the path, finds the shards and empties the result; ListAndMerge sends the
 * waves; TakeReply decides whether a shard needs another page and moves its valid children into
 * the result. What must survive from wave to wave sits in each shard's ListCtx. Both helpers read
 * dir_path_, so it has to be set before they run.
 */
#include "merix/client/filesystem/co_list_dir.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "common/error_code.h"
#include "merix/client/client_configs.h"
#include "merix/client/coroutines/co_mds.h"

namespace zumet::vorn::merix::client {
namespace {

using common::coroutine::Collector;

// A plain cast would turn 2^32 into 0, a count that Entry refuses.
uint32_t MaxListCount() {
    const uint64_t count = ClientConfigs::GetInstance()->configs->mrx_client_max_list_count;
    return count > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(count);
}

// The name of `entry` within the directory whose full path is `dir_path`, or empty when the
// entry is no child of it: another directory's path, a name that is empty, "." or "..", or
// one that holds a '/'.
std::string_view ChildName(const std::string& dir_path, const DirEntry& entry) {
    const std::string_view path = entry.name;
    // The size test comes first: it keeps the index below in range and guarantees a non-empty
    // name. For the directory "fs/a", "fs/a/b" gives "b", while "fs/abc" has the prefix but no '/'
    // at index 4 and is rejected.
    if (path.size() <= dir_path.size() + 1 || !path.starts_with(dir_path) ||
        path[dir_path.size()] != '/') {
        return {};
    }
    const std::string_view name = path.substr(dir_path.size() + 1);
    if (name == "." || name == ".." || name.find('/') != std::string_view::npos) {
        return {};
    }
    // The view points into entry.name and is valid only until that string changes.
    return name;
}

bool IsKnownType(::merix::FSMetaType type) {
    return type == ::merix::FILE || type == ::merix::DIR;
}

}  // namespace

CoListDir::CoListDir(std::shared_ptr<ListDirAsyncContext> ctx)
    : CoFileSystemOp(std::move(ctx)), max_count_(MaxListCount()) {}

int CoListDir::Entry(std::weak_ptr<common::coroutine::CoroutineBase>) {
    dir_path_ = FullPath(ctx_->path);
    // With a maximum of 0, TakeReply would take an empty reply for a full one and call back() on
    // an empty vector.
    if (max_count_ == 0) {
        CHANNEL_LOG(merixclient_logger, error)
            << "List dir(path=" << dir_path_ << ") with a maximum count of 0 entries per call.";
        return error::kMerixClientInputParamNotValid;
    }
    std::vector<NamesShardInfo> shards;
    if (const int r = GetNamesShardInfo(dir_path_, &shards); r != 0) {
        return r;
    }
    // A failed attempt may have merged some pages already; keeping them would list those entries
    // twice.
    ctx_->entries.clear();
    return ListAndMerge(shards, &ctx_->entries);
}

int CoListDir::ListAndMerge(const std::vector<NamesShardInfo>& shards,
                            std::vector<DirEntry>* result) {
    // Shared with the calls of each wave: a call still running when its wave failed appends into
    // its record, which lives on with the wave's collector, never into `result`.
    using Handle = std::shared_ptr<ListCtx>;
    std::vector<Handle> lists;
    lists.reserve(shards.size());
    for (const NamesShardInfo& shard : shards) {
        lists.push_back(std::make_shared<ListCtx>(ListCtx{shard, false, {}, {}}));
    }
    size_t finished = 0;
    // Every wave finishes a shard, moves its start key forward or fails, so the loop ends. With a
    // maximum of 2, a shard of three entries and one of one entry take two waves: the second asks
    // only the larger shard, from its second entry on.
    while (finished < lists.size()) {
        auto collector = std::make_shared<Collector<Handle>>(weak_from_this());
        for (const Handle& list : lists) {
            if (list->finished) {
                continue;
            }
            CHANNEL_LOG(merixclient_logger, trace)
                << "Send ListDir(path=" << dir_path_ << ") to shard" << list->shard << ".";
            (void)collector->AddTarget(
                std::make_shared<CoDealListBRPC_MDS>(list->shard, dir_path_, list->start,
                                                     max_count_, &list->entries),
                list);
        }
        Handle list;
        // The negated code means that the wave has no target left. Any other non-zero value ends
        // the whole listing.
        for (int r = collector->Collect(&list); r != -error::kCoroutineCollectorEmpty;
             r = collector->Collect(&list)) {
            if (r == 0) {
                CHANNEL_LOG(merixclient_logger, trace)
                    << "List dir(path=" << dir_path_ << ") from shard" << list->shard
                    << " succeed. count=" << list->entries.size();
                // The result goes back into r so that a refused reply takes the same failure path
                // as a failed call.
                r = TakeReply(*list, result);
            }
            if (r != 0) {
                CHANNEL_LOG(merixclient_logger, warning)
                    << "List dir(path=" << dir_path_ << ") from shard" << list->shard
                    << " failed. r=" << r;
                return r;
            }
            if (list->finished) {
                ++finished;
            }
        }
    }
    CHANNEL_LOG(merixclient_logger, trace)
        << "List dir(path=" << dir_path_ << ") succeed. count=" << result->size();
    // Pages were merged in the order they were collected, so entries of different shards are still
    // mixed here.
    std::sort(result->begin(), result->end());
    return 0;
}

int CoListDir::TakeReply(ListCtx& list, std::vector<DirEntry>* result) const {
    // Counts the raw reply, before any entry is skipped: a full page with one bad entry would
    // otherwise look short and end the shard early. A shard whose entries exactly fill its pages
    // needs one more, empty reply to finish.
    if (list.entries.size() < max_count_) {
        list.finished = true;
    } else if (list.entries.back().name > list.start) {
        // Must be read before the loop below, which strips the directory from the names and moves
        // the entries away. The key advances even if that last entry is then skipped.
        list.start = list.entries.back().name;
    } else {
        CHANNEL_LOG(merixclient_logger, error)
            << "List dir(path=" << dir_path_ << ") from shard" << list.shard << " answered "
            << list.entries.size() << " entries up to '" << list.entries.back().name
            << "' when asked for those after '" << list.start << "'. The shard does not advance.";
        return error::kMerixClientInternalError;
    }
    for (DirEntry& entry : list.entries) {
        const std::string_view name = ChildName(dir_path_, entry);
        if (name.empty() || !IsKnownType(entry.type)) {
            CHANNEL_LOG_LIMITED(merixclient_logger, warning, 10, 10)
                << "List dir(path=" << dir_path_ << ") from shard" << list.shard << " skips entry '"
                << entry.name << "' of type " << static_cast<int>(entry.type)
                << ": not a file or directory of this directory.";
            continue;
        }
        // The name keeps the path's buffer: no allocation per entry.
        entry.name.erase(0, dir_path_.size() + 1);
        result->push_back(std::move(entry));
    }
    // The next call appends to this vector, so leftovers would count towards the next page's size.
    list.entries.clear();
    return 0;
}

}  // namespace zumet::vorn::merix::client
