/*
 * Runs a tool as a child process with its own view of /etc/vorn and collects its exit status and
 * output. A constructor makes the scratch directory and, when given a description, starts the
 * cluster and writes its configuration there. Start forks the child with its output going to
 * numbered files and records their paths under the process id in a map shared by all runners.
 * Finish reaps the child, removes that entry and reads the files, so each started process is
 * finished once; OutputSoFar and Ended only look and can be called before it.
 */
#include "tools/store_tools/tool_runner.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "cluster/client_config.h"
#include "cluster/description_parser.h"

namespace zumet::vorn::testing {

namespace {

// Output files of the runs in flight, by process id.
std::map<pid_t, std::pair<std::string, std::string>>& RunFiles() {
    static std::map<pid_t, std::pair<std::string, std::string>> files;
    return files;
}

}  // namespace

std::string ReadWholeFile(const std::string& path) {
    // A file that cannot be opened gives the same empty string as an empty file, so callers can't
    // tell the two apart.
    std::ifstream file(path, std::ios::binary);
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void WriteWholeFile(const std::string& path, const std::string& bytes) {
    // The stream is flushed and closed on return, so a program started afterwards sees the full
    // content.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << bytes;
}

std::vector<std::string> ToolRun::LinesStartingWith(const std::string& prefix) const {
    std::vector<std::string> lines;
    std::stringstream stream(out);
    // A last line without a newline is still returned, which matters for output cut short by a
    // kill.
    for (std::string line; std::getline(stream, line);) {
        if (line.rfind(prefix, 0) == 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

// Walks the line once without backtracking. "read # bytes" matches "read 4096 bytes", but a digit
// straight after '#' can never match: for "#5" against "15" the '#' takes both digits and nothing
// is left for the 5.
bool MatchesTemplate(const std::string& line, const std::string& pattern) {
    size_t at = 0;
    for (char expected : pattern) {
        if (expected != '#') {
            if (at == line.size() || line[at] != expected) {
                return false;
            }
            ++at;
            continue;
        }
        const size_t digits_start = at;
        while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
            ++at;
        }
        if (at == digits_start) {
            return false;
        }
    }
    // The pattern must use up the whole line; trailing text is a mismatch.
    return at == line.size();
}

uint64_t ToolRun::NumberAfter(const std::string& key) const {
    const size_t at = out.find(key);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no \"" << key << "\" in:\n" << out;
        return 0;
    }
    // strtoull skips leading blanks and stops at the first non-digit, so "length=" finds 4096 in
    // "length= 4096 ok". A key followed by no number gives 0 without a test failure.
    return std::strtoull(out.c_str() + at + key.size(), nullptr, 10);
}

ToolRunner::ToolRunner(std::string program) : program_(std::move(program)) {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/vorn_tool_test_XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    work_dir_ = pattern;
    conf_dir_ = work_dir_ + "/conf";
    std::filesystem::create_directories(conf_dir_);
}

ToolRunner::ToolRunner(std::string program, const std::string& description_text,
                       const testcluster::OwnProtocolSettings& own_protocol,
                       std::optional<int64_t> io_conn_timeout_s)
    : ToolRunner(std::move(program)) {
    // Must be set before Settings() is called below, which copies it into the configuration.
    io_conn_timeout_s_ = io_conn_timeout_s;
    testcluster::ClusterDescription description;
    std::string error;
    EXPECT_TRUE(testcluster::ParseClusterDescription(description_text, &description, &error))
        << error;
    cluster_ = testcluster::TestCluster::Start(description, &error, own_protocol);
    EXPECT_NE(cluster_, nullptr) << error;
    // The failure is already recorded, and the configuration below needs the cluster's addresses.
    if (cluster_ == nullptr) {
        return;
    }
    const testcluster::ClientConfigSettings settings = Settings();
    EXPECT_TRUE(testcluster::WriteLogSettings(settings, &error)) << error;
    EXPECT_TRUE(testcluster::WriteClientConfig(cluster_->master_addresses(), settings, &error))
        << error;
}

testcluster::ClientConfigSettings ToolRunner::Settings() const {
    testcluster::ClientConfigSettings settings;
    settings.conf_dir = conf_dir_;
    settings.log_dir = work_dir_ + "/log";
    if (io_conn_timeout_s_.has_value()) {
        settings.io_conn_timeout_s = *io_conn_timeout_s_;
    }
    // A runner without a cluster still gets usable directories here, so LogSettingsText works for
    // it; ClientConfigText dereferences the cluster and does not.
    if (cluster_ != nullptr) {
        settings.fs_master_addresses = cluster_->fs_master_addresses();
        if (cluster_->serves_own_protocol()) {
            settings.own_protocol = cluster_->own_protocol_settings();
        }
    }
    return settings;
}

std::string ToolRunner::ClientConfigText() const {
    return testcluster::ClientConfigText(cluster_->master_addresses(), Settings());
}

std::string ToolRunner::LogSettingsText() const {
    return testcluster::LogSettingsText(Settings());
}

// Both files are needed because the bind mount covers the whole of /etc/vorn, not single files.
// Reusing a name overwrites the earlier texts.
std::string ToolRunner::MakeConfDir(const std::string& name, const std::string& client_config,
                                    const std::string& log_settings) {
    const std::string dir = work_dir_ + "/" + name;
    std::filesystem::create_directories(dir);
    WriteWholeFile(dir + "/vorn.conf", client_config);
    WriteWholeFile(dir + "/vorn_log.conf", log_settings);
    return dir;
}

ToolRunner::~ToolRunner() {
    cluster_.reset();
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(work_dir_, ignored);
}

pid_t ToolRunner::Start(const std::vector<std::string>& args, const std::string& conf_dir_of_run) {
    const int run = runs_++;
    const std::string out_path = work_dir_ + "/run" + std::to_string(run) + ".out";
    const std::string err_path = work_dir_ + "/run" + std::to_string(run) + ".err";
    // Everything the child needs is prepared here: after fork it only makes system calls.
    std::vector<std::string> words = {program_};
    words.insert(words.end(), args.begin(), args.end());
    // These pointers lead into the strings of words, which must not change or move until the fork.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Close-on-exec drops these descriptors in the tool; the copies dup2 makes don't inherit the
    // flag, so it keeps just 0, 1 and 2.
    const int out_fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int in_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(out_fd, 0);
    EXPECT_GE(err_fd, 0);
    EXPECT_GE(in_fd, 0);
    const std::string conf_dir = conf_dir_of_run.empty() ? conf_dir_ : conf_dir_of_run;
    const std::string work_dir = work_dir_;

    // The cluster's threads don't exist in the child, and a lock one of them held at the fork,
    // such as the allocator's, would stay locked there. Hence no allocation after this point.
    const pid_t pid = fork();
    if (pid == 0) {
        // The order matters: mounts are made private before the bind, or it could propagate back
        // to the parent's namespace and change /etc/vorn for other runs. The directory /etc/vorn
        // must already exist as a mount point.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount(conf_dir.c_str(), "/etc/vorn", nullptr, MS_BIND, nullptr) != 0 ||
            dup2(in_fd, STDIN_FILENO) < 0 || dup2(out_fd, STDOUT_FILENO) < 0 ||
            dup2(err_fd, STDERR_FILENO) < 0 || chdir(work_dir.c_str()) != 0) {
            // _exit skips the exit handlers and stdio buffers inherited from the test program.
            // Status 126 means the setup failed, 127 that the program could not be executed.
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    ::close(in_fd);
    ::close(out_fd);
    ::close(err_fd);
    EXPECT_GT(pid, 0);
    // The id stays unique as a key because the system can't reuse it until the child is reaped in
    // Finish.
    RunFiles()[pid] = {out_path, err_path};
    return pid;
}

ToolRun ToolRunner::Finish(pid_t pid, std::chrono::seconds timeout) {
    ToolRun run;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // Polls every 10 ms instead of blocking, so that the deadline can be enforced.
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << program_ << " did not end within " << timeout.count() << " s: killed";
            kill(pid, SIGKILL);
            // Reaps the killed child; the result then has signal 9 and keeps exit_code at -1,
            // along with the output written so far.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (WIFEXITED(status)) {
        run.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        run.signal = WTERMSIG(status);
    }
    // Copies the paths, since the entry is erased before the files are read.
    const auto files = RunFiles()[pid];
    RunFiles().erase(pid);
    run.out = ReadWholeFile(files.first);
    run.err = ReadWholeFile(files.second);
    return run;
}

std::string ToolRunner::OutputSoFar(pid_t pid) const {
    // Uses find, as operator[] would add an entry for an unknown id. After Finish the answer is an
    // empty string.
    const auto files = RunFiles().find(pid);
    return files == RunFiles().end() ? std::string() : ReadWholeFile(files->second.first);
}

bool ToolRunner::Ended(pid_t pid) const {
    siginfo_t info{};
    // WNOWAIT leaves the child to Finish; si_pid stays 0 while it runs.
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           info.si_pid == pid;
}

ToolRun ToolRunner::Run(const std::vector<std::string>& args, std::chrono::seconds timeout,
                        const std::string& conf_dir) {
    return Finish(Start(args, conf_dir), timeout);
}

}  // namespace zumet::vorn::testing
