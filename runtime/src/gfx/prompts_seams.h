// What the button prompts take from the controls side: the prompt style in
// use, the pad icon names of the console buttons and the loaded icon pack.
// A small stand-in until the overlay's prompt chooser and icon pack land:
// the style comes from [prompts] style (automatic gives keyboard until a
// pad is seen), the pad names from a table of our own, and there is no pack
// unless one is installed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "play/settings.h"

namespace zolt::play {

struct IconPack {
  struct Entry {
    std::string name;
    std::vector<uint8_t> rgba;  // width x height RGBA8
  };
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Entry> entries;  // sorted by name

  // The entry's pixels, or null.
  const uint8_t* find(const std::string& name) const;
};

// 0 switch, 1 xbox, 2 playstation, 3 steam, 4 steamdeck, 5 keyboard.
uint8_t prompts_effective_style();
// The style automatic resolves to once a pad has been used.
void prompts_note_pad_style(PromptStyle style);
// The pack name of one console button bit for styles 1 to 4; empty otherwise.
std::string pad_pack_name(PromptStyle style, const PadSettings& pad, bool layout, uint64_t button);
// Another name to try when the pack lacks `name`; empty when none.
std::string pad_pack_fallback(const std::string& name);
const IconPack* prompts_pack();
// Installs (or with null removes) the pack prompts_pack answers.
void prompts_install_pack(const IconPack* pack);

}  // namespace zolt::play
