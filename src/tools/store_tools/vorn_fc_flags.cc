/*
 * Defines the flags of the file-system tool with their defaults and usage texts. Several names,
 * such as pool_id and type, are also defined for the chunk tool, so the two flag files cannot be
 * linked into one program.
 */
#include "tools/store_tools/vorn_fc_flags.h"

DEFINE_uint32(pool_id, 2, "Pool Id");
DEFINE_string(fs_name, "Merix", "File system name");
DEFINE_int32(fs_id, 2, "FileSystem Id");
DEFINE_string(dir_path, "/usr/bin", "Directory name");
DEFINE_string(file_path, "/usr/lib/os-release", "File name");
DEFINE_string(old_file_path, "/usr/lib/os-release", "Old file name");
DEFINE_string(new_file_path, "/usr/lib/operatesystem-release", "New file name");
DEFINE_string(old_dir_path, "/usr/bin", "Old directory name");
DEFINE_string(new_dir_path, "/usr/local", "New directory name");
DEFINE_string(auth, "read_write", "read_only/read_write/write_only");
DEFINE_uint64(offset, 0, "Pread offset/Seek offset");
DEFINE_uint64(length, 1024, "Read length/Pread length/Append length");
DEFINE_string(infile, "/dev/zero", "infile name");
DEFINE_string(outfile, "/dev/null", "outfile name");
DEFINE_string(outdir, "/tmp/outdir", "out directory name");
// A run without arguments does not print the usage text here: main goes on and looks up this
// default as the operation. Its refusal of an unknown type lists FsCommandNames(), not this
// description.
DEFINE_string(type, "CreateFS",
              "CreateFS/DeleteFS/MountFS/UnMountFS/CreateDirectory/DeleteDirectory/CreateFile/"
              "DeleteFile/ListDirectory/RenameDirectory/RenameFile/IsExist/OpenFile/"
              "ReleaseFileLock/GetFileStat/Pread/Read/Append/Seek_Read_Tell/Batch_CreateFile");
DEFINE_uint32(count, 0, "Loop count for batch operation of files.");
DEFINE_string(path_prefix, "ZEDA/test", "File system name");
DEFINE_bool(force, false, "Force to operate");
