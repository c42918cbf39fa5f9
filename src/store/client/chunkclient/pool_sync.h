// The synchronous forms of the pool's operations wait on their own asynchronous entry: the
// record's user_arg points at the record, its completion only clears user_arg, and the caller
// polls its engine until it is cleared. Completions of other operations of the same engine run
// inside that loop. Owning thread only.
#pragma once

#include <thread>

#include "store/client/chunkclient/chunkclientimpl.h"

namespace zumet::vorn::store::cc {

// The completion of a synchronous wait: marks the record's operation as ended.
template <class Record>
void SyncDone(Record* record) {
    record->user_arg = nullptr;
}

// Points the record at itself with SyncDone as its completion.
template <class Record>
void PrepareSyncRecord(Record* record) {
    record->user_arg = record;
    record->callback = &SyncDone<Record>;
}

// Polls `client` until the record's completion has run; no time limit (every operation ends).
template <class Record>
void WaitSyncRecord(ChunkClientImpl* client, const Record* record) {
    while (record->user_arg != nullptr) {
        if (client->ProcessCompletion(10) == 0) {
            std::this_thread::yield();
        }
    }
}

}  // namespace zumet::vorn::store::cc
