// The overlay's per-frame costs: a frame with nothing to show against a
// clock read and eight atomic loads; a frame with the counter and the
// diagnostics (the ImGui side) against an empty ImGui frame; and an icon
// lookup in the pack against a std::map of the same names.
#include <benchmark/benchmark.h>
#include <imgui.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "gfx/renderer.h"
#include "play/icon_pack.h"
#include "play/overlay_ui.h"

namespace {

// Neither set_counter nor set_visible is called here, unlike in BM_CounterAndDiagnostics, so draw
// runs on an overlay in its starting state.
void BM_NothingToShow(benchmark::State& state) {
  auto o = zolt::gfx::OverlayUi::make_headless(nullptr);
  const zolt::gfx::FrameInfo f{};
  for (auto _ : state) o->draw(f);
}
BENCHMARK(BM_NothingToShow);

std::atomic<int> g_flags[8];

void BM_ClockAndEightLoads(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
    int sum = 0;
    for (auto& f : g_flags) sum += f.load(std::memory_order_acquire);
    // Using the sum keeps the compiler from discarding the loads.
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ClockAndEightLoads);

void BM_CounterAndDiagnostics(benchmark::State& state) {
  auto o = zolt::gfx::OverlayUi::make_headless(nullptr);
  o->set_counter(true, 1, 2, true);
  o->set_visible(true);
  for (auto _ : state) benchmark::DoNotOptimize(o->frame_headless(1920, 1080, false).drawn);
}
BENCHMARK(BM_CounterAndDiagnostics)->Unit(benchmark::kMicrosecond);

void BM_EmptyImGuiFrame(benchmark::State& state) {
  ImGuiContext* ctx = ImGui::CreateContext();
  ImGuiIO& io = ImGui::GetIO();
  // A null name stops ImGui from reading or writing its settings file during the run.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(1920, 1080);
  io.Fonts->AddFontFromFileTTF("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 16);
  // No renderer backend is attached to do this, so the atlas must be built before the first
  // NewFrame. The texture ID is a dummy nonzero handle, as the draw data is never rendered.
  io.Fonts->Build();
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t(1)));
  for (auto _ : state) {
    io.DeltaTime = 1.0f / 60;
    ImGui::NewFrame();
    ImGui::Render();
    benchmark::DoNotOptimize(ImGui::GetDrawData());
  }
  ImGui::DestroyContext(ctx);
}
BENCHMARK(BM_EmptyImGuiFrame)->Unit(benchmark::kMicrosecond);

std::vector<std::string> names() {
  std::vector<std::string> out;
  const char* families[] = {"xbox/", "ps/", "steam/", "deck/", "kbm/"};
  for (int i = 0; i < 300; ++i) {
    // Families rotate with i, so i = 7 gives "steam/icon_007" and the list is not in alphabetical
    // order. The longest name has 14 characters, which also fits the 40 bytes pack_file leaves for
    // it.
    char n[40];
    std::snprintf(n, sizeof n, "%sicon_%03d", families[i % 5], i);
    out.emplace_back(n);
  }
  return out;
}

// Builds a pack in memory: a 24-byte header, one 48-byte record per name, then the pixels. A
// record holds the name at 0, its image's offset at 40 and its byte count at 44. With 300 names
// and 8 * 8 * 4 = 256 bytes an image, the pixels start at 24 + 14400 = 14424 and the second image
// at 14680.
std::vector<uint8_t> pack_file(const std::vector<std::string>& ns) {
  const uint32_t w = 8, h = 8, px = w * h * 4;
  std::vector<uint8_t> b(24 + 48 * ns.size() + px * ns.size());
  auto put = [&](size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); };
  std::memcpy(b.data(), "MPIP", 4);
  put(4, 1);
  put(8, uint32_t(ns.size()));
  put(12, w);
  put(16, h);
  for (size_t i = 0; i < ns.size(); ++i) {
    // The buffer starts zeroed, so a name shorter than its field is padded with zeros.
    std::memcpy(&b[24 + 48 * i], ns[i].data(), ns[i].size());
    put(24 + 48 * i + 40, uint32_t(24 + 48 * ns.size() + px * i));
    put(24 + 48 * i + 44, px);
  }
  return b;
}

void BM_PackFind(benchmark::State& state) {
  const std::vector<std::string> ns = names();
  zolt::play::IconPack pack;
  if (!pack.load_memory(pack_file(ns))) state.SkipWithError("pack refused");
  size_t i = 0;
  // The index wraps around, so each lookup asks for a name that was packed, in packing order.
  for (auto _ : state) benchmark::DoNotOptimize(pack.find(ns[i++ % ns.size()]));
}
BENCHMARK(BM_PackFind);

void BM_MapFind(benchmark::State& state) {
  const std::vector<std::string> ns = names();
  std::map<std::string, size_t> m;
  for (size_t k = 0; k < ns.size(); ++k) m[ns[k]] = k * 256;
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(m.find(ns[i++ % ns.size()]));
}
BENCHMARK(BM_MapFind);

}  // namespace
