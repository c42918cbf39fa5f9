// Whole-file and tree copies of vorn_fc between the merix file system and the local disk, through
// the facade MerixClient. Each prints its failures with a bracketed prefix and returns 0 or the
// first failure: a negative facade code, -errno for a local failure, -17 (EEXIST) for a target
// that exists and may not be replaced, or, from CreateDir, 17 or errno made positive.
//
// Nothing is reported done that is not: every failed read, write, append or close is returned.
// A target only ever appears whole: DumpFile writes a staged file beside the local target and
// renames it into place once complete, PutFile appends to a staged merix file and renames it over
// the target once closed; with --force the old target stays until then.
//
// Local paths and the names of a tree come from the metadata server: DumpDir accepts only names
// that are one path component (not "", "." or "..", no '/', no NUL), creates everything relative
// to a directory it opened without following a symbolic link, and never follows a link planted
// where it creates a file or a directory. Its top directory is created with mode 0700; an
// existing one must be a real directory. Names are printed escaped (PrintableName).
//
// Calling thread only; the facade blocks it for every call.
#pragma once

#include <string>

#include "merix/client/libmerixclient/libmerixclient.h"

namespace zumet::vorn::store::fc {

// Bytes moved per read and per append: 4 MiB. The client cuts a call into requests of its own
// (1 MiB by default), so a copy crosses from the calling thread to the client thread and back
// once per 4 MiB instead of once per request.
inline constexpr size_t kCopyBufferSize = 4u << 20;

// The merix file `source` into the local file `target` (replaced only with `force`; never a
// directory).
int DumpFile(MerixClient* client, int fs_id, const std::string& source, const std::string& target,
             bool force);
// The local file `source` into the merix file `target` (replaced only with `force`).
int PutFile(MerixClient* client, int fs_id, const std::string& target, const std::string& source,
            bool force);
// The merix directory `source` and everything below it into the local directory `target`, each
// directory's files before its subdirectories; stops at the first failure.
int DumpDir(MerixClient* client, int fs_id, const std::string& source, const std::string& target,
            bool force);

// `left` and `right` with one '/' between them ("a/" + "b" is "a/b").
std::string JoinPath(const std::string& left, const std::string& right);

}  // namespace zumet::vorn::store::fc
