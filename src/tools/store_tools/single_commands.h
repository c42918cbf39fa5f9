// The single commands of vorn_cc: every --type that is not a worker mode. Each opens the pool of
// --pool_id through a fresh chunk client on the calling (main) thread, runs one chunk operation
// with the synchronous calls, prints one result line per step on standard output and returns
// the operation's result: 0, a negative code of the process error table, or -2 (a file that does
// not open), -5 (a local write that fails), -22 (bad arguments), -27 (a file too big).
#pragma once

#include "store/client/chunkclient/libchunkclient.h"

namespace zumet::vorn::store {

// Runs the command of --type; an unknown type opens the pool and returns 0.
int RunCommand();

// Creates and starts a chunk client on the calling thread (stored in *client, also on failure;
// the caller owns it) and opens --pool_id into *info. On failure prints
// "OpenPool failed, pool_id=.. RetCode=.." and returns the code; a client that does not start
// prints "ChunkClient Init failed, ret=.." and returns its code instead.
int CreateCC(cc::PoolInfo* info, cc::ChunkClient** client);

// Deletes the chunks of --chunklist with one batch delete: -22 for an empty or malformed list,
// the submission's failure, or the batch's last failure (0 when every delete succeeded).
int batch_delete_chunk(cc::ChunkClient* client);

// The batch's completion: prints the counts and the failed ids, then clears the batch's
// user_arg, which ends batch_delete_chunk's wait.
void BatchDeleteChunkCallBack(cc::AioBatchDeleteChunkContext* batch);

}  // namespace zumet::vorn::store
