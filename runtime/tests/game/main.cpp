// The test game: a small executable built the way the real game executable
// is (it links the shared runtime and enters brv_rt_main with a start
// record of four lifted modules), whose guest start does what a game's
// does: asks the service manager for a service, creates and joins a thread,
// sleeps, reads the system counter, and ends with a chosen code.
//
// Its environment chooses what the guest does and which stand-ins of the
// test's own replace parts of the graphics path (the Vulkan device is
// always the real one):
//   BRV_TEST_EXIT      the guest's exit code (default 0)
//   BRV_TEST_MODE      "" (start and return), "hang" (sleep until ended),
//                      "press" (wait for a scripted press), "linger" (leave a
//                      guest thread running), "svc-exit" (svcExitProcess),
//                      "shader-cache" (two shaders looked up in the cache),
//                      "shader-preload", "shader-rescan" (see their file)
//                      "world" (a game under the test harness, world.h)
//                      "am-startup" (an application's start through the
//                      applet manager, am_startup.cpp), "system-services"
//                      (settings, power, fonts and the keyboard,
//                      system_services.cpp)
//                      "online" (the online services, online_mode.h)
//                      "display" (display, vsync, time and GPU address
//                      space, display_mode.h)
//                      "brv" (this game's descriptor and frame-time
//                      patch, brv_mode.h)
//                      "nvn-textured" (one textured frame through the NVN
//                      entry points, textured_mode.cpp)
//                      "play" (a frame loop through its frame-update site,
//                      play_mode.h), "play-screen" (the same presenting
//                      through the real renderer, play_mode.h)
//                      "display-timing" (timing_mode.h), "key-check"
//                      (key_check_mode.h), "audio-aux" (audio_aux_mode.h),
//                      "coop" (coop_relay_mode.cpp); "brv" with
//                      BRV_TEST_BRV_TOPIC (brv_topics.h)
//                      "road" and "road-coop" (road_mode.h)
//                      "nvn-bootstrap" (calls the sdk's own exported
//                      nvnBootstrapLoader, which the runtime replaces)
//   BRV_TEST_GFX       "1": a stand-in renderer and present count over the real GPU back end
//   BRV_TEST_PREPARE   "ok", "ready", "cancel": the stand-in preparations
//                      succeed so; anything else keeps the built-in answer
//   BRV_TEST_MIN_ROMFS minimum RomFS file count of the test descriptor
//   BRV_TEST_ASK       "keyboard": mode "play-screen" asks the software keyboard
//   BRV_TEST_FRAMES    frames mode "play-screen" draws before it ends (default
//                      3600; "0": until the window is closed)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "core/abi.h"
#include "core/dispatch.h"
#include "core/game.h"
#include "core/replace.h"
#include "game/audio_aux_mode.h"
#include "game/brv_mode.h"
#include "game/brv_topics.h"
#include "game/coop_relay_mode.h"
#include "game/display_mode.h"
#include "game/fatal_mode.h"
#include "game/key_check_mode.h"
#include "game/nvn_mode.h"
#include "game/online_mode.h"
#include "game/play_mode.h"
#include "game/present_mode.h"
#include "game/road_mode.h"
#include "game/textured_mode.h"
#include "game/timing_mode.h"
#include "gfx/device.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "nvn/backend.h"
#include "nvn/pipeline/pipeline.h"
#include "services/hid/input_source.h"
#include "win/error.h"
#include "world.h"

void shader_cache_mode(uint64_t heap, uint64_t bytes);
void shader_preload_mode(Ctx* ctx, const std::string& mode, uint64_t heap, uint64_t bytes);

void am_startup(Ctx* ctx);
void system_services(Ctx* ctx);
void minor_mode(Ctx* ctx);  // "minor": the minor ports, minor_mode.cpp

namespace {

using zolt::test::kMainBase;
using zolt::test::kRtldBase;

constexpr uint64_t kThreadEntry = kMainBase + 0x100;
constexpr uint64_t kLingerEntry = kMainBase + 0x200;
constexpr uint64_t kHeapBytes = 0x200000;
constexpr uint64_t kOwnBootstrap = zolt::test::kSdkBase + 0x300;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

uint64_t svc(Ctx* ctx, uint32_t number) {
  guest_svc(ctx, number);
  return ctx->x[0];
}

// Guest thread: marks its argument word, then exits.
void thread_body(Ctx* ctx) {
  *reinterpret_cast<volatile uint32_t*>(ctx->x[0]) = 0x600D;
  guest_svc(ctx, 0x0A);
}

// Guest thread that never ends on its own.
void linger_body(Ctx* ctx) {
  for (;;) {
    ctx->x[0] = 5000000;
    guest_svc(ctx, 0x0B);
  }
}

uint32_t start_thread(Ctx* ctx, uint64_t entry, uint64_t arg, uint64_t stack_top) {
  ctx->x[1] = entry;
  ctx->x[2] = arg;
  ctx->x[3] = stack_top;
  ctx->x[4] = 44;
  ctx->x[5] = static_cast<uint64_t>(-2);
  if (svc(ctx, 0x08) != 0) return 0;
  const uint32_t handle = static_cast<uint32_t>(ctx->x[1]);
  ctx->x[0] = handle;
  return svc(ctx, 0x09) == 0 ? handle : 0;
}

void sleep_ns(Ctx* ctx, uint64_t ns) {
  ctx->x[0] = ns;
  guest_svc(ctx, 0x0B);
}

void wait_for_press(Ctx* ctx) {
  for (int i = 0; i < 1000; ++i) {
    if (auto source = zolt::hid::input_source()) {
      zolt::hid::InputSnapshot snap;
      source->poll(snap);
      if (snap.pads[0].buttons != 0) {
        std::printf("guest: buttons 0x%llx\n", static_cast<unsigned long long>(snap.pads[0].buttons));
        std::fflush(stdout);
        return;
      }
    }
    sleep_ns(ctx, 10000000);
  }
  say("guest: no press seen");
}

// The game's own graphics bootstrap, exported by its sdk: never to run.
void own_bootstrap(Ctx* ctx) {
  say("guest: the game's own nvnBootstrapLoader ran");
  ctx->x[0] = 0;
}

// The game's entry (rtld's first function).
void rtld_entry(Ctx* ctx) {
  say("guest: entered");
  if (env("BRV_TEST_MODE") == "world") return testgame::world_run(ctx);
  if (env("BRV_TEST_MODE") == "road") return testgame::road_run(ctx);
  if (env("BRV_TEST_MODE") == "road-coop") return testgame::road_coop_run(ctx);
  if (env("BRV_TEST_MODE") == "brv" && testgame::brv_topic_run(ctx)) return;
  if (env("BRV_TEST_MODE") == "brv") return testgame::brv_run(ctx);
  const uint64_t main_handle = ctx->x[1];

  zolt::test::IpcClient client(ctx);
  const uint32_t session = client.service("apm");
  if (session != 0) say("guest: service session opened");
  client.close(session);

  ctx->x[1] = kHeapBytes;
  const uint64_t heap = svc(ctx, 0x01) == 0 ? ctx->x[1] : 0;
  if (heap != 0) {
    const uint64_t word = heap;
    *reinterpret_cast<uint32_t*>(word) = 0;
    const uint32_t handle = start_thread(ctx, kThreadEntry, word, heap + kHeapBytes / 2);
    const uint64_t handles = ctx->tpidrro + 0x800;
    *reinterpret_cast<uint32_t*>(handles) = handle;
    ctx->x[1] = handles;
    ctx->x[2] = 1;
    ctx->x[3] = 10000000000ull;
    if (handle != 0 && svc(ctx, 0x18) == 0 && *reinterpret_cast<uint32_t*>(word) == 0x600D)
      say("guest: thread joined");
    ctx->x[0] = handle;
    guest_svc(ctx, 0x16);
  }

  const uint64_t t0 = svc(ctx, 0x1E);
  sleep_ns(ctx, 2000000);
  const uint64_t t1 = guest_mrs(ctx, zolt::kSysregVirtualCounter);
  if (t1 > t0) say("guest: counter advanced");

  const std::string mode = env("BRV_TEST_MODE");
  if (mode == "hang") {
    for (;;) sleep_ns(ctx, 50000000);
  } else if (mode == "press") {
    wait_for_press(ctx);
  } else if (mode == "linger") {
    if (heap != 0 && start_thread(ctx, kLingerEntry, 0, heap + kHeapBytes) != 0) say("guest: thread left running");
  } else if (mode == "nvn") {
    zolt::test::nvn_mode(ctx);
  } else if (mode == "svc-exit") {
    guest_svc(ctx, 0x07);
  } else if (mode == "shader-cache" && heap != 0) {
    shader_cache_mode(heap + kHeapBytes / 2, kHeapBytes / 2);
  } else if (mode == "fatal") {
    zolt::test::run_fatal_mode(ctx);
  } else if (mode == "am-startup") {
    am_startup(ctx);
  } else if (mode == "online") {
    zolt::test::run_online_mode(ctx);
  } else if ((mode == "shader-preload" || mode == "shader-rescan") && heap != 0) {
    shader_preload_mode(ctx, mode, heap + kHeapBytes / 2, kHeapBytes / 2);
  } else if (mode == "system-services") {
    system_services(ctx);
  } else if (mode == "minor") {
    minor_mode(ctx);
  } else if (mode == "display") {
    testgame::display_mode(ctx);
  } else if (mode == "play") {
    testgame::play_mode(ctx);
  } else if (mode == "play-screen" && heap != 0) {
    testgame::play_screen_mode(ctx, heap + kHeapBytes);
  } else if (mode == "display-timing") {
    testgame::display_timing_mode(ctx);
  } else if (mode == "key-check" && heap != 0) {
    testgame::key_check_mode(ctx, heap + kHeapBytes / 2, kHeapBytes / 2);
  } else if (mode == "audio-aux") {
    testgame::audio_aux_mode(ctx);
  } else if (mode == "coop" && heap != 0) {
    testgame::coop_mode(ctx, heap + kHeapBytes / 2);
  } else if (mode == "nvn-present") {
    testgame::present_mode(ctx);
  } else if (mode == "nvn-textured") {
    testgame::textured_mode(ctx);
  } else if (mode == "nvn-bootstrap" && heap != 0) {
    static const char kName[] = "nvnDeviceInitialize";
    std::memcpy(reinterpret_cast<void*>(heap), kName, sizeof kName);
    ctx->x[0] = heap;
    zolt::dispatch_call(ctx, kOwnBootstrap);
    const char* answer = zolt::hle_name_at(ctx->x[0]);
    std::printf("guest: the bootstrap answered %s\n", answer ? answer : "no entry point");
    std::fflush(stdout);
  }
  (void)main_handle;
  ctx->x[0] = static_cast<uint64_t>(std::strtoll(env("BRV_TEST_EXIT").c_str(), nullptr, 0));
}

// Stand-ins for the renderer and the GPU back end.
class TestRenderer final : public zolt::gfx::Renderer {
 public:
  void request_screenshot(const std::string& name) override {
    std::printf("renderer: screenshot %s\n", name.c_str());
    std::fflush(stdout);
  }
};

uint64_t g_backend_start_ns = 0;

// Presents at 100 per second since the graphics came up.
zolt::nvn::BackendStats backend_stats() {
  zolt::nvn::BackendStats s;
  s.presents = (zwin::mono_ns() - g_backend_start_ns) / 10000000;
  s.submits = s.presents;
  return s;
}

template <typename Options, typename Result>
void fill_prepare(const Options& options, Result* result) {
  const std::string how = env("BRV_TEST_PREPARE");
  if (options.progress) {
    options.progress(1, 100);
    options.progress(2, 100);
    options.progress(100, 100);
  }
  result->ready = how == "ready";
  result->cancelled = how == "cancel";
  result->seconds = 1.5;
}

bool prepare_shaders(const zolt::nvn::ShaderPrepareOptions& o, zolt::nvn::ShaderPrepareResult* r) {
  fill_prepare(o, r);
  r->programs = 10, r->prepared = 4, r->missing = 1, r->failed = 0, r->parts = 2, r->fast = 3;
  std::printf("test: shaders threads=%d if_needed=%d programs=%s\n", o.threads, o.if_needed ? 1 : 0,
              o.programs.c_str());
  return true;
}

int prepare_pipelines(const zolt::nvn::PipelinePrepareOptions& o, zolt::nvn::PipelinePrepareResult* r) {
  fill_prepare(o, r);
  r->pipelines = 10, r->built = 4, r->missing = 1, r->failed = 0, r->slow = 2, r->added = 3;
  return 1;
}

void install_graphics_stand_ins() {
  zolt::gfx::detail::set_renderer_factory(
      [](zolt::gfx::Device&, const zolt::gfx::RendererDesc&, std::string*) -> std::unique_ptr<zolt::gfx::Renderer> {
        return std::make_unique<TestRenderer>();
      });
  // The real back end comes up on the device; presents do not reach it yet.
  g_backend_start_ns = zwin::mono_ns();
  zolt::nvn::detail::StatsStandIns stats;
  stats.stats = backend_stats;
  zolt::nvn::detail::set_stats_stand_ins(stats);
  const std::string how = env("BRV_TEST_PREPARE");
  if (how == "ok" || how == "ready" || how == "cancel") {
    zolt::nvn::pipeline::detail::PrepareStandIns prepare;
    prepare.shaders = prepare_shaders;
    prepare.pipelines = prepare_pipelines;
    zolt::nvn::pipeline::detail::set_prepare_stand_ins(prepare);
  }
}

zolt::game::GameDescriptor g_descriptor{};

void register_descriptor() {
  g_descriptor.short_name = "test";
  g_descriptor.title = "Brenvia Test Game";
  g_descriptor.product_name = "Korvane";
  g_descriptor.short_title = "TestGame";
  g_descriptor.title_id = 0x0100C0DE5EED0000ull;
  g_descriptor.version = "9.9.9";
  g_descriptor.guest_base = kMainBase;
  g_descriptor.newer_console = 1;
  g_descriptor.settings_file = "brv.ini";
  g_descriptor.min_romfs_files = static_cast<uint32_t>(std::atoi(env("BRV_TEST_MIN_ROMFS").c_str()));
  g_descriptor.min_romfs_bytes = 1;
  testgame::world_setup(g_descriptor);
  if (testgame::brv_setup()) return;
  testgame::play_setup(g_descriptor);
  testgame::road_setup(g_descriptor);
  zolt::game::set_current(&g_descriptor);
}

}  // namespace

int main(int argc, char** argv) {
  if (env("BRV_TEST_GFX") == "1") install_graphics_stand_ins();
  register_descriptor();

  zolt::test::GameModules m;
  m.rtld.function(0, rtld_entry);
  m.main.function(0x100, thread_body).function(0x200, linger_body);
  m.sdk.function(0, zolt::test::lifted_nop);
  m.subsdk0.function(0, zolt::test::lifted_nop);
  testgame::display_modules(m);
  testgame::play_modules(m);
  testgame::road_modules(m);
  if (env("BRV_TEST_MODE") == "nvn-bootstrap")
    m.sdk.function(0x300, own_bootstrap).export_symbol("nvnBootstrapLoader", kOwnBootstrap);
  const StartRecord start = zolt::test::start_record(m.rtld.build(), m.main.build(), m.sdk.build(), m.subsdk0.build());
  return brv_rt_main(argc, argv, env("BRV_TEST_BAD_RECORD") == "1" ? nullptr : &start);
}
