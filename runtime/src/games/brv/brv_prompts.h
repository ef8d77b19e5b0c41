// Keyboard and mouse button prompts: which game glyph shows which console
// button, where each button sprite sits in the game's atlas textures, and
// what each should show instead (a pad icon, a key icon, or the key's name
// in square brackets). The atlas drawing itself is in brv_atlas.cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ctx.h"
#include "play/settings.h"

namespace zolt::games::brv {

inline constexpr size_t kPromptSlots = 18;
inline constexpr uint32_t kGlyphCodes = 127;
inline constexpr uint8_t kCodeUnresolved = 0xFE;
inline constexpr uint8_t kCodeNoSlot = 0xFF;

// The game's side, as offsets from the main module.
inline constexpr uint64_t kSiteTextTag = 0x1F90FEC;
inline constexpr uint64_t kGlyphTableObject = 0x3561718;
inline constexpr uint64_t kReadyWord1 = 0x35618F0;
inline constexpr uint64_t kReadyWord2 = 0x35AEBF8;
inline constexpr uint64_t kFnGlyphCode = 0x1126E18;
inline constexpr uint64_t kFnSpriteStep1 = 0xA8332C;
inline constexpr uint64_t kFnSpriteStep2 = 0x9125E0;
inline constexpr uint64_t kFnSpriteStep3 = 0x24EC2C0;
inline constexpr uint64_t kTextContinue = 0x124750;
inline constexpr uint64_t kGlyphBegin = 0xCD8;
inline constexpr uint64_t kGlyphEnd = 0xCE0;

extern const char* const kSlotName[kPromptSlots];
extern const uint64_t kCodeBit[16];

struct Want {
  std::string label;  // the bracketed name in keyboard style
  std::string icon;   // empty: the game's own sprite
};

struct GlyphSlot {
  bool found = false;
  uint64_t texture = 0;  // 0: no atlas
  uint32_t texture_id = 0;
  uint32_t x = 0, y = 0, w = 0, h = 0;
  std::string applied;
  std::vector<uint8_t> saved;
};

struct Image {
  bool loaded = false;
  std::vector<uint8_t> pixels;  // RGBA8, straight alpha
  uint32_t width = 0;
  uint32_t height = 0;
};

struct PromptState {
  std::mutex mutex;
  // Read on every text tag, so kept beside the mutex rather than under it.
  std::atomic<uint64_t> base{0x7100000000ull};
  std::atomic<bool> enabled{true};
  std::string icon_folder;
  play::Settings settings;
  std::array<Want, kPromptSlots> wants;
  uint8_t style = 0;
  std::array<GlyphSlot, kPromptSlots> slots;
  std::array<uint8_t, kGlyphCodes> codes;
  bool resolved = false;
  std::map<std::string, Image> images;
  std::array<std::atomic<uint64_t>, 4> tags_seen{};
  uint32_t frames = 0;
  uint32_t attempts = 0;
  std::vector<uint64_t> dumped;
  // Title art.
  std::string title_want;
  std::string title_applied;
  std::vector<uint8_t> title_pending;
  std::vector<uint32_t> title_seen;
  int64_t title_count = -1;
  int title_style = -1;
  int64_t title_scan_frame = -1;
  uint32_t title_failures = 0;
  uint32_t title_interval = 60;
  uint32_t title_slow_lines = 0;
  uint64_t title_digest = 0;  // the title texture's rectangle digest
  // One resolve at a time, never under the mutex: a sprite call may lay
  // out text and come back through the tag hook on the same thread.
  std::atomic<bool> resolving{false};
  std::atomic<uint64_t> kbm_tags{0}, kbm_texts{0}, kbm_patches{0};

  PromptState() { codes.fill(kCodeUnresolved); }
};

PromptState& prompts_state();
// Back to a fresh state (tests).
void prompts_reset();

void kbm_install(uint64_t base, std::vector<uint32_t>* hook_ids);
void kbm_settings_changed(const play::Settings& settings);
void kbm_frame(Ctx* ctx);
void kbm_status_text(char* buf, size_t size);

int hook_tag(Ctx* ctx, uint64_t site, void* user);
void compute_want_locked(PromptState& s);
std::string icon_of(const play::InputId& input);
std::string label_of(const play::InputId& input);
uint64_t call_guest(Ctx* ctx, uint64_t offset, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3, uint64_t x4,
                    uint64_t sp);
// Both run without the mutex held; they take it to read and store.
bool resolve_all(Ctx* ctx, PromptState& s, uint64_t table);
bool resolve_code(Ctx* ctx, PromptState& s, uint32_t code, uint32_t value);
// The atlas texture reachable from a sprite record, breadth first; 0: none.
uint64_t find_atlas(uint64_t sprite);

// brv_atlas.cpp
void sync_glyphs_locked(PromptState& s);
Image* image_locked(PromptState& s, const std::string& name, bool plate);
bool have_icon_locked(PromptState& s, const std::string& name);
std::vector<std::string> parts_of(const std::string& name);
void plate(Image& image);
std::vector<uint8_t> outside_of(const uint8_t* rgba, int w, int h);
std::vector<uint8_t> fitted(const Image& image, uint32_t w, uint32_t h);
std::vector<uint8_t> scaled(const Image& image, uint32_t w, uint32_t h);
std::vector<uint8_t> move_composite(PromptState& s, const std::vector<std::string>& parts, uint32_t w, uint32_t h);
std::vector<uint8_t> title_image(const Image& image);
void dump_atlas(PromptState& s, uint64_t texture);
// Entered with the mutex held through `lock`; may release it.
void title_art_step(PromptState& s, std::unique_lock<std::mutex>& lock);

}  // namespace zolt::games::brv
