// Topic "render" of mode "brv": after play mode installed the game module's
// patches from controls.ini and brv.ini, the guest asks its size functions
// for the screen and level sizes, hands an LOD record and two switch
// distances to the level-of-detail code, and reads what the GPU back end
// was told (texture filtering, the fog constant, the output scale).
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core/dispatch.h"
#include "core/hooks.h"
#include "game/brv_topics.h"
#include "games/brv/brv_quality.h"
#include "games/brv/brv_render.h"
#include "gfx/frame_limiter.h"
#include "guest/kit.h"

namespace testgame {
namespace {

namespace brv = zolt::games::brv;
using zolt::test::kMainBase;

// The game's own answers when no hook takes the call.
template <uint64_t Site, uint64_t Answer>
void size_function(Ctx* ctx) {
  if (nx_hook_entry(ctx, kMainBase + Site)) return;
  ctx->x[0] = Answer;
}

// A function holding an LOD site: x0 the LOD record (entry sites), v0 or
// v11 a distance (mid sites); the game reads the value after the site.
template <uint64_t Site>
void lod_entry(Ctx* ctx) {
  nx_hook_entry(ctx, kMainBase + Site);
}
template <uint64_t Site>
void lod_mid(Ctx* ctx) {
  nx_site_midhook(ctx, kMainBase + Site);
}

void register_functions() {
  zolt::fn_register(kMainBase + brv::kSiteFullW, size_function<brv::kSiteFullW, 1920>);
  zolt::fn_register(kMainBase + brv::kSiteFullH, size_function<brv::kSiteFullH, 1080>);
  zolt::fn_register(kMainBase + brv::kSiteLevelW, size_function<brv::kSiteLevelW, 1920>);
  zolt::fn_register(kMainBase + brv::kSiteLevelH, size_function<brv::kSiteLevelH, 1080>);
  zolt::fn_register(kMainBase + brv::kSitePartsLod[0], lod_entry<brv::kSitePartsLod[0]>);
  zolt::fn_register(kMainBase + brv::kSiteLodObj, lod_mid<brv::kSiteLodObj>);
  zolt::fn_register(kMainBase + brv::kSiteLodInst, lod_mid<brv::kSiteLodInst>);
}

uint64_t call(Ctx* ctx, uint64_t site, uint64_t x0) {
  ctx->x[0] = x0;
  zolt::dispatch_call(ctx, kMainBase + site);
  return ctx->x[0];
}

void sizes(Ctx* ctx) {
  std::printf("guest: screen size %" PRIu64 "x%" PRIu64 "\n", call(ctx, brv::kSiteFullW, 0),
              call(ctx, brv::kSiteFullH, 0));
  for (uint64_t level : {10u, 30u, 31u})
    std::printf("guest: level %" PRIu64 " size %" PRIu64 "x%" PRIu64 "\n", level, call(ctx, brv::kSiteLevelW, level),
                call(ctx, brv::kSiteLevelH, level));
}

void print_floats(const char* what, const float* v, int n) {
  std::printf("guest: %s", what);
  for (int i = 0; i < n; ++i) std::printf(" %g", static_cast<double>(v[i]));
  std::printf("\n");
}

void level_of_detail(Ctx* ctx) {
  const uint64_t rec = brv_heap(ctx, brv::kLodRecordBytes);
  if (rec == 0) return std::printf("guest: no heap\n"), void();
  // Switch distances rising for three, then a step back: only three count.
  const float distances[8] = {10, 20, 30, 15, 40, 50, 60, 70};
  const float parts[2] = {5, 0};
  std::memcpy(reinterpret_cast<void*>(rec + brv::kLodDistances), distances, sizeof distances);
  std::memcpy(reinterpret_cast<void*>(rec + brv::kLodParts), parts, sizeof parts);
  call(ctx, brv::kSitePartsLod[0], rec);
  float after[10];
  std::memcpy(after, reinterpret_cast<const void*>(rec + brv::kLodDistances), 8 * sizeof(float));
  std::memcpy(after + 8, reinterpret_cast<const void*>(rec + brv::kLodParts), 2 * sizeof(float));
  print_floats("LOD record", after, 10);

  ctx->v[11].f32[0] = 100.0f;  // a squared switch distance
  ctx->v[0].f32[0] = 1.0f;
  zolt::dispatch_call(ctx, kMainBase + brv::kSiteLodObj);
  const float squared = ctx->v[11].f32[0];
  ctx->v[0].f32[0] = 50.0f;
  zolt::dispatch_call(ctx, kMainBase + brv::kSiteLodInst);
  std::printf("guest: squared switch distance %g, instance distance %g\n", static_cast<double>(squared),
              static_cast<double>(ctx->v[0].f32[0]));
}

void back_end() {
  const zolt::gfx::Tuning* t = zolt::gfx::tuning();
  std::printf("guest: back end: anisotropy %d, LOD bias %.2f, output scale %.3f, constant %016" PRIx64
              " binding %u offset %u x%.2f\n",
              t->anisotropy.load(), static_cast<double>(t->lod_bias.load()),
              static_cast<double>(t->render_scale.load()), t->constant_shader.load(), t->constant_word0.load(),
              t->constant_word1.load(), static_cast<double>(t->constant_factor.load()));
}

}  // namespace

void brv_render_topic(Ctx* ctx) {
  register_functions();
  brv_game_frame(ctx);
  sizes(ctx);
  level_of_detail(ctx);
  back_end();
}

}  // namespace testgame
