/*
 * Takes a run from the command line to the guest's entry point and on to the process exit code.
 * brv_rt_main checks the start record, settles arguments and game folder, initialises the runtime
 * and lays the command-line values over the settings. It then runs a prepare mode and exits, or
 * checks the game files, starts graphics, loads and links the modules and enters the guest on the
 * calling thread. The order is part of the design: paths are resolved before the directory
 * changes, and the instance lock comes before the log is opened. A step that cannot go on calls
 * die, which reports the reason and ends the process with code 1.
 */
#include "entry/entry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/abi.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/game.h"
#include "core/instance.h"
#include "core/log.h"
#include "core/log_control.h"
#include "core/modules.h"
#include "core/replace.h"
#include "core/shutdown.h"
#include "entry/boot.h"
#include "entry/init.h"
#include "entry/keys.h"
#include "entry/prepare.h"
#include "gamelock/gamelock.h"
#include "games/brv/descriptor.h"
#include "gfx/device.h"
#include "gfx/keys.h"
#include "kernel/keys.h"
#include "kernel/loader.h"
#include "kernel/nso.h"
#include "kernel/nup.h"
#include "kernel/thread.h"
#include "win/thread.h"
#include "nvn/backend.h"
#include "nvn/front/nvn_loader.h"
#include "play/keys.h"
#include "play/play.h"
#include "services/keys.h"
#include "services/services.h"
#include "tt/tt.h"
#include "win/error.h"
#include "win/file.h"
#include "win/host.h"
#include "win/host_forms.h"
#include "win/module.h"
#include "window/platform.h"

namespace zolt {
namespace {

constexpr const char* kEntryTag = "boot";
constexpr const char* kVersion = "dev";
constexpr const char* kProgramId = "0x0100C0DE5EED0000";
constexpr DWORD kPathChars = 32768;
// Ten years: any deadline beyond is a typing mistake, and seconds * 1000
// stays far from overflowing.
constexpr uint64_t kMaxSeconds = 315360000;
// Keeps the parsed --threads value well inside the int it is cast to.
constexpr uint64_t kMaxThreads = 4096;
// The message in check_settings spells this figure out, so the two have to change together.
constexpr int64_t kMaxHostStackMb = 4096;

constexpr const char* kHelp =
    "Usage: brv [options]\n"
    "Starts the game; the Korvane launcher normally does this.\n"
    "\n"
    "  --game FOLDER          game folder (default: BRV_GAME, else the executable's folder)\n"
    "  --exefs PATH           folder or .nup package with the game's modules (default: [fs] exefs)\n"
    "  --ini FILE             settings file (default: brv.ini in the game folder)\n"
    "  --log FILE             log file (default: brv.log in the game folder)\n"
    "  --max-seconds N        end the run after N seconds (exit code 124)\n"
    "  --link MODE            host: the runtime links the modules; rtld: the game does\n"
    "  --headless             draw offscreen, without a window\n"
    "  --window               draw in a window\n"
    "  --no-nvn               start without graphics\n"
    "  --prepare-shaders      build the shader programs ahead of time, then exit\n"
    "  --prepare-pipelines    build the graphics pipelines ahead of time, then exit\n"
    "  --if-needed            with a prepare option: only when the result is out of date\n"
    "  --threads N            worker threads for the prepare options (0: their own choice)\n"
    "  --programs FILE        program list for --prepare-shaders\n"
    "  --version              print the version and exit\n"
    "  --help                 print this text and exit\n";

// Set before start-up when a prepare mode runs: failures then go to the
// launcher as a "prepare: error" line, never to a dialog nobody answers.
bool g_prepare_mode = false;

// Made here, released when the process ends.
struct Graphics {
  std::unique_ptr<gfx::Device> device;
  std::unique_ptr<gfx::Renderer> renderer;
};
// Not deleted, so the raw pointers handed to the back end and to play mode stay valid until the
// process ends. Both members stay null when the run has no graphics, which the screenshot thread
// accepts.
Graphics& graphics() {
  static auto* g = new Graphics;
  return *g;
}

// Resolves against the current directory, so the result depends on being called before or after
// the change to the game folder. If the call fails, or the result does not fit and the needed size
// comes back instead, the path is returned as given.
std::string full_path(const std::string& path) {
  std::string buf(kPathChars, '\0');
  const DWORD n = GetFullPathNameA(path.c_str(), kPathChars, buf.data(), nullptr);
  if (n == 0 || n >= kPathChars) return path;
  buf.resize(n);
  return buf;
}

bool is_file(const std::string& path) {
  const DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// A truncated name comes back with the full buffer size as its length, so that case gives "" just
// like a failure.
std::string executable_path() {
  std::string buf(kPathChars, '\0');
  const DWORD n = GetModuleFileNameA(nullptr, buf.data(), kPathChars);
  buf.resize(n < kPathChars ? n : 0);
  return buf;
}

constexpr const char* kAlreadyRunning =
    "The game is already running from this folder (or its shaders are being prepared). Close that one first.";

// The refusal reaches the running copy's log as one appended error line:
// the launcher reads that log, and opening it as this process's own would
// rotate it away from the copy that writes it.
void append_to_running_log(const std::string& log_path, const char* message) {
  // A non-empty ZOLT_LOG wins over the path passed in.
  const char* env = std::getenv("ZOLT_LOG");
  const std::string path = env && *env ? std::string(env) : log_path;
  std::FILE* f = std::fopen(path.c_str(), "abe");
  if (!f) return;
  const char* name = log_thread_name();
  // Written in the shape of a log line, with time 0 because the running copy's clock is unknown
  // here: "[  0.000000 E t1234 -] boot: The game is already running...".
  const std::string line = strf("[%10.6f %c t%lu %s] %s: %s\n", 0.0, 'E', static_cast<unsigned long>(GetCurrentThreadId()),
                                name && *name ? name : "-", kEntryTag, message);
  // One buffered write on close: an append that lands whole.
  std::fwrite(line.data(), 1, line.size(), f);
  std::fclose(f);
}

// The name is built from the canonical folder and from whether that folder ignores case, so
// different spellings of one folder should meet at one lock. A lock that is held elsewhere ends
// this process; one that cannot be taken at all costs a warning and the run goes on.
void take_instance_lock(const std::string& folder, const std::string& log_path) {
  const std::string canonical = gamelock::canonical_folder(folder);
  const std::string name = gamelock::lock_name(canonical, gamelock::folder_ignores_case(canonical));
  const std::string lock_folder = detail::instance_lock_folder();
  // Stands as the reason when there is no lock folder, since the call that would fill in the error
  // is then skipped.
  std::string error = "no private lock folder under /tmp";
  const detail::InstanceLock lock =
      lock_folder.empty() ? detail::InstanceLock::unavailable : detail::take_instance_lock(lock_folder, name, &error);
  if (lock == detail::InstanceLock::already_running) {
    append_to_running_log(log_path, kAlreadyRunning);
    die("%s", kAlreadyRunning);
  }
  if (lock == detail::InstanceLock::unavailable) {
    logf(LogLevel::warning, kEntryTag, "the single-instance lock cannot be taken (%s): a second copy would not be stopped",
         error.c_str());
    return;
  }
  detail::sweep_instance_locks(lock_folder);
}

// A descriptor with a minimum of 0 files, or the setting switched off, disables the check.
// Unreadable data is reported first, because its counts would say nothing; after that, falling
// short in either files or bytes is enough to refuse.
void check_romfs() {
  const game::GameDescriptor& d = game::info();
  if (d.min_romfs_files == 0 || !setting(keys::kFsRomfsCheck)) return;
  const services::RomfsSummary s = services::romfs_summary();
  if (!s.readable) {
    const std::string text = "The game data (RomFS) cannot be read: " + s.error +
                             ". Choose your game files again in the Korvane launcher (or set [fs] romfs in brv.ini).";
    // The text goes in as an argument and not as the format, because an error or folder name in it
    // may contain a percent sign.
    die("%s", text.c_str());
  }
  if (s.file_count < d.min_romfs_files || s.total_bytes < d.min_romfs_bytes) {
    const std::string text =
        detail::romfs_incomplete_text(d.short_title, services::romfs_dir(), services::romfs_base_dir(), s.file_count,
                                      s.total_bytes, d.version, d.min_romfs_files, d.min_romfs_bytes);
    die("%s", text.c_str());
  }
}

// Creates the window if wanted, then device, renderer, NVN back end and play mode, in that order
// because each later step is given what the earlier ones made. [boot] gfx wins over the [gfx]
// headless fallback, and a value other than "none" or "window" runs headless.
void start_graphics() {
  const std::string fallback = setting(keys::kGfxHeadless) ? "headless" : "window";
  const std::string mode = setting(keys::kBootGfx, fallback.c_str());
  if (mode == "none") {
    play::start({});
    return;
  }
  const bool window = mode == "window";
  play::Display display;
  if (window) {
    display = play::display();
    platform::InitOptions init;
    init.game_controllers = true;
    platform::WindowDesc desc;
    desc.title = game::info().title;
    desc.width = static_cast<uint32_t>(display.width);
    desc.height = static_cast<uint32_t>(display.height);
    desc.resizable = true;
    // The window is not attempted when platform::init fails, and the window must exist before the
    // device that draws to it.
    if (!platform::init(init) || !platform::create_window(desc))
      die("the game window could not be created, so the game cannot start. %s", detail::reason_is_in(log_path()).c_str());
  }

  Graphics& g = graphics();
  gfx::DeviceDesc device_desc;
  device_desc.app_name = "zolt";
  device_desc.headless = window ? 0 : 1;
  std::string error;
  g.device = gfx::Device::create(device_desc, &error);
  if (!g.device) die("graphics device: %s", error.c_str());

  gfx::RendererDesc renderer_desc;
  // Without a window, display still holds its defaults, so its present mode is not consulted.
  renderer_desc.present_mode = window ? static_cast<gfx::PresentMode>(display.present_mode) : gfx::PresentMode::fifo;
  renderer_desc.frames_in_flight = 3;
  renderer_desc.width = static_cast<uint32_t>(setting(keys::kBootHeadlessWidth));
  renderer_desc.height = static_cast<uint32_t>(setting(keys::kBootHeadlessHeight));
  g.renderer = gfx::Renderer::create(*g.device, renderer_desc, &error);
  if (!g.renderer) die("renderer: %s", error.c_str());

  // The back end gets plain pointers; ownership stays with the Graphics object. Frame limiting is
  // passed on only for a window.
  nvn::BackendDesc backend;
  backend.device = g.device.get();
  backend.renderer = g.renderer.get();
  backend.limiter = window ? play::limiter() : nullptr;
  backend.keep_aspect = display.keep_aspect;
  backend.install_entry_points = true;
  if (!nvn::install_backend(backend)) die("NVN back end failed to start (see the log)");
  logf(LogLevel::info, kEntryTag, "NVN back end running on %s (%s)", g.device->props.deviceName,
       window ? "window" : "headless");

  // A headless run starts play mode with the device and renderer too, but without window and
  // overlay.
  play::StartOptions start;
  start.device = g.device.get();
  start.renderer = g.renderer.get();
  start.window = window;
  start.overlay = window;
  play::start(start);
}

// Settings whose values come from a fixed set, and the host stack that every
// guest thread gets: a value outside is said once, not taken silently.
void check_settings() {
  // Repeats the fallback rule of start_graphics, so the warning judges the same value that will be
  // used there.
  const std::string fallback = setting(keys::kGfxHeadless) ? "headless" : "window";
  const std::string gfx = setting(keys::kBootGfx, fallback.c_str());
  const std::string link = setting(keys::kBootLink);
  // These values are reported, not corrected. "windowed" ends up headless because start_graphics
  // compares with "none" and "window" alone, and an unknown link mode ends up as rtld because only
  // "host" is compared.
  for (const std::string& w : {detail::choice_warning("boot", "gfx", gfx, {"window", "headless", "none"}, "headless"),
                               detail::choice_warning("boot", "link", link, {"rtld", "host"}, "rtld")})
    if (!w.empty()) logf(LogLevel::warning, "config", "%s", w.c_str());
  const int64_t stack_mb = setting(keys::kThreadsHostStackMb);
  if (stack_mb > kMaxHostStackMb) {
    const std::string value = std::to_string(stack_mb);
    die("[threads] host_stack_mb = %s is more than a thread's host stack can be (at most 4096 MiB): the game's "
        "threads could not be created. Lower it in brv.ini.",
        value.c_str());
  }
}

// A folder of game files without the modules is said to be that, before the
// RomFS check could blame the RomFS.
void check_exefs_folder(const std::string& exefs) {
  // A package is not a folder of modules: load_modules opens it and load_module reports a module
  // that it lacks.
  if (nup::is_nup(exefs)) return;
  for (const ModuleRow& row : kModules) {
    const std::string path = exefs + "/" + row.name;
    if (!is_file(path))
      die("The game files were not found (%s). Choose your game files in the Korvane launcher (or set [fs] exefs in "
          "brv.ini), then start the game again.",
          path.c_str());
  }
}

// Returns a loaded image or does not return, so callers need no null check. The image comes from
// the opened package when there is one, otherwise from a file in the exefs folder.
Module* load_module(const ModuleRow& row, const std::string& exefs, const nup::Content* package) {
  LoadOptions options;
  options.name = row.name;
  options.base = row.base;
  options.limit = 0x40000000;
  std::string error;
  std::string path;
  Module* image = nullptr;
  if (package) {
    const nup::File* file = nullptr;
    // The search does not stop at the first match, so the last entry with that path is the one
    // loaded.
    for (const nup::File& f : package->exefs)
      if (f.path == row.name) file = &f;
    if (!file) die("The game package %s has no exefs/%s.", exefs.c_str(), row.name);
    std::vector<uint8_t> bytes;
    if (!nup::read_file(exefs, *file, bytes, &error)) die("%s", error.c_str());
    // Used for the error message below: "game.nup:exefs/main" tells the reader which file inside
    // which package failed.
    path = exefs + ":exefs/" + row.name;
    image = module_load_nso_memory(bytes.data(), bytes.size(), options, &error);
  } else {
    path = exefs + "/" + row.name;
    // Asked again at load time, since graphics start-up lies between check_exefs_folder and here
    // and the file may have gone meanwhile.
    if (!is_file(path))
      die("The game files were not found (%s). Choose your game files in the Korvane launcher (or set [fs] exefs in "
          "brv.ini), then start the game again.",
          path.c_str());
    image = module_load_nso_file(path, options, &error);
  }
  if (!image) die("cannot load %s: %s", path.c_str(), error.c_str());
  return image;
}

// Opens a package once and shares it among the modules, then loads and registers them in the order
// of kModules.
void load_modules(const std::string& exefs) {
  std::unique_ptr<nup::Content> package;
  if (nup::is_nup(exefs)) {
    package = std::make_unique<nup::Content>();
    std::string error;
    if (!nup::open(exefs, *package, &error)) die("The game package cannot be used: %s", error.c_str());
  }
  for (const ModuleRow& row : kModules) {
    Module* image = load_module(row, exefs, package.get());
    // Both pointers are dereferenced below, so a row that lacks either is refused first.
    if (!row.descriptor || !row.abi) die("lifted module %s refused: %s", row.name, "the start record has no descriptor");
    // The lifted functions belong to the base recorded in their descriptor; mapped elsewhere,
    // guest addresses would no longer match them.
    if (image->base != row.descriptor->base)
      die("module %s is mapped at a base different from the one the library was lifted for", row.name);
    // Registration can still refuse the library, and its own message then says why.
    const RegResult r = nxmodule_register(image, row.descriptor, *row.abi);
    if (r.status != RegStatus::ok) die("lifted module %s refused: %s", row.name, r.message.c_str());
  }
}

// Sends guest calls of the exported function to the host's implementation by registering that
// function at the export's guest address. It runs after loading, because the address is looked up
// among the modules, and before linking. When either the export or the host function is not found,
// nothing is registered.
void replace_bootstrap_loader() {
  constexpr const char* kBootstrap = "nvnBootstrapLoader";
  module_override_symbol(kBootstrap);
  const uint64_t at = nxmodule_find_export(kBootstrap, nullptr);
  const LiftedFn fn = hle_lookup(kBootstrap);
  if (at && fn) fn_register(at, fn);
}

// The end of a run: the monitors stop; a harness run that shutdown cut
// short ends with its verdict's code, not the guest's.
uint32_t run_down(uint32_t guest_code) {
  shutdown();
  // Read after shutdown has run. A positive harness code replaces the guest's, so harness 3 with
  // guest 0 gives 3; 0 or a negative value leaves the guest's code.
  const int harness = tt::exit_code();
  return harness > 0 ? static_cast<uint32_t>(harness) : guest_code;
}

// The game ended the process itself: play mode stops first, as on return.
uint32_t exit_work(uint32_t guest_code) {
  play::stop();
  return run_down(guest_code);
}

// Turns the calling thread into the guest's main thread, whose context must exist before registers
// can be set.
[[noreturn]] void run_game() {
  const uint64_t stack = static_cast<uint64_t>(setting(keys::kBootMainStackKb)) * 1024;
  const uint32_t handle = kernel::main_thread_adopt(stack, "main");
  if (handle == 0) die("cannot create the main thread");
  Ctx* ctx = kernel::current_ctx();
  // The first row of kModules has to be the module that holds the start code, since its base is
  // taken as the entry point.
  const uint64_t entry = kModules[0].base;
  // Checked up front, so that game libraries without an entry function give a clear message
  // instead of a failed dispatch.
  if (!fn_lookup(entry)) die("the lifted rtld has no function at its entry: rebuild the game libraries");
  // The entry function receives 0 in x0 and the thread handle in x1. x30 is the AArch64 link
  // register; 0 means there is no guest caller to return to.
  ctx->x[0] = 0;
  ctx->x[1] = handle;
  ctx->x[30] = 0;
  logf(LogLevel::info, kEntryTag, "entering %s at 0x%llx (x1 = main thread handle 0x%x)", "rtld",
       static_cast<unsigned long long>(entry), handle);
  dispatch_call(ctx, entry);

  const uint64_t x0 = ctx->x[0];
  logf(LogLevel::info, kEntryTag, "the entry function returned (x0 = 0x%llx): ending the process",
       static_cast<unsigned long long>(x0));
  // Play mode stops while the main guest thread still exists; the thread is released afterwards,
  // and run_down follows as the last step.
  play::stop();
  kernel::main_thread_release();
  // Guest and service threads may still run: the process ends here rather
  // than through static destructors under their feet.
  end_process(run_down(static_cast<uint32_t>(x0 & 0xFF)));
}

}  // namespace

// Ends the process and does not return. Both arguments are always passed on, which works for
// formats with fewer placeholders because printf-style formatting ignores the surplus; a null
// argument prints as nothing.
void die(const char* format, const char* a, const char* b) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
  const std::string message = strf(format, a ? a : "", b ? b : "");
#pragma GCC diagnostic pop
  // Standard error gets the "brv: " line alone, not the log's echo too.
  log_write_file_only(LogLevel::error, kEntryTag, message.c_str());
  // Flushed before any other output, so the message is in the file even while the dialog below
  // waits for an answer.
  log_flush();
  std::fprintf(stderr, "brv: %s\n", message.c_str());
  std::fflush(stderr);
  if (g_prepare_mode) {
    std::printf("prepare: error %s\n", message.c_str());
    std::fflush(stdout);
  } else if (zwin::host_message_box_is_dialog()) {
    // Elsewhere the message box is standard error and the log, which
    // already hold the message: showing it would say it three times.
    // Only the dialog is bounded; the log and standard error keep the whole text.
    char boxed[1024];
    std::snprintf(boxed, sizeof boxed, "%s", message.c_str());
    const char* title = game::info().title;
    MessageBoxA(nullptr, boxed, title ? title : "", MB_ICONERROR);
  }
  // Code 1 marks a failed start, apart from 2 for bad arguments, 3 for a mismatched start record
  // and 124 for the deadline.
  end_process(1);
}

namespace detail {

// Accepts digits alone: signs, spaces and empty text are refused, leading zeros are fine, and *out
// is written only on success. max must be at least 9, or max - digit would wrap for a large digit.
bool parse_whole(const std::string& text, uint64_t max, uint64_t* out) {
  // The largest 64-bit value has 20 digits, so longer text is refused unread.
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so v cannot pass max or overflow. With max 4096 and v 409, a digit
    // 6 gives a bound of 409 and passes; a digit 7 gives 408 and is refused.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// On false exactly one of args.error and args.unknown says why, and brv_rt_main tests error first.
// Fields already filled in by earlier arguments keep their values.
bool parse_command_line(int argc, char** argv, EntryArgs& args) {
  // Options that take a value, and what that value is called when it is
  // missing: a known option standing last is said to lack its value, not to
  // be unknown; a number that is not one is refused rather than read as 0.
  static const std::pair<const char*, const char*> kValued[] = {
      {"--game", "a folder"},  {"--exefs", "a folder or package"}, {"--ini", "a settings file"},
      {"--log", "a log file"}, {"--max-seconds", "a number of seconds"}, {"--link", "a mode (host or rtld)"},
      {"--threads", "a count"}, {"--programs", "a program list file"},
  };
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    const bool has_value = i + 1 < argc;
    // Steps i past the value, so it may be called once per option and only when has_value holds.
    // The next argument is taken as it is: "--game --headless" names a folder called "--headless".
    auto value = [&]() -> std::string { return argv[++i] ? argv[i] : ""; };
    if (!has_value) {
      for (const auto& [name, what] : kValued) {
        if (arg == name) {
          args.error = arg + " needs " + what;
          return false;
        }
      }
    }
    // The has_value test can only fail on the last argument, and there the loop above has already
    // returned for options that need a value.
    if (arg == "--game" && has_value) {
      args.game = value();
    } else if (arg == "--exefs" && has_value) {
      args.exefs = value();
      args.exefs_explicit = true;
    } else if (arg == "--ini" && has_value) {
      args.ini = value();
      args.has_ini = true;
    } else if (arg == "--log" && has_value) {
      args.log = value();
      args.has_log = true;
    } else if (arg == "--max-seconds" && has_value) {
      const std::string text = value();
      uint64_t seconds = 0;
      if (!parse_whole(text, kMaxSeconds, &seconds)) {
        args.error = "--max-seconds wants whole seconds from 0 to " + std::to_string(kMaxSeconds) + ", not '" + text + "'";
        return false;
      }
      // Settings of the [boot] section are collected as pairs, because they can be applied only
      // after init. They keep their order, so "--headless --window" sets gfx twice, window last.
      args.boot.emplace_back("max_seconds", std::to_string(seconds));
    } else if (arg == "--link" && has_value) {
      args.boot.emplace_back("link", value());
    } else if (arg == "--version") {
      // Returns at once, as --help does, so arguments after it are not looked at.
      args.version = true;
      return true;
    } else if (arg == "--help" || arg == "-h") {
      args.help = true;
      return true;
    } else if (arg == "--prepare-shaders") {
      args.prepare_shaders = true;
    } else if (arg == "--prepare-pipelines") {
      args.prepare_pipelines = true;
    } else if (arg == "--if-needed") {
      args.if_needed = true;
    } else if (arg == "--threads" && has_value) {
      const std::string text = value();
      uint64_t threads = 0;
      if (!parse_whole(text, kMaxThreads, &threads)) {
        args.error = "--threads wants a whole number from 0 to " + std::to_string(kMaxThreads) + ", not '" + text + "'";
        return false;
      }
      args.threads = static_cast<int>(threads);
    } else if (arg == "--programs" && has_value) {
      args.programs = value();
    } else if (arg == "--no-nvn") {
      args.boot.emplace_back("nvn", "0");
    } else if (arg == "--headless") {
      args.boot.emplace_back("gfx", "headless");
    } else if (arg == "--window") {
      args.boot.emplace_back("gfx", "window");
    } else {
      args.unknown = arg;
      return false;
    }
  }
  return true;
}

// Prefers the path the program was started by when it holds a separator, and the executable's own
// path otherwise. "/games/brv/brv" gives "/games/brv", and "brv" with an empty executable path
// gives ".".
std::string started_folder(const char* started_as, const std::string& executable) {
  const std::string given = started_as ? started_as : "";
  const std::string& path = given.find_first_of("\\/") != std::string::npos ? given : executable;
  const size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) return ".";
  // A separator in first place is the root itself, so "/brv" gives "/" and not an empty string.
  return cut == 0 ? path.substr(0, 1) : path.substr(0, cut);
}

// The path is made absolute because the reader of the message does not know the process's current
// directory.
std::string reason_is_in(const char* log_file) {
  if (log_file && *log_file) return std::string("The reason is in ") + full_path(log_file) + ".";
  return "The reason is in the lines above.";
}

// An empty result means the value is allowed; the comparison is exact, so case counts. It only
// words the warning, for example "[boot] link = 'hst' is not one of rtld, host: using rtld", so
// `used` has to name what the code reading the setting really falls back to.
std::string choice_warning(const char* section, const char* key, const std::string& value,
                           std::initializer_list<const char*> allowed, const char* used) {
  for (const char* a : allowed)
    if (value == a) return {};
  std::string list;
  for (const char* a : allowed) list += (list.empty() ? "" : ", ") + std::string(a);
  return strf("[%s] %s = '%s' is not one of %s: using %s", section, key, value.c_str(), list.c_str(), used);
}

// Sizes are shown in decimal gigabytes, so 5,250,000,000 bytes reads 5.25 GB. The base folder
// appears after " over " only when there is one, and null titles or versions print as nothing.
std::string romfs_incomplete_text(const char* short_title, const std::string& romfs, const std::string& base,
                                  uint32_t files, uint64_t bytes, const char* version, uint32_t min_files,
                                  uint64_t min_bytes) {
  return strf(
      "Your game data is incomplete, so %s cannot start: the RomFS in %s%s%s has %u files (%.2f GB), version %s has "
      "%u (%.2f GB).\n\nThis happens when the update is dumped without the base game's files under it (an update "
      "only holds the files it changes), or when a copy of the romfs folder stopped early. Choose your game files "
      "again in the Korvane launcher: with the base game in the same dump (base/romfs next to updates/) it adds the "
      "missing files itself. Otherwise dump the game again with the update merged into the base game.",
      short_title ? short_title : "", romfs.c_str(), base.empty() ? "" : " over ", base.c_str(), files,
      static_cast<double>(bytes) / 1e9, version ? version : "", min_files, static_cast<double>(min_bytes) / 1e9);
}

}  // namespace detail
}  // namespace zolt

using namespace zolt;

// Does not return once the guest is entered; the plain returns are 0 for help and version, 2 for
// bad arguments and 3 for a start record of another size or version. The record is checked before
// its other contents are used, since a mismatched one may be laid out differently.
extern "C" int brv_rt_main(int argc, char** argv, const StartRecord* start) {
  if (!start || start->size != kStartRecordSize || start->version != kStartRecordVersion) {
    MessageBoxA(nullptr, "brv.exe and brv_rt.dll come from different releases. Run the launcher's Set up again.",
                "Brenvia", MB_ICONERROR);
    return 3;
  }
  modules_from_start(*start);
  // A game executable that registered its own descriptor keeps it.
  if (!game::registered()) zolt_register_game_brv();
  const game::GameDescriptor& game_info = game::info();

  detail::EntryArgs args;
  // The environment is read before the command line, so --exefs and --game replace BRV_EXEFS and
  // BRV_GAME. exefs_explicit remembers that either source named the modules, in which case the
  // [fs] exefs setting is not consulted later.
  const char* env_exefs = std::getenv("BRV_EXEFS");
  args.exefs = env_exefs ? env_exefs : "exefs";
  args.exefs_explicit = env_exefs != nullptr;
  if (const char* env_game = std::getenv("BRV_GAME")) args.game = env_game;
  if (!detail::parse_command_line(argc, argv, args)) {
    if (!args.error.empty())
      std::fprintf(stderr, "brv: %s (see brv --help)\n", args.error.c_str());
    else
      std::fprintf(stderr, "brv: unknown argument %s\n", args.unknown.c_str());
    return 2;
  }
  if (args.help) {
    std::fputs(kHelp, stdout);
    std::fflush(stdout);
    return 0;
  }
  if (args.version) {
    std::printf("brv %s\n", kVersion);
    std::fflush(stdout);
    return 0;
  }
  if (args.prepare_shaders || args.prepare_pipelines) {
    // Has to happen before init, which is asked to start the watchdog; the last argument
    // overwrites a value already in the environment.
    setenv("ZOLT_DIAG_WATCHDOG_SECONDS", "0", 1);
    g_prepare_mode = true;
  }

  // The game folder.
  std::string folder;
  if (!args.game.empty()) {
    folder = full_path(args.game);
  } else {
    // Without --game or BRV_GAME the executable's folder counts as the game folder only if it
    // holds exefs/main or the game's settings file. Otherwise folder stays empty, and the
    // directory change, the instance lock and the default log are skipped.
    const std::string exe_folder = full_path(detail::started_folder(argc > 0 ? argv[0] : nullptr, executable_path()));
    const char* settings = game_info.settings_file;
    if (is_file(exe_folder + "/exefs/main") || (settings && *settings && is_file(exe_folder + "/" + settings)))
      folder = exe_folder;
  }

  std::string ini = args.ini;
  std::string log = args.log;
  bool has_ini = args.has_ini;
  bool has_log = args.has_log;
  if (!folder.empty()) {
    // Relative paths the user gave are meant from the starting directory, so they are made
    // absolute before it changes: "--ini a.ini" given in /home/me stays /home/me/a.ini. The
    // default exefs is not explicit and stays relative, which lands it in the game folder.
    if (args.exefs_explicit) args.exefs = full_path(args.exefs);
    if (has_ini) ini = full_path(ini);
    if (has_log) log = full_path(log);
    if (!SetCurrentDirectoryA(folder.c_str())) die("cannot use the game folder %s", folder.c_str());
    if (!has_log) {
      log = "brv.log";
      has_log = true;
    }
    // Taken before init opens the log, so a refused second copy does not disturb the log of the
    // running one.
    if (!std::getenv("ZOLT_ALLOW_MULTIPLE")) take_instance_lock(folder, log);
    const char* settings = game_info.settings_file;
    // The settings file in the game folder comes last, after --ini and ZOLT_INI. Its bare name
    // works here because the current directory is already the game folder.
    if (!has_ini && !std::getenv("ZOLT_INI") && settings && *settings && is_file(settings)) {
      ini = settings;
      has_ini = true;
    }
  }

  InitOptions init_options;
  // The options point into ini and log, so both strings must stay unchanged until init has
  // returned.
  init_options.ini_path = has_ini ? ini.c_str() : nullptr;
  init_options.log_path = has_log ? log.c_str() : nullptr;
  init_options.default_log_path = folder.empty() ? nullptr : "brv.log";
  init_options.crash = init_options.watchdog = init_options.memguard = true;
  init_options.address_space = init_options.host_symbols = init_options.services = init_options.cache_env = true;
  if (!init(init_options)) die("runtime start-up failed (address-space layout)");
  // From here on, a process exit asked for by the guest can stop play mode and the monitors
  // through exit_work.
  set_exit_work(exit_work);

  // Applied after init, so that command-line values are set on top of those read from the settings
  // file.
  for (const auto& [key, value] : args.boot) config_set("boot", key.c_str(), value.c_str());
  // The romfs folder inside the game folder is a default, used only when the setting was not
  // given.
  if (!folder.empty() && !setting_given(keys::kFsRomfs)) config_set("fs", "romfs", "romfs");
  // The module path is settled here and written back, so code that reads [fs] exefs later sees the
  // path really used.
  if (!args.exefs_explicit) args.exefs = setting(keys::kFsExefs);
  config_set("fs", "exefs", args.exefs.c_str());
  config_set("process", "program_id", kProgramId);

  logf(LogLevel::info, kEntryTag, "brv %s (Korvane)", kVersion);
  logf(LogLevel::info, kEntryTag, "Tovanel Brenvia %s: exefs '%s'", game_info.version ? game_info.version : "",
       args.exefs.c_str());

  // The prepare modes end the process here, before the game files are checked and before a window
  // or guest exists. When both are asked for, only the shaders are built.
  if (args.prepare_shaders) end_process(static_cast<uint32_t>(prepare_shaders_main(args.if_needed, args.threads, args.programs)));
  if (args.prepare_pipelines) end_process(static_cast<uint32_t>(prepare_pipelines_main(args.if_needed, args.threads)));

  // The file checks come before graphics, so a wrong folder is reported without a window opening
  // first.
  check_settings();
  check_exefs_folder(args.exefs);
  check_romfs();
  // Play mode is started with or without graphics, which matches the play::stop on both ways out
  // of a run.
  if (setting(keys::kBootNvn)) {
    nvn::front::install();
    start_graphics();
  } else {
    play::start({});
  }

  load_modules(args.exefs);
  if (setting(keys::kBootNvn)) replace_bootstrap_loader();
  // With "host" the runtime resolves the links between the modules now; otherwise the guest's own
  // rtld does so once it runs, and the modules are only protected here.
  if (setting(keys::kBootLink) == "host") {
    if (!module_link_all()) die("linking the modules failed (see the log)");
  } else {
    module_protect_all();
  }

  // The boot aids start last, so their clocks leave out loading time: with --max-seconds 60 the
  // guest gets about 60 s from this point.
  const std::string press = setting(keys::kBootPress);
  if (!press.empty()) boot_start_presses(press);
  // The renderer is null in a run without graphics; the thread still starts, but its requests do
  // nothing.
  if (setting(keys::kBootScreenshotAt) > 0) boot_start_screenshots(graphics().renderer.get());
  const int64_t max_seconds = setting(keys::kBootMaxSeconds);
  if (max_seconds > 0) boot_start_deadline(static_cast<uint64_t>(max_seconds) * 1000);

  run_game();
}
