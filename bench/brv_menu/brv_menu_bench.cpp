/*
 * Times the pane draw hook, the menu scan and the text folding, each next to a barer form of the
 * same work. The draw and scan benchmarks share one UI in guest memory, which world() builds on
 * first use and keeps until exit. BM_PaneDrawHook and BM_Scan clear the global drawn tables before
 * their loops, so neither starts from marks an earlier benchmark left. BM_ScanUnchecked follows
 * the same guest pointers as plain host addresses.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cctype>
#include <string>
#include <cmath>
#include <cstring>
#include <mutex>
#include <vector>

#include "brv_menu_ui.h"
#include "games/brv/brv_craft.h"
#include "games/brv/brv_menu.h"
#include "games/brv/play_patches.h"
#include "guest/kit.h"
#include "guest/world.h"

namespace {

namespace brv = zolt::games::brv;
constexpr uint64_t kBase = zolt::test::kMainBase;

uint64_t fixed_clock() { return 5000000000ull; }
bool never() { return false; }
void ignore_fps(double) {}
double zero_fps() { return 0; }
zolt::hid::Jc2MouseMode mode_off() { return zolt::hid::Jc2MouseMode::off; }
void ignore_request(bool) {}
void ignore_space(int, int) {}
const brv::PlayEnv kEnv = {fixed_clock, never, ignore_fps, zero_fps, ignore_fps, mode_off,
                           never,       never, ignore_request, ignore_space};

struct Ui {
  // Must stay declared above ui, which is constructed from it; members are initialised in
  // declaration order.
  zolt::test::GuestWorld main{kBase};
  brvtest::UiWorld ui{main};
  std::vector<uint64_t> layouts;                 // placeables
  std::vector<std::vector<uint64_t>> thread_panes;  // per bench thread
};

// 200 layouts of 50 panes each, every pane a child of its layout's root;
// the first eight layouts also serve the hook's threads.
Ui& world() {
  // A static's initialiser runs once even when several benchmark threads arrive together: the
  // others wait here until the UI is complete.
  static Ui* u = [] {
    brv::detail::set_play_env(&kEnv);
    auto* w = new Ui;
    std::vector<brvtest::UiWorld::Listed> listed;
    for (int l = 0; l < 200; ++l) {
      std::vector<brvtest::PaneSpec> specs;
      specs.push_back({"root", 0, 0, 1920, 1080, 0x100 | 0x20});
      for (int p = 1; p < 50; ++p) {
        // Keeps every pane on the 1920x1080 root: pane 1 spans x 58 to 88 and pane 49 spans 1882
        // to 1912, while layout 199 puts its row at y 1015 to 1019.
        const float x = 20.0f + 38.0f * static_cast<float>(p), y = 20.0f + 5.0f * static_cast<float>(l);
        specs.push_back({"btn_item", x, y, x + 30, y + 4, 0x100 | 0x20, 255, 0});
      }
      const auto built = w->ui.layout(specs);
      listed.push_back({built.placeable, static_cast<uint32_t>(l), 0});
      if (l < 8) w->thread_panes.push_back(built.panes);
    }
    w->ui.pool_b(listed);
    return w;
  }();
  return *u;
}

// One pane draw per iteration, each pane once a frame, as the game draws.
void BM_PaneDrawHook(benchmark::State& state) {
  Ui& u = world();
  // Thread 0 alone prepares the shared tables. The library holds all threads at the start of the
  // timed loop until each has arrived, so no hook call overlaps the reset or the fill.
  if (state.thread_index() == 0) {
    brv::detail::reset_drawn_tables();
    // The argument is a percentage: 50 asks for a fill of 0.5.
    brv::detail::fill_drawn_panes(static_cast<double>(state.range(0)) / 100.0);
  }
  // With at most eight threads and eight layouts, no two threads draw the same pane.
  const auto& panes = u.thread_panes[static_cast<size_t>(state.thread_index()) % u.thread_panes.size()];
  Ctx ctx = zolt::test::make_ctx();
  // Index 0 is the root, which is left out, so a frame is 49 draws.
  size_t i = 1;
  for (auto _ : state) {
    ctx.x[0] = panes[i];
    brv::detail::hook_pane_draw(&ctx, 0, nullptr);
    if (++i == panes.size()) {
      i = 1;
      // One thread ends frames for all. The others are not in step with it, so a frame can change
      // in the middle of their pass, and the hook is timed under that overlap too.
      if (state.thread_index() == 0) brv::detail::advance_menu_frame();
    }
  }
  if (state.thread_index() == 0) state.counters["dropped"] = static_cast<double>(brv::detail::dropped_marks());
}
BENCHMARK(BM_PaneDrawHook)->Arg(0)->Arg(50)->Arg(95)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// What a record costs at the least: the matrix copy and one claim.
void BM_Memcpy64AndCas(benchmark::State& state) {
  alignas(64) static float src[16] = {1, 2, 3};
  alignas(64) float dst[16];
  static std::atomic<uint64_t> slot[64];
  uint64_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(src);
    std::memcpy(dst, src, 64);
    uint64_t expected = k;
    // Threads start eight slots, or 64 bytes, apart: thread 1 at slot 8, thread 7 at slot 56. The
    // mask wraps the index within the 64 slots.
    slot[(k + static_cast<uint64_t>(state.thread_index()) * 8) & 63].compare_exchange_strong(expected, k + 1);
    ++k;
    benchmark::DoNotOptimize(dst);
  }
}
BENCHMARK(BM_Memcpy64AndCas)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The whole scan as the per-frame menu call makes it: the page cache
// emptied first.
void BM_Scan(benchmark::State& state) {
  Ui& u = world();
  (void)u;
  brv::detail::reset_drawn_tables();
  brv::State& s = brv::detail::menu_state();
  s.base = kBase;
  for (auto _ : state) {
    s.readable.clear();
    brv::scan();
    benchmark::DoNotOptimize(s.panes.data());
  }
  state.counters["panes"] = static_cast<double>(s.panes.size());
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMicrosecond);

// The same walk with no check at all, reading what the scan reads: the
// pane count, each node, each pane's record with its parent chain's flags
// (walked whole for every pane, as nothing is remembered), its matrix and
// both names (48 bytes each); shown panes tested, rectangles computed with
// the base position, and each shown pane's record written as the scan
// writes it, the name to its given length; no name is classified.
void BM_ScanUnchecked(benchmark::State& state) {
  Ui& u = world();
  namespace b = brv;
  // memcpy reads the guest value without alignment or aliasing trouble. Nothing tests the address,
  // so an unmapped one would crash the benchmark.
  auto rd = [](uint64_t a) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), 8);
    return v;
  };
  auto rd32 = [](uint64_t a) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), 4);
    return v;
  };
  auto rd8 = [](uint64_t a) { return *reinterpret_cast<const uint8_t*>(a); };
  std::vector<brv::Pane> panes;
  // Room for every pane of the 200 layouts, and clear() keeps the capacity, so the vector does not
  // grow while timed.
  panes.reserve(200 * 50);
  for (auto _ : state) {
    panes.clear();
    const uint64_t ui = rd(kBase + b::kUiManagerSlot);
    const uint64_t arr = rd(ui + b::kUiPoolB + b::kPoolEntryList);
    const uint64_t count = rd(ui + b::kUiPoolB + b::kPoolEntryList + 8);
    for (uint64_t e = 0; e < count; ++e) {
      // Four loads per entry: the list element, the placeable it points to, that placeable's
      // object, and the object's layout.
      const uint64_t layout = rd(rd(rd(rd(arr + 8 * e)) + b::kPlaceableObject) + b::kObjectLayout);
      uint16_t pane_count;
      std::memcpy(&pane_count, reinterpret_cast<const void*>(layout + b::kLayoutPaneCount), 2);
      int walked = 0;
      // The list ends at a sentinel inside the layout itself, not at null. The null test and the
      // pane count also stop the walk, so a broken ring cannot loop forever.
      for (uint64_t node = rd(layout + b::kLayoutFirstNode);
           node && node != layout + b::kLayoutListEnd && walked < pane_count; node = rd(node + 8), ++walked) {
        const uint64_t pane = rd(node + 16);
        const uint32_t flags = rd32(pane + b::kPaneFlags);
        const uint8_t alpha = rd8(pane + b::kPaneAlpha);
        // A pane counts as shown with both bits 0x100 and 0x20 set and an alpha above zero. The
        // cheap tests come before the parent walk.
        if (!(flags & 0x100) || !(flags & 0x20) || alpha == 0) continue;
        bool off = false;
        // Stops at the first ancestor with bit 0x40, at the top of the tree, or after 63
        // ancestors, which bounds a cyclic chain.
        for (uint64_t up = rd(pane + b::kPaneParent), n = 0; up && n < 63 && !off; up = rd(up + b::kPaneParent), ++n)
          off = rd32(up + b::kPaneFlags) & 0x40;
        if (off) continue;
        float m[16];
        std::memcpy(m, reinterpret_cast<const void*>(rd(pane + b::kPaneMatrix)), 64);
        const uint32_t size = rd32(pane + b::kPaneSize);
        const uint8_t base_pos = rd8(pane + b::kPaneBasePos);
        // Width is in the low half and height in the high half: 0x0004001E is 30 by 4.
        const float w = static_cast<float>(size & 0xFFFF), h = static_cast<float>(size >> 16);
        // The base position says which point of the pane its matrix places: high nibble across,
        // low nibble down. 0 is left or top, 2 is right or bottom, anything else the centre. For a
        // 30 by 4 pane, 0x00 moves the centre by (15, -2), as y points up here.
        const int hn = base_pos >> 4, vn = base_pos & 15;
        const float ox = hn == 0 ? w / 2 : hn == 2 ? -w / 2 : 0;
        const float oy = vn == 0 ? -h / 2 : vn == 2 ? h / 2 : 0;
        // Moves from a centred, y-up space to 1920x1080 with y down. A centre at (-887, 518)
        // becomes (73, 22), and a 30 by 4 pane there spans x 58 to 88 and y 20 to 24.
        const float cx = m[0] * ox + m[4] * oy + m[12] + 960, cy = 540 - (m[1] * ox + m[5] * oy + m[13]);
        // Absolute values give the upright box around a rotated pane: after a quarter turn m[0] is
        // 0 and m[4] is 1 or -1, so the half width becomes h / 2.
        const float hw = (std::fabs(m[0]) * w + std::fabs(m[4]) * h) / 2;
        const float hh = (std::fabs(m[1]) * w + std::fabs(m[5]) * h) / 2;
        brv::Pane& p = panes.emplace_back();
        p.pane = pane;
        p.x0 = cx - hw;
        p.y0 = cy - hh;
        p.x1 = cx + hw;
        p.y1 = cy + hh;
        p.z = m[14];
        p.flags = flags;
        p.alpha = alpha;
        uint16_t length;
        std::memcpy(&length, reinterpret_cast<const void*>(pane + b::kPaneNameLen), 2);
        char name[48];
        std::memcpy(name, reinterpret_cast<const void*>(rd(pane + b::kPaneName)), 48);
        // A length of 0 or above 46 copies 47 bytes instead, which stays inside the 48-byte local.
        std::memcpy(p.name, name, length >= 1 && length <= 46 ? length : 47);
        char name2[48] = {};
        // The second name may be absent; name2 then stays zeroed.
        if (const uint64_t n2 = rd(pane + b::kPaneName2)) std::memcpy(name2, reinterpret_cast<const void*>(n2), 48);
        benchmark::DoNotOptimize(name2);
      }
    }
    benchmark::DoNotOptimize(panes.data());
  }
  (void)u;
}
BENCHMARK(BM_ScanUnchecked)->Unit(benchmark::kMicrosecond);

// A 200-byte item name with markup and accented capitals.
std::string long_name() {
  // The literal below is split before its last "e", which the compiler would otherwise read as
  // another hex digit of \xA9.
  std::string s;
  while (s.size() < 200) s += "<c=red>Iron</c> \xC3\x89p\xC3\xA9" "e DE FER ";
  // Seven 30-byte pieces make 210 bytes. The cut at 200 falls inside the last \xC3\xA9, so the
  // name ends on a lone lead byte and fold() meets an incomplete character as well.
  s.resize(200);
  return s;
}

void BM_Fold(benchmark::State& state) {
  const std::string name = long_name();
  for (auto _ : state) benchmark::DoNotOptimize(brv::fold(name));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Fold);

void BM_AsciiTolower(benchmark::State& state) {
  const std::string name = long_name();
  for (auto _ : state) {
    std::string out;
    out.reserve(name.size());
    // The cast is required: tolower is undefined for negative values, which the accented bytes are
    // where char is signed.
    for (char c : name) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_AsciiTolower);

}  // namespace
