/*
 * Hooks each configured guest address and logs registers and memory words when a thread passes it.
 * trace_sites_install gives every site its own counter, which the hook hands back to
 * trace_site_hit; the count decides whether that pass is logged, and trace_word_text reads the
 * memory. Several guest threads may hit a site at once, so the counter is atomic and the lazily
 * read settings sit behind once flags.
 */
#include "core/tracesite.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/config.h"
#include "core/ctx.h"
#include "core/hooks.h"
#include "core/log.h"
#include "win/object.h"
#include "win/vm.h"
#include "core/keys.h"

namespace zolt {
namespace {

constexpr uint64_t kWindowLow = 0x7000000000ull;
constexpr uint64_t kWindowHigh = 0x8000000000ull;
// Marks sp in a Peek; reg_value answers it from ctx->sp and not from the x array. "x31" in the
// peek list therefore reads sp too.
constexpr int kSpIndex = 31;

struct Peek {
  int reg;
  long long offset;
};

std::once_flag g_limit_once;
uint32_t g_limit = 50;
std::once_flag g_peek_once;
// Null until the first hit that is logged, then kept for the life of the process.
std::vector<Peek>* g_peeks = nullptr;

// Runs of separators give no empty items: "a, b" yields "a" and "b".
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == ',') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Accepts items such as "sp+0x10", "x19-8" or "x3" and silently drops the rest. For "x19+0x38" the
// register parse stops at the sign, and the offset parse starts there and gives 56.
std::vector<Peek> parse_peeks(const std::string& text) {
  std::vector<Peek> out;
  for (const std::string& piece : split_list(text)) {
    if (piece.size() < 2) continue;
    if (piece.compare(0, 2, "sp") == 0) {
      out.push_back({kSpIndex, std::strtoll(piece.c_str() + 2, nullptr, 0)});
      continue;
    }
    if (piece[0] != 'x') continue;
    // Base 10, so "x08" is register 8 and not a bad octal number.
    const long reg = std::strtol(piece.c_str() + 1, nullptr, 10);
    if (reg < 0 || reg >= 32) continue;
    const size_t sign = piece.find_first_of("+-");
    const long long offset = sign == std::string::npos ? 0 : std::strtoll(piece.c_str() + sign, nullptr, 0);
    out.push_back({static_cast<int>(reg), offset});
  }
  return out;
}

uint64_t reg_value(const Ctx* ctx, int reg) { return reg == kSpIndex ? ctx->sp : ctx->x[reg]; }

}  // namespace

namespace detail {

std::string trace_word_text(uint64_t address) {
  // The window's end is a multiple of 8, so an aligned address inside it has its whole word inside
  // as well.
  if (address % 8 != 0 || address < kWindowLow || address >= kWindowHigh) return "0";
  // A site must never crash the game: the word is copied through the
  // fault-safe reader, not dereferenced.
  uint64_t word = 0;
  SIZE_T done = 0;
  if (!ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), &word, sizeof word, &done) ||
      done != sizeof word)
    return "unreadable";
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(word));
  return buf;
}

// Runs on the guest thread that hit the site, so a pass that is thinned out returns before any
// text is built.
int trace_site_hit(Ctx* ctx, uint64_t site, void* user) {
  std::call_once(g_limit_once, [] {
    const int64_t v = setting(keys::kDiagTraceLimit);
    // Clamped to 32 bits: a negative limit becomes 0, which leaves only the thinned hits.
    g_limit = v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
  });
  auto* counter = static_cast<std::atomic<uint32_t>*>(user);
  const uint32_t n = counter->fetch_add(1, std::memory_order_relaxed) + 1;
  // Past the limit only powers of two are logged: with 50, hits 1 to 50 and then 64, 128, 256 and
  // so on.
  if (n > g_limit && (n & (n - 1)) != 0) return 0;
  std::call_once(g_peek_once,
                 [] { g_peeks = new std::vector<Peek>(parse_peeks(setting(keys::kDiagTracePeek))); });

  const auto w = [](uint64_t address) { return trace_word_text(address); };
  const unsigned long long x0 = ctx->x[0], x20 = ctx->x[20];
  logf(LogLevel::info, "trace",
       "site %llx #%u: x0 %llx [x0] %s [x0+38] %s x1 %llx x2 %llx x3 %llx x19 %llx x20 %llx [x20] %s %s %s lr %llx "
       "sp %llx",
       static_cast<unsigned long long>(site), n, x0, w(x0).c_str(), w(x0 + 0x38).c_str(),
       static_cast<unsigned long long>(ctx->x[1]), static_cast<unsigned long long>(ctx->x[2]),
       static_cast<unsigned long long>(ctx->x[3]), static_cast<unsigned long long>(ctx->x[19]), x20,
       w(x20).c_str(), w(x20 + 8).c_str(), w(x20 + 16).c_str(), static_cast<unsigned long long>(ctx->x[30]),
       static_cast<unsigned long long>(ctx->sp));
  if (g_peeks->empty()) return 0;
  std::string items;
  char buf[96];
  for (const Peek& p : *g_peeks) {
    // The number is part of the format, so sp shows up as "sp0+16=" beside "x19-8=".
    std::snprintf(buf, sizeof buf, " %s%d%+lld=", p.reg == kSpIndex ? "sp" : "x", p.reg == kSpIndex ? 0 : p.reg,
                  p.offset);
    items += buf;
    // The cast makes a negative offset wrap: adding -8 as an unsigned value subtracts 8.
    items += w(reg_value(ctx, p.reg) + static_cast<uint64_t>(p.offset));
  }
  logf(LogLevel::info, "trace", "site %llx #%u peek:%s", static_cast<unsigned long long>(site), n, items.c_str());
  return 0;
}

}  // namespace detail

void trace_sites_install() {
  const std::string list = setting(keys::kDiagTraceSites);
  size_t armed = 0;
  for (const std::string& piece : split_list(list)) {
    // Base 0 reads hexadecimal only after "0x"; bare digits are decimal. Text that is no number
    // gives 0 and is skipped.
    const unsigned long long address = std::strtoull(piece.c_str(), nullptr, 0);
    if (address == 0) continue;
    // Owned by the hook for the life of the process.
    auto* counter = new std::atomic<uint32_t>(0);
    hook_add_mid(address, &detail::trace_site_hit, counter);
    ++armed;
  }
  if (armed > 0) logf(LogLevel::info, "trace", "%zu trace sites armed ([diag] trace_sites)", armed);
}

}  // namespace zolt
