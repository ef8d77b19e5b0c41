// Topic "coop" of mode "brv": the co-op rule patches as the game meets
// them. The first game frame runs their check of the main module; then the
// guest reaches the session-permission site and the talk site, and the
// guest prints what those registers hold after the sites and what the
// co-op service would advertise to peers.
//   BRV_TEST_SUPPORTED_BUILD  the build id the patches accept (default: the
//                             module's own record, which holds none)
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/dispatch.h"
#include "core/hooks.h"
#include "game/brv_topics.h"
#include "games/brv/linkplay.h"
#include "guest/kit.h"
#include "services/ldn/ldn.h"

namespace testgame {
namespace {

namespace brv = zolt::games::brv;
using zolt::test::kMainBase;

constexpr uint64_t kOwnMask = 0x1234;

void mask_function(Ctx* ctx) { nx_site_midhook(ctx, kMainBase + brv::kMaskSite); }
void talk_function(Ctx* ctx) { nx_site_midhook(ctx, kMainBase + brv::kTalkSite); }

}  // namespace

void brv_coop_topic(Ctx* ctx) {
  if (const char* build = std::getenv("BRV_TEST_SUPPORTED_BUILD"))
    brv::detail::set_supported_build_for_test(build);
  zolt::fn_register(kMainBase + brv::kMaskSite, mask_function);
  zolt::fn_register(kMainBase + brv::kTalkSite, talk_function);
  brv_game_frame(ctx);

  // A story area's session (bit 0 of x22 clear) with the game's own mask.
  ctx->x[22] = 0;
  ctx->x[13] = kOwnMask;
  zolt::dispatch_call(ctx, kMainBase + brv::kMaskSite);
  const uint64_t mask = ctx->x[13];
  // A visitor's talk: the game's answer is 0.
  ctx->x[0] = 0;
  zolt::dispatch_call(ctx, kMainBase + brv::kTalkSite);
  const uint64_t talk = ctx->x[0];
  std::string label;
  const unsigned variant = zolt::services::own_variant(&label);
  std::printf("guest: session mask 0x%" PRIx64 " -> 0x%" PRIx64 ", talk 0 -> %" PRIu64
              ", advertised variant %u (%s), story mod %d\n",
              kOwnMask, mask, talk, variant, label.c_str(), zolt::services::ldnapi::story_mod() ? 1 : 0);
}

}  // namespace testgame
