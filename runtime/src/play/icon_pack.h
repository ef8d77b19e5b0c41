// prompt_icons.pak, the button-prompt icon pack: a 24-byte header, a
// directory of 48-byte entries, then RGBA8 icons all of one size. The pack
// keeps the file's bytes and finds an icon by name with a binary search.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::play {

struct IconPack {
  struct Entry {
    std::string name;
    // An icon held apart from the file's bytes (packs built in memory);
    // empty for an icon of the file.
    std::vector<uint8_t> rgba;
    uint32_t offset = 0;  // of its pixels in the file
  };

  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<Entry> entries;  // sorted by name once loaded
  std::vector<uint8_t> bytes;  // the whole file
  std::string error;           // why load_memory refused

  // Clears the pack and reads the file; false with `error` set when it is
  // refused (the pack must not be used then).
  bool load_memory(std::vector<uint8_t> file);
  // The icon's width x height x 4 bytes, or null.
  const uint8_t* find(const std::string& name) const;
};

}  // namespace zolt::play
