// Local files of the chunk-client tool's file transfers and reads: an input file read from its
// start and an operator's output file.
//
// Output files are created with mode 0644 (under the umask) or truncated, and never opened
// through a symbolic link: a link as the path's last component is refused, so a link planted
// where the operator expects a new file cannot redirect the tool's writes. A staged output file
// is written under a name of its own beside its path and renamed over the path only on Commit, so
// a transfer that fails half-way leaves whatever was at the path before. A staged path may be
// relative to an open directory, so that a tree is written below a directory opened once.
//
// Results are 0 (or a byte count) and -errno; the callers print their own lines. Each object
// belongs to one thread and closes its descriptor when destroyed.
#pragma once

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/buffer/ioslice.h"

namespace zumet::vorn::store {

class InputFile {
  public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Opens for reading at the start. 0 or -errno.
    int Open(const std::string& path);
    // The size found by seeking to the end (the read position stays at the start); -errno for a
    // file that cannot seek.
    int64_t Size();
    // Up to `size` bytes, fewer only at the end of the file: the count, 0 at the end, or -errno.
    int64_t Read(char* buffer, size_t size);

  private:
    int fd_ = -1;
};

class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Truncates `path` for writing, creating it when `create` (see above). 0 or -errno (-ELOOP
    // for a link, -ENOENT for a missing file that is not to be created).
    int Open(const std::string& path, bool create = true);
    // Creates a new file in the directory of `path` (relative to the directory `dir_fd`) for
    // writing; Commit puts it in place of `path`, and one that is not committed is removed when
    // the object goes. 0 or -errno (-ELOOP for a link at `path`, -EISDIR for a directory there).
    // `dir_fd` stays the caller's and must stay open until Commit.
    int OpenStaged(const std::string& path, int dir_fd = AT_FDCWD);
    // Writes every byte. 0 or -errno.
    int Write(const char* data, size_t size);
    int Write(const common::IOSlice& bytes);
    // Bytes written since Open.
    uint64_t Position() const { return position_; }
    // Closes; the close's failure (-errno) reports a write the kernel could not complete.
    int Close();
    // Closes and, for a staged file, renames it to its path: over what is there when `replace`,
    // else only when nothing is (-EEXIST otherwise). 0 or -errno (a staged file that could not be
    // put in place is removed).
    int Commit(bool replace = true);

  private:
    int fd_ = -1;
    uint64_t position_ = 0;
    std::string staged_path_;  // the staged file while it is not committed, else empty
    std::string final_path_;   // where Commit puts it
    int dir_fd_ = AT_FDCWD;    // what both paths are relative to
};

}  // namespace zumet::vorn::store
