/*
 * Wraps local descriptors for reading and writing, with failures returned as negative errno
 * values. An OutputFile is used in one of two ways: Open truncates and writes the named file
 * directly, while OpenStaged writes a temporary neighbour that Commit renames into place. A
 * non-empty staged_path_ marks a temporary file still to be renamed or removed, and the destructor
 * removes it if Commit never ran. The directory descriptor given to OpenStaged is borrowed and
 * must stay open until then.
 */
#include "tools/store_tools/local_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace zumet::vorn::store {

namespace {
constexpr mode_t kFileMode = 0644;  // under the umask
// Names tried beside the path before a staged file counts as impossible.
constexpr int kMaxStagedNames = 100;
}  // namespace

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int InputFile::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ < 0 ? -errno : 0;
}

int64_t InputFile::Size() {
    // Measured by seeking, so the position ends up at the start whatever it was before; input that
    // cannot seek, such as a pipe, fails.
    const off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0 || ::lseek(fd_, 0, SEEK_SET) < 0) {
        return -errno;
    }
    return end;
}

int64_t InputFile::Read(char* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
        // Loops over short reads, so a result below `size` means the end of the file. An error
        // after some bytes returns the error, not the count.
        const ssize_t got = ::read(fd_, buffer + done, size - done);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return static_cast<int64_t>(done);
}

OutputFile::~OutputFile() {
    Close();
    if (!staged_path_.empty()) {
        ::unlinkat(dir_fd_, staged_path_.c_str(), 0);
    }
}

int OutputFile::Open(const std::string& path, bool create) {
    // O_NOFOLLOW refuses a link only in the last component of the path.
    fd_ = ::open(path.c_str(), O_WRONLY | (create ? O_CREAT : 0) | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 kFileMode);
    position_ = 0;
    return fd_ < 0 ? -errno : 0;
}

int OutputFile::OpenStaged(const std::string& path, int dir_fd) {
    // What Open would refuse is refused here too, before anything is made.
    struct stat status {};
    if (::fstatat(dir_fd, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) {
            return -ELOOP;
        }
        if (S_ISDIR(status.st_mode)) {
            return -EISDIR;
        }
    }
    position_ = 0;
    // The temporary name keeps the directory of `path`, because a rename cannot cross file
    // systems. "out" with process id 42 gives "out.42.0.tmp".
    const std::string stem = path + "." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < kMaxStagedNames; ++attempt) {
        const std::string staged = stem + std::to_string(attempt) + ".tmp";
        // O_EXCL ensures the file is new, so nobody else's file is written to; a taken name just
        // moves on to the next number.
        fd_ = ::openat(dir_fd, staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       kFileMode);
        if (fd_ >= 0) {
            // Set only after the open succeeded, so cleanup never unlinks a name this object did
            // not create.
            staged_path_ = staged;
            final_path_ = path;
            dir_fd_ = dir_fd;
            return 0;
        }
        if (errno != EEXIST) {
            return -errno;
        }
    }
    return -EEXIST;
}

int OutputFile::Commit(bool replace) {
    // Closed before the rename, so an error reported by close keeps the file from being put in
    // place.
    const int rc = Close();
    // After a plain Open there is nothing to rename, and Commit is just a close.
    if (staged_path_.empty()) {
        return rc;
    }
    // Without `replace` the kernel itself refuses an existing target, leaving no gap between check
    // and rename.
    if (rc == 0 && ::renameat2(dir_fd_, staged_path_.c_str(), dir_fd_, final_path_.c_str(),
                               replace ? 0 : RENAME_NOREPLACE) == 0) {
        staged_path_.clear();
        return 0;
    }
    // Taken before the unlink, which may overwrite errno.
    const int error = rc != 0 ? rc : -errno;
    ::unlinkat(dir_fd_, staged_path_.c_str(), 0);
    staged_path_.clear();
    return error;
}

int OutputFile::Write(const char* data, size_t size) {
    while (size != 0) {
        const ssize_t put = ::write(fd_, data, size);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        // The kernel may take only part of the data; the loop goes on with the rest.
        data += put;
        size -= static_cast<size_t>(put);
        position_ += static_cast<uint64_t>(put);
    }
    return 0;
}

int OutputFile::Write(const common::IOSlice& bytes) {
    for (size_t i = 0; i < bytes.backing_block_num(); ++i) {
        const common::IOPiece piece = bytes.backing_block(i);
        // Pieces go out in order; after a failure the earlier ones stay written.
        const int rc = Write(piece.data, piece.size);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int OutputFile::Close() {
    if (fd_ < 0) {
        return 0;
    }
    const int rc = ::close(fd_);
    // Cleared even when close fails, so the descriptor is never closed twice and a later Close
    // returns 0.
    fd_ = -1;
    return rc < 0 ? -errno : 0;
}

}  // namespace zumet::vorn::store
