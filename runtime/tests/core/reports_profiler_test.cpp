/*
 * Tests the sampling profiler from its parts upwards: the stack walk over hand-built frame
 * records, the text of a frame, the rule that recognises a thread waiting in a system call, then
 * the sampler on live threads and finally inside the guest program. The Sampler fixture keeps
 * named, registered threads running until teardown, so a test can sample the same threads in
 * several runs. A run's result is a text file of folded stacks, each line holding a label, a
 * thread name, frames and a count, which the tests read back. Settings and labels are put in place
 * before the sampler is started.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/profiler.h"
#include "guest/kit.h"
#include "reports_guest/run.h"
#include "win/event.h"
#include "win/exception.h"
#include "win/object.h"
#include "win/wait.h"

namespace {

using reportstest::count_of;
using reportstest::exists;
using reportstest::read_text;

// ---- stack walk ----------------------------------------------------------

struct alignas(16) FrameRecord {
  // Same layout as the pair a function saves on entry: the caller's frame pointer, then the return
  // address.
  uint64_t next;
  uint64_t ret;
};

// Everything else is zeroed, so the walk has only these three registers to work from.
CONTEXT context_of(uint64_t pc, uint64_t lr, uint64_t fp) {
  CONTEXT c;
  std::memset(&c, 0, sizeof c);
  c.Pc = pc;
  c.Lr = lr;
  c.Fp = fp;
  return c;
}

TEST(StackWalk, FollowsFramePointerChainAndStripsUpperBits) {
  // Array elements lie at rising addresses, as callers' frames do on a stack that grows downwards.
  FrameRecord r[3];
  r[0] = {reinterpret_cast<uint64_t>(&r[1]), 0x3000};
  r[1] = {reinterpret_cast<uint64_t>(&r[2]), 0xABCD000000004000ull};
  r[2] = {0, 0x5000};  // a next pointer below the current one ends the chain
  uint64_t out[8];
  // The program counter gives 0x1000, the link register 0x2000 once its top byte is dropped, and
  // the records add 0x3000, 0x4000 (from 0xABCD000000004000) and 0x5000.
  const size_t n = zolt::detail::capture_stack(context_of(0x1000, 0xFF00000000002000ull, uint64_t(&r[0])), out, 8);
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(std::vector<uint64_t>(out, out + n), (std::vector<uint64_t>{0x1000, 0x2000, 0x3000, 0x4000, 0x5000}));
}

TEST(StackWalk, EdgeCasesOfTheChain) {
  static FrameRecord repeat[2];
  // A function that has saved its frame can have the same return address in the link register and
  // in its record. It must be listed once, so this chain gives 0x1000, 0x2000, 0x6000.
  repeat[0] = {reinterpret_cast<uint64_t>(&repeat[1]), 0x2000};  // equals the link register
  repeat[1] = {0, 0x6000};
  static FrameRecord far_next[1];
  // 0x4000010 is 64 MiB plus 16 bytes. The extra 16 keep the pointer aligned, so it is the
  // distance that ends the walk, after this record's own 0x7000 was taken.
  far_next[0] = {reinterpret_cast<uint64_t>(&far_next[0]) + 0x4000010, 0x7000};
  static FrameRecord zero_ret[1];
  zero_ret[0] = {0, 0};
  struct Case {
    const char* name;
    CONTEXT ctx;
    size_t max;
    std::vector<uint64_t> want;
  };
  // A bad frame pointer costs only the chain: the program counter and link register are still
  // reported. A zero in either register is left out, and max bounds the whole list, registers
  // included.
  const Case cases[] = {
      {"repeat of the last address skipped early", context_of(0x1000, 0x2000, uint64_t(&repeat[0])), 8,
       {0x1000, 0x2000, 0x6000}},
      {"misaligned frame pointer", context_of(0x1000, 0x2000, uint64_t(&repeat[0]) + 8), 8, {0x1000, 0x2000}},
      {"unreadable frame pointer", context_of(0x1000, 0, 0x7F00000000ull), 8, {0x1000}},
      {"next frame more than 64 MiB above", context_of(0x1000, 0, uint64_t(&far_next[0])), 8, {0x1000, 0x7000}},
      {"zero return address ends the chain", context_of(0x1000, 0, uint64_t(&zero_ret[0])), 8, {0x1000}},
      {"room for two", context_of(0x1000, 0x2000, uint64_t(&repeat[0])), 2, {0x1000, 0x2000}},
      {"no room", context_of(0x1000, 0x2000, 0), 0, {}},
      {"no program counter", context_of(0, 0x2000, 0), 8, {0x2000}},
  };
  for (const Case& c : cases) {
    uint64_t out[8] = {};
    const size_t n = zolt::detail::capture_stack(c.ctx, out, c.max);
    EXPECT_EQ(std::vector<uint64_t>(out, out + n), c.want) << c.name;
  }
}

// ---- frame texts -----------------------------------------------------------

TEST(FoldedFrames, ModuleFramesAreGroupedByPageAndOthersAreUnknown) {
  // Any function of this executable would do; it is looked up for the image's file name and load
  // address.
  Dl_info dl{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&context_of), &dl), 0);
  std::string exe = dl.dli_fname;
  exe = exe.substr(exe.rfind('/') + 1);
  const uint64_t base = reinterpret_cast<uint64_t>(dl.dli_fbase);
  // The offset is rounded down to its 4 KiB page, 0x12345 to 0x12000, so nearby addresses share
  // one frame text.
  EXPECT_EQ(zolt::detail::prof_frame_text(base + 0x12345), exe + "!+0x12000");
  // An address outside every loaded module has no image name to show.
  EXPECT_EQ(zolt::detail::prof_frame_text(0x7100001000ull), "unknown");
}

// ---- the system-call test -------------------------------------------------

// Instruction words laid out in memory, the program counter at one of them:
// the thread sat in a system call when the trap is just before it or (a call
// the kernel restarts) at it.
TEST(SystemCallRule, TheTrapInstructionBeforeOrAtTheProgramCounter) {
  struct Case {
    const char* name;
    std::vector<uint8_t> code;
    // Byte offset into code at which the program counter is placed.
    size_t pc;
    bool waiting;
  };
#if defined(__aarch64__)
  auto words = [](std::initializer_list<uint32_t> ws) {
    std::vector<uint8_t> out;
    for (uint32_t w : ws) out.insert(out.end(), reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
    return out;
  };
  const uint32_t nop = 0xD503201F;
  // The immediate of svc sits in bits 5 to 20, so #0x80 turns 0xD4000001 into 0xD4001001 and a
  // match has to ignore those bits. hvc and smc differ from svc only in the lowest two bits, which
  // therefore have to be compared.
  const Case cases[] = {
      {"svc #0 before", words({nop, 0xD4000001, nop}), 8, true},
      {"svc #0x80 before (any immediate)", words({nop, 0xD4001001, nop}), 8, true},
      {"svc #0xffff before", words({nop, 0xD41FFFE1, nop}), 8, true},
      {"svc at the program counter", words({nop, 0xD4000001, nop}), 4, true},
      {"hvc before", words({nop, 0xD4000002, nop}), 8, false},
      {"smc before", words({nop, 0xD4000003, nop}), 8, false},
      {"brk before", words({nop, 0xD4200000, nop}), 8, false},
      {"svc two words back", words({0xD4000001, nop, nop}), 8, false},
      {"ordinary code", words({nop, nop, nop}), 8, false},
  };
#else
  // The syscall instruction is the two bytes 0F 05, here at offsets 1 and 2: offset 3 is just
  // after it and offset 1 is at it.
  const Case cases[] = {
      {"syscall before", {0x90, 0x0F, 0x05, 0x90}, 3, true},
      {"syscall at the program counter", {0x90, 0x0F, 0x05, 0x90}, 1, true},
      {"sysenter before", {0x90, 0x0F, 0x34, 0x90}, 3, false},
      {"ordinary code", {0x90, 0x90, 0x90, 0x90}, 3, false},
  };
#endif
  for (const Case& c : cases) {
    const uint64_t pc = reinterpret_cast<uint64_t>(c.code.data()) + c.pc;
    EXPECT_EQ(zolt::detail::pc_in_system_call(pc), c.waiting) << c.name;
  }
  EXPECT_FALSE(zolt::detail::pc_in_system_call(0)) << "an unreadable program counter";
}

// ---- the sampler ---------------------------------------------------------------

extern "C" __attribute__((noinline)) uint64_t profiler_test_spin(uint64_t rounds) {
  // volatile keeps the compiler from removing the loop, so the thread really spends its time here.
  volatile uint64_t acc = 0;
  for (uint64_t i = 0; i < rounds; ++i) acc = acc + i;
  return acc;
}

// Registered threads that run until the fixture ends: spinners and one that
// sits in a system call.
class Sampler : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/samples.folded";
    zolt::config_set("prof", "sample_out", out_.c_str());
    // A manual-reset event, not signaled at first: one SetEvent releases every sleeper, and it
    // stays set for one that arrives late.
    never_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  // The sampler is stopped while its threads still exist. They are then told to end and joined,
  // and only after that is the handle closed, because a sleeper may still be waiting on it.
  void TearDown() override {
    zolt::prof_sampler_stop();
    stop_ = true;
    SetEvent(never_);
    for (auto& t : threads_) t.join();
    CloseHandle(never_);
  }
  // The name is used later on the new thread, so it must outlive this call; the tests pass string
  // literals.
  void spinner(const char* name) {
    threads_.emplace_back([this, name] {
      zolt::diag_register_thread(name, nullptr, 0);
      // Counted after the registration, so run_for does not start sampling before the thread can
      // be found.
      registered_.fetch_add(1);
      while (!stop_) profiler_test_spin(20000);
      zolt::diag_unregister_thread();
    });
  }
  void sleeper(const char* name) {
    threads_.emplace_back([this, name] {
      zolt::diag_register_thread(name, nullptr, 0);
      registered_.fetch_add(1);
      // Bounded, so a sleeper ends even if the event is not set.
      WaitForSingleObject(never_, 20000);
      zolt::diag_unregister_thread();
    });
  }
  // Waits first for the threads added so far to register, as a run of 100 ms could otherwise be
  // over before they show up.
  void run_for(std::chrono::milliseconds ms) {
    while (registered_.load() < threads_.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    zolt::prof_sampler_start();
    std::this_thread::sleep_for(ms);
    zolt::prof_sampler_stop();
  }
  // Folded lines (not the comment lines).
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = read_text(out_);
    size_t at = 0;
    while (at < text.size()) {
      const size_t eol = text.find('\n', at);
      const std::string line = text.substr(at, eol - at);
      if (!line.empty() && line[0] != '#') out.push_back(line);
      // A last line without a newline is still taken: substr then runs to the end of the text, and
      // at is moved there to end the loop.
      at = eol == std::string::npos ? text.size() : eol + 1;
    }
    return out;
  }

  zolt::test::LogCapture log_;
  std::string out_;
  HANDLE never_ = nullptr;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> registered_{0};
  std::vector<std::thread> threads_;
};

TEST_F(Sampler, RateIsCappedAndThreadInSystemCallIsMarkedWaiting) {
  // Above the cap of 2000 Hz, which both the log line and the file header must show instead.
  zolt::config_set("prof", "sample_hz", "5000");
  spinner("busy");
  sleeper("blocked");
  run_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_.count("sampling profiler: 2000 Hz, output " + out_), 1u);
  EXPECT_EQ(log_.count("sampling profiler: samples written to " + out_), 1u);
  const std::string text = read_text(out_);
  EXPECT_EQ(text.rfind("# sampling profiler, 2000 Hz\n", 0), 0u);
  bool busy = false, blocked_waiting = false;
  for (const std::string& l : lines()) {
    // An empty label, then the thread name, then frames and a count.
    if (l.rfind(";busy;", 0) == 0) busy = true;
    // The space after the marker is the one before the count, so [wait] has to be the last frame
    // on the line.
    if (l.rfind(";blocked;", 0) == 0 && l.find(";[wait] ") != std::string::npos) blocked_waiting = true;
  }
  EXPECT_TRUE(busy) << text;
  EXPECT_TRUE(blocked_waiting) << text;
  unsigned long long samples = 0, waiting = 0;
  // Searched from the end, so the totals come from the last such line.
  const size_t at = text.rfind("# samples ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(text.c_str() + at, "# samples %llu, waiting %llu", &samples, &waiting), 2);
  EXPECT_GT(waiting, 0u);
  // The busy thread adds samples that are not waiting, so the two totals must differ.
  EXPECT_LT(waiting, samples);
}

TEST_F(Sampler, ThreadFilterTakesNamesExactly) {
  struct Case {
    const char* filter;
    std::vector<std::string> sampled;
  };
  // The list is split at commas and spaces are kept, so "main, render" asks for a thread called "
  // render" and finds only main.
  const Case cases[] = {{"main,render", {"main", "render"}}, {"main, render", {"main"}}};
  spinner("main");
  spinner("render");
  spinner("other");
  for (const Case& c : cases) {
    // Without this, lines from the previous filter could be read as this round's.
    std::remove(out_.c_str());
    zolt::config_set("prof", "sample_hz", "500");
    zolt::config_set("prof", "sample_threads", c.filter);
    run_for(std::chrono::milliseconds(150));
    std::vector<std::string> seen;
    for (const std::string& l : lines()) {
      // With no label the line starts with a semicolon, and the name runs from there to the next
      // one: in ";main;f 3" that is at index 5, giving 4 characters from index 1.
      const std::string name = l.substr(1, l.find(';', 1) - 1);
      if (std::find(seen.begin(), seen.end(), name) == seen.end()) seen.push_back(name);
    }
    // The order of threads in the file does not matter; the expected lists are alphabetical.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, c.sampled) << c.filter;
  }
}

TEST_F(Sampler, LabelPrefixesLaterSamples) {
  zolt::config_set("prof", "sample_hz", "500");
  spinner("busy");
  zolt::prof_sampler_label("SCENE one");
  run_for(std::chrono::milliseconds(150));
  const std::vector<std::string> all = lines();
  ASSERT_FALSE(all.empty());
  // The label takes the place that is empty in other runs, before the first semicolon, with its
  // space kept.
  for (const std::string& l : all) EXPECT_EQ(l.rfind("SCENE one;busy;", 0), 0u) << l;
}

TEST_F(Sampler, OffOrEmptyRunsWriteNoFile) {
  // Zero and negative rates both mean off. The stop that follows has no running sampler to end and
  // must cope with that.
  for (const char* hz : {"0", "-5"}) {
    zolt::config_set("prof", "sample_hz", hz);
    zolt::prof_sampler_start();
    zolt::prof_sampler_stop();
  }
  EXPECT_EQ(log_.count("sampling profiler:"), 0u);
  EXPECT_FALSE(exists(out_));

  // Running, but no thread passes the filter.
  zolt::config_set("prof", "sample_hz", "500");
  zolt::config_set("prof", "sample_threads", "nobody");
  spinner("busy");
  run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(exists(out_));
  EXPECT_EQ(log_.count("sampling profiler: samples written to"), 1u);
}

TEST_F(Sampler, UnwritableOutputWarnsAndLosesOnlyThoseCounts) {
  zolt::config_set("prof", "sample_hz", "500");
  // The folder does not exist, so the file cannot be created.
  zolt::config_set("prof", "sample_out", "/nonexistent-folder/samples.folded");
  spinner("busy");
  run_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log_.count("cannot write /nonexistent-folder/samples.folded"), 1u);
}

// The test guest's own host functions show up as its image and page.
TEST(SamplerInGuest, FoldedStacksNameTheGuestsHostCode) {
  const reportstest::GuestRun r = reportstest::run_guest("profile");
  ASSERT_TRUE(r.exited && r.code == 0) << r.output;
  const size_t at = r.output.find("spin frame: ");
  ASSERT_NE(at, std::string::npos) << r.output;
  // 12 is the length of "spin frame: "; what is left runs to the end of that output line.
  const std::string frame = r.output.substr(at + 12, r.output.find('\n', at) - at - 12);
  EXPECT_EQ(frame.rfind("brv!+0x", 0), 0u) << frame;
  const std::string text = read_text(r.dir + "/prof.folded");
  bool found = false;
  // The guest sets no label, so a line of its spinner starts with this text.
  for (size_t p = text.find(";spinner;"); p != std::string::npos; p = text.find(";spinner;", p + 1)) {
    const std::string line = text.substr(p, text.find('\n', p) - p);
    // The guest prints its spin function's offset rounded down to the page, just as sampled frames
    // are grouped, so the two can be compared as text.
    if (line.find(";" + frame) != std::string::npos) found = true;
  }
  EXPECT_TRUE(found) << frame << "\n" << text;
  EXPECT_NE(text.find(";sleeper;"), std::string::npos);
}

}  // namespace
