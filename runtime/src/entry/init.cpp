/*
 * Brings the runtime up in a fixed order and takes it down again, with one mutex and one flag
 * keeping both from overlapping or repeating. Settings are loaded first because later steps read
 * them, then the callbacks between areas are connected, and logging starts before the steps that
 * report through it. Address space, system calls, host replacements and monitoring follow, each
 * optional group chosen by the caller's options. Shutdown writes a summary, stops the services and
 * flushes the log.
 */
#include "entry/init.h"

#include <cstdlib>
#include <mutex>

#include "core/abi.h"
#include "core/config.h"
#include "core/crash.h"
#include "core/ftrace.h"
#include "core/hitch.h"
#include "core/log.h"
#include "core/log_control.h"
#include "core/memguard.h"
#include "core/profiler.h"
#include "core/soak.h"
#include "core/symbols.h"
#include "core/tracesite.h"
#include "core/watchdog.h"
#include "entry/hle_switch2.h"
#include "entry/summary.h"
#include "gfx/vk_loader.h"
#include "kernel/hle_libc.h"
#include "kernel/mem.h"
#include "kernel/spin.h"
#include "kernel/starve.h"
#include "kernel/svc.h"
#include "kernel/svc_info.h"
#include "media/movies.h"
#include "nvn/backend.h"
#include "nvn/front/nvn_loader.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/texture/tex_override.h"
#include "play/back_end.h"
#include "services/fs/romfs.h"
#include "services/services.h"
#include "tt/tt.h"
#include "win/rtpolicy.h"
#include "entry/keys.h"

namespace zolt {
namespace {

constexpr const char* kInitTag = "runtime";

std::mutex g_init_mu;
// Guarded by g_init_mu, and set only at the very end of init, so other threads never see a
// half-started runtime as up.
bool g_up = false;

// What the lower areas take from the higher ones, passed in before any of
// them runs.
void connect_areas() {
  // The source is a callback, so the setting is read when the policy is needed, not frozen at this
  // point.
  platform::set_render_thread_policy_source(
      [] { return setting(keys::kGfxRenderThreadPolicy); });
  svc_set_run_summary(summary);
  TitleAnswers title;
  title.system_resource_size = [] { return services::profile().system_resource_size; };
  title.program_id = services::program_id_now;
  svc_set_title_answers(title);
  play::BackEndCalls back_end;
  back_end.present_last_frame_again = nvn::present_last_frame_again;
  back_end.flush_caches = nvn::backend_flush_caches;
  back_end.trace_next_frame = nvn::backend_trace_next_frame;
  back_end.set_texture_override = gfx::set_texture_override;
  back_end.texture_override_changed = gfx::texture_override_changed;
  back_end.entry_count = nvn::front::entry_count;
  back_end.implemented_count = nvn::front::implemented_count;
  back_end.stub_calls_total = nvn::front::stub_calls_total;
  back_end.stubs_called_distinct = nvn::front::stubs_called_distinct;
  back_end.called_entries = nvn::front::called_entries;
  play::set_back_end_calls(back_end);
}

// A requested path wins over ZOLT_INI, and the variable wins over the default. An empty requested
// path goes straight to "zolt.ini" without consulting the variable, since only null falls through
// to it.
const char* settings_path(const char* requested) {
  const char* path = requested;
  if (!path) path = std::getenv("ZOLT_INI");
  return path && *path ? path : "zolt.ini";
}

}  // namespace

bool init(const InitOptions& o) {
  std::lock_guard hold(g_init_mu);
  // A repeated call succeeds at once and ignores its options, so the first successful caller's
  // choices stay in force.
  if (g_up) return true;

  config_load_file(settings_path(o.ini_path));
  if (o.cache_env) config_cache_env(true);
  connect_areas();

  LogOptions log;
  log.path = o.log_path;
  // Set before log_init, which opens the log with the options gathered here.
  log_set_default_path(o.default_log_path);
  log.level = static_cast<uint32_t>(LogLevel::info);
  log.echo_stderr = 1;
  log.echo_all_levels = 0;
  log.keep_previous = 1;
  log_init(log);
  logf(LogLevel::info, kInitTag, "zolt starting (ABI %s)", abi_source());
  // Before the first thread: nothing reads the environment while it changes.
  platform::prepare_vulkan_environment();

  if (o.host_symbols) {
    // A count of 0 means no map was loaded; the path is then left empty and the message explains
    // what host frames will show.
    const size_t n = symbols_load_map(nullptr);
    const std::string map = n ? symbols_map_path() : std::string();
    logf(LogLevel::info, kInitTag, "host symbols: %zu from the linker map%s%s", n,
         n ? " " : " (no map next to the exe or in its PDB's folder: host frames show module+offset only)",
         map.c_str());
  }

  if (o.crash) {
    CrashOptions crash;
    crash.report_path = nullptr;
    crash.terminate = true;
    crash.exit_code = 4;
    crash_install(crash);
  }

  // A failed reservation does not return early: the remaining steps still run, and the failure
  // shows in the final result.
  bool space_ok = true;
  if (o.address_space) {
    mem::Config layout;
    layout.heap_bytes = 0;
    layout.reserve_regions = true;
    if (!mem::init(layout)) {
      logf(LogLevel::error, kInitTag, "address-space layout could not be reserved");
      space_ok = false;
    }
  }

  svc_init();
  kernel::install_spin_hint();
  kernel::starvation_guard_start();

  // All host replacements are registered here, during start-up; the newer console's set comes
  // after the general movie and codec ones.
  if (o.services) {
    services::fs::raise_descriptor_limit();
    services::register_all();
    kernel::install_busy_mutex_hle();
    install_libc_hle();
    media::install_movie_hle();
    media::install_video_codec_hle();
    install_switch2_hle();
    trace_sites_install();
  }

  if (o.memguard) memguard_start(MemGuardOptions{});
  if (o.watchdog) {
    WatchdogOptions dog;
    dog.seconds = 0;
    dog.poll_ms = 250;
    watchdog_start(dog);
  }

  config_log_effective();
  hitch_start();
  soak_start();
  prof_sampler_start();
  ft::start_from_config();
  tt::init();
  timestep::init();

  g_up = space_ok;
  return g_up;
}

void shutdown() {
  std::lock_guard hold(g_init_mu);
  if (!g_up) return;
  // Collected before anything is stopped, while the counters and caches it may report on are still
  // running.
  const std::string text = summary();
  logf(LogLevel::info, kInitTag, "end-of-run summary:\n%s", text.c_str());
  nvn::shader_cache::shader_cache_stop();
  tt::shutdown();
  timestep::shutdown();
  prof_sampler_stop();
  soak_stop();
  hitch_stop();
  watchdog_stop();
  kernel::starvation_guard_stop();
  memguard_stop();
  // Comes after the stop calls so that anything they log is flushed too.
  log_flush();
  g_up = false;
}

// Takes the same lock as init, so a call from another thread waits until start-up or shutdown is
// finished. It must not be called from within either, because the mutex is not recursive.
bool runtime_up() {
  std::lock_guard hold(g_init_mu);
  return g_up;
}

}  // namespace zolt
