// What the guest of test-game mode "road" shows and plays, shared with the
// test that computes the same pictures and sound on the CPU: the scene of
// every frame, the player's walk, the two voices and the reverb's settings.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace testgame::road {

// ---- the pictures ----

constexpr int kWidth = 256, kHeight = 144;  // the window textures and the output
constexpr int kTexels = 8;                  // both textures are kTexels x kTexels
constexpr int kQuad = 64;                   // pixels per quad side: 8 per texel
constexpr uint32_t kVertexSeed = 141, kFragmentSeed = 142;  // the shaders' code blocks
constexpr uint32_t kCodeSize = 0x400;

// Texel (x, y) of texture t (0 or 1); row 0 is the first row written.
inline std::array<uint8_t, 4> texel(int t, int x, int y) {
  if (t == 0)
    return {static_cast<uint8_t>(30 + x * 27), static_cast<uint8_t>(200 - y * 23),
            static_cast<uint8_t>((x * 61 + y * 89) % 256), 255};
  return {static_cast<uint8_t>((x * 47 + y * 13) % 256), static_cast<uint8_t>(60 + y * 21),
          static_cast<uint8_t>(240 - x * 25), 255};
}

// Frame k's clear colour, in 8-bit steps so that it converts exactly.
inline std::array<uint8_t, 4> clear_colour(int k) {
  return {40, static_cast<uint8_t>(k * 7 % 256), 90, 255};
}

// Render-target pixels of the quads' top-left corners (row 0 is the
// target's first row). Quad 0 shows texture 0 and follows the player; quad
// 1 shows texture 1 and stays. Quad 1 is drawn second, so it covers quad 0
// where they meet.
constexpr int kPlayerX0 = 16, kPlayerY0 = 24, kPlayerPixelsPerUnit = 8, kPlayerMaxShift = 160;
constexpr int kFixedX0 = 176, kFixedY0 = 72;

// How far right of kPlayerX0 the player's quad stands at world x `x`.
inline int player_shift(float x) {
  return static_cast<int>(std::clamp<long>(std::lround(x * static_cast<float>(kPlayerPixelsPerUnit)), 0, kPlayerMaxShift));
}

// The picture settings the output pass applies.
constexpr double kContrast = 1.2, kSaturation = 0.5, kGamma = 2.0;

// ---- the walk ----

// Distance a full stick deflection moves the player in one frame.
constexpr float kSpeed = 0.25f;
// The river begins at world x 5: the player's area changes there.
constexpr float kRiverX = 5.0f;
// The world and area GUIDs in stored order.
constexpr std::array<uint8_t, 16> kWorld{0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe,
                                         0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::array<uint8_t, 16> kMeadow{0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33,
                                          0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55};
constexpr std::array<uint8_t, 16> kRiver{0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb, 0xcc, 0xcc,
                                         0xdd, 0xdd, 0xee, 0xee, 0xee, 0xee, 0xee, 0xee};

// ---- the saves ----

constexpr int kFramesPerSave = 60;  // one second of frames
constexpr uint32_t kSaveMagic = 0x44414F52;  // "ROAD"
constexpr uint32_t kSavePayload = 12000;     // bytes after the slot's header
// Byte i of save n's payload.
inline uint8_t save_byte(uint32_t n, uint32_t i) { return static_cast<uint8_t>((n * 131u + i * 7u + (i >> 8)) & 0xFF); }

// ---- the sound ----

constexpr uint32_t kSampleRate = 48000;
constexpr uint32_t kSamplesPerFrame = kSampleRate / 60;  // the audio of one game frame
// Every voice converts at ratio 1 with the low quality, which repeats its
// input: each voice is heard kVoiceDelay samples (its history) after it starts.
constexpr uint8_t kVoiceQuality = 2;
constexpr uint32_t kVoiceDelay = 4;

// The 16-bit voice, heard directly on both channels of the final mix.
constexpr uint32_t kPcmSamples = 23900;  // ends inside a renderer frame, so its last samples are heard
inline int16_t pcm_sample(uint32_t i) {
  return static_cast<int16_t>((static_cast<int32_t>(i * 131u % 4001u) - 2000) * 5);
}

// The ADPCM voice, heard through the reverb of a sub mix: frames of 8
// bytes (a header of predictor and scale, then 14 four-bit samples).
constexpr uint32_t kAdpcmFrames = 1500;
constexpr uint32_t kAdpcmSamples = kAdpcmFrames * 14;
// Eight coefficient pairs in 5.11 fixed point.
constexpr std::array<int16_t, 16> kAdpcmCoefficients{0,    0,   1536, 0,    1024, 512,  1800, -600,
                                                     900, -300, 1900, -950, 1200, -400, 512,  512};
inline std::vector<uint8_t> adpcm_bytes() {
  std::vector<uint8_t> out;
  uint32_t lcg = 0x2545F491u;
  for (uint32_t f = 0; f < kAdpcmFrames; ++f) {
    out.push_back(static_cast<uint8_t>((f % 8) << 4 | (7 + f % 3)));
    for (int b = 0; b < 7; ++b) {
      lcg = lcg * 1664525u + 1013904223u;
      out.push_back(static_cast<uint8_t>(lcg >> 24));
    }
  }
  return out;
}

// The reverb of the sub mix, two channels, as the parameter block holds
// it: Q18.14 values unless said.
struct Reverb {
  uint32_t samples_per_ms_q14 = 48u << 14;
  uint32_t early_mode = 1;
  int32_t early_gain = 0x2000;
  int32_t pre_delay_ms = 10 << 14;
  uint32_t late_mode = 1;
  int32_t late_gain = 0x3000;
  int32_t decay_s = 0x2000;
  int32_t hf_decay_ratio = 0x2000;
  int32_t colouration = 0x1000;
  int32_t base_gain = 0x2000;
  int32_t wet_gain = 0x3000;
  int32_t dry_gain = 0x2000;
};
constexpr Reverb kReverb{};

}  // namespace testgame::road
