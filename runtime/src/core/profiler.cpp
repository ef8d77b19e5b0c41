/*
 * A sampler thread wakes at a fixed rate, suspends the registered threads one after another, walks
 * each one's stack and resumes it before counting anything. Equal samples share one entry in a
 * hash map, keyed by label, thread name, wait state and raw addresses. About every three seconds,
 * and once more at stop, the map is written as text lines and emptied; addresses become text only
 * then. The map, names and output file have no lock: they belong to the sampler thread until stop
 * has joined it. Labels may come from other threads and have their own mutex.
 */
#include "core/profiler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/config.h"
#include "core/diag_threads.h"
#include "core/log.h"
#include "core/symbols.h"
#include "win/error.h"
#include "win/exception.h"
#include "win/file.h"
#include "win/object.h"
#include "win/thread.h"
#include "win/vm.h"
#include "win/wait.h"
#include "core/keys.h"

namespace zolt {
namespace detail {

namespace {

// Keeps the low 48 bits of a return address, since the upper bits may carry a pointer
// authentication code on AArch64.
constexpr uint64_t kReturnMask = 0x0000FFFFFFFFFFFFull;
// Two neighbouring frame records may lie at most 64 MiB apart; a longer step ends the walk as a
// broken chain.
constexpr uint64_t kMaxFrameStep = 0x4000000;
constexpr uint64_t kWindow = 4096;

// Frame records are read a 4 KiB-aligned block at a time: one fault-safe
// copy serves every record of that block, and a block never spans two host
// pages, so it reads whole exactly when the record itself is readable.
struct StackWindow {
  // Block addresses are multiples of 4096, so 1 can never match one and the first record always
  // causes a read.
  uint64_t base = 1;  // no block yet
  uint64_t words[kWindow / 8];

  bool read_record(uint64_t fp, uint64_t record[2]) {
    const uint64_t block = fp & ~(kWindow - 1);
    if (block != base) {
      SIZE_T done = 0;
      if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(block), words, kWindow, &done) ||
          done != kWindow)
        return false;
      base = block;
    }
    // `fp` must be a multiple of 16. The last such offset in a block is 4080, which gives word
    // 510, so `at + 1` is at most 511 and stays inside the array.
    const uint64_t at = (fp - block) / 8;
    record[0] = words[at];
    record[1] = words[at + 1];
    return true;
  }
};

}  // namespace

// Fills `out` with the program counter, the link register and then one return address per frame
// record, and returns how many were stored. A record holds the caller's frame pointer first and
// the return address second. An unreadable or misaligned record ends the walk, keeping what was
// found so far.
size_t capture_stack(const CONTEXT& context, uint64_t* out, size_t max) {
  size_t n = 0;
  if (max == 0) return 0;
  if (context.Pc != 0) out[n++] = context.Pc;
  if (n < max && context.Lr != 0) out[n++] = context.Lr & kReturnMask;
  uint64_t fp = context.Fp;
  StackWindow window;
  while (n < max && fp % 16 == 0) {
    uint64_t record[2];
    if (!window.read_record(fp, record)) break;
    const uint64_t ret = record[1] & kReturnMask;
    // A zero return address marks the outermost frame.
    if (ret == 0) break;
    // The first records may repeat the program counter or the link register.
    if (!(n < 3 && n > 0 && ret == out[n - 1])) out[n++] = ret;
    const uint64_t next = record[0];
    // Frame pointers must strictly grow, so a corrupt or circular chain cannot loop. A null `next`
    // ends here too, after its record's return address was stored.
    if (next <= fp || next - fp > kMaxFrameStep) break;
    fp = next;
  }
  return n;
}

#if defined(__aarch64__)
// The mask clears the 16-bit immediate in bits 5 to 20: `svc #0x80` is 0xD4001001 and masks to
// 0xD4000001, the same as `svc #0`.
bool is_system_call_word(uint32_t word) { return (word & 0xFFE0001Fu) == 0xD4000001u; }

bool pc_in_system_call(uint64_t pc) {
  // SVC with any immediate. A thread whose call returned (or that the host
  // stopped inside it) shows the word just before the program counter; one
  // stopped by a signal inside a call the kernel will restart shows the SVC
  // itself at the program counter.
  for (const uint64_t at : {pc - 4, pc}) {
    // For a tiny `pc` the subtraction above has wrapped around, so nothing is read.
    if (pc < 4) break;
    uint32_t word = 0;
    SIZE_T done = 0;
    if (ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(at), &word, 4, &done) && done == 4 &&
        is_system_call_word(word))
      return true;
  }
  return false;
}
#else
bool pc_in_system_call(uint64_t pc) {
  // x86-64 `syscall` is 0F 05. A thread stopped by a signal inside a call
  // the kernel will restart shows the instruction itself at the program
  // counter; one whose call returned shows it just before.
  unsigned char before[2] = {0, 0};
  unsigned char at[2] = {0, 0};
  SIZE_T done = 0;
  if (pc >= 2 && ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(pc - 2), before, 2, &done) &&
      done == 2 && before[0] == 0x0F && before[1] == 0x05)
    return true;
  // Reset so that the byte count of the first read cannot pass for that of the second.
  done = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(pc), at, 2, &done) && done == 2 &&
         at[0] == 0x0F && at[1] == 0x05;
}
#endif

// Rounds the offset down to its 4 KiB page, so offset 0x12345 prints as `!+0x12000`. Different
// addresses in one page thus give the same text, and one flush may hold several lines with an
// identical stack.
std::string prof_frame_text(uint64_t address) {
  const SymbolInfo info = symbols_lookup(address);
  std::string text;
  if (!info.module.empty() && info.module != "?") {
    char buf[48];
    std::snprintf(buf, sizeof buf, "!+0x%llx", static_cast<unsigned long long>(info.module_offset & ~0xFFFull));
    text = info.module + buf;
  } else {
    text = "unknown";
  }
  // The folded format separates frames with ';', puts a space before the count and ends the entry
  // with a newline, so a name must contain none of them.
  for (char& c : text) {
    if (c == ';' || c == ' ' || c == '\n') c = '_';
  }
  return text;
}

}  // namespace detail

namespace {

// Must stay within 255, because a sample stores its depth in a uint8_t.
constexpr size_t kMaxDepth = 32;
constexpr double kMaxRate = 2000.0;
constexpr uint64_t kFlushEveryNs = 3000000000ull;

struct SampleKey {
  uint32_t name = 0;
  uint32_t label = 0;
  uint8_t waiting = 0;
  uint8_t depth = 0;
  uint64_t frames[kMaxDepth] = {};

  // Only the first `depth` frames count. The hash covers the same fields and frames, as it must
  // for equal keys to meet in one bucket.
  bool operator==(const SampleKey& o) const {
    return name == o.name && label == o.label && waiting == o.waiting && depth == o.depth &&
           std::equal(frames, frames + depth, o.frames);
  }
};

struct SampleKeyHash {
  size_t operator()(const SampleKey& k) const {
    uint64_t h = 0xcbf29ce484222325ull ^ (uint64_t(k.name) << 32 | k.label);
    h = (h ^ (uint64_t(k.waiting) << 8 | k.depth)) * 0x100000001b3ull;
    for (uint8_t i = 0; i < k.depth; ++i) h = (h ^ k.frames[i]) * 0x100000001b3ull;
    // Folds high bits into the low ones, which the multiplications above mix least.
    return static_cast<size_t>(h ^ (h >> 29));
  }
};

// One thread's sample, made before the thread is stopped.
struct Record {
  std::string name;
  HANDLE handle = nullptr;
  uint32_t tid = 0;
  bool counted = false;
  SampleKey key;
};

struct Profiler {
  std::mutex mu;  // start and stop
  HANDLE thread = nullptr;
  std::atomic<bool> stop{false};
  std::mutex wake_mu;
  std::condition_variable wake;

  std::mutex labels_mu;
  // Index 0 is the empty string, so a label index of 0 means no label.
  std::vector<std::string> labels{std::string()};
  std::atomic<int32_t> label{0};

  // Below: the sampler thread's, or the stopper's once it has joined.
  std::vector<std::string> names;
  std::unordered_map<SampleKey, uint32_t, SampleKeyHash> counts;
  std::string out_path;
  FILE* out = nullptr;
  double rate = 0;
  std::vector<std::string> filter;
  uint64_t samples = 0;
  uint64_t waiting = 0;
  std::unordered_map<uint64_t, std::string> frame_cache;
};

// Allocated once and never destroyed, so a thread still running during process exit can use it.
Profiler& prof() {
  static Profiler* p = new Profiler;
  return *p;
}

// Names are only ever appended, so an index stored in a sample key stays valid across flushes.
uint32_t name_index(Profiler& p, const std::string& name) {
  for (size_t i = 0; i < p.names.size(); ++i) {
    if (p.names[i] == name) return static_cast<uint32_t>(i);
  }
  p.names.push_back(name);
  return static_cast<uint32_t>(p.names.size() - 1);
}

const std::string& frame_text(Profiler& p, uint64_t address) {
  auto it = p.frame_cache.find(address);
  if (it == p.frame_cache.end()) it = p.frame_cache.emplace(address, detail::prof_frame_text(address)).first;
  return it->second;
}

// Returns a copy, because another thread adding a label may move the vector's strings once the
// lock is released.
std::string label_text(Profiler& p, uint32_t index) {
  std::lock_guard g(p.labels_mu);
  return index < p.labels.size() ? p.labels[index] : std::string();
}

// Opens the output on the first batch with samples, so a run without samples creates no file.
void flush(Profiler& p) {
  if (p.counts.empty()) return;
  if (!p.out) {
    p.out = _wfopen(p.out_path.c_str(), L"wb");
    if (!p.out) {
      logf(LogLevel::warning, "prof", "cannot write %s", p.out_path.c_str());
      // The batch is dropped so the map does not keep growing; the next flush tries to open the
      // file again.
      p.counts.clear();
      return;
    }
    std::fprintf(p.out, "# sampling profiler, %.0f Hz\n", p.rate);
  }
  std::string line;
  for (const auto& [key, count] : p.counts) {
    line = label_text(p, key.label);
    line += ';';
    line += key.name < p.names.size() ? p.names[key.name] : std::string();
    // Frames are stored innermost first but folded lines start at the root, so this runs
    // backwards. With label `menu`, thread `main`, frames a, b, c and count 7 the line is
    // `menu;main;c;b;a 7`.
    for (size_t i = key.depth; i-- > 0;) {
      line += ';';
      line += frame_text(p, key.frames[i]);
    }
    if (key.waiting) line += ";[wait]";
    char tail[24];
    std::snprintf(tail, sizeof tail, " %u\n", count);
    line += tail;
    std::fwrite(line.data(), 1, line.size(), p.out);
  }
  p.counts.clear();
  // These are running totals, not the numbers of this batch.
  std::fprintf(p.out, "# samples %llu, waiting %llu\n", static_cast<unsigned long long>(p.samples),
               static_cast<unsigned long long>(p.waiting));
  std::fflush(p.out);
}

bool passes_filter(const Profiler& p, const std::string& name) {
  if (p.filter.empty()) return true;
  return std::find(p.filter.begin(), p.filter.end(), name) != p.filter.end();
}

// Everything the stopped thread's sample needs is in `r` already: between
// SuspendThread and ResumeThread nothing allocates, logs or locks here.
void sample_one(Record& r) {
  if (SuspendThread(r.handle) == 0xFFFFFFFFu) return;
  CONTEXT ctx;
  std::memset(&ctx, 0, sizeof ctx);
  ctx.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  if (GetThreadContext(r.handle, &ctx)) {
    r.key.depth = static_cast<uint8_t>(detail::capture_stack(ctx, r.key.frames, kMaxDepth));
    r.key.waiting = detail::pc_in_system_call(ctx.Pc) ? 1 : 0;
  }
  // Runs even when the context could not be read, or the thread would stay suspended.
  ResumeThread(r.handle);
  r.counted = r.key.depth != 0;
}

// Works in two passes: first it samples with all records already allocated, then it updates the
// map once every thread is running again.
void sample_tick(Profiler& p, std::vector<Record>& records) {
  std::vector<ThreadRecord> threads = diag_threads_dup();
  records.clear();
  records.resize(threads.size());
  const DWORD self = GetCurrentThreadId();
  for (size_t i = 0; i < threads.size(); ++i) {
    records[i].name = threads[i].name;
    records[i].handle = threads[i].handle;
    records[i].tid = threads[i].tid;
  }
  for (Record& r : records) {
    // The sampler must skip itself: nobody would resume it.
    if (!r.handle || r.tid == self || !passes_filter(p, r.name)) continue;
    sample_one(r);
  }
  // The duplicated handles are needed only for suspending, so they are released before the
  // counting.
  diag_threads_release(threads);
  const uint32_t label = static_cast<uint32_t>(std::max(0, p.label.load(std::memory_order_relaxed)));
  for (Record& r : records) {
    if (!r.counted) continue;
    r.key.name = name_index(p, r.name);
    r.key.label = label;
    ++p.counts[r.key];
    ++p.samples;
    p.waiting += r.key.waiting;
  }
}

DWORD sampler_main(void*) {
  log_set_thread_name("prof");
  Profiler& p = prof();
  const uint64_t period = static_cast<uint64_t>(1e9 / p.rate);
  uint64_t next = zwin::mono_ns() + period;
  uint64_t last_flush = zwin::mono_ns();
  std::vector<Record> records;
  while (!p.stop.load()) {
    {
      std::unique_lock g(p.wake_mu);
      const uint64_t now = zwin::mono_ns();
      if (next > now) {
        // The predicate is checked under `wake_mu`, so a spurious wakeup goes back to sleep and a
        // stop request ends the wait early.
        p.wake.wait_for(g, std::chrono::nanoseconds(next - now), [&] { return p.stop.load(); });
      }
    }
    if (p.stop.load()) break;
    const uint64_t now = zwin::mono_ns();
    // Advancing from the due time rather than from `now` keeps the rate from drifting. With a 1 ms
    // period, a tick due at 10 ms but run at 13.5 ms would give 11 ms, already past, so the next
    // is set to 14.5 ms.
    next += period;
    // Missed ticks are skipped, not caught up.
    if (next <= now) next = now + period;
    sample_tick(p, records);
    if (zwin::mono_ns() - last_flush > kFlushEveryNs) {
      flush(p);
      last_flush = zwin::mono_ns();
    }
  }
  return 0;
}

// Splits at commas and drops empty parts: "a,,b" gives "a" and "b". Spaces are kept, so a name
// after ", " would start with one.
std::vector<std::string> split_filter(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

}  // namespace

void prof_sampler_start() {
  const double hz = setting(keys::kProfSampleHz);
  // Written as a negation so that a NaN rate also leaves the profiler off.
  if (!(hz > 0)) return;
  Profiler& p = prof();
  std::lock_guard g(p.mu);
  if (p.thread) return;
  p.rate = std::min(hz, kMaxRate);
  p.out_path = setting(keys::kProfSampleOut);
  p.filter = split_filter(setting(keys::kProfSampleThreads));
  // Like the fields above, this must be set before the thread exists, since the sampler reads them
  // without `mu`. Clearing the flag also allows a start after a stop.
  p.stop.store(false);
  p.thread = CreateThread(nullptr, 0, &sampler_main, nullptr, 0, nullptr);
  if (!p.thread) {
    logf(LogLevel::warning, "prof", "sampling profiler: the sampler thread could not be started");
    return;
  }
  logf(LogLevel::info, "prof", "sampling profiler: %.0f Hz, output %s", p.rate, p.out_path.c_str());
}

void prof_sampler_stop() {
  Profiler& p = prof();
  std::lock_guard g(p.mu);
  if (!p.thread) return;
  {
    // Setting the flag under `wake_mu` closes the gap between the sampler's check and its sleep;
    // otherwise the notification could fall in between and be missed until the next tick.
    std::lock_guard w(p.wake_mu);
    p.stop.store(true);
  }
  p.wake.notify_all();
  WaitForSingleObject(p.thread, INFINITE);
  CloseHandle(p.thread);
  p.thread = nullptr;
  // The sampler has ended, so its data may be used here without a lock.
  flush(p);
  if (p.out) {
    std::fclose(p.out);
    p.out = nullptr;
  }
  logf(LogLevel::info, "prof", "sampling profiler: samples written to %s", p.out_path.c_str());
}

void prof_sampler_label(const char* name) {
  Profiler& p = prof();
  if (!name || !*name) {
    p.label.store(0);
    return;
  }
  std::lock_guard g(p.labels_mu);
  // A known label reuses its index, so the table grows only with distinct names and repeated use
  // folds into the same samples.
  for (size_t i = 0; i < p.labels.size(); ++i) {
    if (p.labels[i] == name) {
      p.label.store(static_cast<int32_t>(i));
      return;
    }
  }
  p.labels.emplace_back(name);
  // The index is published only after its string is in the table.
  p.label.store(static_cast<int32_t>(p.labels.size() - 1));
}

}  // namespace zolt
