// The shared fonts as the game's font loader reads them: the block of six
// slots, each a marker word, the size XOR the font key stored big-endian,
// and plain TrueType data; and the unscrambling of the console's dump files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::services::font {

// The console's own three words go here; the game's font loader and the
// dump files are checked against them, so until they are set a real dump
// is taken for a foreign file and the TrueType fallback fills its slot.
constexpr uint32_t kFontKey = 0x5EED0F17;     // XOR key of dump payloads and slot sizes
constexpr uint32_t kBfttfWord = 0x7446F0B1;   // first word of a dump file, little-endian
constexpr uint32_t kSlotMarker = 0x7A6F4C50;  // first word of a slot, little-endian

constexpr uint64_t kBlockBytes = 0x1100000;  // 17 MiB
constexpr uint32_t kFontTypes = 6;
constexpr uint32_t kSlotHeaderBytes = 8;
constexpr uint32_t kDumpHeaderBytes = 8;

// Dump file names, by the console's font type (the slot order).
constexpr const char* kDumpNames[kFontTypes] = {
    "FontStandard.bfttf",
    "FontChineseSimplified.bfttf",
    "FontChineseSimplifiedExtension.bfttf",
    "FontChineseTraditional.bfttf",
    "FontKorean.bfttf",
    "FontNintendoExtended.bfttf",
};

// out[i] = in[i] ^ key over `words` little-endian 32-bit words; neither
// pointer needs to be aligned. Scrambling is the same operation.
void unscramble(uint8_t* out, const uint8_t* in, size_t words, uint32_t key = kFontKey);

}  // namespace zolt::services::font
