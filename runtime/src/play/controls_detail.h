// The pieces the controls.ini reader and writer share between their files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "play/settings.h"

namespace zolt::play::controls {

enum Sec : int {
  kBefore = 0,
  kUnknown = 1,
  kMeta = 2,
  kMouse = 3,
  kPad = 4,
  kPadmap = 5,
  kTiming = 6,
  kDisplay = 7,
  kAudio = 8,
  kHdr = 9,
  kUpscale = 10,
  kLatency = 11,
  kPicture = 12,
  kPrompts = 13,
  kFps = 14,
  kQuit = 15,
  kOverlay = 16,
  kSwitch = 17,
  kAim = 18,
  kCamera = 19,
  kTweaks = 20,
  kBindings = 21,
};

// The section id of a lower-cased, trimmed header name.
Sec fixed_sec(std::string_view name);
// "[display]" for 2..20.
std::string sec_display_name(Sec sec);

// Base 10, whole text, optional sign, no overflow.
bool to_int(std::string_view text, int64_t* out);
// "%.9g", or "%.17g" when the shorter text does not read back exactly.
std::string num_exact(double v);
std::string g9(double v);

bool pick_word(std::string_view key, std::string_view value, const std::vector<const char*>& words, uint8_t* pos,
               std::string* reason);
const std::vector<const char*>& hdr_modes();
const std::vector<const char*>& hdr_formats();
const std::vector<const char*>& upscale_read_words();
const std::vector<const char*>& upscale_written_words();
const std::vector<const char*>& upscale_qualities();
const std::vector<const char*>& latency_modes();

// One key of a fixed section. `known` tells whether the section has the key;
// false with `reason` when the value is refused (nothing changed).
bool apply_fixed(Sec sec, const std::string& key, const std::string& value, Settings& s, bool* known,
                 std::string* reason);
// Appends the "key = value" lines of one fixed section.
void format_fixed(Sec sec, const Settings& s, std::string* out);

std::string lower_trim(std::string_view text);
bool parse_glow_rgb(std::string_view text, GlowRgb* out);
bool apply_tweaks_key(std::string_view key, std::string_view value, TweakSettings& t, bool* known,
                      std::string* reason);
std::string format_tweaks(const TweakSettings& t);
// Moves settings that still hold an old default of a revision above `rev`.
void apply_default_changes(Settings& s, int32_t rev, std::string* note);
// The upgrade after the last line of a text that has bindings.
void upgrade_revisions(Settings& s);

}  // namespace zolt::play::controls
