/*
 * Checks the frame trace by running it in a forked child, whose fresh trace state cannot disturb
 * other tests, and reading its files back. start_trace sets the [prof] keys and starts the trace,
 * the body records events, and wait_for_events parses the file until enough of them have been
 * written. Zones and threads appear in events as numbers, which header lines tie to names and
 * which must be declared before use. A body returns an empty text on success and otherwise says
 * what went wrong.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/ftrace.h"
#include "core/log.h"
#include "diag_child.h"
#include "win/thread.h"

namespace {

using diagtest::read_file;
using diagtest::run_in_child;
using diagtest::temp_dir;
using diagtest::wait_for;

// What a timeline tool reads back from the trace file.
struct TraceFile {
  // parse fills this by position in the order of the file's columns. Four members share a type, so
  // swapping two would mix up values without a compile error.
  struct Event {
    uint64_t start;
    uint32_t dur, thread, zone, arg;
  };
  std::map<unsigned, std::string> zones;
  // Maps the trace's own thread index to the system thread id and the thread's name.
  std::map<unsigned, std::pair<uint32_t, std::string>> threads;
  std::vector<Event> events;
  std::string error;

  // Tries the two header forms, then the event form, and takes a line only when every field
  // converts. Problems are collected in `error` while parsing goes on, so one bad line does not
  // hide the rest.
  static TraceFile parse(const std::string& text) {
    TraceFile t;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      char name[256] = {};
      unsigned id, tid;
      unsigned long long start;
      unsigned dur, th, zone, arg;
      // The width 255 leaves room for the terminating zero in the 256-byte buffer.
      if (std::sscanf(line.c_str(), "# zone %u %255[^\n]", &id, name) == 2) {
        t.zones[id] = name;
      } else if (std::sscanf(line.c_str(), "# thread %u %u %255[^\n]", &id, &tid, name) == 3) {
        t.threads[id] = {tid, name};
      } else if (std::sscanf(line.c_str(), "%llu %u %u %u %u", &start, &dur, &th, &zone, &arg) == 5) {
        if (!t.zones.count(zone) || !t.threads.count(th)) t.error += "event before its header: " + line + "\n";
        t.events.push_back({start, dur, th, zone, arg});
      } else {
        t.error += "unreadable line: " + line + "\n";
      }
    }
    return t;
  }
  // Returns copies in file order, which the tests use to tell events of one zone apart by index.
  std::vector<Event> of_zone(const std::string& name) const {
    std::vector<Event> out;
    for (const Event& e : events) {
      auto it = zones.find(e.zone);
      if (it != zones.end() && it->second == name) out.push_back(e);
    }
    return out;
  }
};

// The keys must be set before start_from_config reads them. A null capacity or stall time leaves
// that key alone.
std::string start_trace(const std::string& path, const char* capacity = nullptr, const char* stall_ms = nullptr) {
  zolt::config_set("prof", "trace", path.c_str());
  if (capacity) zolt::config_set("prof", "trace_events", capacity);
  if (stall_ms) zolt::config_set("prof", "stall_ms", stall_ms);
  zolt::ft::start_from_config();
  return zolt::ft::on() ? std::string() : std::string("the trace did not start");
}

// After 5 s this returns the last parse even if it holds fewer than `n` events, so callers check
// the count themselves.
TraceFile wait_for_events(const std::string& path, size_t n) {
  TraceFile t;
  wait_for(
      [&] {
        t = TraceFile::parse(read_file(path));
        return t.events.size() >= n;
      },
      5000);
  return t;
}

TEST(FrameTrace, FileReadsBackZonesThreadsAndEvents) {
  const std::string err = run_in_child([]() -> std::string {
    const std::string path = temp_dir() + "/trace.txt";
    // A scope that starts before the trace is on records nothing.
    auto early = std::make_unique<zolt::ft::Scope>(zolt::ft::zone_id("early"), 1);
    // "early" was the first name asked for, so it has id 0; ids are given out even while the trace
    // is off.
    if (zolt::ft::zone_id("early") != 0) return std::string("the first zone has id 0");
    if (std::string e = start_trace(path); !e.empty()) return e;
    // The scope ends with the trace on, but it began before that and must still leave nothing.
    early.reset();
    const uint16_t work = zolt::ft::zone_id("work");
    if (zolt::ft::zone_id("work") != work) return std::string("a name keeps its id");
    zolt::log_set_thread_name("main-thread");
    zolt::ft::event(work, 1000, 2500, 42);
    zolt::ft::event(work, 5000, 4000, 1);               // ends before it starts
    zolt::ft::event(work, 0, 5000000000ull, 2);         // longer than 32 bits of ns
    zolt::ft::mark("marker", 9);
    zolt::ft::frame();
    { zolt::ft::Scope fast(work, 3, 1000000000ull); }  // below its threshold
    {
      zolt::ft::Scope slow(work, 4, 0);
      // Destroyed before `slow`, as locals go in reverse order, so its event ends first.
      zolt::ft::Scope nested(zolt::ft::zone_id("nested"), 5);
    }
    std::thread([work] {
      zolt::log_set_thread_name("helper");
      zolt::ft::event(work, 10, 20, 77);
    }).join();
    std::thread([work] { zolt::ft::event(work, 10, 20, 78); }).join();

    // Nine events: six in "work" (three direct, the slow scope and one from each of two threads),
    // plus the marker, the frame and the nested scope.
    const TraceFile t = wait_for_events(path, 9);
    if (!t.error.empty()) return t.error;
    if (t.events.size() != 9) return "expected 9 events, got " + std::to_string(t.events.size());
    if (!t.of_zone("early").empty()) return std::string("the early scope was recorded");
    const auto w = t.of_zone("work");
    if (w.size() != 6) return "expected 6 work events, got " + std::to_string(w.size());
    // The indexes follow the order of recording: 0 to 2 are the direct events, 3 the slow scope, 4
    // the helper and 5 the unnamed thread. The duration is 2500 - 1000 = 1500.
    if (w[0].start != 1000 || w[0].dur != 1500 || w[0].arg != 42) return std::string("plain event");
    if (w[1].dur != 0) return std::string("an end before the start gives duration 0");
    if (w[2].dur != 4294967295u) return std::string("a long event is clamped");
    if (w[3].arg != 4) return std::string("the slow scope is kept, the fast one is not");
    const auto m = t.of_zone("marker"), f = t.of_zone("frame"), n = t.of_zone("nested");
    if (m.size() != 1 || m[0].dur != 0 || m[0].arg != 9) return std::string("a mark has duration 0");
    if (f.size() != 1 || f[0].dur != 0) return std::string("a frame has duration 0");
    if (n.size() != 1 || n[0].arg != 5) return std::string("nested scope");
    // The lookup by at cannot fail here, since an event without its thread header has already
    // ended the test through t.error.
    const auto& self = t.threads.at(w[0].thread);
    if (self.second != "main-thread" || self.first != GetCurrentThreadId()) return std::string("own thread line");
    if (t.threads.at(w[4].thread).second != "helper") return std::string("helper thread line");
    if (t.threads.at(w[5].thread).second != "-") return std::string("an unnamed thread shows -");
    if (w[4].thread == w[5].thread) return std::string("threads get their own index");
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(FrameTrace, FullEventArrayDropsFurtherEvents) {
  const std::string err = run_in_child([]() -> std::string {
    const std::string path = temp_dir() + "/trace.txt";
    if (std::string e = start_trace(path, "2"); !e.empty()) return e;
    const uint16_t z = zolt::ft::zone_id("z");
    // Three events go into room for two, so the one with arg 2 is the one to be dropped.
    for (uint32_t i = 0; i < 3; ++i) zolt::ft::event(z, i, i + 1, i);
    const TraceFile first = wait_for_events(path, 2);
    // One more writer pass: nothing else appears.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    const TraceFile t = TraceFile::parse(read_file(path));
    if (first.events.size() != 2 || t.events.size() != 2) return "expected 2 event lines, got " + std::to_string(t.events.size());
    return std::string();
  });
  EXPECT_EQ(err, "");
}

TEST(FrameTrace, StaysOffWithoutAPath) {
  const std::string err = run_in_child([]() -> std::string {
    zolt::ft::start_from_config();
    if (zolt::ft::on()) return std::string("the trace started without [prof] trace");
    // Recording while the trace is off must simply return.
    zolt::ft::event(zolt::ft::zone_id("z"), 1, 2, 3);
    // The parent folders do not exist, so the file cannot be created.
    const std::string bad = temp_dir() + "/no/such/dir/trace.txt";
    zolt::config_set("prof", "trace", bad.c_str());
    zolt::ft::start_from_config();
    if (zolt::ft::on()) return std::string("the trace started with an unopenable file");
    return std::string();
  });
  EXPECT_EQ(err, "");
}

// Atomic because the sampler reads the time while the test thread moves it.
std::atomic<uint64_t> g_now_ns{1000000000};
uint64_t fake_ns() { return g_now_ns.load(); }

// With stall_ms 50 and a 200 ms gap on a clock the test moves: samples 0 to 3
// once the gap reaches 50, 62, 74 and 86 ms, no fifth, then the stall-ended
// block at the next frame.
TEST(FrameTrace, StallSamplerWritesFourSamplesAndTheEnd) {
  const std::string err = run_in_child([]() -> std::string {
    // Installed before the trace starts, so the stall times come from the test's clock from the
    // outset.
    zolt::ft::detail::set_clock(&fake_ns);
    const std::string path = temp_dir() + "/trace.txt";
    if (std::string e = start_trace(path, "1000", "50"); !e.empty()) return e;
    const std::string stacks = path + ".stacks";
    std::string text;
    // Leaves the last file contents in `text`, which the failure messages and the final check use.
    auto shows = [&](const std::string& what) {
      return wait_for(
          [&] {
            text = read_file(stacks);
            return text.find(what) != std::string::npos;
          },
          5000);
    };
    const uint64_t start = g_now_ns.load();
    zolt::ft::frame();
    for (int i = 0; i < 4; ++i) {
      // One millisecond short of the due time: sample 1 is due at 62 ms, so the clock first stops
      // at 61. The real sleep gives the sampler a chance to write too early.
      g_now_ns = start + (49 + 12 * i) * 1000000ull;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (text = read_file(stacks); text.find("=== stall sample " + std::to_string(i)) != std::string::npos) {
        return "sample " + std::to_string(i) + " before it was due:\n" + text;
      }
      g_now_ns = start + (50 + 12 * i) * 1000000ull;
      char want[96];
      // The exact time can be expected because the clock stands still: for sample 1 it is start +
      // 62000000 ns, shown as 62.0 ms.
      std::snprintf(want, sizeof want, "=== stall sample %d at t=%llu ns, %d.0 ms since the last frame", i,
                    static_cast<unsigned long long>(g_now_ns.load()), 50 + 12 * i);
      if (!shows(want)) return "missing " + std::string(want) + ":\n" + text;
    }
    // Well past 98 ms, where a fifth sample would fall in the 12 ms rhythm; the sleep leaves time
    // for it to appear.
    g_now_ns = start + 200 * 1000000ull;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The next frame closes the gap, so the block reports the full 200 ms.
    zolt::ft::frame();
    if (!shows("--- stall ended: 200.0 ms between frames; CPU ms per thread in that time:")) {
      return "stall-ended block:\n" + text;
    }
    // `text` was last read after the stall had ended, so it covers the whole stall.
    if (text.find("=== stall sample 4") != std::string::npos) return "a fifth sample:\n" + text;
    return std::string();
  });
  EXPECT_EQ(err, "");
}

}  // namespace
