// What the button-prompt tests share: the fake main with the game's glyph
// lookup and three sprite steps as test guests, atlas textures in guest
// memory on the CPU texture registry, and a fresh prompt state per case.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/hooks.h"
#include "games/brv/brv_prompts.h"
#include "guest/fake_main.h"
#include "guest/kit.h"
#include "nvn/texture/guest_bc7.h"
#include "play/prompts_seams.h"

namespace brvprompts {

namespace brv = zolt::games::brv;
constexpr uint64_t kBase = zolt::test::kMainBase;
constexpr uint64_t kStackTop = kBase + 0x3F00000;
constexpr uint64_t kTable = kBase + 0x2800000;
constexpr uint64_t kEntries = kBase + 0x2801000;
constexpr uint64_t kHeap = kBase + 0x2900000;

// What the fake game answers: glyph code per button value, sprite record
// per value, and how often each was asked.
struct Game {
  std::map<uint32_t, uint32_t> code_of;    // button value -> glyph code
  std::map<uint32_t, uint64_t> sprite_of;  // button value -> sprite record
  uint32_t lookups = 0;
  uint32_t sprite_calls = 0;
  std::string written;  // what the text writer received
  // Set by a test: step 3 lays out a text (a tag) before it answers.
  bool sprite_lays_out_text = false;
};

inline Game& game() {
  static Game g;
  return g;
}

inline void fn_glyph_code(Ctx* ctx) {
  ++game().lookups;
  auto it = game().code_of.find(static_cast<uint32_t>(ctx->x[1]));
  ctx->x[0] = it == game().code_of.end() ? 0xFF : it->second;
}
inline void fn_step1(Ctx* ctx) {
  const uint32_t v = static_cast<uint32_t>(ctx->x[1]);
  std::memcpy(reinterpret_cast<void*>(ctx->x[2]), &v, 4);
}
inline void fn_step2(Ctx* ctx) { ctx->x[0] = ctx->x[0] ? 0x1234 : 0; }
void fn_step3(Ctx* ctx);
inline void fn_writer_put(Ctx* ctx) { game().written += static_cast<char>(ctx->x[1]); }

class PromptWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(m.ok());
    game() = Game{};
    brv::prompts_reset();
    zolt::config_set("prompts", "style", "keyboard");
    zolt::play::prompts_install_pack(nullptr);
    m.function(brv::kFnGlyphCode, fn_glyph_code)
        .function(brv::kFnSpriteStep1, fn_step1)
        .function(brv::kFnSpriteStep2, fn_step2)
        .function(brv::kFnSpriteStep3, fn_step3)
        .function(0x500000, fn_writer_put);
    m.commit(kStackTop - 0x10000, 0x10000);
    // The text writer: its table's third slot appends one character.
    m.vtable(kBase + 0x600010, {0x500000, 0x500000, 0x500000});
    m.put<uint64_t>(kWriter, kBase + 0x600010);
  }
  void TearDown() override {
    for (uint64_t t : textures) zolt::test::guest_bc7_retire(reinterpret_cast<const void*>(t));
    zolt::config_set("prompts", "style", "auto");
  }

  Ctx ctx() {
    Ctx c = zolt::test::make_ctx();
    c.sp = kStackTop - 0x100;
    return c;
  }
  // A BC7 texture object in guest memory, registered with its blocks.
  uint32_t texture(uint64_t at, uint32_t w, uint32_t h, uint32_t levels, uint8_t fill = 0x5A) {
    m.put<uint64_t>(at, 0);
    m.put<uint32_t>(at + 8, zolt::gfx::kNvnObjectTag);
    m.put<uint32_t>(at + 12, zolt::gfx::kNvnKindTexture);
    std::vector<std::vector<uint8_t>> blocks;
    for (uint32_t l = 0; l < levels; ++l) {
      const uint32_t lw = std::max(1u, w >> l), lh = std::max(1u, h >> l);
      std::vector<uint8_t> b(size_t((lw + 3) / 4) * ((lh + 3) / 4) * 16);
      for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(fill + i * 7 + l);
      blocks.push_back(std::move(b));
    }
    textures.push_back(at);
    return zolt::test::guest_bc7(reinterpret_cast<void*>(at), w, h, levels, false, blocks);
  }
  // A sprite record named `name` whose texture coordinates cover the pixel
  // rectangle of a W x H atlas; word 0x58 links it to `next`.
  void sprite(uint64_t at, const char* name, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t W, uint32_t H,
              uint64_t next) {
    char text[64] = {};
    std::strncpy(text, name, 63);
    m.write(at, text, 64);
    const uint64_t coords = at + 0x200;
    m.put<uint64_t>(at + 0x50, coords);
    m.put<uint64_t>(at + 0x58, next);
    const float u0 = float(x) / W, v0 = float(y) / H, u1 = float(x + w) / W, v1 = float(y + h) / H;
    const float uv[8] = {u0, v0, u1, v0, u1, v1, u0, v1};
    m.write(coords + 0x18, uv, sizeof uv);
  }
  // The game's glyph table: entry i holds the code of button value i.
  void glyph_table(const std::map<uint32_t, uint32_t>& codes, uint32_t count) {
    m.put<uint64_t>(kBase + brv::kGlyphTableObject, kTable);
    m.put<uint64_t>(kTable + brv::kGlyphBegin, kEntries);
    m.put<uint64_t>(kTable + brv::kGlyphEnd, kEntries + count * 4);
    for (uint32_t i = 0; i < count; ++i) m.put<uint32_t>(kEntries + i * 4, 0xFF);
    for (auto [value, code] : codes) {
      m.put<uint32_t>(kEntries + value * 4, code);
      game().code_of[value] = code;
    }
  }
  // A text tag of type `type` with the UTF-16 argument `arg`; answers the
  // context after the site.
  Ctx tag(uint8_t type, const char* arg) {
    const uint64_t text = kBase + 0x700000;
    size_t i = 0;
    for (; arg[i]; ++i) m.put<uint16_t>(text + i * 2, static_cast<uint16_t>(arg[i]));
    m.put<uint16_t>(text + i * 2, 0);
    Ctx c = ctx();
    c.x[0] = kWriter;
    c.x[1] = type;
    c.x[2] = text;
    brv::hook_tag(&c, 0, nullptr);
    return c;
  }
  void keyboard_binding(zolt::play::Act act, uint64_t bit, int scancode) {
    settings.outputs[static_cast<size_t>(act)].buttons = bit;
    settings.bindings.push_back({{zolt::play::InputId::key, scancode}, zolt::play::Ctx::all, act});
  }

  static constexpr uint64_t kWriter = kBase + 0x600000;
  zolt::test::FakeMain m;
  zolt::test::LogCapture log;
  zolt::play::Settings settings;
  std::vector<uint64_t> textures;
};

}  // namespace brvprompts
