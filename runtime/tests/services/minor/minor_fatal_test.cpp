// Fatal reports in the process that throws them: the report's text and
// file, the fatal event, the configuration, and two threads failing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/watchdog.h"
#include "fatal_expect.h"
#include "game/fatal_mode.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kernel_util.h"
#include "kernel/result.h"
#include "kernel/service.h"
#include "kernel/sync.h"
#include "minor_test_util.h"
#include "services/services.h"
#include "win/module.h"

namespace {

namespace fs = std::filesystem;
using minortest::expected_report;
using minortest::GuestBuffer;
using minortest::split_report;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// An unset TMPDIR and an empty one both give /tmp, so the paths built from this never start at the
// root by accident.
std::string tmp() {
  const char* t = std::getenv("TMPDIR");
  return t && *t ? t : "/tmp";
}

// A file that cannot be opened gives an empty string, not an error, so a throw that wrote no
// report shows up in the callers' text checks. Binary mode keeps the line ends as they were
// written.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The block has its full size whatever the trace count, so a context with no entries is as long as
// one with 40.
std::vector<uint8_t> context(uint32_t trace_count) {
  std::vector<uint8_t> c(zolt::test::kFatalContextBytes);
  zolt::test::fill_fatal_context(c.data(), trace_count);
  return c;
}

// Each test starts with an open fatal:u session, a known report path and termination switched off.
// That last setting matters most: the tests go on after a throw to read the file and the log.
class FatalReport : public ::testing::Test {
 protected:
  void SetUp() override {
    report = tmp() + "/fatal/report.txt";
    fs::create_directories(tmp() + "/fatal");
    zolt::config_set("fatal", "report_path", report.c_str());
    zolt::config_set("fatal", "terminate", "false");
    zolt::services::register_logfault();
    user = client.service("fatal:u");
    ASSERT_NE(user, 0u);
  }

  // Sends one throw; the report file's text (removed afterwards).
  std::string throw_once(const IpcRequest& rq) {
    // The old file goes before the send, so the text returned can only come from this throw. The
    // new file stays in place until the next call.
    fs::remove(report);
    IpcReply r;
    EXPECT_EQ(client.send(user, rq, &r), 0u);
    // Three things are checked apart: the transport's result, the service's result and the lack of
    // reply data. A reported fatal still answers the caller with success.
    EXPECT_EQ(r.result, 0u);
    EXPECT_TRUE(minortest::raw_reply(r).empty());
    return read_text(report);
  }

  zolt::test::LogCapture log;
  IpcClient client;
  std::string report;
  uint32_t user = 0;
};

TEST_F(FatalReport, TextFollowsTheThrowAndItsContext) {
  GuestBuffer buffer(0x300);
  // The sent and the shown policy are separate columns because command 0 carries a policy in its
  // data too, yet the report must show 0. The buffer size is separate from the trace count so that
  // a whole context can be announced as too small: 0x24F is 591 bytes, one less than the 0x250
  // needed.
  const struct {
    const char* name;
    uint32_t cmd;
    uint64_t code;
    uint32_t policy;  // sent with commands 1 and 2
    int trace;        // -1: no context sent
    uint64_t buffer_size;
    uint32_t policy_shown;
    bool context_shown;
  } cases[] = {
      {"ThrowFatal ignores a policy", 0, 0x2A8, 2, -1, 0, 0, false},
      {"only bit 22", 1, 0x400000, 1, -1, 0, 1, false},
      {"policy 7", 1, 0x2A8, 7, -1, 0, 7, false},
      {"high word of the code", 1, 0xFFFFFFFF00000000ull | 0x2A8, 2, -1, 0, 2, false},
      {"40 trace entries", 2, 0x2A8, 0, 40, 0x250, 0, true},
      {"32 trace entries", 2, 0x2A8, 0, 32, 0x250, 0, true},
      {"no trace entries", 2, 0x2A8, 0, 0, 0x300, 0, true},
      {"context buffer one byte short", 2, 0x2A8, 0, 5, 0x24F, 0, false},
  };
  for (const auto& c : cases) {
    IpcRequest rq = IpcRequest::cmif(c.cmd).u64(c.code).u32(c.policy).pid(1234);
    std::vector<uint8_t> ctx;
    // Zero is a real trace count and still sends a context; only -1 leaves the request without a
    // buffer.
    if (c.trace >= 0) {
      ctx = context(static_cast<uint32_t>(c.trace));
      // The whole context is always copied in, and only the size in the request differs. In the
      // short row the missing byte is therefore present in memory, and the announced size alone
      // must make the service drop the context.
      buffer.fill(ctx.data(), ctx.size());
      rq.a(buffer.address(), c.buffer_size);
    }
    const std::string text = throw_once(rq);
    const minortest::ReportParts parts = split_report(text);
    // This has to stop the test, since the expected text below is built with the parts split from
    // this same text. The file lines get their own check for that reason.
    ASSERT_TRUE(parts.found) << c.name << "\n" << text;
    EXPECT_TRUE(minortest::files_well_formed(parts.files)) << c.name << "\n" << parts.files;
    EXPECT_EQ(text, expected_report(c.code, c.policy_shown, 1234, c.context_shown ? &ctx : nullptr, parts)) << c.name;
  }
  // One row announces 591 bytes, so a second warning would mean that a buffer of sufficient size
  // was refused.
  EXPECT_EQ(log.count("fatal: CPU context buffer is 591 bytes, need 0x250: reported without it"), 1u);
}

TEST_F(FatalReport, MissingContextBufferIsWarnedAndReportedWithout) {
  // The first request has no send buffer at all, the second has one with address 0 and size 0.
  // Both must count as 0 bytes, which gives the two warnings below.
  for (const IpcRequest& rq : {IpcRequest::cmif(2).u64(1).u32(0), IpcRequest::cmif(2).u64(1).u32(0).a(0, 0)}) {
    const std::string text = throw_once(rq);
    EXPECT_NE(text.find("CPU context: (none)\n"), std::string::npos);
  }
  EXPECT_EQ(log.count("fatal: CPU context buffer is 0 bytes, need 0x250: reported without it"), 2u);
}

TEST_F(FatalReport, ShortRawDataReadsAsZero) {
  // The handler is called directly so that the data size is exactly the one in the row. The raw
  // array always holds 8 bytes, and rq.size says how many of them count.
  const std::shared_ptr<zolt::ipc::Service> service = zolt::ipc::make_service("fatal:u");
  const uint8_t raw[8] = {0xA8, 0x02, 0, 0, 0, 0, 0, 0};
  // With 4 bytes the 8-byte code is incomplete and reads as 0, although A8 02 lies in memory. With
  // 8 bytes the code is whole and only the policy is missing. 0x2A8 is 680, or 1 * 512 + 168,
  // which is shown as 2168-0001.
  const struct {
    uint32_t cmd;
    size_t size;
    const char* code_line;
    const char* policy_line;
  } cases[] = {
      {0, 4, "  ResultCode: 2000-0000 (0x00000000)\n", "  FatalPolicy: ErrorReportAndErrorScreen (0)\n"},
      {1, 8, "  ResultCode: 2168-0001 (0x000002A8)\n", "  FatalPolicy: ErrorReportAndErrorScreen (0)\n"},
  };
  for (const auto& c : cases) {
    fs::remove(report);
    zolt::ipc::Request rq;
    rq.cmd = c.cmd;
    rq.data = raw;
    rq.size = c.size;
    zolt::ipc::Response rs;
    EXPECT_EQ(service->handle(rq, rs), 0u);
    const std::string text = read_text(report);
    EXPECT_NE(text.find(c.code_line), std::string::npos) << text;
    EXPECT_NE(text.find(c.policy_line), std::string::npos) << text;
  }
}

TEST_F(FatalReport, ReportIsLoggedLineByLineAndTheEventWakesItsWaiter) {
  const uint32_t p = client.service("fatal:p");
  IpcReply got;
  ASSERT_EQ(client.send(p, IpcRequest::cmif(0), &got), 0u);
  ASSERT_EQ(got.result, 0u);
  ASSERT_EQ(got.message.copy_handles.size(), 1u);
  const uint32_t event = got.message.copy_handles[0];
  // A timeout of 0 only polls. The event must be unsignalled here, or the wake-up below would
  // prove nothing.
  EXPECT_EQ(zolt::kernel::wait_synchronization(&event, 1, 0, nullptr), zolt::kernel::kResultTimedOut);

  // The start value is no success code, so a 0 read later can only be the wait's own result.
  std::atomic<uint32_t> woke{0xFFFFFFFF};
  // The wait ends after 10 seconds, so a lost signal fails the test and does not hang it.
  std::thread waiter([&] { woke = zolt::kernel::wait_synchronization(&event, 1, 10'000'000'000ll, nullptr); });
  // The throw must come after the waiter has gone to sleep. Otherwise the wait could begin on an
  // event already signalled and return 0 without any wake-up.
  ASSERT_TRUE(ktest::blocked("sync", 1));
  const std::string text = throw_once(IpcRequest::cmif(1).u64(0x2A8).u32(1));
  waiter.join();
  EXPECT_EQ(woke.load(), 0u) << "the waiter was woken by the report";

  const std::vector<std::string> lines = minortest::tag_lines(log, "fatal");
  // The minimum keeps the end iterator within the vector when fewer than five lines were logged;
  // the comparison then fails cleanly.
  const std::vector<std::string> head(lines.begin(), lines.begin() + std::min<size_t>(lines.size(), 5));
  EXPECT_EQ(head, (std::vector<std::string>{"E|zolt fatal report", "E|  ResultCode: 2168-0001 (0x000002A8)",
                                            "E|  FatalPolicy: ErrorReport (1)", "E|  Pid: 0",
                                            "E|CPU context: (none)"}));
  // Each line of the file must appear once in the log, followed by the one line that names the
  // file: a text with 30 line feeds needs 31 log lines.
  size_t text_lines = 0;
  for (char ch : text) text_lines += ch == '\n';
  ASSERT_EQ(lines.size(), text_lines + 1);
  EXPECT_EQ(lines.back(), "E|report written to " + report);
}

TEST_F(FatalReport, ReportPathSetting) {
  // Set but empty: no file, and neither file line.
  zolt::config_set("fatal", "report_path", "");
  char exe[1024] = {};
  const DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // The path next to the executable is checked because an empty setting must mean no file at all,
  // not a fall back to that place.
  const std::string beside = zolt::detail::exe_sibling_path(std::string(exe, n), "_fatal.txt");
  IpcReply r;
  ASSERT_EQ(client.send(user, IpcRequest::cmif(0).u64(3), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_FALSE(fs::exists(beside));
  EXPECT_EQ(log.count("fatal: report written to"), 0u);
  EXPECT_EQ(log.count("fatal: cannot write the fatal report"), 0u);
  EXPECT_EQ(log.count("fatal: zolt fatal report"), 1u) << "still logged";

  // A folder that does not exist: logged, and the game still gets its answer.
  const std::string nowhere = tmp() + "/no-such-folder/report.txt";
  zolt::config_set("fatal", "report_path", nowhere.c_str());
  ASSERT_EQ(client.send(user, IpcRequest::cmif(0).u64(3), &r), 0u);
  EXPECT_EQ(r.result, 0u);
  EXPECT_EQ(log.count("fatal: cannot write the fatal report to " + nowhere), 1u);
}

// Two threads failing at once: the file holds one whole report, and the
// process ends with code 5 after the first.
TEST(FatalReportRace, TwoThreadsAtOnceLeaveOneWholeReport) {
  const std::string report = tmp() + "/race/report.txt";
  fs::create_directories(tmp() + "/race");
  // Whether the two reports really overlap depends on scheduling, so one run proves little and the
  // race is repeated.
  for (int run = 0; run < 50; ++run) {
    fs::remove(report);
    // A fatal report ends its process here, so each race runs in a child and the parent judges the
    // exit code and the file it left.
    const zolt::test::ChildResult child = zolt::test::run_child([&] {
      zolt::test::LogCapture log;
      zolt::config_set("fatal", "report_path", report.c_str());
      zolt::services::register_logfault();
      std::atomic<int> ready{0};
      auto thrower = [&](uint64_t code) {
        IpcClient client;
        const uint32_t session = client.service("fatal:u");
        // Each thread opens its session first and then spins until the other is ready too, so that
        // the slow set-up is over and the two sends start close together.
        ++ready;
        while (ready.load() < 2) {
        }
        client.send(session, IpcRequest::cmif(1).u64(code).u32(0));
      };
      std::thread a(thrower, 0x2A8), b(thrower, 0x400000);
      a.join();
      b.join();
      // 99 differs from the expected 5, so the parent can tell a child that outlived both reports.
      std::_Exit(99);  // reached only when neither report ended the process
    });
    ASSERT_TRUE(child.exited) << "run " << run << child.err;
    ASSERT_EQ(child.code, 5) << "run " << run << child.err;
    const std::string text = read_text(report);
    const minortest::ReportParts parts = split_report(text);
    ASSERT_TRUE(parts.found) << "run " << run << "\n" << text;
    // Either thread may win, but the text must equal one of the two reports in full. Lines mixed
    // from both match neither.
    const bool first = text == expected_report(0x2A8, 0, 0, nullptr, parts);
    const bool second = text == expected_report(0x400000, 0, 0, nullptr, parts);
    ASSERT_TRUE(first || second) << "run " << run << "\n" << text;
    // A leftover with this suffix would mean that the process ended with a report only partly put
    // in place.
    EXPECT_FALSE(fs::exists(report + ".tmp")) << "run " << run;
  }
}

}  // namespace
