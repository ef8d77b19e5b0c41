#include "games/brv/brv_menu.h"

#include <algorithm>
#include <bit>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/hooks.h"
#include "core/log.h"
#include "games/brv/brv_craft.h"
#include "games/brv/brv_sort.h"
#include "games/brv/brv_title.h"
#include "games/brv/play_patches.h"
#include "games/keys.h"
#include "kernel/mem.h"
#include "play/menu_pointer.h"
#include "play/vocab.h"

namespace zolt::games::brv {
namespace {

using ull = unsigned long long;
constexpr const char* kBrvMenuTag = "brv";

constexpr float kHalfScreen = 1036800.0f;
constexpr float kPickCutoff = 160.0f;
constexpr uint32_t kLineBudget = 4000;
constexpr uint64_t kRateNs = 200000000ull;
constexpr uint32_t kFreshFrames = 3;

// ---- drawn tables (process-wide, lock-free) ----

constexpr uint32_t kPaneSlots = 16384;
constexpr uint32_t kLayoutSlots = 4096;
constexpr uint32_t kProbes = 32;
constexpr uint64_t kFib = 0x9E3779B97F4A7C15ull;

// Every field is an atomic word so a reader racing a rewrite sees a mix of
// old and new values at worst, which the next frame corrects.
struct PaneSlot {
  std::atomic<uint64_t> pane{0};
  std::atomic<uint32_t> frame{0};
  std::atomic<uint32_t> matrix[16] = {};
  std::atomic<uint32_t> size{0};
  std::atomic<uint32_t> base_pos{0};
};

PaneSlot g_panes[kPaneSlots];
std::atomic<uint64_t> g_layout_keys[kLayoutSlots];
std::atomic<uint32_t> g_layout_frames[kLayoutSlots];
std::atomic<uint32_t> g_frame{1};
std::atomic<uint64_t> g_draws{0};
std::atomic<uint64_t> g_dropped{0};

uint32_t pane_home(uint64_t pane) { return static_cast<uint32_t>(((pane >> 3) * kFib) >> 50); }
uint32_t layout_home(uint64_t key) { return static_cast<uint32_t>(((key >> 4) * kFib) >> 52); }

PaneSlot* claim_pane(uint64_t pane) {
  uint32_t i = pane_home(pane);
  for (uint32_t n = 0; n < kProbes; ++n, i = (i + 1) & (kPaneSlots - 1)) {
    uint64_t k = g_panes[i].pane.load(std::memory_order_acquire);
    if (k == pane) return &g_panes[i];
    if (k == 0) {
      if (g_panes[i].pane.compare_exchange_strong(k, pane, std::memory_order_acq_rel)) return &g_panes[i];
      if (k == pane) return &g_panes[i];
    }
  }
  return nullptr;
}

const PaneSlot* find_pane(uint64_t pane) {
  uint32_t i = pane_home(pane);
  for (uint32_t n = 0; n < kProbes; ++n, i = (i + 1) & (kPaneSlots - 1)) {
    const uint64_t k = g_panes[i].pane.load(std::memory_order_acquire);
    if (k == pane) return &g_panes[i];
    if (k == 0) return nullptr;
  }
  return nullptr;
}

void mark_layout(uint64_t key, uint32_t frame) {
  uint32_t i = layout_home(key);
  for (uint32_t n = 0; n < kProbes; ++n, i = (i + 1) & (kLayoutSlots - 1)) {
    uint64_t k = g_layout_keys[i].load(std::memory_order_acquire);
    if (k == 0 && !g_layout_keys[i].compare_exchange_strong(k, key, std::memory_order_acq_rel) && k != key) continue;
    if (k != 0 && k != key) continue;
    g_layout_frames[i].store(frame, std::memory_order_release);
    return;
  }
}

// The frame a layout was last drawn in, 0 when never.
uint32_t layout_drawn(uint64_t key) {
  uint32_t i = layout_home(key);
  for (uint32_t n = 0; n < kProbes; ++n, i = (i + 1) & (kLayoutSlots - 1)) {
    const uint64_t k = g_layout_keys[i].load(std::memory_order_acquire);
    if (k == key) return g_layout_frames[i].load(std::memory_order_acquire);
    if (k == 0) return 0;
  }
  return 0;
}

// The drawing threads' view of guest pages: a few pages known mapped in the
// current frame, so the hook asks the address space once per page a frame
// and never reads a pane it has not checked.
struct ThreadMemo {
  uint32_t frame = 0;
  uint64_t pages[16] = {};
  uint64_t layout_key = 0;
  uint32_t layout_frame = 0;
};
thread_local ThreadMemo t_memo;

bool hook_readable(uint64_t address, uint64_t length, uint32_t frame) {
  if (address <= 0xFFFFFFFFFull || address + length > 0x8000000000ull || length == 0) return false;
  ThreadMemo& m = t_memo;
  if (m.frame != frame) {
    std::memset(m.pages, 0, sizeof m.pages);
    m.frame = frame;
  }
  for (uint64_t page = address & ~0xFFFull; page < address + length; page += 4096) {
    uint64_t& slot = m.pages[(page >> 12) & 15];
    if (slot == page) continue;
    if (!mem::is_mapped(page, 4096)) return false;
    slot = page;
  }
  return true;
}

template <typename T>
T raw(uint64_t address) {
  T v;
  std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
  return v;
}

// ---- the menu state ----

State& S();
bool readable_slow(uint64_t address, uint64_t length);

// The scan's readability check: pages the last reads touched answer
// inline, the rest go through the page cache.
inline bool readable(uint64_t address, uint64_t length);

// Made at start-up and never destroyed, so it outlives every hook; a plain
// pointer, as the scan asks for it at every guest read.
State* const g_state = new State;
State& S() { return *g_state; }

inline bool readable(uint64_t address, uint64_t length) {
  const PageCache& cache = g_state->readable;
  // The span holds only runs inside the guest range, so a read in it needs
  // no range test.
  const bool sized = length != 0 && length <= 0x10000;
  if (sized && cache.in_span(address, length)) return true;
  if (!sized || address <= 0xFFFFFFFFFull || address + length > 0x8000000000ull) return false;
  const uint64_t first_page = address & ~0xFFFull, last_page = (address + length - 1) & ~0xFFFull;
  // A pane record often straddles two pages; both known mapped is a hit too.
  if (last_page - first_page <= 4096 && cache.is_recent(first_page) && cache.is_recent(last_page)) return true;
  return readable_slow(address, length);
}

const detail::MenuPeers* g_peers = nullptr;
bool (*g_pointer_source)(bool, detail::PointerInput*) = nullptr;

uint64_t now_ns() { return detail::play_env().now_ns(); }

bool log_ok(bool force) {
  State& s = S();
  if (s.log_level < 1 || s.lines > kLineBudget) return false;
  const uint64_t now = now_ns();
  if (!force && s.last_line_ns && now - s.last_line_ns < kRateNs) return false;
  s.last_line_ns = now;
  ++s.lines;
  return true;
}

#define MENU_EVENT(...)                                  \
  do {                                                   \
    if (log_ok(true)) logf(LogLevel::info, kBrvMenuTag, __VA_ARGS__); \
  } while (0)
#define MENU_RATED(...)                                   \
  do {                                                    \
    if (log_ok(false)) logf(LogLevel::info, kBrvMenuTag, __VA_ARGS__); \
  } while (0)
#define CHAIN(...)                                            \
  do {                                                        \
    if (S().chain) logf(LogLevel::info, kBrvMenuTag, "menu chain: " __VA_ARGS__); \
  } while (0)

std::atomic<uint32_t> g_clicks{0}, g_opens{0}, g_st_layouts{0}, g_st_panes{0}, g_st_entries{0};

template <typename T>
bool rd(uint64_t address, T* out) {
  if (!readable(address, sizeof(T))) return false;
  std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
  return true;
}

uint64_t rd_ptr(uint64_t address) {
  uint64_t p = 0;
  return rd(address, &p) ? p : 0;
}

float area(const Pane& p) { return (p.x1 - p.x0) * (p.y1 - p.y0); }
float cx(const Pane& p) { return (p.x0 + p.x1) * 0.5f; }
float cy(const Pane& p) { return (p.y0 + p.y1) * 0.5f; }
bool inside(const Pane& p, float x, float y) { return x >= p.x0 && x <= p.x1 && y >= p.y0 && y <= p.y1; }
float rect_distance(const Pane& p, float x, float y) {
  const float dx = std::max({p.x0 - x, 0.0f, x - p.x1});
  const float dy = std::max({p.y0 - y, 0.0f, y - p.y1});
  return std::sqrt(dx * dx + dy * dy);
}

bool contains(const char* hay, const char* needle) { return std::strstr(hay, needle) != nullptr; }

bool advance_mark(const Pane& p) {
  char lower[48];
  size_t i = 0;
  for (; p.name[i] && i < 47; ++i) lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(p.name[i])));
  lower[i] = 0;
  return contains(lower, "triangle");
}

// Rectangle of a pane drawn with matrix `m`, in UI units with y downwards.
struct Rect {
  float x0, y0, x1, y1, z;
};

// Four lanes of a matrix's bits; four floats.
using Lanes = uint32_t __attribute__((vector_size(16)));
using Quad = float __attribute__((vector_size(16)));

// Whether any lane of a test is set: each lane is all ones or zero, so two
// words hold them all.
bool any_lane(Lanes test) {
  uint64_t words[2];
  std::memcpy(words, &test, sizeof words);
  return (words[0] | words[1]) != 0;
}

// Inlined and read where the matrix lies (guest memory or a drawn record's
// copy): a copy on the stack would be stored and read back before a test.
[[gnu::always_inline]] inline bool pane_rect(const void* matrix, uint32_t size, uint8_t base_pos, Rect* out) {
  // All sixteen tested four at a time: an infinity or NaN has every
  // exponent bit set.
  const auto row = [matrix](int i) {
    Lanes r;
    std::memcpy(&r, static_cast<const char*>(matrix) + 16 * i, sizeof r);
    return r;
  };
  constexpr Lanes kExp = {0x7F800000u, 0x7F800000u, 0x7F800000u, 0x7F800000u};
  const Lanes bad = ((row(0) & kExp) == kExp) | ((row(1) & kExp) == kExp) | ((row(2) & kExp) == kExp) |
                    ((row(3) & kExp) == kExp);
  if (any_lane(bad)) return false;
  if ((size & 0xFFFF) == 0 || (size >> 16) == 0) return false;
  // The seven entries used, read in place: a whole copy would be stored
  // to the stack and read back.
  const auto m = [matrix](int i) {
    float f;
    std::memcpy(&f, static_cast<const char*>(matrix) + 4 * i, 4);
    return f;
  };
  const float w = static_cast<float>(size & 0xFFFF);
  const float h = static_cast<float>(size >> 16);
  const int hn = base_pos >> 4, vn = base_pos & 15;
  const float ox = hn == 0 ? w / 2 : hn == 2 ? -w / 2 : 0;
  const float oy = vn == 0 ? -h / 2 : vn == 2 ? h / 2 : 0;
  // Both axes at once, x in lanes 0 and 2, y in 1 and 3, by the same sums
  // in the same order as one axis at a time: the centre is
  // (m0 * ox + m4 * oy + m12 + 960, 540 - (m1 * ox + m5 * oy + m13)), the
  // half extents ((|m0| * w + |m4| * h) / 2, (|m1| * w + |m5| * h) / 2).
  const Quad a = {m(0), m(1), m(0), m(1)}, b = {m(4), m(5), m(4), m(5)}, t = {m(12), m(13), m(12), m(13)};
  constexpr Lanes kMagnitude = {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu};
  const auto magnitude = [](Quad q) { return reinterpret_cast<Quad>(reinterpret_cast<Lanes>(q) & kMagnitude); };
  const Quad centre = Quad{960, 540, 960, 540} + (a * ox + b * oy + t) * Quad{1, -1, 1, -1};
  const Quad half = (magnitude(a) * w + magnitude(b) * h) / 2;
  const Quad r = centre + half * Quad{-1, -1, 1, 1};
  std::memcpy(out, &r, sizeof r);
  out->z = m(14);
  return true;
}

// 'A'..'Z' of eight printable or zero bytes gain 0x20.
uint64_t lower_word(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  return w | ((w + 0x3F * kOnes) & ~(w + 0x25 * kOnes) & kHigh) >> 2;
}

// The text of the 48 bytes at `src`, up to its first zero or `cap` bytes,
// eight bytes a step: each byte outside 0x20..0x7E becomes '?', each past
// the text zero. `out`, when given, is zeroed whole first, so only the
// text's words are written over it; `words` gets the text's words only
// (the last one zero past the text). Read straight from the source, as a
// copy on the stack would be read back before its stores land. Returns the
// text's length.
[[gnu::always_inline]] inline size_t mask_name(const char* src, size_t cap, char* out, uint64_t words[6]) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  if (out) std::memset(out, 0, 48);
  for (size_t i = 0; i < 48; i += 8) {
    uint64_t w;
    std::memcpy(&w, src + i, 8);
    // The lowest flagged byte is the first zero; borrows only flag bytes above it.
    const uint64_t zero = (w - kOnes) & ~w & kHigh;
    const size_t end = std::min(cap, zero ? i + static_cast<size_t>(std::countr_zero(zero)) / 8 : i + 8);
    if (end <= i) return i;
    const uint64_t low7 = w & ~kHigh;
    const uint64_t bad = (w & kHigh) | (~(low7 + 0x60 * kOnes) & kHigh) | ((low7 + kOnes) & kHigh);
    const uint64_t bad_bytes = (bad >> 7) * 0xFF;
    w = (w & ~bad_bytes) | ('?' * kOnes & bad_bytes);
    if (end < i + 8) w &= (uint64_t{1} << (8 * (end - i))) - 1;
    if (out) std::memcpy(out + i, &w, 8);
    words[i / 8] = w;
    if (end < i + 8 || end == cap) return end;
  }
  return 48;  // not reached: `cap` is at most 47
}

// What the last listed pane's name read as (main thread, one slot for each
// of the two names). A layout's panes come in runs of one name: a name read
// from the same bytes up to its text's end, and the zero that ended it,
// with the same cap, has the same text, which is copied, not masked again.
struct LastText {
  size_t cap = 48;  // 0: no name; 48: a name read in parts, matching none
  size_t length = 0;
  size_t words = 0;  // words holding the bytes that decided the text
  uint64_t raw[6] = {}, keep[6] = {};
  uint64_t text[6] = {};  // the text, zero past it
};
LastText g_last_text[2];

// Up to 47 printable characters; the name's own length when it gives one.
// All 48 bytes of `out` (when given) are written, zero past the text, and
// the text and its length are left in `last`. Whether the text is the
// last one's is returned.
[[gnu::always_inline]] inline bool read_name(uint64_t ptr, uint32_t length, char* out, LastText& last) {
  if (!ptr) {
    if (out) std::memset(out, 0, 48);
    if (last.cap == 0) return true;
    last.cap = last.length = last.words = 0;
    return false;
  }
  const size_t n = (length >= 1 && length <= 46) ? length : 47;
  // The bytes past `n` are read but never used.
  if (readable(ptr, 48)) {
    const char* src = reinterpret_cast<const char*>(ptr);
    // A name's first byte always decides: the first word is compared
    // before the count is asked.
    if (n == last.cap && ((raw<uint64_t>(ptr) ^ last.raw[0]) & last.keep[0]) == 0) {
      size_t i = 1;
      while (i < last.words && ((raw<uint64_t>(ptr + 8 * i) ^ last.raw[i]) & last.keep[i]) == 0) ++i;
      if (i == last.words) {
        if (out) std::memcpy(out, last.text, 48);
        return true;
      }
    }
    std::fill(std::begin(last.text), std::end(last.text), 0);
    last.length = mask_name(src, n, out, last.text);
    // The text's bytes and, when a zero ended it short of the cap, the zero.
    const size_t decided = std::min(last.length + 1, n);
    last.cap = n;
    last.words = (decided + 7) / 8;
    for (size_t i = 0; i < last.words; ++i) {
      last.raw[i] = raw<uint64_t>(ptr + 8 * i);
      last.keep[i] = decided >= 8 * i + 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * (decided - 8 * i))) - 1;
    }
    return false;
  }
  last.cap = 48;
  std::fill(std::begin(last.text), std::end(last.text), 0);
  char buf[48] = {};
  if (readable(ptr, n)) {
    std::memcpy(buf, reinterpret_cast<const void*>(ptr), n);
    last.length = mask_name(buf, n, out, last.text);
    return false;
  }
  for (size_t got = 0; got < 47; ++got) {
    uint8_t c = 0;
    if (!rd(ptr + got, &c) || c == 0) break;
    buf[got] = static_cast<char>(c);
  }
  last.length = mask_name(buf, 47, out, last.text);
  return false;
}

// The words the classification looks for, found in one pass over the key.
enum Word : uint32_t {
  kCursor = 1u << 0, kMouse = 1u << 1, kSlider = 1u << 2, kSlideBar = 1u << 3,
  kYesWords = 0xFFFu << 4,   // btn button item cell choice list tab slot chip select menu (bits 4..14)
  kNoWords = 0xFFFu << 16,   // txt text icon shadow _bg bg_ frame base line effect eff_ (and cursor)
};
struct WordAt {
  const char* word;
  uint8_t len;
  uint32_t bit;
};
// Grouped by first letter.
constexpr WordAt kWords[] = {
    {"btn", 3, 1u << 4},      {"button", 6, 1u << 5},  {"bg_", 3, 1u << 22},     {"base", 4, 1u << 24},
    {"cursor", 6, kCursor | 1u << 16}, {"cell", 4, 1u << 7}, {"choice", 6, 1u << 8}, {"chip", 4, 1u << 12},
    {"mouse", 5, kMouse},     {"menu", 4, 1u << 14},   {"slider", 6, kSlider},   {"slide_bar", 9, kSlideBar},
    {"slot", 4, 1u << 11},    {"select", 6, 1u << 13}, {"shadow", 6, 1u << 20}, {"item", 4, 1u << 6},
    {"icon", 4, 1u << 19},    {"list", 4, 1u << 9},    {"line", 4, 1u << 25},    {"tab", 3, 1u << 10},
    {"txt", 3, 1u << 17},     {"text", 4, 1u << 18},   {"frame", 5, 1u << 23},   {"effect", 6, 1u << 26},
    {"eff_", 4, 1u << 27},    {"_bg", 3, 1u << 21},
};

struct WordGroups {
  uint8_t start[256] = {}, count[256] = {};
  uint64_t pairs[256][4] = {};  // the first two letters of some word
  WordGroups() {
    for (uint8_t i = 0; i < std::size(kWords); ++i) {
      const auto c = static_cast<unsigned char>(kWords[i].word[0]);
      const auto d = static_cast<unsigned char>(kWords[i].word[1]);
      if (count[c] == 0) start[c] = i;
      ++count[c];
      pairs[c][d >> 6] |= uint64_t{1} << (d & 63);
    }
  }
};
const WordGroups kGroups;

uint32_t words_in(const char* key, size_t n) {
  uint32_t found = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const auto c = static_cast<unsigned char>(key[i]);
    const auto d = static_cast<unsigned char>(key[i + 1]);
    if (!(kGroups.pairs[c][d >> 6] >> (d & 63) & 1)) continue;
    const WordAt* w = kWords + kGroups.start[c];
    for (uint8_t k = 0; k < kGroups.count[c]; ++k, ++w) {
      if (i + w->len > n) continue;
      uint8_t j = 1;
      while (j < w->len && key[i + j] == w->word[j]) ++j;
      if (j == w->len) found |= w->bit;
    }
  }
  return found;
}


// A layout repeats a few pane names many times over, so the words of the
// last name pairs seen are kept, each slot by a hash of its pair (main
// thread). A pair is its two names' words lower case, zero past their text, and
// compared a word at a time; its key is built only when it is new.
struct WordMemo {
  struct Slot {
    uint8_t n1 = 0xFF, n2 = 0;  // n1 0xFF: empty
    uint32_t words = 0;
    uint64_t name[6], name2[6];
  };
  Slot slots[256];
};
WordMemo g_word_memo;

uint64_t mix_words(uint64_t h, const uint64_t* w, size_t n) {
  for (size_t i = 0; i < (n + 7) / 8; ++i) {
    h = (h ^ w[i]) * kFib;
    h ^= h >> 29;
  }
  return h;
}

uint32_t words_of_names(const uint64_t name[6], size_t n1, const uint64_t name2[6], size_t n2) {
  // The hash only picks a slot, the names decide.
  const uint64_t h = mix_words(mix_words((n1 << 8 | n2) * kFib, name, n1), name2, n2);
  WordMemo::Slot& slot = g_word_memo.slots[(h * kFib) >> 56];
  // Compared a word at a time with an early way out: the names were just
  // stored as words, and wider loads over them would miss the store
  // forwarding and wait for the stores to land. Past the text of equal
  // lengths both are zero up to their last word.
  auto same = [&slot, name, name2, n1, n2] {
    for (size_t i = 0; i < (n1 + 7) / 8; ++i)
      if (slot.name[i] != name[i]) return false;
    for (size_t i = 0; i < (n2 + 7) / 8; ++i)
      if (slot.name2[i] != name2[i]) return false;
    return true;
  };
  if (slot.n1 == n1 && slot.n2 == n2 && same()) return slot.words;
  char key[100];
  std::memcpy(key, name, n1);
  key[n1] = '|';
  std::memcpy(key + n1 + 1, name2, n2);
  slot.n1 = static_cast<uint8_t>(n1);
  slot.n2 = static_cast<uint8_t>(n2);
  std::copy_n(name, (n1 + 7) / 8, slot.name);
  std::copy_n(name2, (n2 + 7) / 8, slot.name2);
  slot.words = words_in(key, n1 + 1 + n2);
  return slot.words;
}

// What the last listed pane's names made it (main thread).
struct Kinds {
  uint8_t entry = 0, cursor = 0, slider = 0;
};
Kinds g_last_kinds;

// The two names' texts are in g_last_text; `same` when both are the last
// pane's, whose kinds they keep.
[[gnu::always_inline]] inline void classify(bool same, Pane* p) {
  if (!same) {
    const LastText& a = g_last_text[0];
    const LastText& b = g_last_text[1];
    uint64_t lowered[6], lowered2[6];
    for (size_t i = 0; i < (a.length + 7) / 8; ++i) lowered[i] = lower_word(a.text[i]);
    for (size_t i = 0; i < (b.length + 7) / 8; ++i) lowered2[i] = lower_word(b.text[i]);
    const uint32_t w = words_of_names(lowered, a.length, lowered2, b.length);
    g_last_kinds.cursor = (w & kCursor) && !(w & kMouse);
    g_last_kinds.slider = (w & (kSlider | kSlideBar)) != 0;
    g_last_kinds.entry = (w & kYesWords) && !(w & kNoWords);
  }
  p->cursor = g_last_kinds.cursor;
  p->slider = g_last_kinds.slider;
  p->entry = g_last_kinds.entry;
}

// What the walk up from a pane finds, true of its whole chain: the distance
// to the first pane switched off or unreadable, or to the chain's end. A
// layout's panes share a few parents, so a scan remembers what it found
// for them (main thread, one scan).
struct UpWalk {
  uint64_t pane = 0;
  uint32_t scan = 0;
  bool hidden = false;
  uint32_t distance = 0;
};
UpWalk g_up[256];
uint32_t g_up_scan = 1;

UpWalk& up_slot(uint64_t pane) { return g_up[((pane >> 3) * kFib) >> 56]; }

// One of the first 63 panes up from `up`, a pane's parent, is switched off
// (0x40), or the walk cannot read one of them.
bool chain_hidden(uint64_t up) {
  constexpr uint32_t kDepth = 64;
  uint64_t path[kDepth];
  uint32_t n = 1;
  bool known = false, hidden = false;
  uint32_t at = 0;  // depth of what decides, the pane at 0
  for (; n < kDepth; ++n) {
    if (up == 0) {
      known = true;
      break;
    }
    const UpWalk& u = up_slot(up);
    if (u.pane == up && u.scan == g_up_scan) {
      known = true;
      hidden = u.hidden;
      at = n + u.distance;
      break;
    }
    uint32_t up_flags = 0;
    if (!rd(up + kPaneFlags, &up_flags) || (up_flags & 0x40)) {
      known = hidden = true;
      at = n;
      break;
    }
    path[n] = up;
    up = rd_ptr(up + kPaneParent);
  }
  if (!known) return false;  // nothing found within the depth: not hidden
  for (uint32_t k = 1; k < n; ++k) up_slot(path[k]) = {path[k], g_up_scan, hidden, at - k};
  return hidden && at < kDepth;
}

// The parent asked about last, in front of the table: a layout's panes
// come in runs under one parent.
UpWalk g_up_last;

// The pane (its flags read from its readable record) or one of its first
// 63 ancestors is switched off, or the walk cannot read one of them.
bool ancestor_hidden(uint64_t pane, uint32_t flags) {
  if (flags & 0x40) return true;
  const uint64_t up = raw<uint64_t>(pane + kPaneParent);
  if (g_up_last.pane != up || g_up_last.scan != g_up_scan) g_up_last = {up, g_up_scan, chain_hidden(up), 0};
  return g_up_last.hidden;
}

bool pool_entries(uint64_t ui, uint64_t pool_offset, const char* name, uint64_t* entries, uint64_t* count) {
  const uint64_t header = ui + pool_offset + kPoolEntryList;
  uint64_t h[2] = {};
  if (!readable(header, 16)) {
    CHAIN("  pool %s at 0x%llx: stop (entry list header 0x%llx not readable)", name, (ull)(ui + pool_offset),
          (ull)header);
    return false;
  }
  std::memcpy(h, reinterpret_cast<const void*>(header), 16);
  if (h[0] == 0 || h[1] == 0) {
    CHAIN("  pool %s: stop (empty)", name);
    return false;
  }
  if (h[1] > 512 || !readable(h[0], h[1] * 8)) {
    CHAIN("  pool %s: stop (count over %llu or data not readable)", name, 512ull);
    return false;
  }
  CHAIN("  pool %s at 0x%llx: entries data 0x%llx count %llu", name, (ull)(ui + pool_offset), (ull)h[0], (ull)h[1]);
  *entries = h[0];
  *count = h[1];
  return true;
}

// A prefetch never faults, so the addresses need no check; reading the
// pointers to the matrix and names does.
void prefetch(uint64_t address) { __builtin_prefetch(reinterpret_cast<const void*>(address)); }

// The pane fields the scan reads, bytes 176 to 275: three lines at most.
void prefetch_record(uint64_t pane) {
  prefetch(pane + kPaneName);
  prefetch(pane + kPaneName + 64);
  prefetch(pane + kPaneBytes - 1);
}

// Inlined: a call a pane would cost the walk its registers. A listed pane
// whose record cannot be read becomes 0 here, once, for the pane's turn.
[[gnu::always_inline]] inline void prefetch_targets(uint64_t& listed_pane) {
  const uint64_t pane = listed_pane;
  if (!pane) return;
  if (!readable(pane, kPaneBytes)) {
    listed_pane = 0;
    return;
  }
  prefetch(raw<uint64_t>(pane + kPaneMatrix));
  prefetch(raw<uint64_t>(pane + kPaneName));
  if (const uint64_t name2 = raw<uint64_t>(pane + kPaneName2)) prefetch(name2);
}

// The layouts this scan listed, by address, so a layout reached twice is
// listed once (main thread, one scan). Slots carry the scan's number, so a
// scan starts empty without a clear; once one does not fit, the rest of the
// scan asks the list itself.
struct SeenLayout {
  uint64_t layout = 0;
  uint32_t scan = 0;
};
constexpr size_t kSeenSlots = 1024, kSeenProbes = 16;
SeenLayout g_seen[kSeenSlots];
bool g_seen_full = false;

size_t seen_home(uint64_t layout) { return static_cast<size_t>(((layout >> 3) * kFib) >> 54); }

bool layout_listed(uint64_t layout) {
  if (g_seen_full) {
    for (const Layout& l : S().layouts)
      if (l.layout == layout) return true;
    return false;
  }
  for (size_t n = 0, i = seen_home(layout); n < kSeenProbes; ++n, i = (i + 1) & (kSeenSlots - 1)) {
    if (g_seen[i].scan != g_up_scan) return false;
    if (g_seen[i].layout == layout) return true;
  }
  return false;
}

void note_layout(uint64_t layout) {
  for (size_t n = 0, i = seen_home(layout); n < kSeenProbes; ++n, i = (i + 1) & (kSeenSlots - 1)) {
    if (g_seen[i].scan == g_up_scan) continue;
    g_seen[i] = {layout, g_up_scan};
    return;
  }
  g_seen_full = true;
}

// A listed pane's name and what its two names make it.
[[gnu::always_inline]] inline void name_pane(uint64_t pane, Pane* p) {
  const bool same =
      read_name(raw<uint64_t>(pane + kPaneName), raw<uint16_t>(pane + kPaneNameLen), p->name, g_last_text[0]);
  // The second name only classifies.
  const bool same2 = read_name(raw<uint64_t>(pane + kPaneName2), 0, nullptr, g_last_text[1]);
  classify(same && same2, p);
}

// x1 < 0, y1 < 0, x0 past the width or y0 past the height, as one test.
bool off_screen(const Rect& r) {
  Quad q;
  std::memcpy(&q, &r.x0, sizeof q);
  return any_lane(reinterpret_cast<Lanes>(q * Quad{1, 1, -1, -1} > Quad{kUiWidth, kUiHeight, -0.0f, -0.0f}));
}

void add_layout(uint64_t placeable, uint32_t id, uint32_t sub, int32_t index) {
  State& s = S();
  const uint64_t obj = rd_ptr(placeable + kPlaceableObject);
  const uint64_t layout = obj ? rd_ptr(obj + kObjectLayout) : 0;
  if (!layout || !readable(layout, 72) || !readable(layout + kLayoutPaneCount, 2)) {
    if (index <= 3)
      CHAIN("    placeable 0x%llx -> obj 0x%llx -> layout 0x%llx: stop (layout not readable)", (ull)placeable,
            (ull)obj, (ull)layout);
    return;
  }
  if (layout_listed(layout)) return;
  const bool live = g_draws.load(std::memory_order_relaxed) != 0;
  const uint32_t frame = g_frame.load(std::memory_order_relaxed);
  if (live) {
    const uint32_t drawn = layout_drawn(layout);
    if (drawn == 0 || frame - drawn > kFreshFrames) {
      ++s.stats.not_drawn;
      return;
    }
  }
  const uint16_t count = raw<uint16_t>(layout + kLayoutPaneCount);
  const uint64_t end = layout + kLayoutListEnd;
  uint64_t node = raw<uint64_t>(layout + kLayoutFirstNode);
  int walked = 0, unreadable = 0, hidden = 0, off = 0;
  uint64_t root = 0;
  // The main thread's, made once: one for each pane the walk may reach, and
  // never zeroed, as each is written before it is read.
  static uint64_t* const listed = new uint64_t[4096];
  // Each listed pane is written whole, field by field, and the layout's
  // panes join the scan's in one copy: a record zeroed or copied alone is
  // a string instruction, slower than the stores.
  static Pane* const found = new Pane[4096];
  static uint8_t* const states = new uint8_t[4096];
  size_t found_count = 0;
  size_t listed_count = 0;
  // The list's walk runs a few dozen nodes ahead of its panes: each pane's
  // record is asked for as its node is read, and its matrix and names a few
  // panes ahead of their use, so that the memory reads overlap each other
  // and the chase from node to node overlaps the panes' work.
  bool walking = true;
  const auto walk_one = [&] {
    if (!node || node == end || walked >= count || walked >= 4095 || !readable(node, 24)) {
      walking = false;
      return;
    }
    ++walked;
    const uint64_t pane = raw<uint64_t>(node + 16);
    if (walked == 1) root = pane;
    const uint64_t next = raw<uint64_t>(node + 8);
    prefetch_record(pane);
    listed[listed_count++] = pane;
    if (!next || next == end) walking = false;
    node = next;
  };
  constexpr size_t kWalkAhead = 24;
  while (walking && listed_count < kWalkAhead) walk_one();
  // Each shown pane on screen is listed as it is read, with whether its
  // drawn record was fresh (2), stale or unusable (1) or missing (0); once
  // the layout's share of fresh records is known, a layout drawn mostly
  // from fresh records keeps only those.
  const auto li = static_cast<int32_t>(s.layouts.size());
  int shown = 0, fresh = 0, off_all = 0, off_fresh = 0;
  constexpr size_t kAhead = 12;
  for (size_t k = 0; k < std::min(kAhead, listed_count); ++k) prefetch_targets(listed[k]);
  for (size_t k = 0; k < listed_count; ++k) {
    if (walking) walk_one();
    if (k + kAhead < listed_count) prefetch_targets(listed[k + kAhead]);
    const uint64_t pane = listed[k];
    if (!pane) {
      ++unreadable;
      continue;
    }
    const uint64_t mptr = raw<uint64_t>(pane + kPaneMatrix);
    if (!readable(mptr, 64)) {
      ++unreadable;
      continue;
    }
    Rect rect;
    if (!pane_rect(reinterpret_cast<const void*>(mptr), raw<uint32_t>(pane + kPaneSize), raw<uint8_t>(pane + kPaneBasePos),
                   &rect)) {
      ++unreadable;
      continue;
    }
    const uint32_t flags = raw<uint32_t>(pane + kPaneFlags);
    const uint8_t alpha = raw<uint8_t>(pane + kPaneAlpha);
    const bool forced = flags & 0x4000;
    if (alpha == 0 || (!forced && !(flags & 0x100)) || (!forced && ancestor_hidden(pane, flags)) ||
        (!live && !(flags & 0x20))) {
      ++hidden;
      continue;
    }
    ++shown;
    uint8_t state = 0;
    if (live) {
      ++s.stats.shown;
      if (const PaneSlot* slot = find_pane(pane)) {
        ++s.stats.with_record;
        const uint32_t f = slot->frame.load(std::memory_order_acquire);
        float dm[16];
        for (int i = 0; i < 16; ++i) {
          const uint32_t w = slot->matrix[i].load(std::memory_order_relaxed);
          std::memcpy(&dm[i], &w, 4);
        }
        Rect drawn;
        if (f != 0 && frame - f <= kFreshFrames &&
            pane_rect(dm, slot->size.load(std::memory_order_relaxed),
                      static_cast<uint8_t>(slot->base_pos.load(std::memory_order_relaxed)), &drawn)) {
          rect = drawn;
          state = 2;
          ++s.stats.fresh;
          ++fresh;
        } else {
          state = 1;
          s.stats.stale_ages.push_back(frame - f);
        }
      }
    }
    if (off_screen(rect)) {
      ++off_all;
      off_fresh += state == 2;
      continue;
    }
    states[found_count] = state;
    Pane& p = found[found_count++];
    p.pane = pane;
    p.id = id;
    p.sub = sub;
    p.layout = li;
    p.x0 = rect.x0;
    p.y0 = rect.y0;
    p.x1 = rect.x1;
    p.y1 = rect.y1;
    p.z = rect.z;
    p.alpha = alpha;
    p.flags = flags;
  }
  const bool fresh_mode = live && fresh > 0 && fresh * 2 >= shown;
  if (live && shown > 0 && !fresh_mode) ++s.stats.fallback;
  off = off_all;
  if (fresh_mode) {
    hidden += shown - fresh;
    off = off_fresh;
    size_t kept = 0;
    for (size_t i = 0; i < found_count; ++i)
      if (states[i] == 2) found[kept++] = found[i];
    found_count = kept;
  }
  // Apart from the walk, in a loop of their own, and only for the panes kept.
  for (size_t i = 0; i < found_count; ++i) name_pane(found[i].pane, &found[i]);
  s.panes.insert(s.panes.end(), found, found + found_count);
  Layout l{layout, id, sub, walked, static_cast<int32_t>(found_count)};
  if (index <= 5 && l.visible > 0) {
    uint32_t root_flags = 0;
    if (root) rd(root + kPaneFlags, &root_flags);
    uint32_t w[4] = {};
    if (readable(layout + 744, 16)) std::memcpy(w, reinterpret_cast<const void*>(layout + 744), 16);
    CHAIN("    layout %u/%u 0x%llx (placeable 0x%llx, obj 0x%llx): panes %d, visible %d (unreadable %d, alpha 0 %d, "
          "off screen %d); placeable+488 0x%llx, layout+744 %u +748 %u +752 %u +756 %u, root pane flags 0x%x",
          id, sub, (ull)layout, (ull)placeable, (ull)obj, walked, l.visible, unreadable, hidden, off,
          (ull)rd_ptr(placeable + 488), w[0], w[1], w[2], w[3], root_flags);
  }
  note_layout(layout);
  s.layouts.push_back(l);
}

int count_where(const std::vector<Pane>& panes, uint8_t Pane::*field) {
  int n = 0;
  for (const Pane& p : panes) n += p.*field;
  return n;
}

const char* mode_name(int mode) {
  switch (mode) {
    case 1:
      return "list entry holding the cursor's part";
    case 2:
      return "sibling button layouts";
    default:
      return "cursor";
  }
}

uint64_t layout_key(const Pane& p) { return static_cast<uint64_t>(p.id) << 32 | p.sub; }

void reset_selection(State& s) {
  s.hover = s.entry = s.cursor = s.slider = -1;
  s.mode = 0;
  s.siblings.clear();
}

}  // namespace

PageCache::PageCache() : slots_(kSlots, Slot{0, 0, 0, 0, false}) {}

namespace {
size_t run_home(uint64_t run) { return static_cast<size_t>((run >> 18) * kFib >> 53); }
uint64_t run_bit(uint64_t page) { return uint64_t{1} << ((page >> 12) & (PageCache::kRunPages - 1)); }
}  // namespace

const PageCache::Slot* PageCache::slot_of(uint64_t run) const {
  for (size_t n = 0, i = run_home(run); n < kSlots; ++n, i = (i + 1) & (kSlots - 1)) {
    const Slot& s = slots_[i];
    if (s.gen != gen_) return nullptr;
    if (s.run == run) return &s;
  }
  return nullptr;
}

PageCache::Slot& PageCache::claim(uint64_t run) {
  // A cache near full starts over rather than probing long.
  if (runs_ >= kSlots * 7 / 8) clear();
  size_t i = run_home(run);
  while (slots_[i].gen == gen_ && slots_[i].run != run) i = (i + 1) & (kSlots - 1);
  Slot& s = slots_[i];
  if (s.gen != gen_) {
    s = Slot{run, 0, 0, gen_, false};
    ++runs_;
  }
  return s;
}

int PageCache::find(uint64_t page) const {
  const Slot* s = slot_of(page & ~(kRunBytes - 1));
  if (!s || !(s->known & run_bit(page))) return -1;
  return (s->mapped & run_bit(page)) ? 1 : 0;
}

void PageCache::put(uint64_t page, bool mapped) {
  Slot& s = claim(page & ~(kRunBytes - 1));
  const uint64_t bit = run_bit(page);
  if (!(s.known & bit)) ++count_;
  s.known |= bit;
  s.mapped = mapped ? s.mapped | bit : s.mapped & ~bit;
}

void PageCache::put_run(uint64_t page) {
  Slot& s = claim(page & ~(kRunBytes - 1));
  count_ += kRunPages - static_cast<size_t>(std::popcount(s.known));
  s.known = s.mapped = ~uint64_t{0};
  const uint64_t run = page & ~(kRunBytes - 1);
  if (run == span_lo_ + span_size_) {
    span_size_ += kRunBytes;
  } else if (run + kRunBytes == span_lo_) {
    span_lo_ = run;
    span_size_ += kRunBytes;
  } else if (run < span_lo_ || run >= span_lo_ + span_size_) {
    span_lo_ = run;
    span_size_ = kRunBytes;
  }
}

bool PageCache::run_asked(uint64_t page) {
  Slot& s = claim(page & ~(kRunBytes - 1));
  const bool asked = s.asked;
  s.asked = true;
  return asked;
}

void PageCache::clear() {
  count_ = runs_ = 0;
  span_lo_ = span_size_ = 0;
  std::fill(std::begin(recent), std::end(recent), 0);
  if (++gen_ == 0) {
    for (Slot& s : slots_) s.gen = 0;
    gen_ = 1;
  }
}

bool ok(uint64_t address, uint64_t length) { return readable(address, length); }

namespace {

bool readable_slow(uint64_t address, uint64_t length) {
  PageCache& cache = S().readable;
  for (uint64_t page = address & ~0xFFFull; page < address + length; page += 4096) {
    int mapped = cache.find(page);
    if (mapped < 0) {
      // Guest memory comes in large mappings: the whole run is asked
      // first, once, and a page alone only where the run has holes.
      const uint64_t run = page & ~(PageCache::kRunBytes - 1);
      if (!cache.run_asked(run) && mem::is_mapped(run, PageCache::kRunBytes)) {
        cache.put_run(run);
        mapped = 1;
      } else {
        mapped = mem::is_mapped(page, 4096) ? 1 : 0;
        cache.put(page, mapped != 0);
      }
    }
    if (!mapped) return false;
    cache.note_recent(page);
  }
  return true;
}

}  // namespace

namespace detail {

int hook_pane_draw(Ctx* ctx, uint64_t, void* user) {
  const auto reg = static_cast<unsigned>(reinterpret_cast<uintptr_t>(user));
  const uint64_t pane = ctx->x[reg < 31 ? reg : 0];
  if (!pane) return 0;
  const uint32_t frame = g_frame.load(std::memory_order_relaxed);
  g_draws.fetch_add(1, std::memory_order_relaxed);
  if (!hook_readable(pane, kPaneBytes, frame)) return 0;
  const uint32_t flags = raw<uint32_t>(pane + kPaneFlags);
  bool record = flags & 0x4000;
  if (!record && (flags & 0x100) && raw<uint8_t>(pane + kPaneAlpha) != 0) {
    record = true;
    uint64_t p = pane;
    for (int n = 0; p && n < 64; ++n) {
      if (!hook_readable(p, kPaneBytes, frame) || (raw<uint32_t>(p + kPaneFlags) & 0x40)) {
        record = false;
        break;
      }
      p = raw<uint64_t>(p + kPaneParent);
    }
  }
  if (record) {
    uint64_t p = pane;
    for (int n = 0; p && n < 64; ++n) {
      if (n > 0 && !hook_readable(p, kPaneBytes, frame)) break;
      const uint64_t parent = raw<uint64_t>(p + kPaneParent);
      PaneSlot* slot = claim_pane(p);
      if (!slot) {
        g_dropped.fetch_add(1, std::memory_order_relaxed);
        p = parent;
        continue;
      }
      if (slot->frame.load(std::memory_order_relaxed) == frame) break;
      const uint64_t mptr = raw<uint64_t>(p + kPaneMatrix);
      uint32_t stamp = 0;
      if (mptr && hook_readable(mptr, 64, frame)) {
        uint32_t words[16];
        std::memcpy(words, reinterpret_cast<const void*>(mptr), 64);
        for (int i = 0; i < 16; ++i) slot->matrix[i].store(words[i], std::memory_order_relaxed);
        slot->size.store(raw<uint32_t>(p + kPaneSize), std::memory_order_relaxed);
        slot->base_pos.store(raw<uint8_t>(p + kPaneBasePos), std::memory_order_relaxed);
        stamp = frame;
      }
      slot->frame.store(stamp, std::memory_order_release);
      p = parent;
    }
  }
  const uint64_t key = raw<uint64_t>(pane + kPaneLayoutKey);
  ThreadMemo& m = t_memo;
  if (key && (m.layout_key != key || m.layout_frame != frame)) {
    m.layout_key = key;
    m.layout_frame = frame;
    mark_layout(key, frame);
  }
  return 0;
}

State& menu_state() { return S(); }
void set_menu_peers(const MenuPeers* peers) { g_peers = peers; }
void set_pointer_source(bool (*source)(bool, PointerInput*)) { g_pointer_source = source; }
uint32_t menu_frame_number() { return g_frame.load(std::memory_order_relaxed); }
void advance_menu_frame() {
  uint32_t next = g_frame.load(std::memory_order_relaxed) + 1;
  if (next == 0) next = 1;
  g_frame.store(next, std::memory_order_relaxed);
}
uint64_t pane_draws() { return g_draws.load(std::memory_order_relaxed); }
uint64_t dropped_marks() { return g_dropped.load(std::memory_order_relaxed); }

void reset_drawn_tables() {
  for (PaneSlot& s : g_panes) {
    s.pane.store(0);
    s.frame.store(0);
  }
  for (auto& k : g_layout_keys) k.store(0);
  for (auto& f : g_layout_frames) f.store(0);
  g_draws.store(0);
  g_dropped.store(0);
  g_frame.store(1);
  t_memo = ThreadMemo{};
}

void fill_drawn_panes(double fraction) {
  const auto want = static_cast<uint32_t>(fraction * kPaneSlots);
  uint32_t taken = 0;
  for (const PaneSlot& s : g_panes) taken += s.pane.load() != 0;
  // Keys below the guest range never belong to a pane the hook reads.
  for (uint64_t key = 8; taken < want && key < 8000000; key += 8) {
    uint32_t i = pane_home(key);
    for (uint32_t n = 0; n < kProbes; ++n, i = (i + 1) & (kPaneSlots - 1)) {
      uint64_t expected = 0;
      if (g_panes[i].pane.compare_exchange_strong(expected, key)) {
        ++taken;
        break;
      }
    }
  }
}

void parse_menu_config(State& s, const std::string& ignore, const std::string& guides) {
  s.ignore.clear();
  s.key_guides.clear();
  for (const char* p = ignore.c_str(); *p;) {
    unsigned id = 0, sub = 0;
    int used = 0;
    if (std::sscanf(p, " %u/%u%n", &id, &sub, &used) == 2 && used > 0) {
      s.ignore.insert(static_cast<uint64_t>(id) << 32 | sub);
      p += used;
    } else {
      ++p;
    }
  }
  for (const char* p = guides.c_str(); *p;) {
    unsigned id = 0;
    char name[32] = {};
    int used = 0;
    if (std::sscanf(p, " %u=%31[A-Za-z0-9_]%n", &id, name, &used) == 2 && used > 0) {
      play::Act act{};
      if (play::parse_act(name, &act) && act != play::Act::none)
        s.key_guides[id] = static_cast<uint8_t>(act);
      else
        logf(LogLevel::warning, kBrvMenuTag, "menu_key_guides: unknown action '%s'", name);
      p += used;
    } else {
      ++p;
    }
  }
}

void pick(float x, float y, bool with_pointer) {
  State& s = S();
  reset_selection(s);
  const auto& panes = s.panes;
  const int nl = static_cast<int>(s.layouts.size());
  std::vector<int> entries(static_cast<size_t>(nl), 0);
  for (const Pane& p : panes)
    if (p.entry && p.layout >= 0 && p.layout < nl) ++entries[static_cast<size_t>(p.layout)];
  auto valid = [&](const Pane& p) { return p.layout >= 0 && p.layout < nl; };
  auto entries_of = [&](const Pane& p) { return entries[static_cast<size_t>(p.layout)]; };
  const bool live = g_draws.load(std::memory_order_relaxed) != 0;

  float best = std::numeric_limits<float>::infinity();
  int arrows_seen = 0, small_skipped = 0;
  for (int ci = 0; ci < static_cast<int>(panes.size()); ++ci) {
    const Pane& c = panes[static_cast<size_t>(ci)];
    if (!c.cursor || area(c) > kHalfScreen || !valid(c) || s.ignore.count(layout_key(c))) continue;
    const int own = entries_of(c);
    if (own < 2 && !live) {
      ++small_skipped;
      continue;
    }
    const bool arrow = advance_mark(c);
    if (arrow) ++arrows_seen;
    float ax = cx(c), ay = cy(c);
    if (arrow && contains(c.name, "180")) ay = c.y1 + 0.25f * (c.y1 - c.y0);
    for (int ei = 0; ei < static_cast<int>(panes.size()); ++ei) {
      const Pane& e = panes[static_cast<size_t>(ei)];
      if (!e.entry || area(e) > kHalfScreen || !valid(e)) continue;
      if (own >= 2 ? e.layout != c.layout : entries_of(e) < 2) continue;
      if (arrow && entries_of(e) < 3) continue;
      const float score = rect_distance(e, ax, ay) + 0.001f * std::hypot(ax - cx(e), ay - cy(e));
      if (score < best || (score == best && s.entry >= 0 && area(e) < area(panes[static_cast<size_t>(s.entry)]))) {
        best = score;
        s.entry = ei;
        s.cursor = ci;
      }
    }
  }
  if (best > kPickCutoff) s.entry = s.cursor = -1;
  const int skipped_arrows =
      arrows_seen - (s.cursor >= 0 && advance_mark(panes[static_cast<size_t>(s.cursor)]) ? 1 : 0);

  if (s.entry >= 0 && s.cursor >= 0) {
    const Pane& c = panes[static_cast<size_t>(s.cursor)];
    if (!advance_mark(c)) {
      const Pane& e = panes[static_cast<size_t>(s.entry)];
      int held = 0, taken = -1;
      for (int i = 0; i < static_cast<int>(panes.size()); ++i) {
        const Pane& q = panes[static_cast<size_t>(i)];
        if (i == s.entry || !q.entry || q.layout != e.layout || !(area(q) < area(e)) || !inside(e, cx(q), cy(q)))
          continue;
        ++held;
        if (inside(q, cx(c), cy(c)) && (taken < 0 || area(q) < area(panes[static_cast<size_t>(taken)]))) taken = i;
      }
      if (held >= 2 && taken >= 0) s.entry = taken;
    }
    const Pane& e = panes[static_cast<size_t>(s.entry)];
    if (entries_of(e) <= 4) {
      int taken = -1;
      for (int i = 0; i < static_cast<int>(panes.size()); ++i) {
        const Pane& q = panes[static_cast<size_t>(i)];
        if (!q.entry || !valid(q) || q.layout == e.layout || entries_of(q) < 2 || area(q) > kHalfScreen) continue;
        if (!inside(q, cx(e), cy(e)) || area(q) * 1.5f < area(e)) continue;
        if (taken < 0 || area(q) < area(panes[static_cast<size_t>(taken)])) taken = i;
      }
      if (taken >= 0) {
        s.entry = taken;
        s.mode = 1;
      }
    }
  }

  if (s.cursor < 0 && live) {
    std::vector<int> largest(static_cast<size_t>(nl), -1);
    for (int i = 0; i < static_cast<int>(panes.size()); ++i) {
      const Pane& q = panes[static_cast<size_t>(i)];
      if (!q.entry || !valid(q) || area(q) > kHalfScreen) continue;
      int& l = largest[static_cast<size_t>(q.layout)];
      if (l < 0 || area(q) > area(panes[static_cast<size_t>(l)])) l = i;
    }
    float sib_best = kPickCutoff;
    for (int ci = 0; ci < static_cast<int>(panes.size()); ++ci) {
      const Pane& c = panes[static_cast<size_t>(ci)];
      if (!c.cursor || area(c) > kHalfScreen || !valid(c) || s.ignore.count(layout_key(c))) continue;
      const int m = largest[static_cast<size_t>(c.layout)];
      if (m < 0) continue;
      const Pane& mp = panes[static_cast<size_t>(m)];
      std::vector<int> group;
      bool apart = false;
      for (int li = 0; li < nl; ++li) {
        const int g = largest[static_cast<size_t>(li)];
        if (g < 0 || s.layouts[static_cast<size_t>(li)].id != s.layouts[static_cast<size_t>(c.layout)].id) continue;
        group.push_back(g);
        const Pane& gp = panes[static_cast<size_t>(g)];
        apart = apart || std::fabs(cx(gp) - cx(mp)) > 8 || std::fabs(cy(gp) - cy(mp)) > 8;
      }
      if (group.size() < 2 || !apart) continue;
      const float d = rect_distance(mp, cx(c), cy(c));
      if (d <= sib_best) {
        sib_best = d;
        s.entry = m;
        s.cursor = ci;
        s.siblings = group;
        s.mode = 2;
      }
    }
  }

  if (with_pointer) {
    if (s.mode == 2) {
      for (int i : s.siblings) {
        const Pane& q = panes[static_cast<size_t>(i)];
        if (inside(q, x, y) && (s.hover < 0 || area(q) < area(panes[static_cast<size_t>(s.hover)]))) s.hover = i;
      }
    } else {
      const int entry_layout = s.entry >= 0 ? panes[static_cast<size_t>(s.entry)].layout : -1;
      for (int i = 0; i < static_cast<int>(panes.size()); ++i) {
        const Pane& q = panes[static_cast<size_t>(i)];
        if (!inside(q, x, y) || (entry_layout >= 0 && q.layout != entry_layout)) continue;
        if (q.slider && s.slider < 0) s.slider = i;
        if (q.entry && area(q) <= kHalfScreen &&
            (s.hover < 0 || area(q) < area(panes[static_cast<size_t>(s.hover)])))
          s.hover = i;
      }
    }
  }

  if (s.chain) {
    if (s.cursor >= 0) {
      const Pane& c = panes[static_cast<size_t>(s.cursor)];
      const Pane& e = panes[static_cast<size_t>(s.entry)];
      logf(LogLevel::info, kBrvMenuTag,
           "menu chain: chosen layout %u/%u (cursor '%s' on '%s', %d entries in it); skipped %d advance arrows, %d "
           "cursors in layouts with under 2 entries",
           c.id, c.sub, c.name, e.name, entries_of(e), skipped_arrows, small_skipped);
    } else {
      logf(LogLevel::info, kBrvMenuTag,
           "menu chain: no cursor chosen; skipped %d advance arrows, %d cursors in layouts with under 2 entries",
           skipped_arrows, small_skipped);
    }
  }
}

}  // namespace detail

void scan() {
  State& s = S();
  if (++g_up_scan == 0) {
    for (UpWalk& u : g_up) u = UpWalk{};
    g_up_last = UpWalk{};
    for (SeenLayout& l : g_seen) l = SeenLayout{};
    g_up_scan = 1;
  }
  g_seen_full = false;
  s.layouts.clear();
  s.panes.clear();
  s.stats = State::ScanStats{};
  if (s.readable.size() > 20000) s.readable.clear();
  const uint64_t now = now_ns();
  s.chain = s.log_level >= 3 && s.lines < kLineBudget && (s.last_chain_ns == 0 || now - s.last_chain_ns >= 1000000000ull);
  if (s.chain) {
    s.lines += 24;
    s.last_chain_ns = now;
    const uint64_t draws = g_draws.load(std::memory_order_relaxed);
    CHAIN("drawn set: hooks %s, %llu pane draws so far, frame %u",
          draws ? "live" : "silent (not re-lifted? panes need flag 0x20 instead)", (ull)draws,
          g_frame.load(std::memory_order_relaxed));
  }
  const uint64_t global = s.base + kUiManagerSlot;
  const uint64_t ui = rd_ptr(global);
  CHAIN("global 0x%llx (main+0x%llx) readable %d -> UI manager 0x%llx", (ull)global, (ull)kUiManagerSlot,
        readable(global, 8) ? 1 : 0, (ull)ui);
  if (!ui) {
    CHAIN("stop (no UI manager)");
    s.chain = false;
    return;
  }
  uint64_t data = 0, count = 0;
  if (pool_entries(ui, kUiPoolA, "A", &data, &count)) {
    int listed = 0;
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t e = raw<uint64_t>(data + i * 8);
      if (!readable(e, 48)) {
        if (i < 4) CHAIN("   A[%llu] entry 0x%llx: stop (not readable)", (ull)i, (ull)e);
        continue;
      }
      const uint32_t id = raw<uint32_t>(e + 8), sub = raw<uint32_t>(e + 12);
      const uint64_t list = raw<uint64_t>(e + 32), ring = raw<uint64_t>(e + 40);
      uint64_t inst[2] = {};
      if (list && readable(list, 16)) std::memcpy(inst, reinterpret_cast<const void*>(list), 16);
      const bool inst_ok = inst[0] && inst[1] >= 1 && inst[1] <= 64 && readable(inst[0], inst[1] * 8);
      uint64_t r[5] = {};  // array, capacity, modulus, head, count
      if (ring && readable(ring, 40)) std::memcpy(r, reinterpret_cast<const void*>(ring), 40);
      const bool ring_ok = r[0] && r[1] && r[2] && r[4] <= 64 && r[1] <= 4096 && readable(r[0], r[1] * 8);
      if (i < 4)
        CHAIN("   A[%llu] entry 0x%llx id %u sub %u: instances 0x%llx {data 0x%llx count %llu}, free ring 0x%llx count "
              "%llu",
              (ull)i, (ull)e, id, sub, (ull)list, (ull)inst[0], (ull)inst[1], (ull)ring, (ull)r[4]);
      if (!inst_ok) continue;
      uint64_t free_members[64];
      uint64_t nfree = 0;
      if (ring_ok)
        for (uint64_t u = 0; u < r[4]; ++u)
          free_members[nfree++] = raw<uint64_t>(r[0] + 8 * std::min(r[1] - 1, (r[3] + u) % r[2]));
      for (uint64_t k = 0; k < inst[1]; ++k) {
        const uint64_t instance = raw<uint64_t>(inst[0] + k * 8);
        if (!instance || std::find(free_members, free_members + nfree, instance) != free_members + nfree) continue;
        const size_t before = s.layouts.size();
        add_layout(instance, id, sub, listed);
        if (s.layouts.size() > before && s.layouts.back().visible > 0) ++listed;
      }
    }
  }
  if (pool_entries(ui, kUiPoolB, "B", &data, &count)) {
    for (uint64_t i = 0; i < count; ++i) {
      const uint64_t e = raw<uint64_t>(data + i * 8);
      if (!readable(e, 16)) continue;
      add_layout(raw<uint64_t>(e), raw<uint32_t>(e + 8), raw<uint32_t>(e + 12), static_cast<int32_t>(i));
    }
  }
  if (s.chain) {
    auto& ages = s.stats.stale_ages;
    std::sort(ages.begin(), ages.end());
    const uint32_t amin = ages.empty() ? 0 : ages.front(), amax = ages.empty() ? 0 : ages.back();
    const uint32_t amed = ages.empty() ? 0 : ages[ages.size() / 2];
    CHAIN("result: %zu layouts drawn (%d pooled ones not drawn skipped), %zu visible panes", s.layouts.size(),
          s.stats.not_drawn, s.panes.size());
    CHAIN("pane records: %d shown panes in drawn layouts, %d with a record, %d fresh, %zu too old (age min %u median "
          "%u max %u frames), %d layouts on the layout-level fallback, %llu marks dropped (table full), frame %u",
          s.stats.shown, s.stats.with_record, s.stats.fresh, ages.size(), amin, amed, amax, s.stats.fallback,
          (ull)g_dropped.load(std::memory_order_relaxed), g_frame.load(std::memory_order_relaxed));
    std::string text;
    for (const Layout& l : s.layouts) {
      if (l.visible <= 0) continue;
      char item[40];
      std::snprintf(item, sizeof item, " %u/%u(%d)", l.id, l.sub, l.visible);
      if (text.size() + std::strlen(item) >= 900) break;
      text += item;
    }
    CHAIN("drawn layouts id/sub(visible panes):%s", text.c_str());
    if (s.panes.size() != s.last_chain_panes && s.panes.size() <= 400)
      for (const Pane& p : s.panes)
        CHAIN("  pane %u/%u '%s'%s%s rect %.0f,%.0f..%.0f,%.0f", p.id, p.sub, p.name, p.entry ? " [item]" : "",
              p.cursor ? " [cursor]" : "", p.x0, p.y0, p.x1, p.y1);
    s.last_chain_panes = s.panes.size();
  }
  // The pick that follows still reports on this scan.
}

void log_layouts() {
  State& s = S();
  const int entries = count_where(s.panes, &Pane::entry), cursors = count_where(s.panes, &Pane::cursor);
  g_st_layouts.store(static_cast<uint32_t>(s.layouts.size()), std::memory_order_relaxed);
  g_st_panes.store(static_cast<uint32_t>(s.panes.size()), std::memory_order_relaxed);
  g_st_entries.store(static_cast<uint32_t>(entries), std::memory_order_relaxed);
  uint64_t hash = 0;
  size_t with_visible = 0;
  for (const Layout& l : s.layouts) {
    if (l.visible <= 0) continue;
    ++with_visible;
    hash = hash * 1000003ull + (static_cast<uint64_t>(l.id) << 32) + l.sub + 1;
  }
  if (!s.marked_open) {
    MENU_EVENT("menu: %s, %zu layouts (%zu with visible panes), %d visible panes, %d entries, %d cursors", "open",
               s.layouts.size(), with_visible, static_cast<int>(s.panes.size()), entries, cursors);
  } else if (hash != s.layout_hash) {
    MENU_RATED("menu: %s, %zu layouts (%zu with visible panes), %d visible panes, %d entries, %d cursors", "changed",
               s.layouts.size(), with_visible, static_cast<int>(s.panes.size()), entries, cursors);
  }
  s.layout_hash = hash;
  if (s.log_level < 2) return;
  for (size_t li = 0; li < s.layouts.size(); ++li) {
    const Layout& l = s.layouts[li];
    const uint64_t key = static_cast<uint64_t>(l.id) << 32 | l.sub;
    if (l.visible <= 0 || s.seen.count(key) || s.seen.size() >= 200) continue;
    s.seen.insert(key);
    if (!log_ok(true)) continue;
    logf(LogLevel::info, kBrvMenuTag, "menu: layout id=%u sub=%u ptr=0x%llx panes=%d visible=%d", l.id, l.sub, (ull)l.layout,
         l.panes, l.visible);
    int shown = 0;
    for (const Pane& p : s.panes) {
      if (p.layout != static_cast<int32_t>(li) || shown++ >= 60) continue;
      logf(LogLevel::info, kBrvMenuTag, "menu:   '%s'%s%s%s rect %.0f,%.0f..%.0f,%.0f z=%.1f a=%u flags=0x%x", p.name,
           p.entry ? " [entry]" : "", p.cursor ? " [cursor]" : "", p.slider ? " [slider]" : "", p.x0, p.y0, p.x1,
           p.y1, p.z, p.alpha, p.flags);
    }
  }
}

bool key_guide_drawn(const State& s) {
  if (s.key_guides.empty() || play_follow_live()) return false;
  for (const Layout& l : s.layouts)
    if (l.visible > 0 && s.key_guides.count(l.id)) return true;
  return false;
}

void menu_install(uint64_t base) {
  State& s = S();
  s.base = base;
  s.enabled = setting(keys::kBrvMenuMouse);
  s.log_level = static_cast<int32_t>(setting(keys::kBrvMenuLog));
  s.in_game_switch = setting(keys::kBrvMenuInGame);
  detail::parse_menu_config(s, setting(keys::kBrvMenuInGameIgnore),
                            setting(keys::kBrvMenuKeyGuides));
  if (s.hook_ids.empty())
    for (const PaneDrawSite& site : kPaneDrawSites)
      if (uint32_t id = hook_add_mid(base + site.offset, detail::hook_pane_draw,
                                     reinterpret_cast<void*>(static_cast<uintptr_t>(site.reg))))
        s.hook_ids.push_back(id);
  s.installed = true;
  logf(LogLevel::info, kBrvMenuTag,
       "menu mouse %s (the wheel and keys move the selection, a left click confirms the selected entry, the pointer "
       "does not pick; [brv] menu_log %d; 3 = the layout chain once a second)",
       s.enabled ? "on" : "off", s.log_level);
}

void menu_remove() {
  State& s = S();
  for (uint32_t id : s.hook_ids) hook_remove(id);
  s.hook_ids.clear();
  s.installed = false;
  s.up = false;
}

bool menu_in_game(bool in_play) {
  State& s = S();
  detail::advance_menu_frame();
  const bool ran = s.frame_ran;
  s.frame_ran = false;
  const bool frame_up = s.frame_up;
  if (++s.polls % 600 == 0 && s.log_level > 2)
    logf(LogLevel::info, kBrvMenuTag, "menu: poll in_game %d installed %d enabled %d in_game_menus %d up %d layouts %zu",
         in_play, s.installed, s.enabled, s.in_game_switch, s.up, s.layouts.size());
  if (!in_play || !s.installed || !s.enabled || !s.in_game_switch) {
    if (s.up) MENU_EVENT("menu: in-game menu closed (layout %u/%u, the game left play)", s.up_id, s.up_sub);
    s.up = false;
    s.skipped_polls = s.hits = s.misses = 0;
    return false;
  }
  bool detected;
  if (ran && s.up) {
    detected = frame_up;
  } else {
    if (!s.up) {
      if (s.skipped_polls < 5) {
        ++s.skipped_polls;
        return false;
      }
      s.skipped_polls = 0;
    }
    s.readable.clear();
    scan();
    detail::pick(0, 0, false);
    if (s.log_level > 2) log_layouts();
    detected = (s.cursor >= 0 && s.entry >= 0) || key_guide_drawn(s);
  }
  if (s.up) {
    s.misses = detected ? 0 : s.misses + 1;
    if (s.misses >= 10) {
      MENU_EVENT("menu: in-game menu closed (layout %u/%u, cursor '%s')", s.up_id, s.up_sub, s.up_name);
      s.up = false;
      s.misses = s.hits = 0;
    }
  } else {
    s.hits = detected ? s.hits + 1 : 0;
    if (s.hits >= 2) {
      s.up = true;
      s.hits = s.misses = 0;
      g_opens.fetch_add(1, std::memory_order_relaxed);
      if (s.cursor < 0 || s.entry < 0) {
        s.up_id = s.up_sub = 0;
        std::snprintf(s.up_name, sizeof s.up_name, "%s", "(key guide)");
        MENU_EVENT("menu: in-game menu up: a key guide screen with no cursor (%zu layouts); clicks go to the key "
                   "guides, else A",
                   s.layouts.size());
      } else {
        const Pane& c = s.panes[static_cast<size_t>(s.cursor)];
        const Pane& e = s.panes[static_cast<size_t>(s.entry)];
        s.up_id = c.id;
        s.up_sub = c.sub;
        std::snprintf(s.up_name, sizeof s.up_name, "%.47s", c.name);
        MENU_EVENT("menu: in-game menu up: layout %u/%u (cursor '%s' on '%s', entry layout %u/%u), %zu layouts, %zu "
                   "visible panes; the mouse is the menu pointer ([brv] menu_in_game_ignore = %u/%u if this is not a "
                   "menu)",
                   c.id, c.sub, c.name, e.name, e.id, e.sub, s.layouts.size(), s.panes.size(), c.id, c.sub);
      }
    }
  }
  return s.up;
}

play::Act menu_frame(bool menu_context, const play::mm::Geometry& geometry) {
  State& s = S();
  s.active = false;
  detail::PointerInput in{};
  if (g_pointer_source) {
    g_pointer_source(menu_context, &in);
  } else {
    const play::mm::PointerFrame f = play::mm::pointer().begin_frame(menu_context, geometry);
    in = {f.enabled, f.click, f.inside, f.shown, f.x, f.y};
  }
  if (++s.frames % 600 == 0 && s.log_level > 2)
    logf(LogLevel::info, kBrvMenuTag, "menu: frame menu_up %d active %d inside %d shown %d", s.up, s.active, in.inside,
         in.shown);
  if (!s.installed || !s.enabled || !in.enabled) {
    if (s.marked_open) MENU_RATED("menu: closed");
    s.marked_open = false;
    s.panes.clear();
    s.hover = s.entry = s.cursor = s.slider = -1;
    return play::Act::none;
  }
  s.active = true;
  s.readable.clear();
  scan();
  const float ux = (in.x + 1) * 0.5f * kUiWidth, uy = (1 - in.y) * 0.5f * kUiHeight;
  detail::pick(ux, uy, in.shown && in.inside);
  s.frame_ran = true;
  s.frame_up = (s.cursor >= 0 && s.entry >= 0) || key_guide_drawn(s);
  log_layouts();
  s.marked_open = true;

  uint64_t key = 0;
  if (s.entry >= 0 && s.cursor >= 0) {
    const Pane& c = s.panes[static_cast<size_t>(s.cursor)];
    const Pane& e = s.panes[static_cast<size_t>(s.entry)];
    key = ((static_cast<uint64_t>(c.id) << 32) ^ (static_cast<uint64_t>(s.mode) << 62)) | e.id;
    key ^= static_cast<uint64_t>(s.siblings.size() * sizeof(int32_t)) << 46;
    if (key != s.selection_key)
      MENU_RATED("menu: selection by %s: cursor '%s' (layout %u/%u) on '%s' (layout %u/%u), %zu sibling entries",
                 mode_name(s.mode), c.name, c.id, c.sub, e.name, e.id, e.sub, s.siblings.size());
  }
  s.selection_key = key;

  const uint64_t hover_pane = s.hover >= 0 ? s.panes[static_cast<size_t>(s.hover)].pane : 0;
  if (hover_pane != s.last_hover_pane) {
    s.last_hover_pane = hover_pane;
    if (s.hover >= 0) {
      const Pane& h = s.panes[static_cast<size_t>(s.hover)];
      std::snprintf(s.hover_name, sizeof s.hover_name, "%s", h.name);
      MENU_RATED("menu: hover '%s' (layout %u/%u, drawn rect %.0f,%.0f..%.0f,%.0f) at %.0f,%.0f; selected '%s'", h.name,
                 h.id, h.sub, h.x0, h.y0, h.x1, h.y1, ux, uy, s.selected_name);
    } else {
      s.hover_name[0] = 0;
      MENU_RATED("menu: hover nothing at %.0f,%.0f", ux, uy);
    }
  }
  const uint64_t entry_pane = s.entry >= 0 ? s.panes[static_cast<size_t>(s.entry)].pane : 0;
  if (entry_pane != s.last_selected_pane) {
    s.last_selected_pane = entry_pane;
    if (s.entry >= 0) {
      std::snprintf(s.selected_name, sizeof s.selected_name, "%s", s.panes[static_cast<size_t>(s.entry)].name);
      MENU_RATED("menu: selected '%s' (cursor '%s')", s.selected_name,
                 s.cursor >= 0 ? s.panes[static_cast<size_t>(s.cursor)].name : "");
    } else {
      s.selected_name[0] = 0;
    }
  }

  if (!in.click) return play::Act::none;
  if (!g_pointer_source) play::mm::pointer().click_consumed = true;
  g_clicks.fetch_add(1, std::memory_order_relaxed);
  if (in.inside && in.shown && !s.key_guides.empty()) {
    for (const Pane& p : s.panes) {
      if (!p.entry || !inside(p, ux, uy)) continue;
      const uint64_t object = s.layouts[static_cast<size_t>(p.layout)].layout;
      if (s.quit_guide && object == s.quit_guide && (g_peers ? g_peers->title_up && g_peers->title_up() : title_up())) {
        MENU_EVENT("menu: click on the title's Quit Game key guide -> btn_plus");
        return play::Act::btn_plus;
      }
      if (s.sort_guide && object == s.sort_guide && (g_peers ? g_peers->sort_click && g_peers->sort_click() : sort_click())) {
        MENU_EVENT("menu: click on the Sort key guide -> inventory sort");
        return play::Act::none;
      }
      if (s.craft_guide && object == s.craft_guide &&
          (g_peers ? g_peers->craft_click && g_peers->craft_click() : craft_click())) {
        MENU_EVENT("menu: click on the Search key guide -> crafting search");
        return play::Act::none;
      }
      auto it = s.key_guides.find(p.id);
      if (it != s.key_guides.end()) {
        const auto act = static_cast<play::Act>(it->second);
        MENU_EVENT("menu: click on key guide '%s' (layout %u/%u) -> %s", p.name, p.id, p.sub,
                   play::act_info(act).name);
        return act;
      }
    }
  }
  MENU_EVENT("menu: click -> A on '%s'", s.selected_name);
  return play::Act::btn_a;
}

bool menu_active() { return S().active; }
bool menu_over_value() { return S().active && S().slider >= 0; }
void menu_set_quit_guide(uint64_t layout_object) { S().quit_guide = layout_object; }
void menu_set_sort_guide(uint64_t layout_object) { S().sort_guide = layout_object; }
void menu_set_craft_guide(uint64_t layout_object) { S().craft_guide = layout_object; }

void menu_status_text(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  const State& s = S();
  std::snprintf(buffer, size,
                " menu_layouts=%u menu_panes=%u menu_entries=%u hover='%s' selected='%s' clicks=%u in_game_menu=%d "
                "(%u/%u) in_game_opens=%u",
                g_st_layouts.load(), g_st_panes.load(), g_st_entries.load(), s.hover_name, s.selected_name,
                g_clicks.load(), s.up ? 1 : 0, s.up_id, s.up_sub, g_opens.load());
}

}  // namespace zolt::games::brv
