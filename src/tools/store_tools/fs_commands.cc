// Lines are printed with printf in the exact forms operators and scripts read; a name listed by
// the metadata server goes through PrintableName first.
#include "tools/store_tools/fs_commands.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <vector>

#include "common/error_code.h"
#include "tools/store_tools/fs_copies.h"
#include "tools/store_tools/local_file.h"
#include "tools/store_tools/tool_strings.h"
#include "tools/store_tools/vorn_fc_flags.h"

namespace zumet::vorn::store::fc {
namespace {

// Result for failures on the tool's own side: a refused --auth word or a local file that cannot be
// opened, read or written. Failures of the client keep the client's own code.
constexpr int kLocalFailure = -1;

// "UnMountFS ..." lines, with the file system's name after the mount-operate-unmount pattern.
int Unmount(MerixClient* client, int fs_id, bool with_name) {
    // The result is handed back unchanged, so a failed unmount becomes the command's result even
    // when the work before it succeeded.
    const int r = client->UnMountFS(fs_id);
    if (with_name && r != 0) {
        std::printf("UnMountFS fail! fs_id = %d fs_name = %s ret = %d\n", fs_id,
                    FLAGS_fs_name.c_str(), r);
    } else if (with_name) {
        std::printf("UnMountFS success! fs_id = %d fs_name = %s\n", fs_id, FLAGS_fs_name.c_str());
    } else if (r != 0) {
        std::printf("UnMountFS fail! fs_id = %d ret = %d\n", fs_id, r);
    } else {
        std::printf("UnMountFS success! fs_id = %d\n", fs_id);
    }
    return r;
}

// Mounts --fs_name, runs `body` with the file-system id (it prints its own lines) and unmounts
// after a body that returned 0. The first failure is returned, else the unmount's result.
int Mounted(MerixClient* client, const std::function<int(int fs_id)>& body) {
    // The return value doubles as id and error: negative is a failure, and 0 counts as a valid id.
    const int fs_id = client->MountFS(FLAGS_pool_id, FLAGS_fs_name);
    if (fs_id < 0) {
        std::printf("MountFS fail! pool_id = %u fs_name = %s ret = %d\n", FLAGS_pool_id,
                    FLAGS_fs_name.c_str(), fs_id);
        return fs_id;
    }
    // The unmount is skipped on this path, so the caller gets the body's code and the last line
    // printed is the body's own.
    if (const int r = body(fs_id); r != 0) {
        return r;
    }
    return Unmount(client, fs_id, /*with_name=*/true);
}

// One namespace call inside the mount: "<name> fail! fs_id = <id> <what> ret = <r>" or
// "<name> success! fs_id = <id> <what>".
int NamespaceOp(MerixClient* client, const char* name, const std::string& what,
                const std::function<int(int fs_id)>& call) {
    // Capturing by reference is fine here because Mounted runs the body before it returns, while
    // name, what and call are still alive. The call's result passes through unchanged and decides
    // whether Mounted goes on to unmount.
    return Mounted(client, [&](int fs_id) {
        const int r = call(fs_id);
        if (r != 0) {
            std::printf("%s fail! fs_id = %d %s ret = %d\n", name, fs_id, what.c_str(), r);
        } else {
            std::printf("%s success! fs_id = %d %s\n", name, fs_id, what.c_str());
        }
        return r;
    });
}

// Works on the pool and the name alone, so no mount surrounds it.
int VornfcCreateFS(MerixClient* client) {
    const int r = client->CreateFS(FLAGS_pool_id, FLAGS_fs_name);
    if (r != 0) {
        std::printf("CreateFS fail! pool_id = %u fs_name = %s ret = %d\n", FLAGS_pool_id,
                    FLAGS_fs_name.c_str(), r);
    } else {
        std::printf("CreateFS success! pool_id = %u fs_name = %s\n", FLAGS_pool_id,
                    FLAGS_fs_name.c_str());
    }
    return r;
}

// Like CreateFS it needs no file-system id, so it goes to the client without mounting first.
int VornfcDeleteFS(MerixClient* client) {
    const int r = client->DeleteFS(FLAGS_pool_id, FLAGS_fs_name);
    if (r != 0) {
        std::printf("DeleteFS fail! pool_id = %u fs_name = %s ret = %d\n", FLAGS_pool_id,
                    FLAGS_fs_name.c_str(), r);
    } else {
        std::printf("DeleteFS success! pool_id = %u fs_name = %s\n", FLAGS_pool_id,
                    FLAGS_fs_name.c_str());
    }
    return r;
}

// Does not go through Mounted because its output differs: it reports the mount with pool and name,
// and its unmount line leaves the name out. Once mounted, the result is that of the unmount.
int VornfcMountFS(MerixClient* client) {
    const int fs_id = client->MountFS(FLAGS_pool_id, FLAGS_fs_name);
    if (fs_id < 0) {
        std::printf("MountFS fail! pool_id = %u fs_name = %s ret = %d\n", FLAGS_pool_id,
                    FLAGS_fs_name.c_str(), fs_id);
        return fs_id;
    }
    std::printf("MountFS success! fs_id = %d pool_id = %u fs_name = %s\n", fs_id, FLAGS_pool_id,
                FLAGS_fs_name.c_str());
    return Unmount(client, fs_id, /*with_name=*/false);
}

// Takes the id from --fs_id instead of mounting, so the caller must supply one that the client
// knows.
int VornfcUnMountFS(MerixClient* client) {
    return Unmount(client, FLAGS_fs_id, /*with_name=*/false);
}

// Calls Mounted directly instead of NamespaceOp because it also prints a line for the successful
// mount.
int VornfcCreateDirectory(MerixClient* client) {
    return Mounted(client, [client](int fs_id) {
        std::printf("MountFS success! fs_id = %d pool_id = %u fs_name = %s\n", fs_id, FLAGS_pool_id,
                    FLAGS_fs_name.c_str());
        const int r = client->CreateDirectory(fs_id, FLAGS_dir_path);
        if (r != 0) {
            std::printf("CreateDirectory fail! fs_id = %d dir_path = %s\n ret = %d", fs_id,
                        FLAGS_dir_path.c_str(), r);
        } else {
            std::printf("CreateDirectory success! fs_id = %d dir_path = %s\n", fs_id,
                        FLAGS_dir_path.c_str());
        }
        return r;
    });
}

// The text describing the target is built once, before the mount, and appears in both the success
// and the failure line.
int VornfcDeleteDirectory(MerixClient* client) {
    return NamespaceOp(
        client, "DeleteDirectory", "dir_path = " + FLAGS_dir_path,
        [client](int fs_id) { return client->DeleteDirectory(fs_id, FLAGS_dir_path); });
}

int VornfcCreateFile(MerixClient* client) {
    return NamespaceOp(client, "CreateFile", "file_path = " + FLAGS_file_path,
                       [client](int fs_id) { return client->CreateFile(fs_id, FLAGS_file_path); });
}

int VornfcDeleteFile(MerixClient* client) {
    return NamespaceOp(client, "DeleteFile", "file_path = " + FLAGS_file_path,
                       [client](int fs_id) { return client->DeleteFile(fs_id, FLAGS_file_path); });
}

// Both paths go into one description, so a single line shows the old and the new name. The two
// flags are passed in that order, source first.
int VornfcRenameFile(MerixClient* client) {
    return NamespaceOp(
        client, "RenameFile",
        "old_file_path = " + FLAGS_old_file_path + " new_file_path = " + FLAGS_new_file_path,
        [client](int fs_id) {
            return client->RenameFile(fs_id, FLAGS_old_file_path, FLAGS_new_file_path);
        });
}

// Has its own pair of flags, --old_dir_path and --new_dir_path; the file paths used by RenameFile
// are not looked at.
int VornfcRenameDirectory(MerixClient* client) {
    return NamespaceOp(
        client, "RenameDirectory",
        "old_dir_path = " + FLAGS_old_dir_path + " new_dir_path = " + FLAGS_new_dir_path,
        [client](int fs_id) {
            return client->RenameDirectory(fs_id, FLAGS_old_dir_path, FLAGS_new_dir_path);
        });
}

int VornfcGetFileStat(MerixClient* client) {
    return Mounted(client, [client](int fs_id) {
        FileStat stat;
        const int r = client->GetFileStat(fs_id, FLAGS_file_path, &stat);
        if (r != 0) {
            std::printf("GetFileStat fail! fs_id = %d file_path = %s ret = %d\n", fs_id,
                        FLAGS_file_path.c_str(), r);
            // Leaves before stat is printed, so its fields are shown only after a successful call.
            return r;
        }
        std::printf("GetFileStat success! fs_id = %d file_path = %s\n", fs_id,
                    FLAGS_file_path.c_str());
        std::printf("FileStat: file_length = %" PRIu64 " modify_time = %" PRIu64 "\n",
                    stat.file_len, stat.last_modify);
        return 0;
    });
}

int VornfcIsExist(MerixClient* client) {
    return Mounted(client, [client](int fs_id) {
        const int r = client->IsExist(fs_id, FLAGS_file_path);
        // Absence gets a line of its own but remains a non-zero result. The command's result
        // therefore tells absent from present, and Mounted treats absence like any failed body and
        // returns without unmounting.
        if (r == -error::kInfoIsNotExist) {
            std::printf("IsExist not exist! fs_id = %d file_path = %s\n", fs_id,
                        FLAGS_file_path.c_str());
        } else if (r != 0) {
            std::printf("IsExist fail! fs_id = %d file_path = %s ret = %d\n", fs_id,
                        FLAGS_file_path.c_str(), r);
        } else {
            std::printf("IsExist success! fs_id = %d file_path = %s exist\n", fs_id,
                        FLAGS_file_path.c_str());
        }
        return r;
    });
}

int VornfcListDirectory(MerixClient* client) {
    return Mounted(client, [client](int fs_id) {
        // Filled by the call and printed one name per line after the header line; an empty
        // directory prints just the header.
        std::vector<std::string> names;
        const int r = client->ListDirectory(fs_id, FLAGS_dir_path, &names);
        if (r != 0) {
            std::printf("ListDirectory fail! fs_id = %d dir_path = %s ret = %d\n", fs_id,
                        FLAGS_dir_path.c_str(), r);
            return r;
        }
        std::printf("ListDirectory success! fs_id = %d dir_path = %s directory list:\n", fs_id,
                    FLAGS_dir_path.c_str());
        for (const std::string& name : names) {
            // The temporary string lives until the end of the full expression, so its c_str() is
            // valid for the whole printf call.
            std::printf("%s\n", PrintableName(name).c_str());
        }
        return 0;
    });
}

// --- File operations ---

// The right named by --auth when `accepted` holds it; else the refusal line and false.
bool AuthFromFlag(std::initializer_list<FileAuth> accepted, FileAuth* auth) {
    // Maps the words of --auth to rights. Which of them a command allows is the caller's choice,
    // so a new right needs an entry here and a place in the lists of the commands that take it.
    static const struct {
        const char* word;
        FileAuth auth;
    } kWords[] = {{"read_only", kReadOnly}, {"read_write", kReadWrite}, {"write_only", kWriteOnly}};
    for (const auto& word : kWords) {
        // A known word still has to be in accepted. For Pread, which takes read_only and
        // read_write, the word write_only matches its entry here, finds no candidate and ends in
        // the same refusal as a misspelt word.
        if (FLAGS_auth == word.word) {
            for (FileAuth candidate : accepted) {
                if (candidate == word.auth) {
                    *auth = candidate;
                    return true;
                }
            }
        }
    }
    std::printf("OpenFile fail! error auth type=%s\n", FLAGS_auth.c_str());
    return false;
}

// After the mount and the --auth check: opens --file_path, runs `body` with the file id and
// closes the file after a body that returned 0.
int OpenedFileOp(MerixClient* client, std::initializer_list<FileAuth> accepted,
                 const std::function<int(int file_id)>& body) {
    return Mounted(client, [&](int fs_id) {
        // A starting value only: AuthFromFlag overwrites it whenever it returns true, and the open
        // is not reached otherwise.
        FileAuth auth = kReadOnly;
        if (!AuthFromFlag(accepted, &auth)) {
            return kLocalFailure;
        }
        const int file_id = client->OpenFile(fs_id, FLAGS_file_path, auth);
        // As with the mount, negative is the error and 0 counts as a valid id.
        if (file_id < 0) {
            std::printf("OpenFile fail! fs_id = %d file_path = %s auth = %s ret = %d\n", fs_id,
                        FLAGS_file_path.c_str(), FLAGS_auth.c_str(), file_id);
            return file_id;
        }
        std::printf("OpenFile success! fs_id = %d file_path = %s auth = %s fid = %d\n", fs_id,
                    FLAGS_file_path.c_str(), FLAGS_auth.c_str(), file_id);
        // A failed body skips the close here and, as its code travels on through Mounted, the
        // unmount as well.
        if (const int r = body(file_id); r != 0) {
            return r;
        }
        // The close result becomes the result of the mounted body, so the unmount follows only
        // when the file closed successfully.
        const int r = client->CloseFile(file_id);
        if (r != 0) {
            std::printf("CloseFile fail! file_id = %d ret = %d\n", file_id, r);
        } else {
            std::printf("CloseFile success! file_id = %d\n", file_id);
        }
        return r;
    });
}

// A zeroed buffer of --length bytes; none for a length the facade refuses anyway.
std::vector<char> LengthBuffer() {
    // The limit also keeps a mistyped length from claiming that much memory: 4294967295 is still
    // allocated, 4294967296 gives an empty vector.
    return std::vector<char>(FLAGS_length <= UINT32_MAX ? FLAGS_length : 0);
}

// Writes `size` bytes at the start of --outfile, truncated first (created when `create`).
int WriteOutput(const char* data, size_t size, bool create) {
    OutputFile output;
    // The two callers differ in create: Pread passes true, while Read and Seek_Read_Tell pass
    // false.
    if (output.Open(FLAGS_outfile, create) != 0) {
        std::printf("open output file=%s fail\n", FLAGS_outfile.c_str());
        return kLocalFailure;
    }
    // Close counts as part of the write, and it is tried only after the write succeeded.
    if (output.Write(data, size) != 0 || output.Close() != 0) {
        std::printf("write output file %s fail\n", FLAGS_outfile.c_str());
        return kLocalFailure;
    }
    return 0;
}

// Read of --length bytes at the file's position into `buffer`, with its lines, and the bytes into
// --outfile.
int ReadToOutput(MerixClient* client, int file_id, std::vector<char>& buffer) {
    // May return fewer bytes than asked. Only those n bytes go to --outfile, while the success
    // line repeats the requested --length.
    const int64_t n = client->Read(file_id, FLAGS_length, buffer.data());
    if (n < 0) {
        std::printf("Read fail! file_id = %d length = %" PRIu64 " ret = %" PRId64 "\n", file_id,
                    FLAGS_length, n);
        // Narrowed to int only on the negative path; a byte count never becomes a result code.
        return static_cast<int>(n);
    }
    std::printf("Read success! file_id = %d length = %" PRIu64 "\n", file_id, FLAGS_length);
    return WriteOutput(buffer.data(), static_cast<size_t>(n), /*create=*/false);
}

// Tell with its line; the position or the negative result (also printed).
int64_t TellWithLine(MerixClient* client, int file_id) {
    // Kept in 64 bits for large positions. Callers test the sign first and narrow only a negative
    // value.
    const int64_t position = client->Tell(file_id);
    if (position < 0) {
        std::printf("Tell fail! file_id = %d ret = %" PRId64 "\n", file_id, position);
    } else {
        std::printf("Tell success! file_id = %d read_location = %" PRId64 "\n", file_id, position);
    }
    return position;
}

// Accepts every word in the --auth table, since the file is only held open and neither read nor
// written.
int VornfcOpenFile(MerixClient* client) {
    return OpenedFileOp(client, {kReadOnly, kReadWrite, kWriteOnly}, [](int) {
        std::printf("press Enter to close file\n");
        // The prompt must be flushed because stdout may be buffered when it is not a terminal, and
        // the wait below would then start with nothing shown. The wait also ends at end of input,
        // so a run with empty standard input closes the file at once.
        std::fflush(stdout);
        (void)std::getchar();
        return 0;
    });
}

// Leaves read_only out of the accepted rights, so that word is refused before the file is opened.
int VornfcReleaseFileLock(MerixClient* client) {
    return OpenedFileOp(client, {kReadWrite, kWriteOnly}, [client](int file_id) {
        const int r = client->ReleaseFileLock(file_id);
        if (r != 0) {
            std::printf("ReleaseFileLock fail! file_id = %d ret = %d\n", file_id, r);
        } else {
            std::printf("ReleaseFileLock success! file_id = %d\n", file_id);
        }
        return r;
    });
}

int VornfcPread(MerixClient* client) {
    return OpenedFileOp(client, {kReadOnly, kReadWrite}, [client](int file_id) {
        std::vector<char> buffer = LengthBuffer();
        // The position comes from --offset with each call, so no Seek is needed first. The buffer
        // has exactly --length bytes for any length up to UINT32_MAX.
        const int64_t n = client->Pread(file_id, FLAGS_offset, FLAGS_length, buffer.data());
        if (n < 0) {
            std::printf("Pread fail! file_id = %d offset = %" PRIu64 " length = %" PRIu64
                        " ret = %" PRId64 "\n",
                        file_id, FLAGS_offset, FLAGS_length, n);
            return static_cast<int>(n);
        }
        std::printf("Pread success! file_id = %d offset = %" PRIu64 " length = %" PRIu64 "\n",
                    file_id, FLAGS_offset, FLAGS_length);
        // Writes the n bytes returned, not the whole buffer, so a short read does not pad the
        // output with zeros.
        return WriteOutput(buffer.data(), static_cast<size_t>(n), /*create=*/true);
    });
}

// Reads from wherever the newly opened file stands; --offset plays no part here.
int VornfcRead(MerixClient* client) {
    return OpenedFileOp(client, {kReadOnly, kReadWrite}, [client](int file_id) {
        std::vector<char> buffer = LengthBuffer();
        return ReadToOutput(client, file_id, buffer);
    });
}

int VornfcAppend(MerixClient* client) {
    return OpenedFileOp(client, {kReadWrite, kWriteOnly}, [client](int file_id) {
        std::vector<char> buffer = LengthBuffer();
        InputFile input;
        if (input.Open(FLAGS_infile) != 0) {
            std::printf("open input file=%s fail\n", FLAGS_infile.c_str());
            return kLocalFailure;
        }
        // Only a negative result is a failure. The buffer started zeroed and the append below
        // sends its full --length, so an input of 4 bytes with --length 10 appends those 4 bytes
        // and 6 zeros.
        if (input.Read(buffer.data(), buffer.size()) < 0) {
            std::printf("read input file %s fail\n", FLAGS_infile.c_str());
            return kLocalFailure;
        }
        const int64_t n = client->Append(file_id, buffer.data(), FLAGS_length);
        if (n < 0) {
            std::printf("Append fail! file_id = %d length = %" PRIu64 " ret = %" PRId64 "\n",
                        file_id, FLAGS_length, n);
            return static_cast<int>(n);
        }
        // Prints the count the client returned, which may differ from the requested length shown
        // in the failure line.
        std::printf("Append success! file_id = %d actul_length=%" PRId64 "\n", file_id, n);
        return 0;
    });
}

// Shows how the position moves: Tell, Seek to --offset, Tell, Read, Tell. With --offset 4096 and
// --length 100 the read is asked for 100 bytes from 4096 on. The first step that fails ends the
// sequence with its code.
int VornfcSeekTellRead(MerixClient* client) {
    return OpenedFileOp(client, {kReadOnly, kReadWrite}, [client](int file_id) {
        if (const int64_t position = TellWithLine(client, file_id); position < 0) {
            return static_cast<int>(position);
        }
        if (const int r = client->Seek(file_id, FLAGS_offset); r != 0) {
            std::printf("Seek fail! file_id = %d offset = %" PRIu64 " ret = %d\n", file_id,
                        FLAGS_offset, r);
            return r;
        }
        std::printf("Seek success! file_id = %d offset = %" PRIu64 "\n", file_id, FLAGS_offset);
        if (const int64_t position = TellWithLine(client, file_id); position < 0) {
            return static_cast<int>(position);
        }
        std::vector<char> buffer = LengthBuffer();
        if (const int r = ReadToOutput(client, file_id, buffer); r != 0) {
            return r;
        }
        const int64_t position = TellWithLine(client, file_id);
        // A position is not a result code: any non-negative one becomes 0, or a file read past its
        // start would look like a failure.
        return position < 0 ? static_cast<int>(position) : 0;
    });
}

int VornfcBatchCreateFile(MerixClient*) {
    return 0;
}

// --- Copies: mounted, never unmounted ---

int MountedCopy(MerixClient* client, const char* name, const std::function<int(int fs_id)>& copy) {
    // Repeats the mount step of Mounted because its failure line carries the command name in
    // brackets and the copy's result is returned as it is.
    const int fs_id = client->MountFS(FLAGS_pool_id, FLAGS_fs_name);
    if (fs_id < 0) {
        std::printf("[%s] MountFS failed! pool_id = %u fs_name = %s ret = %d\n", name,
                    FLAGS_pool_id, FLAGS_fs_name.c_str(), fs_id);
        return fs_id;
    }
    return copy(fs_id);
}

// Copies from the file system to the local disk: --file_path is the source and --outfile the
// target. --force is handed on to the copy.
int VornfcDumpFile(MerixClient* client) {
    return MountedCopy(client, "VornfcDumpFile", [client](int fs_id) {
        return DumpFile(client, fs_id, FLAGS_file_path, FLAGS_outfile, FLAGS_force);
    });
}

// The opposite direction to DumpFile: --infile is the local source and --file_path the target.
int VornfcPutFile(MerixClient* client) {
    return MountedCopy(client, "VornfcPutFile", [client](int fs_id) {
        return PutFile(client, fs_id, FLAGS_file_path, FLAGS_infile, FLAGS_force);
    });
}

// The directory form of DumpFile, with --dir_path as the source and --outdir as the local target.
int VornfcDumpDir(MerixClient* client) {
    return MountedCopy(client, "VornfcDumpDir", [client](int fs_id) {
        return DumpDir(client, fs_id, FLAGS_dir_path, FLAGS_outdir, FLAGS_force);
    });
}

// Holds the name as a plain pointer to a string literal, which lets the whole table be constexpr.
struct NamedCommand {
    const char* name;
    FsCommand command;
};

// The one place where a command becomes reachable: both the lookup and the name list below walk
// this table. The names are what users type and need not match the function, as Seek_Read_Tell
// shows. Their order is the order in which they are listed.
constexpr NamedCommand kCommands[] = {
    {"CreateFS", VornfcCreateFS},
    {"DeleteFS", VornfcDeleteFS},
    {"MountFS", VornfcMountFS},
    {"UnMountFS", VornfcUnMountFS},
    {"CreateDirectory", VornfcCreateDirectory},
    {"DeleteDirectory", VornfcDeleteDirectory},
    {"CreateFile", VornfcCreateFile},
    {"DeleteFile", VornfcDeleteFile},
    {"ListDirectory", VornfcListDirectory},
    {"RenameDirectory", VornfcRenameDirectory},
    {"RenameFile", VornfcRenameFile},
    {"IsExist", VornfcIsExist},
    {"OpenFile", VornfcOpenFile},
    {"ReleaseFileLock", VornfcReleaseFileLock},
    {"GetFileStat", VornfcGetFileStat},
    {"Pread", VornfcPread},
    {"Read", VornfcRead},
    {"Append", VornfcAppend},
    {"Seek_Read_Tell", VornfcSeekTellRead},
    {"Batch_CreateFile", VornfcBatchCreateFile},
    {"DumpFile", VornfcDumpFile},
    {"PutFile", VornfcPutFile},
    {"DumpDir", VornfcDumpDir},
};

}  // namespace

FsCommand FindFsCommand(const std::string& type) {
    for (const NamedCommand& entry : kCommands) {
        // Compares the whole name with case, so "createfs" does not find CreateFS. The first match
        // wins, so a duplicate name further down would never be reached.
        if (type == entry.name) {
            return entry.command;
        }
    }
    // The caller must test for null before calling the result.
    return nullptr;
}

std::string FsCommandNames() {
    std::string names;
    for (const NamedCommand& entry : kCommands) {
        // The separator goes in front of every name but the first, giving "CreateFS/DeleteFS/..."
        // with no slash at either end. Testing names for emptiness works because no entry has an
        // empty name.
        names += (names.empty() ? "" : "/") + std::string(entry.name);
    }
    return names;
}

}  // namespace zumet::vorn::store::fc
