// The command-line flags of vorn_cc. They are defined in vorn_cc_flags.cc: the usage text shows
// the flags of files whose path holds the program's name, so the file name must keep "vorn_cc".
// Written by the command-line parser at start-up, read afterwards by every thread.
#pragma once

#include <gflags/gflags.h>

DECLARE_uint32(thread_num);
DECLARE_uint32(io_depth);
DECLARE_uint32(length);
DECLARE_uint32(offset);
DECLARE_uint32(length_kb);
DECLARE_uint64(chunk_id);
DECLARE_uint64(chunk_num);
DECLARE_uint32(max_chunk_len);
DECLARE_uint32(pool_id);
DECLARE_uint32(data_shard_down_num);
DECLARE_uint32(code_shard_down_num);
DECLARE_string(type);
DECLARE_bool(aio);
DECLARE_bool(random);
DECLARE_bool(enable_read_cache);
DECLARE_bool(random_mock_down);
DECLARE_bool(sparse_read);
DECLARE_bool(batch_read);
DECLARE_bool(only_meta);
DECLARE_bool(seal_less);
DECLARE_bool(force_not_seal);
DECLARE_bool(seal_empty_chunk);
DECLARE_string(infile);
DECLARE_string(outfile);
DECLARE_string(outfile_meta);
DECLARE_bool(use_brpc);
DECLARE_bool(with_meta);
DECLARE_string(chunklist);
DECLARE_bool(enable_high_prority);
DECLARE_uint32(high_percent);
DECLARE_string(cpu_set);
DECLARE_bool(delete_sealed_chunk);
DECLARE_uint32(delete_chunk_threshold);
DECLARE_string(mock_down_shard_ids);
