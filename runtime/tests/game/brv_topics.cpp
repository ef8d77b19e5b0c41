/*
 * Turns an environment variable into one topic run and holds the two guest steps that topics
 * share, a frame-update dispatch and a heap request, both made through the caller's registers.
 */
#include "game/brv_topics.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/abi.h"
#include "core/dispatch.h"
#include "game/brv_movie_mode.h"
#include "game/brv_prompts_mode.h"
#include "games/brv/descriptor.h"
#include "guest/kit.h"

namespace testgame {

void brv_game_frame(Ctx* ctx) { zolt::dispatch_call(ctx, zolt::test::kMainBase + zolt::games::brv::kFrameUpdateSite); }

uint64_t brv_heap(Ctx* ctx, uint64_t bytes) {
  // The request is rounded up to a multiple of 2 MiB, so 0x100000 becomes 0x200000.
  ctx->x[1] = (bytes + 0x1FFFFF) & ~uint64_t{0x1FFFFF};
  guest_svc(ctx, 0x01);
  return ctx->x[0] == 0 ? ctx->x[1] : 0;
}

bool brv_topic_run(Ctx* ctx) {
  const char* chosen = std::getenv("BRV_TEST_BRV_TOPIC");
  const std::string topic = chosen ? chosen : "";
  if (topic.empty()) return false;
  if (topic == "render") brv_render_topic(ctx);
  else if (topic == "coop") brv_coop_topic(ctx);
  else if (topic == "movie") brv_movie_topic(ctx);
  else if (topic == "menu") brv_menu_topic(ctx);
  else if (topic == "prompts") brv_prompts_topic(ctx);
  else std::printf("guest: no topic %s\n", topic.c_str());
  std::fflush(stdout);
  // An unknown topic name also ends here and counts as handled.
  ctx->x[0] = 0;
  return true;
}

}  // namespace testgame
