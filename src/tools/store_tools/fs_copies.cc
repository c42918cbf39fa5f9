/*
 * Copies file contents between merix and the local disk, one buffer at a time. Outbound, DumpFile
 * and the recursive DumpTree both go through DumpFileAt, which opens the merix file, lets CopyOut
 * pump it into a staged local file and closes it again. Inbound, PutFile pumps an InputFile
 * through CopyIn into a staged merix file, then deletes an old target and renames. Outbound local
 * places travel as a directory descriptor plus a name, while the `shown` strings serve only for
 * messages. The first failing step ends the whole copy.
 */
#include "tools/store_tools/fs_copies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <vector>

#include "common/error_code.h"
#include "tools/store_tools/local_file.h"
#include "tools/store_tools/tool_strings.h"

namespace zumet::vorn::store::fc {
namespace {

// Tries of a staged merix name that is not taken yet.
constexpr int kMaxStagedNames = 100;

// The path in the quoted form of the path library: in double quotes, '"' and '&' escaped by '&'.
std::string Quoted(const std::string& path) {
    std::string quoted = "\"";
    for (char c : path) {
        // For example, a"b&c comes out as "a&"b&&c".
        if (c == '"' || c == '&') {
            quoted += '&';
        }
        quoted += c;
    }
    return quoted + "\"";
}

bool IsSingleComponent(const std::string& name) {
    // The explicit length 2 puts the NUL into the searched set; without it the literal would end
    // at the NUL and only '/' would be found. A name with a NUL inside would be cut short by
    // c_str() in the calls below.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// Creates the directory `name` relative to `dir_fd` with `mode` unless a real directory is there,
// and opens it without following a link into *fd. 0, or a positive code (17 for something other
// than a directory at the name, else errno) with its line on standard error.
int CreateDirAt(int dir_fd, const std::string& name, const std::string& shown, mode_t mode,
                int* fd) {
    // EEXIST is no failure yet: the open below decides whether the thing already there is a real
    // directory. `mode` applies only to a directory made here.
    if (::mkdirat(dir_fd, name.c_str(), mode) != 0 && errno != EEXIST) {
        // Saved first, because the stream output may change errno.
        const int error = errno;
        std::cerr << "[UnixCreateDir] Failed to create directory '" << shown
                  << "': " << std::strerror(error) << "\n";
        return error;
    }
    *fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // On success the caller owns *fd and has to close it.
    if (*fd >= 0) {
        return 0;
    }
    // A symbolic link at the name also ends here, since O_NOFOLLOW and O_DIRECTORY together refuse
    // it.
    if (errno == ENOTDIR || errno == ELOOP) {
        std::cerr << "[UnixCreateDir] A non-directory entity '" << shown << "' already exists.\n";
        return EEXIST;
    }
    const int error = errno;
    std::cerr << "[UnixCreateDir] Failed to create directory '" << shown
              << "': " << std::strerror(error) << "\n";
    return error;
}

// The open merix file `file_id` into `name` relative to `dir_fd`, shown as `shown`.
int CopyOut(MerixClient* client, int file_id, const std::string& source, int dir_fd,
            const std::string& name, const std::string& shown, bool force) {
    struct stat status {};
    // The link itself is examined, so even a dangling one counts as existing. This check only
    // saves a useless copy: without `force`, Commit again refuses a target that has appeared in
    // the meantime.
    const bool exists = ::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    // A directory is refused even with `force`.
    if (exists && (S_ISDIR(status.st_mode) || !force)) {
        std::cout << "[DumpFile] Output file:'" << shown << "' is already exist.\n";
        return -EEXIST;
    }
    // Every return before Commit leaves the removal of the staged file to this object's
    // destructor.
    OutputFile target;
    if (const int r = target.OpenStaged(name, dir_fd); r != 0) {
        std::cout << "[DumpFile] Failed to open output file:'" << shown << "'. errno = " << -r
                  << "\n";
        return r;
    }
    std::vector<char> buffer(kCopyBufferSize);
    for (;;) {
        // No offset is passed, so successive reads depend on the position kept with file_id.
        const int64_t got = client->Read(file_id, buffer.size(), buffer.data());
        if (got < 0) {
            std::cout << "[DumpFile] Failed to read input file:'" << PrintableName(source)
                      << "'. ret = " << got << "\n";
            return static_cast<int>(got);
        }
        // Zero is the end of the source; an empty source gets here at once and is committed as an
        // empty file.
        if (got == 0) {
            break;
        }
        if (const int r = target.Write(buffer.data(), static_cast<size_t>(got)); r != 0) {
            std::cout << "[DumpFile] Failed to write output file:'" << shown << "'. errno = " << -r
                      << "\n";
            return r;
        }
    }
    if (const int r = target.Commit(/*replace=*/force); r != 0) {
        std::cout << "[DumpFile] Failed to write output file:'" << shown << "'. errno = " << -r
                  << "\n";
        return r;
    }
    return 0;
}

int DumpFileAt(MerixClient* client, int fs_id, const std::string& source, int dir_fd,
               const std::string& name, const std::string& shown, bool force) {
    // The source is opened before the target is looked at, so a missing source is reported first
    // and nothing local is made.
    const int file_id = client->OpenFile(fs_id, source, kReadOnly);
    if (file_id < 0) {
        std::cout << "[DumpFile] Failed to open input file:'" << PrintableName(source)
                  << "'. ret = " << file_id << "\n";
        return file_id;
    }
    const int r = CopyOut(client, file_id, source, dir_fd, name, shown, force);
    // Closed whether or not the copy worked; a close failure counts only when there is no earlier
    // one to return. The local file is already in place by then.
    const int closed = client->CloseFile(file_id);
    if (r == 0 && closed != 0) {
        std::cout << "[DumpFile] Failed to close input file:'" << PrintableName(source)
                  << "'. ret = " << closed << "\n";
        return closed;
    }
    return r;
}

// The tree below the merix directory `source` into the open local directory `dir_fd`.
int DumpTree(MerixClient* client, int fs_id, const std::string& source, int dir_fd,
             const std::string& shown, bool force) {
    std::vector<std::string> names;
    if (const int r = client->ListDirectory(fs_id, source, &names); r != 0) {
        std::cerr << "[DumpDir] Failed to list source directory:'" << PrintableName(source)
                  << "': " << r << "\n";
        return r;
    }
    std::vector<std::string> files;
    std::vector<std::string> directories;
    for (std::string& name : names) {
        // A trailing '/' marks a directory in the listing: "logs/" becomes directory "logs",
        // "data" stays a file.
        const bool directory = !name.empty() && name.back() == '/';
        if (directory) {
            name.pop_back();
        }
        // An empty entry is skipped, but a bare "/" is empty only after the pop and is refused
        // below.
        if (name.empty() && !directory) {
            continue;
        }
        // The whole listing is checked before the first copy, so one bad name stops this directory
        // before any of its entries is created.
        if (!IsSingleComponent(name)) {
            std::cerr << "[DumpDir] Refused the name '" << PrintableName(name) << "' listed in '"
                      << PrintableName(source) << "': not a single path component\n";
            return -EINVAL;
        }
        (directory ? directories : files).push_back(std::move(name));
    }
    for (const std::string& name : files) {
        // The merix side needs the full joined path, the local side only `name` relative to
        // dir_fd, so local parents are not looked up again by path.
        if (const int r = DumpFileAt(client, fs_id, JoinPath(source, name), dir_fd, name,
                                     JoinPath(shown, PrintableName(name)), force);
            r != 0) {
            return r;
        }
    }
    for (const std::string& name : directories) {
        const std::string shown_dir = JoinPath(shown, PrintableName(name));
        int sub_fd = -1;
        // Subdirectories get 0755, unlike the top one. Each level of nesting keeps its descriptor
        // open until the levels below it are done.
        int r = CreateDirAt(dir_fd, name, shown_dir, 0755, &sub_fd);
        if (r == 0) {
            r = DumpTree(client, fs_id, JoinPath(source, name), sub_fd, shown_dir, force);
            ::close(sub_fd);
        }
        // The code can be positive from CreateDirAt or negative from a copy, so callers must test
        // for nonzero, not for below zero.
        if (r != 0) {
            return r;
        }
    }
    return 0;
}

// Appends the local file `source` to the open merix file `file_id`.
int CopyIn(MerixClient* client, int file_id, InputFile& source, const std::string& source_path) {
    std::vector<char> buffer(kCopyBufferSize);
    for (;;) {
        // InputFile::Read fills the buffer unless the file ends, so a 10 MiB file goes out as
        // appends of 4, 4 and 2 MiB, followed by a read of 0.
        const int64_t got = source.Read(buffer.data(), buffer.size());
        if (got < 0) {
            std::cout << "[PutFile] Failed to read input file:'" << source_path
                      << "'. errno = " << -got << "\n";
            return static_cast<int>(got);
        }
        if (got == 0) {
            return 0;
        }
        const int64_t put = client->Append(file_id, buffer.data(), static_cast<uint64_t>(got));
        // A short append is not continued; it fails the copy with -EIO so that a truncated file is
        // never renamed into place.
        if (put != got) {
            const int r = put < 0 ? static_cast<int>(put) : -EIO;
            std::cout << "[PutFile] Failed to append to output file. ret = " << r << "\n";
            return r;
        }
    }
}

// A merix name beside `target` that does not exist yet, for a copy to grow under; empty (with its
// line) when none could be found.
std::string StagedName(MerixClient* client, int fs_id, const std::string& target, int* r) {
    // With target "a/b" and process id 42 the first candidate is "a/b.vorn_fc.42.0.tmp".
    const std::string stem = target + ".vorn_fc." + std::to_string(::getpid()) + ".";
    for (int attempt = 0; attempt < kMaxStagedNames; ++attempt) {
        const std::string staged = stem + std::to_string(attempt) + ".tmp";
        *r = client->IsExist(fs_id, staged);
        // Only this code means the name is free; *r goes back to 0 for the caller.
        if (*r == -error::kInfoIsNotExist) {
            *r = 0;
            return staged;
        }
        // Any other failure ends the search and stays in *r. When all names are taken *r is
        // -EEXIST, so an empty result always comes with a nonzero code.
        if (*r != 0) {
            break;
        }
        *r = -EEXIST;
    }
    std::cout << "[PutFile] No staged name beside '" << target << "'. ret = " << *r << "\n";
    return {};
}

}  // namespace

std::string JoinPath(const std::string& left, const std::string& right) {
    // An empty `left` adds no slash: "" and "b" give "b", not the absolute "/b".
    if (left.empty() || left.back() == '/') {
        return left + right;
    }
    return left + "/" + right;
}

int DumpFile(MerixClient* client, int fs_id, const std::string& source, const std::string& target,
             bool force) {
    // AT_FDCWD makes a relative target start at the working directory.
    return DumpFileAt(client, fs_id, source, AT_FDCWD, target, target, force);
}

int PutFile(MerixClient* client, int fs_id, const std::string& target, const std::string& source,
            bool force) {
    // Opened before any merix call, so an unreadable source changes nothing there.
    InputFile input;
    if (const int r = input.Open(source); r != 0) {
        std::cout << "[PutFile] Failed to open input file:'" << source << "'. errno = " << -r
                  << "\n";
        return r;
    }
    int r = client->IsExist(fs_id, target);
    // Zero means the target exists and kInfoIsNotExist that it does not; with anything else its
    // state is unknown and the copy stops.
    if (r != 0 && r != -error::kInfoIsNotExist) {
        std::cout << "[DumpFile] Failed to access target file:'" << target << "'. ret=" << r
                  << "\n";
        return r;
    }
    // Kept separately because `r` is reused before the old target is deleted.
    const bool exists = r == 0;
    if (exists && !force) {
        std::cout << "[DumpFile] Target file:'" << target << "' is already exist.\n";
        return -EEXIST;
    }
    const std::string staged = StagedName(client, fs_id, target, &r);
    if (staged.empty()) {
        return r;
    }
    const int file_id = client->OpenFile(fs_id, staged, kReadWrite);
    if (file_id < 0) {
        std::cout << "[PutFile] Failed to open output file:'" << staged << "'. ret = " << file_id
                  << "\n";
        return file_id;
    }
    r = CopyIn(client, file_id, input, source);
    // The close sits in the initializer, so it runs after a failed copy too; its code is used only
    // if the copy succeeded.
    if (const int closed = client->CloseFile(file_id); r == 0 && closed != 0) {
        std::cout << "[PutFile] Failed to close output file:'" << staged << "'. ret = " << closed
                  << "\n";
        r = closed;
    }
    if (r != 0) {
        // The result is ignored so that the copy's own error is the one returned.
        client->DeleteFile(fs_id, staged);  // an incomplete copy is of no use
        return r;
    }
    // The old target goes only after the new copy is complete and closed. If it cannot be deleted,
    // the staged copy is dropped instead.
    if (exists && (r = client->DeleteFile(fs_id, target)) != 0) {
        std::cout << "[DumpFile] Failed to delete target file:'" << target << "'. ret=" << r
                  << "\n";
        client->DeleteFile(fs_id, staged);
        return r;
    }
    // From here the complete copy is the only one: it stays under its staged name on failure.
    if ((r = client->RenameFile(fs_id, staged, target)) != 0) {
        std::cout << "[PutFile] Failed to rename '" << staged << "' to '" << target
                  << "'. ret = " << r << "\n";
    }
    return r;
}

int DumpDir(MerixClient* client, int fs_id, const std::string& source, const std::string& target,
            bool force) {
    // Checked first, so a wrong source leaves no empty local directory behind.
    if (const int r = client->IsExist(fs_id, source); r != 0) {
        std::cout << "[DumpDir] Source dir:'" << Quoted(source) << "' may not exist. ret=" << r
                  << "\n";
        return r;
    }
    int dir_fd = -1;
    // A failure here is returned as the positive code of CreateDirAt, which has already printed
    // its line.
    if (const int r = CreateDirAt(AT_FDCWD, target, target, 0700, &dir_fd); r != 0) {
        return r;
    }
    const int r = DumpTree(client, fs_id, source, dir_fd, target, force);
    ::close(dir_fd);
    return r;
}

}  // namespace zumet::vorn::store::fc
