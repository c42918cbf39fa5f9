// The command-line flags of vorn_fc. They are defined in vorn_fc_flags.cc: the usage text shows
// the flags of files whose path holds the program's name, so the file name must keep "vorn_fc".
// Written by the command-line parser at start-up, read afterwards by the operation that runs.
#pragma once

#include <gflags/gflags.h>

DECLARE_uint32(pool_id);
DECLARE_string(fs_name);
DECLARE_int32(fs_id);
DECLARE_string(dir_path);
DECLARE_string(file_path);
DECLARE_string(old_file_path);
DECLARE_string(new_file_path);
DECLARE_string(old_dir_path);
DECLARE_string(new_dir_path);
DECLARE_string(auth);
DECLARE_uint64(offset);
DECLARE_uint64(length);
DECLARE_string(infile);
DECLARE_string(outfile);
DECLARE_string(outdir);
DECLARE_string(type);
DECLARE_uint32(count);
DECLARE_string(path_prefix);
DECLARE_bool(force);
