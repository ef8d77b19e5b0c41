#include "gfx/prompts_seams.h"

#include <algorithm>
#include <atomic>
#include <bit>

#include "core/config.h"

namespace zolt::play {
namespace {

std::atomic<const IconPack*> g_pack{nullptr};
std::atomic<uint8_t> g_pad_style{0xFF};

struct ButtonName {
  uint64_t bit;
  const char* name;
};
constexpr ButtonName kButtons[] = {
    {0x1, "a"},
    {0x2, "b"},
    {0x4, "x"},
    {0x8, "y"},
    {0x10, "ls"},
    {0x20, "rs"},
    {0x40, "lb"},
    {0x80, "rb"},
    {0x100, "lt"},
    {0x200, "rt"},
    {0x400, "start"},
    {0x800, "back"},
    {0x1000, "dpad_left"},
    {0x2000, "dpad_up"},
    {0x4000, "dpad_right"},
    {0x8000, "dpad_down"},
};
constexpr const char* kPrefix[] = {"", "xbox", "ps", "steam", "deck"};

}  // namespace

const uint8_t* IconPack::find(const std::string& name) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), name,
                             [](const Entry& e, const std::string& n) { return e.name < n; });
  if (it == entries.end() || it->name != name) return nullptr;
  if (it->rgba.size() < size_t{width} * height * 4) return nullptr;
  return it->rgba.data();
}

uint8_t prompts_effective_style() {
  const std::string s = config_get_str("prompts", "style", "auto");
  static constexpr const char* kNames[] = {"switch", "xbox", "playstation", "steam", "steamdeck", "keyboard"};
  for (uint8_t i = 0; i < 6; ++i)
    if (s == kNames[i]) return i;
  const uint8_t pad = g_pad_style.load(std::memory_order_relaxed);
  return pad <= 4 ? pad : 5;
}

void prompts_note_pad_style(PromptStyle style) {
  g_pad_style.store(static_cast<uint8_t>(style), std::memory_order_relaxed);
}

std::string pad_pack_name(PromptStyle style, const PadSettings&, bool layout, uint64_t button) {
  const auto s = static_cast<uint8_t>(style);
  if (s < 1 || s > 4 || std::popcount(button) != 1) return {};
  // With the console's face labels the two pairs trade places.
  if (layout) {
    if (button == 0x1)
      button = 0x2;
    else if (button == 0x2)
      button = 0x1;
    else if (button == 0x4)
      button = 0x8;
    else if (button == 0x8)
      button = 0x4;
  }
  for (const ButtonName& b : kButtons)
    if (b.bit == button) return std::string(kPrefix[s]) + "/" + b.name;
  return {};
}

std::string pad_pack_fallback(const std::string&) { return {}; }

const IconPack* prompts_pack() { return g_pack.load(std::memory_order_acquire); }

void prompts_install_pack(const IconPack* pack) { g_pack.store(pack, std::memory_order_release); }

}  // namespace zolt::play
