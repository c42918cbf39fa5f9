/*
 * Defines the flags that main and the worker code of the chunk tool read, with their defaults and
 * usage texts; no value is checked here, so the limits are kept by the code that reads each flag.
 */
#include "tools/store_tools/vorn_cc_flags.h"

DEFINE_uint32(thread_num, 1, "Number of threads to send requests");
// Must be even: 4 passes, while 5 makes main return -22 before anything runs.
DEFINE_uint32(io_depth, 4, "Number of io depth to send requests");
DEFINE_uint32(length, 4096, "Bytes of each request");
DEFINE_uint32(offset, 0, "Bytes of each request");
DEFINE_uint32(length_kb, 0, "KBytes of each request");
DEFINE_uint64(chunk_id, 0, "Chunk Id");
DEFINE_uint64(chunk_num, 100, "Chunk num");
DEFINE_uint32(max_chunk_len, 134217728, "write max chunk length, default is 128MB");
DEFINE_uint32(pool_id, 0, "Pool Id");
DEFINE_uint32(data_shard_down_num, 0, "Number of mock down data shards");
DEFINE_uint32(code_shard_down_num, 0, "Number of mock down code shards");
// main prints this description as the list of types when it refuses an unknown --type, so a new
// type has to be added here as well as to main's checks.
DEFINE_string(type, "alloc",
              "alloc/write/read/delete/seal/query/bench_write/bench_read/long_test/"
              "long_test_unalign/read_write_file/put/get/batch_delete");
DEFINE_bool(aio, false, "aio append or read");
DEFINE_bool(random, false, "random append or read");
DEFINE_bool(enable_read_cache, true, "enable read cache for ec small write data");
DEFINE_bool(random_mock_down, false, "random mock down shards");
DEFINE_bool(sparse_read, false, "sparse read chunk");
DEFINE_bool(batch_read, false, "batch read chunk");
DEFINE_bool(only_meta, false, "read meta only");
DEFINE_bool(seal_less, false, "seal chunk length is less than real length");
DEFINE_bool(force_not_seal, false, "force not seal chunk");
DEFINE_bool(seal_empty_chunk, true, "seal zero length chunk");
DEFINE_string(infile, "", "infile name");
DEFINE_string(outfile, "/dev/null", "outfile name");
DEFINE_string(outfile_meta, "", "out meta file name");
// main forces this on for the single commands, --sparse_read and --batch_read.
DEFINE_bool(use_brpc, false, "use brpc or rdma");
DEFINE_bool(with_meta, false, "have meta");
DEFINE_string(chunklist, "", "chunk id list, user data is in ordered by chunklist data");
DEFINE_bool(enable_high_prority, false, "enable high priority channel for rdma transport");
DEFINE_uint32(high_percent, 0, "high priority io percent");
// Workers take CPUs by index modulo the list size: CPUs 2 and 3 give three workers 2, 3, 2.
DEFINE_string(cpu_set, "", "cpu affinity list for io thread");
DEFINE_bool(delete_sealed_chunk, false, "delete sealed chunk");
DEFINE_uint32(delete_chunk_threshold, 50,
              "when sealed chunk cnt is more than this value, will delete those chunks");
// Collected into a sorted set, so "3,1,3" gives 1 and 3; one piece that is not a number drops the
// whole list.
DEFINE_string(mock_down_shard_ids, "", "mock down shard ids in EC");
