/*
 * Runs play mode from the settings load to the end of the process. load() reads the controls file
 * once and merges it with the configuration; start() builds the engine, the input source, the
 * overlay and the game hooks from the result; stop() takes hooks out again and saves. They share
 * the one State from G(), whose lock is held when settings are saved, read or queued. A changed
 * copy waits as pending, and readers get it in place of the old settings meanwhile. exit_process
 * saves by the same path as stop().
 */
#include "play/play.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "audio/keys.h"
#include "audio/sink.h"
#include "core/config.h"
#include "core/game.h"
#include "core/hooks.h"
#include "core/log.h"
#include "core/shutdown.h"
#include "gfx/device.h"
#include "gfx/extras_state.h"
#include "gfx/keys.h"
#include "kernel/sched.h"
#include "kernel/svc.h"
#include "kernel/sync.h"
#include "play/back_end.h"
#include "play/controls.h"
#include "play/game_tables.h"
#include "play/hosts.h"
#include "play/keys.h"
#include "play/selftest.h"
#include "play/settings_page.h"
#include "play/sizing.h"
#include "play/state.h"
#include "play/vpad.h"
#include "services/am/am.h"
#include "tt/tt.h"
#include "win/file.h"
#include "win/thread.h"
#include "window/platform.h"

namespace zolt::play {
namespace {

constexpr const char* kPlayTag = "play";

// Plain tallies: relaxed order is enough because no other data is published through them.
std::atomic<uint64_t> g_menu_edits{0};
std::atomic<uint64_t> g_pre_frame_calls{0};
std::atomic<void (*)()> g_flush_hook{nullptr};

// A hook from set_flush_hook replaces the back end's own flush, and a null hook gives it back. A
// back end without flush_caches is not flushed.
void flush_backend() {
  if (void (*const hook)() = g_flush_hook.load()) {
    hook();
    return;
  }
  if (const auto flush = back_end_calls().flush_caches) flush();
}

const char* game_name() {
  const char* name = game::info().short_name;
  return name && *name ? name : "game";
}

// Saves under the lock; an unreadable file is kept unless the player
// changed something, since its .bad copy may itself be replaced later.
bool save_dirty(State& g, std::string* error, bool* tried) {
  // Held through the file write, so the settings cannot be changed under this lock halfway. The
  // flag is cleared first: exit_process after stop() writes nothing more unless mark_dirty ran in
  // between. The answer is false only when a write was tried and failed.
  std::lock_guard<std::mutex> hold(g.lock);
  *tried = false;
  if (!g.dirty) return true;
  g.dirty = false;
  if (g.unreadable && !g.player_changed) return true;
  *tried = true;
  return save_settings(g.path, g.settings, error);
}

// Lays the configuration over the player's settings, key by key. It starts from the saved values
// and takes a configured one only where setting_given says the key was set, so a mere
// configuration default does not displace what the player saved. The result goes back into s and
// on to the graphics layer, which therefore agree.
void merge_config(Settings& s) {
  const gfx::Settings cfg = gfx::settings_from_config();
  gfx::Settings m = with_play_extras(gfx::Settings{}, s);
  if (setting_given(keys::kHdrMode)) m.mode = cfg.mode;
  if (setting_given(keys::kHdrFormat)) m.format = cfg.format;
  if (setting_given(keys::kHdrPeakNits)) m.peak_nits = cfg.peak_nits;
  if (setting_given(keys::kHdrPaperWhiteNits)) m.paper_white_nits = cfg.paper_white_nits;
  if (setting_given(keys::kHdrHighlightBoost)) m.highlight_boost = cfg.highlight_boost;
  if (setting_given(keys::kUpscaleMode)) m.upscale.mode = cfg.upscale.mode;
  if (setting_given(keys::kUpscaleSharpness)) m.upscale.sharpness = cfg.upscale.sharpness;
  if (setting_given(keys::kUpscaleQuality)) m.upscale.quality = cfg.upscale.quality;
  if (setting_given(keys::kUpscaleSceneScale)) m.upscale.scene_scale = cfg.upscale.scene_scale;
  if (setting_given(keys::kUpscaleFsrDll)) m.upscale.fsr_dll = cfg.upscale.fsr_dll;
  if (setting_given(keys::kUpscaleDlssDll)) m.upscale.dlss_dll = cfg.upscale.dlss_dll;
  if (setting_given(keys::kUpscaleXessDll)) m.upscale.xess_dll = cfg.upscale.xess_dll;
  if (setting_given(keys::kUpscaleFrameGeneration)) m.upscale.frame_generation = cfg.upscale.frame_generation;
  if (setting_given(keys::kLatencyMode)) m.latency_mode = cfg.latency_mode;
  if (setting_given(keys::kLatencyLogTimings)) m.log_timings = cfg.log_timings;
  // The picture values move as a group: giving just the contrast also takes preset, saturation,
  // black and gamma from the configuration.
  if (setting_given(keys::kPicturePreset) || setting_given(keys::kPictureContrast) || setting_given(keys::kPictureSaturation) ||
      setting_given(keys::kPictureBlack) || setting_given(keys::kPictureGamma))
    m.picture = cfg.picture;
  s.hdr_mode = m.mode;
  s.hdr_format = m.format;
  s.peak_nits = m.peak_nits;
  s.paper_white_nits = m.paper_white_nits;
  s.highlight_boost = m.highlight_boost;
  s.upscale = m.upscale;
  s.latency_mode = m.latency_mode;
  s.log_timings = m.log_timings;
  s.picture = m.picture;
  gfx::set_settings(m);
}

// Fills a gap only: a value the configuration already has wins over the one from the player's
// settings.
void push_default(const char* section, const char* key, const std::string& value) {
  if (!config_has(section, key)) config_set(section, key, value.c_str());
}

// The body of load(), run once through its call_once. The order matters: file, then configuration,
// then the values other modules read.
bool load_locked(State& g) {
  g.loaded = true;
  g.path = setting(keys::kPlayControls);
  // Asked before loading, because a missing file and an unreadable one take different paths: the
  // first is written with factory settings, the second is kept and copied.
  const bool exists = GetFileAttributesA(g.path.c_str()) != INVALID_FILE_ATTRIBUTES;
  std::string error;
  std::vector<std::string> problems;
  g.load_ok = load_settings(g.path, &g.settings, &error, &problems);
  for (const std::string& p : problems) logf(LogLevel::warning, kPlayTag, "%s: %s", g.path.c_str(), p.c_str());
  if (!exists) {
    g.settings = g.load_ok ? g.settings : default_settings();
    std::string why;
    if (save_settings(g.path, g.settings, &why))
      logf(LogLevel::info, kPlayTag, "wrote the factory settings to %s", g.path.c_str());
  } else if (g.load_ok) {
    logf(LogLevel::info, kPlayTag, "settings loaded from %s (%zu bindings)", g.path.c_str(), g.settings.bindings.size());
  } else {
    // Makes save_dirty leave this file alone until the player changes something.
    g.unreadable = true;
    g.settings = default_settings();
    logf(LogLevel::warning, kPlayTag, "%s: %s (the factory settings are in use)", g.path.c_str(), error.c_str());
    const std::string bad = g.path + ".bad";
    // FALSE lets the copy replace an older .bad file, so it holds the latest unreadable content.
    if (CopyFileA(g.path.c_str(), bad.c_str(), FALSE))
      logf(LogLevel::warning, kPlayTag, "kept the unreadable %s as %s", g.path.c_str(), bad.c_str());
  }
  if (exists && g.load_ok && g.settings.upgraded) {
    const std::string bak = g.path + ".bak";
    // An existing .bak is left as it is, so the copy from the first upgrade survives later ones.
    // It is taken before the save below overwrites the file.
    if (GetFileAttributesA(bak.c_str()) == INVALID_FILE_ATTRIBUTES && CopyFileA(g.path.c_str(), bak.c_str(), TRUE))
      logf(LogLevel::info, kPlayTag, "kept the previous %s as %s", g.path.c_str(), bak.c_str());
    std::string why;
    if (save_settings(g.path, g.settings, &why))
      logf(LogLevel::info, kPlayTag, "controls.ini updated to defaults revision %d (added: %s)", g.settings.defaults_rev,
           g.settings.upgrade_added.empty() ? "nothing new" : g.settings.upgrade_added.c_str());
    else
      logf(LogLevel::warning, kPlayTag, "cannot save the upgraded %s: %s", g.path.c_str(), why.c_str());
  }

  // Comes after the saves above, so the file written there holds the player's own values without
  // the configuration's overrides.
  merge_config(g.settings);
  const DisplaySettings& d = g.settings.display;
  push_default("nvn", "pool_mirror", "off");
  push_default("nvn", "pass_barriers", d.fewer_gpu_waits ? "tracked" : "full");
  push_default("nvn", "prewarm", d.shader_prewarm ? "true" : "false");
  push_default("gfx", "astc_quality", d.astc_quality);

  // Volume and device each flow one way: a value given in the configuration is copied into the
  // settings, otherwise the saved one is pushed to the audio side.
  if (setting_given(keys::kAudioVolume))
    g.settings.volume = audio::master_volume();
  else
    audio::set_master_volume(static_cast<float>(g.settings.volume));
  if (setting_given(keys::kAudioDevice))
    g.settings.audio_device = setting(keys::kAudioDevice);
  else
    config_set("audio", "device", g.settings.audio_device.c_str());

  g.capture_mouse = setting(keys::kPlayCaptureMouse);
  g.late_sample = setting(keys::kPlayLateSample);
  g.quit_on_close = setting(keys::kPlayQuitOnClose);
  g.log_status = setting(keys::kPlayLogStatus);
  g.pointer_draw = setting(keys::kPlayPointerDraw);
  g.pitch_limit_deg = setting(keys::kPlayPitchLimitDeg);
  const auto base = static_cast<int64_t>(game::info().guest_base);
  // The game's own guest_base is the fallback when no base is configured.
  g.game_base = static_cast<uint64_t>(setting(keys::kPlayGameBase, base));
  apply_frame_cap(g.settings);
  return g.load_ok;
}

void draw_settings_panel(void*) { draw_settings_page(ui_host()); }

void pre_frame_counted(void* user) {
  g_pre_frame_calls.fetch_add(1, std::memory_order_relaxed);
  pre_frame(user);
}

void harness_mouse(double dx, double dy) { input::mouse_delta_add(dx, dy); }

// Lowers the default render size on a device with little video memory. An explicit render width,
// height or scale switches it off, so a size the player chose is not touched.
void cap_render_size(State& g) {
  const DisplaySettings& d = g.settings.display;
  if (!d.vram_cap || d.render_width > 0 || d.render_height > 0 || d.render_scale > 0) return;
  uint64_t bytes = 0;
  const char* env = std::getenv("ZOLT_VK_VRAM_MB");
  // The environment value is in megabytes and stands in for the device query. Text that is no
  // number parses as 0, which ends in the early return below.
  if (env && *env)
    bytes = std::strtoull(env, nullptr, 10) * 1024ull * 1024ull;
  else
    bytes = detail::vram_bytes(g.device);
  // 0 means the amount is unknown, and the size is then left alone. The limit is 4608 MB, so a
  // heap of 4096 MB is capped and one of 6144 MB is not.
  if (bytes < 1 || bytes > 4608ull * 1024 * 1024) return;
  const int32_t w = g.render_width, h = g.render_height;
  int32_t nw = w, nh = h;
  if (h > 1440 || w > 2560) {
    // Scaled by min(2560 / w, 1440 / h), the limiting side exactly.
    const int64_t lw = w, lh = h;
    // Cross-multiplied in 64 bits to compare the two ratios without rounding. 3440x1440 is limited
    // by width: 1440 * 2560 / 3440 gives 1071, and clearing the low bit makes it an even 1070.
    if (2560 * lh <= 1440 * lw) {
      nw = 2560;
      nh = static_cast<int32_t>(lh * 2560 / lw) & ~1;
    } else {
      // Limited by height: 2560x1600 becomes 2304x1440.
      nh = 1440;
      nw = static_cast<int32_t>(lw * 1440 / lh) & ~1;
    }
  }
  logf(LogLevel::info, kPlayTag,
       "vram_cap: %llu MB of video memory (4 GB or less): default render size kept to 2560x1440 (%dx%d -> %dx%d; "
       "[display] vram_cap = 0 turns it off)",
       static_cast<unsigned long long>(bytes / (1024 * 1024)), w, h, nw, nh);
  g.render_width = nw;
  g.render_height = nh;
}

}  // namespace

// Copies the play settings over m and leaves its other fields as the caller passed them, so m can
// be a default or the settings already in use.
gfx::Settings with_play_extras(gfx::Settings m, const Settings& s) {
  m.mode = s.hdr_mode;
  m.format = s.hdr_format;
  m.peak_nits = s.peak_nits;
  m.paper_white_nits = s.paper_white_nits;
  m.highlight_boost = s.highlight_boost;
  m.upscale = s.upscale;
  m.latency_mode = s.latency_mode;
  m.frames_ahead = s.frames_ahead;
  m.log_timings = s.log_timings;
  m.picture = s.picture;
  return m;
}

// Allocated once and not deleted, so no destructor runs at exit under threads that still use it.
State& G() {
  static State* const g = new State;
  return *g;
}

uint8_t present_mode_for(bool vsync, int32_t frame_limit) {
  if (!vsync) return kPresentImmediate;
  return frame_limit == 0 ? kPresentMailbox : kPresentFifo;
}

bool load() {
  State& g = G();
  // One load per process; start and display may race for it.
  static std::once_flag once;
  std::call_once(once, [&g] { load_locked(g); });
  return g.load_ok;
}

Display display() {
  load();
  // A copy, which includes an apply that is still waiting.
  const Settings s = current_settings();
  Display d;
  d.width = s.display.width;
  d.height = s.display.height;
  d.window_mode = s.display.window_mode;
  d.vsync = s.display.vsync;
  d.frame_rate = s.display.fps_limit;
  d.keep_aspect = s.display.keep_aspect;
  d.present_mode = present_mode_for(d.vsync, d.frame_rate);
  return d;
}

FrameLimiter* limiter() {
  load();
  return &G().limiter;
}

SwkbdPrompt swkbd_prompt_setting() {
  const std::string text = setting(keys::kAppletSwkbdPrompt);
  if (squash(text) == "force") return SwkbdPrompt::force;
  bool on = true;
  // The parsed value counts only when parsing succeeded, so text that is not a boolean leaves the
  // prompt on.
  return config_parse_bool(text, &on) && !on ? SwkbdPrompt::off : SwkbdPrompt::on;
}

bool start(const StartOptions& options) {
  load();
  State& g = G();
  // stop() clears this flag, so play mode can be started again; the code below has to cope with
  // objects from an earlier run.
  if (g.started) return true;
  g.renderer = options.renderer;
  g.device = options.device;
  g.has_window = options.window && platform::has_window();

  apply_frame_cap(current_settings());
  kernel::sched_set_process_priority(g.has_window);
  g.start_thread = std::this_thread::get_id();
  g.start_tid = GetCurrentThreadId();

  // One snapshot for the rest of start, so the engine, the window and the game hooks see the same
  // values even if an apply arrives meanwhile.
  const Settings settings = current_settings();
  // The old engine and source are set aside, not destroyed: a source holds a reference to its
  // engine, and the sampler thread may still be polling the old one.
  if (g.engine) g.old_engines.push_back(std::move(g.engine));
  g.engine = std::make_unique<Engine>(settings);
  g.engine->set_context(Ctx::menu, FrameLimiter::now_ns());
  if (g.source) g.old_sources.push_back(std::move(g.source));
  g.source = std::make_unique<PlaySource>(*g.engine);
  // g.source owns the object. This pointer has an empty deleter, so dropping the last reference
  // elsewhere does not free it.
  g.source_ref = std::shared_ptr<hid::InputSource>(g.source.get(), [](hid::InputSource*) {});
  hid::set_input_source(g.source_ref);
  hid::set_vibration_sink(vib_sink, nullptr);

  tt::set_mouse_sink(harness_mouse);
  tt::set_key_sink(key_sink);
  if (g.renderer) tt::set_screenshot_provider(detail::harness_screenshot, g.renderer);

  const std::string script = setting(keys::kPlaySelftest);
  if (!trim(script).empty()) {
    std::string error;
    // A script that does not parse ends the process with code 2; exit_process does not return.
    if (!selftest().parse(script, &error)) {
      logf(LogLevel::error, kPlayTag, "[play] selftest: %s", error.c_str());
      exit_process(2, "fail", error.c_str());
    }
    logf(LogLevel::info, kPlayTag, "selftest script: %s", script.c_str());
  }

  const SwkbdPrompt prompt = swkbd_prompt_setting();
  const bool force_prompt = prompt == SwkbdPrompt::force;
  if (g.renderer) {
    g.limiter.set_pre_frame_hook(pre_frame_counted, nullptr);
    // A forced prompt gets an overlay even when none was asked for, but it still needs a renderer
    // and a device. One left from an earlier start is reused.
    if ((options.overlay || force_prompt) && g.device && !g.overlay) {
      gfx::OverlayContext context{g.device, g.renderer, &g.limiter, g.has_window};
      std::string error;
      g.overlay = gfx::Overlay::create(context, &error);
      if (!g.overlay) logf(LogLevel::warning, kPlayTag, "no overlay: %s", error.c_str());
    }
    if (g.overlay) {
      g.overlay->add_panel("Settings", draw_settings_panel, nullptr);
      g.overlay->install_on_renderer();
      const std::string touch = squash(setting(keys::kOverlayTouchButton));
      const bool screen = g.has_window && platform::touchscreen_present();
      const bool on = touch == "1" || touch == "on" || touch == "true" || touch == "yes" || (touch == "auto" && screen);
      g.overlay->set_touch_button(on);
      logf(LogLevel::info, kPlayTag, "touch: touch screen %s, menu button %s ([overlay] touch_button = %s)",
           screen ? "found" : "not found", on ? "on" : "off", touch.c_str());
    }
  }
  // Without an overlay there is nothing to show the prompt in. Plain "on" also needs a window,
  // "force" does not.
  g.swkbd_prompt = g.overlay && (force_prompt || (g.has_window && prompt == SwkbdPrompt::on));
  services::swkbdui::enable_prompt(g.swkbd_prompt);

  if (g.has_window || g.overlay) svc_set_busy_hook(busy_pump);
  // Tied to the thread that called start(), so start must run on the game's main thread.
  kernel::set_blocked_hook(g.start_tid, keyboard_service);

  if (g.has_window) {
    // The window is moved before its mode changes, so the mode is applied on the chosen monitor. A
    // monitor of 0 leaves it where it is.
    if (settings.display.monitor > 0) platform::move_to_display(settings.display.monitor);
    if (settings.display.window_mode != "windowed")
      set_window_mode(settings.display.window_mode);
  }

  // Read after the move and mode change, which can alter the size. No window or a minimised one
  // gives 0x0, and the configured size is used instead.
  int w = 0, h = 0;
  if (g.has_window) platform::pixel_size(&w, &h);
  if (w < 1 || h < 1) w = settings.display.width, h = settings.display.height;
  g.render_width = w;
  g.render_height = h;
  display_tuning(settings.display);
  // Must come before install_render, which passes the render size on to the game.
  cap_render_size(g);

  // 0 stands for no hook, and stop() relies on that. The site is an offset from the game's base
  // address.
  g.frame_hook = 0;
  if (const game::GamePlay* table = game_play()) {
    if (table->install_render) table->install_render(g.game_base, settings.display, g.render_width, g.render_height);
    if (table->frame_update_site)
      g.frame_hook = hook_add_entry(g.game_base + table->frame_update_site, update_hook, nullptr);
    else
      logf(LogLevel::warning, kPlayTag, "the game (%s) names no frame update: play mode is not pumped", game_name());
    if (table->install) table->install(g.game_base, &game_host(), settings);
  } else {
    logf(LogLevel::warning, kPlayTag, "the game (%s) names no frame update: play mode is not pumped", game_name());
  }

  apply_fps_counter(settings.fps);
  g.started = true;
  logf(LogLevel::info, kPlayTag, "play mode started (%s, overlay %s, base 0x%llx, game %s, frame hook %u)",
       g.has_window ? "window" : "no window", g.overlay ? "on" : "off", static_cast<unsigned long long>(g.game_base),
       game_name(), g.frame_hook);
  return true;
}

// Undoes what start() hooked into the game, the kernel and the HID service, then saves. The
// engine, source and overlay stay in the State.
void stop() {
  State& g = G();
  if (!g.started) return;
  vpad_shutdown();
  if (const game::GamePlay* table = game_play(); table && table->remove) table->remove();
  kernel::set_blocked_hook(0, nullptr);
  if (g.frame_hook) hook_remove(g.frame_hook);
  g.frame_hook = 0;
  hid::set_vibration_sink(nullptr, nullptr);
  // Cleared only while it is still ours, so a source installed by someone else since then remains.
  if (hid::input_source() == g.source_ref) hid::set_input_source(nullptr);
  std::string error;
  bool tried = false;
  if (!save_dirty(g, &error, &tried) && tried)
    logf(LogLevel::warning, kPlayTag, "cannot save %s: %s", g.path.c_str(), error.c_str());
  g.limiter.set_pre_frame_hook(nullptr, nullptr);
  g.started = false;
}

// Returns a copy made under the lock. While an apply waits, the pending settings are returned, so
// a caller that edits the copy and applies it again keeps the earlier change.
Settings current_settings() {
  State& g = G();
  std::lock_guard<std::mutex> hold(g.lock);
  return g.apply_pending ? g.pending : g.settings;
}

void apply_settings(const Settings& settings) {
  State& g = G();
  {
    std::lock_guard<std::mutex> hold(g.lock);
    // A second apply before the first is taken replaces it as a whole; the two are not merged.
    g.pending = settings;
    g.apply_pending = true;
  }
  g_menu_edits.fetch_add(1, std::memory_order_relaxed);
}

uint64_t game_menu_edits() { return g_menu_edits.load(std::memory_order_relaxed); }

void exit_process(int code, const char* verdict, const char* reason) { exit_process_impl(code, verdict, reason, true); }

// The steps run in a fixed order: settings, caches, log, harness, process. Null verdict and reason
// count as empty text, and flush false skips only the graphics caches.
void exit_process_impl(int code, const char* verdict, const char* reason, bool flush) {
  State& g = G();
  logf(LogLevel::info, kPlayTag, "ending the process (%s): %s", verdict ? verdict : "", reason ? reason : "");
  std::string error;
  bool tried = false;
  if (!save_dirty(g, &error, &tried) && tried)
    logf(LogLevel::warning, kPlayTag, "cannot save %s: %s", g.path.c_str(), error.c_str());
  if (flush) flush_backend();
  // Flushed before the process ends, so the messages above reach the log.
  log_flush();
  // Skipped when the harness has already finished its run, so the run is not ended a second time.
  if (tt::enabled() && !tt::finished()) tt::end_run(code, verdict ? verdict : "", reason ? reason : "");
  end_process(static_cast<uint32_t>(code));
}

void quit_now(const char* reason) { exit_process(0, "pass", reason); }

namespace detail {

void set_flush_hook(void (*flush)()) { g_flush_hook.store(flush); }

// A call with by_player false does not take back an earlier player change, which is what allows
// save_dirty to overwrite an unreadable file.
void mark_dirty(bool by_player) {
  State& g = G();
  std::lock_guard<std::mutex> hold(g.lock);
  g.dirty = true;
  if (by_player) g.player_changed = true;
}

uint64_t pre_frame_calls() { return g_pre_frame_calls.load(std::memory_order_relaxed); }

// The screenshot provider start() gives the harness, with the renderer as user. True means the
// shot was requested, not that the file is written.
bool harness_screenshot(const char* path, void* user) {
  auto* renderer = static_cast<gfx::Renderer*>(user);
  if (!path || !*path || !renderer) return false;
  // An old file at this path goes first, so it cannot pass for the new shot.
  DeleteFileA(path);
  const std::string name(path);
  const auto trace = back_end_calls().trace_next_frame;
  if (name.find("nvntrace_") != std::string::npos && trace) trace();
  // A new request replaces a pending one, whose shot the harness already
  // counts: it waits for that capture first, a second at most.
  for (int i = 0; i < 200 && renderer->capture_pending(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Also reached when the wait ran out with a capture still pending.
  renderer->request_screenshot(name);
  return true;
}

// The largest single device-local heap, not their sum: heaps of 4096 and 256 MB give 4096 MB.
// Without a device the answer is 0, which cap_render_size takes as unknown.
uint64_t vram_bytes(gfx::Device* device) {
  if (!device || device->physical == VK_NULL_HANDLE) return 0;
  VkPhysicalDeviceMemoryProperties props{};
  vkGetPhysicalDeviceMemoryProperties(device->physical, &props);
  uint64_t largest = 0;
  for (uint32_t i = 0; i < props.memoryHeapCount; ++i)
    if (props.memoryHeaps[i].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT)
      largest = std::max<uint64_t>(largest, props.memoryHeaps[i].size);
  return largest;
}

}  // namespace detail

}  // namespace zolt::play
