// The operations of vorn_fc, one per run, chosen by --type. Each takes the started facade, reads
// the flags (vorn_fc_flags.h), prints one line per step on standard output and returns its result,
// which becomes the exit status: 0, or a negative facade code, -1 for a wrong --auth word or a
// local open, read or write failure, or what a copy returns (fs_copies.h).
//
// Most operations mount --fs_name, make one facade call and unmount; a failed step leaves the
// file system mounted and an opened file open (the process then stops the client). File
// operations check --auth first: Pread, Read and Seek_Read_Tell take read_only and read_write,
// Append and ReleaseFileLock read_write and write_only, OpenFile all three.
//
// Local outputs of Pread, Read and Seek_Read_Tell are truncated before the bytes read are written
// at their start and never opened through a symbolic link; Pread creates a missing one (mode
// 0644), the others need it to exist. Append sends --length bytes: its input read up to
// --length or its end, then zeros.
//
// Calling thread only.
#pragma once

#include <string>

#include "merix/client/libmerixclient/libmerixclient.h"

namespace zumet::vorn::store::fc {

using FsCommand = int (*)(MerixClient* client);

// The operation named `type` (exact and case-sensitive), or null for a name it does not know.
// "Batch_CreateFile" is known and does nothing (result 0).
FsCommand FindFsCommand(const std::string& type);
// The 23 names FindFsCommand knows, in dispatch order, separated by '/'.
std::string FsCommandNames();

}  // namespace zumet::vorn::store::fc
