// The RPC options loader against the RPC runtime's real flags (linked in by tests/rpc).
#include "common/brpc_options.h"

#include <gflags/gflags.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/log/core.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/make_shared.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn_log.h"

namespace zumet::vorn::common {
namespace {

// Reads a flag's current value as text. An unregistered name fails the calling test but does not
// stop it: the empty string comes back.
std::string Flag(const char* name) {
    std::string value;
    EXPECT_TRUE(google::GetCommandLineOption(name, &value)) << name << " is not registered";
    return value;
}

// Captures the log records written while it lives.
class LogCapture {
  public:
    // The sink writes to a stream inside this object, so what was logged can be read back at any
    // time through text().
    LogCapture() {
        backend_ = boost::make_shared<boost::log::sinks::text_ostream_backend>();
        // The stream is a member, not a heap object, so the shared pointer gets a deleter that
        // does nothing; the default one would delete it.
        backend_->add_stream(boost::shared_ptr<std::ostream>(&stream_, [](std::ostream*) {}));
        backend_->auto_flush(true);
        sink_ = boost::make_shared<Sink>(backend_);
        boost::log::core::get()->add_sink(sink_);
        // This level applies to the whole process and the destructor leaves it in place; the test
        // that captures sets the level to warning at its end.
        Logger::SetCoreSeverityLvl(severity_level::trace);
    }
    // The logging core shares ownership of the sink, so without this removal later records would
    // be written to a destroyed stream.
    ~LogCapture() { boost::log::core::get()->remove_sink(sink_); }
    std::string text() const { return stream_.str(); }

  private:
    using Sink = boost::log::sinks::synchronous_sink<boost::log::sinks::text_ostream_backend>;
    // Declared first and so destroyed last, after the backend and the sink that write to it.
    std::ostringstream stream_;
    boost::shared_ptr<boost::log::sinks::text_ostream_backend> backend_;
    boost::shared_ptr<Sink> sink_;
};

class BrpcOptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time from sharing a file.
        path_ = ::testing::TempDir() + "brpc_options_" + std::to_string(getpid()) + ".conf";
    }
    void TearDown() override { std::remove(path_.c_str()); }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // loader opens the file. Earlier content is replaced.
    void WriteConf(const std::string& text) { std::ofstream(path_) << text; }

    // SetBrpcOption for the process name "chunkclient" over the test's file.
    int Load(const std::string& text) {
        WriteConf(text);
        Configs configs("chunkclient");
        configs.config_file = path_;
        // The options object is a singleton: what one load sets is still there at the next load
        // and in the next test.
        return BrpcOptions::GetInstance()->SetBrpcOption(configs);
    }

    std::string path_;
};

TEST_F(BrpcOptionsTest, KeepsTheTimeOutsAndSetsTheDumpInterval) {
    BrpcOptions* options = BrpcOptions::GetInstance();
    ASSERT_EQ(Load("[global]\nconnect_timeout_ms=1234\n[chunkclient]\ntimeout_ms=777\n"), 0);
    EXPECT_EQ(options->connect_timeout_ms(), 1234);
    EXPECT_EQ(options->timeout_ms(), 777);
    EXPECT_FALSE(options->chunk_client());

    // Flags belong to the whole process, so the value found here is put back at the end.
    const std::string interval = Flag("bvar_dump_interval");
    ASSERT_EQ(Load("[global]\nbvar_dump_interval=0\n"), 0);
    EXPECT_EQ(Flag("bvar_dump_interval"), interval) << "0 leaves the flag alone";
    ASSERT_EQ(Load("[chunkclient]\nbvar_dump_interval=7\n"), 0);
    EXPECT_EQ(Flag("bvar_dump_interval"), "7");
    google::SetCommandLineOption("bvar_dump_interval", interval.c_str());
}

TEST_F(BrpcOptionsTest, TimeOutsKeepTheirLow32Bits) {
    BrpcOptions* options = BrpcOptions::GetInstance();
    // 4294972296 is 2^32 + 5000, which leaves 5000 in the low 32 bits. 2147483648 is 2^31, which
    // as a signed 32-bit number is INT32_MIN.
    ASSERT_EQ(Load("[global]\nconnect_timeout_ms=4294972296\ntimeout_ms=2147483648\n"), 0);
    EXPECT_EQ(options->connect_timeout_ms(), 5000);
    EXPECT_EQ(options->timeout_ms(), INT32_MIN);
}

TEST_F(BrpcOptionsTest, SectionsOfOtherProcessesAndMissingFilesGiveDefaults) {
    BrpcOptions* options = BrpcOptions::GetInstance();
    // The name is "chunkclient", so the 1 under [chunkserver] is ignored while the 900 under
    // [global] applies.
    ASSERT_EQ(Load("[global]\ntimeout_ms=900\n[chunkserver]\nconnect_timeout_ms=1\n"), 0);
    EXPECT_EQ(options->connect_timeout_ms(), 5000);
    EXPECT_EQ(options->timeout_ms(), 900);

    // A missing file counts as success, and the 900 from the load before must give way to the
    // default 10000.
    std::remove(path_.c_str());
    Configs configs("chunkclient");
    configs.config_file = path_;
    EXPECT_EQ(options->SetBrpcOption(configs), 0);
    EXPECT_EQ(options->connect_timeout_ms(), 5000);
    EXPECT_EQ(options->timeout_ms(), 10000);
}

TEST_F(BrpcOptionsTest, MalformedConfigurationGives11203AndOneWarning) {
    BrpcOptions* options = BrpcOptions::GetInstance();
    // These values differ from the defaults 5000 and 10000, so the checks below can tell kept
    // options from reset ones.
    ASSERT_EQ(Load("[global]\nconnect_timeout_ms=4321\ntimeout_ms=8765\n"), 0);
    // The first text has an unclosed section header, the second a value that is not a number.
    for (const char* bad : {"[global\nconnect_timeout_ms=1\n", "[global]\ntimeout_ms=soon\n"}) {
        LogCapture capture;
        EXPECT_EQ(Load(bad), 11203) << bad;
        EXPECT_EQ(options->connect_timeout_ms(), 4321) << bad;
        EXPECT_EQ(options->timeout_ms(), 8765) << bad;
        const std::string log = capture.text();
        const size_t first = log.find("load options from config failed: ");
        EXPECT_NE(first, std::string::npos) << log;
        // Searching from one past the first match finds a second warning if there is one. Each
        // round has its own capture, so the count is per load.
        EXPECT_EQ(log.find("load options from config failed", first + 1), std::string::npos);
    }
    Logger::SetCoreSeverityLvl(severity_level::warning);
}

TEST_F(BrpcOptionsTest, LoadReadsTheDefaultFileForTheName) {
    // Only inside the test sandbox, whose /etc/vorn is private and writable.
    if (access("/etc/vorn", W_OK) != 0 || access("/etc/vorn/vorn.conf", F_OK) == 0) {
        GTEST_SKIP() << "no private /etc/vorn";
    }
    { std::ofstream("/etc/vorn/vorn.conf") << "[chunkclient]\nconnect_timeout_ms=321\n"; }
    EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("chunkclient"), 0);
    EXPECT_EQ(BrpcOptions::GetInstance()->connect_timeout_ms(), 321);
    // No section matches "other", so the 321 of the previous load must not survive.
    EXPECT_EQ(BrpcOptions::GetInstance()->LoadBrpcOption("other"), 0);
    EXPECT_EQ(BrpcOptions::GetInstance()->connect_timeout_ms(), 5000);
    std::remove("/etc/vorn/vorn.conf");
}

TEST(BrpcOptionsSetters, SetPositiveValuesOnly) {
    BrpcOptions* options = BrpcOptions::GetInstance();
    // The setters write process-wide flags; the saved values serve as the expected result for
    // refused arguments and are restored at the end.
    const std::string unwritten = Flag("socket_max_unwritten_bytes");
    const std::string threads = Flag("bthread_concurrency");
    const std::string health = Flag("health_check_interval");

    options->SetSocketMaxUnwrittenBytes(0);
    options->SetClientThreadNum(0);
    options->SetHealthCheckInterval(-1);
    EXPECT_EQ(Flag("socket_max_unwritten_bytes"), unwritten);
    EXPECT_EQ(Flag("bthread_concurrency"), threads);
    EXPECT_EQ(Flag("health_check_interval"), health);

    options->SetSocketMaxUnwrittenBytes(1000);
    EXPECT_EQ(Flag("socket_max_unwritten_bytes"), "1000");
    // 64 << 20 is 64 * 1048576 = 67108864.
    options->SetSocketMaxUnwrittenBytes(64 << 20);
    EXPECT_EQ(Flag("socket_max_unwritten_bytes"), "67108864");
    options->SetClientThreadNum(5);
    EXPECT_EQ(Flag("bthread_concurrency"), "5");
    options->SetHealthCheckInterval(9);
    EXPECT_EQ(Flag("health_check_interval"), "9");

    google::SetCommandLineOption("socket_max_unwritten_bytes", unwritten.c_str());
    google::SetCommandLineOption("bthread_concurrency", threads.c_str());
    google::SetCommandLineOption("health_check_interval", health.c_str());
}

}  // namespace
}  // namespace zumet::vorn::common
