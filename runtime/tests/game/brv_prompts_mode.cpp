// Topic "prompts" of mode "brv": the game's side of a button prompt. Its
// glyph table (button value 7 is glyph code 5, the A button's), its glyph
// lookup and the three sprite steps that lead from a value to the sprite
// record, the record of the A sprite (16 x 16 at 32, 16) linked to a
// 128 x 128 BC7 atlas texture, and a text writer. Each frame the game runs
// its frame update and then lays out a text with the tag of value 7,
// reaching the text-tag site. At the end it writes the atlas's level 0 as the game's
// memory holds it (untiled) to atlas.bc7 in the current folder and prints:
//   guest: prompts atlas <bytes> bytes, writer got '<text>'
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/hooks.h"
#include "game/brv_prompts_mode.h"
#include "game/brv_topics.h"
#include "games/brv/brv_prompts.h"
#include "guest/kit.h"
#include "nvn/texture/guest_bc7.h"
#include "play/prompts_seams.h"

namespace testgame {
namespace {

namespace brv = zolt::games::brv;
using zolt::test::kMainBase;

constexpr uint32_t kValue = 7, kCode = 5;
constexpr uint64_t kTextFn = 0x500000, kWriterPut = 0x500100;  // main offsets of two more game functions
constexpr int kFrames = 60;

std::string g_written;
uint64_t g_sprite = 0;

template <typename T>
void put(uint64_t at, T v) {
  std::memcpy(reinterpret_cast<void*>(at), &v, sizeof v);
}

void glyph_code(Ctx* ctx) { ctx->x[0] = ctx->x[1] == kValue ? kCode : 0xFF; }
void step1(Ctx* ctx) { put<uint32_t>(ctx->x[2], static_cast<uint32_t>(ctx->x[1])); }
void step2(Ctx* ctx) { ctx->x[0] = ctx->x[0] ? 0x1234 : 0; }
void step3(Ctx* ctx) { ctx->x[0] = ctx->x[1] == kValue ? g_sprite : 0; }
void writer_put(Ctx* ctx) { g_written += static_cast<char>(ctx->x[1]); }
// The game's text layout: the tag's site comes before the tag is drawn.
void text_fn(Ctx* ctx) { nx_site_midhook(ctx, kMainBase + brv::kSiteTextTag); }

}  // namespace

void brv_prompts_topic(Ctx* ctx) {
  const uint64_t mem = brv_heap(ctx, 0x100000);
  if (mem == 0) return std::printf("guest: no heap\n"), void();
  zolt::fn_register(kMainBase + brv::kFnGlyphCode, glyph_code);
  zolt::fn_register(kMainBase + brv::kFnSpriteStep1, step1);
  zolt::fn_register(kMainBase + brv::kFnSpriteStep2, step2);
  zolt::fn_register(kMainBase + brv::kFnSpriteStep3, step3);
  zolt::fn_register(kMainBase + kTextFn, text_fn);
  zolt::fn_register(kMainBase + kWriterPut, writer_put);

  // The glyph table: entry i holds the code of button value i.
  const uint64_t table = mem, entries = mem + 0x1000;
  for (uint32_t i = 0; i < 64; ++i) put<uint32_t>(entries + 4 * i, i == kValue ? kCode : 0xFF);
  put<uint64_t>(table + brv::kGlyphBegin, entries);
  put<uint64_t>(table + brv::kGlyphEnd, entries + 64 * 4);
  put<uint64_t>(kMainBase + brv::kGlyphTableObject, table);
  put<uint64_t>(kMainBase + brv::kReadyWord1, 1);
  put<uint64_t>(kMainBase + brv::kReadyWord2, 1);

  // The A sprite and the atlas it is drawn from, one link away.
  g_sprite = mem + 0x2000;
  const uint64_t coords = g_sprite + 0x200, node = mem + 0x3000, atlas = node + 0x40;
  std::strcpy(reinterpret_cast<char*>(g_sprite), "btn_a");
  put<uint64_t>(g_sprite + 0x50, coords);
  put<uint64_t>(g_sprite + 0x58, node);
  const float u0 = float(kSpriteX) / kAtlasSize, v0 = float(kSpriteY) / kAtlasSize;
  const float u1 = float(kSpriteX + kSpriteSize) / kAtlasSize, v1 = float(kSpriteY + kSpriteSize) / kAtlasSize;
  const float uv[8] = {u0, v0, u1, v0, u1, v1, u0, v1};
  std::memcpy(reinterpret_cast<void*>(coords + 0x18), uv, sizeof uv);
  zolt::test::guest_bc7(reinterpret_cast<void*>(atlas), kAtlasSize, kAtlasSize, 1, false, {atlas_blocks()});

  // The text writer: its table's third slot appends one character.
  const uint64_t writer = mem + 0x4000, vtable = mem + 0x4100;
  for (int i = 0; i < 3; ++i) put<uint64_t>(vtable + 8 * i, kMainBase + kWriterPut);
  put<uint64_t>(writer, vtable);
  const uint64_t text = mem + 0x5000;
  put<uint16_t>(text, '0' + kValue);
  put<uint16_t>(text + 2, 0);

  // Each frame begins at the frame update; its text is laid out after.
  for (int f = 0; f < kFrames; ++f) {
    brv_game_frame(ctx);
    const Ctx saved = *ctx;
    ctx->x[0] = writer;
    ctx->x[1] = 0x30;
    ctx->x[2] = text;
    zolt::dispatch_call(ctx, kMainBase + kTextFn);
    *ctx = saved;
  }
  const std::vector<uint8_t> level = zolt::test::guest_bc7_level(reinterpret_cast<const void*>(atlas), 0);
  std::ofstream("atlas.bc7", std::ios::binary).write(reinterpret_cast<const char*>(level.data()),
                                                     static_cast<std::streamsize>(level.size()));
  std::printf("guest: prompts atlas %zu bytes, writer got '%s'\n", level.size(), g_written.c_str());
}

}  // namespace testgame
