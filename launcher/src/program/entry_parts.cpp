// What the entry hands to the rest of the launcher: the managed states and
// the application handle, the command handler in front of the dispatcher,
// launcher.json for the window placement and the update flags, headless
// play, and the main window's minimise and restore for the play flow. The
// self-updater's start-up work comes with its own module.
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "base/json_text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/states.h"
#include "native/cmd_state.h"
#include "play/headless.h"
#include "play/services.h"
#include "program/command_bodies.h"
#include "program/entry.h"
#include "relay/hosting.h"
#include "update/housekeeping.h"
#include "update/installer.h"

namespace launcher {

namespace {

// Events go to the window application, which exists only once the shell has
// built it; until then they are dropped.
class ShellEventSink final : public EventSink {
 public:
  void bind(shell::App& app) { app_.store(&app, std::memory_order_release); }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (shell::App* app = app_.load(std::memory_order_acquire)) app->emit(event, payload);
  }

 private:
  std::atomic<shell::App*> app_{nullptr};
};

// The play flow minimises the main window while the game runs; window
// calls belong on the main thread.
void bind_play_window(shell::App& app) {
  PlayWindow window;
  window.minimize = [&app] {
    app.run_on_main([&app] {
      if (shell::Window* w = main_window(app)) (void)w->minimize();
    });
  };
  window.restore_and_focus = [&app] {
    app.run_on_main([&app] {
      if (shell::Window* w = main_window(app)) (void)w->present();
    });
  };
  set_play_window(std::move(window));
}

// The application handle with its sink, made on first use (the headless
// modes never need it). The sink and the dialogs are bound to the window
// application once one is seen.
class LauncherCore {
 public:
  AppHandle& handle() {
    std::call_once(made_, [this] {
      AppHandleOptions options;
      options.events = events_;
      options.install_commands = install_command_bodies;
      handle_ = std::make_unique<AppHandle>(std::move(options));
    });
    return *handle_;
  }
  AppHandle& handle(shell::App& app) {
    std::call_once(bound_, [&] {
      events_->bind(app);
      set_file_pickers(shell_file_pickers(app));
      bind_play_window(app);
    });
    return handle();
  }

 private:
  std::shared_ptr<ShellEventSink> events_ = std::make_shared<ShellEventSink>();
  std::once_flag made_;
  std::unique_ptr<AppHandle> handle_;
  std::once_flag bound_;
};

using CorePtr = std::shared_ptr<LauncherCore>;

void register_managed_states(const CorePtr& core, shell::StateRegistry& states) {
  // Threads still running at exit end with the process: the handle, whose
  // destructor would wait for them, is never freed in the window mode.
  static auto* const kept = new std::vector<CorePtr>;
  kept->push_back(core);
  AppHandle& h = core->handle();
  states.manage(std::shared_ptr<PlayState>(core, &h.play()));
  states.manage(h.setup());
  states.manage(h.storage());
  states.manage(std::shared_ptr<RelayState>(core, &h.relay()));
  states.manage(std::shared_ptr<RelayLease>(core, &h.relay_lease()));
  states.manage(h.update());
  states.manage(std::shared_ptr<ReleaseStore>(core, &h.releases()));
}

// A core reply answers the page's promise through the shell's reply.
class ShellCallReply final : public CallReply {
 public:
  explicit ShellCallReply(shell::Reply reply) : reply_(std::move(reply)) {}
  void resolve(const nlohmann::ordered_json& value) override { reply_.resolve(value); }
  void reject(const nlohmann::ordered_json& error) override {
    reply_.reject(error.is_string() ? error.get<std::string>() : json_text::dump(error));
  }

 private:
  shell::Reply reply_;
};

bool dispatch_call(LauncherCore& core, shell::Call& call) {
  AppHandle& handle = call.app ? core.handle(*call.app) : core.handle();
  Call c;
  c.name = call.name;
  c.payload = nlohmann::json(call.args);
  c.reply = std::make_shared<ShellCallReply>(call.reply);
  return invoke_dispatcher(handle, std::move(c));
}

SettingsView read_entry_settings(LauncherCore& core, shell::App& app) {
  const Config config = read_launcher_config(core.handle(app));
  SettingsView view;
  view.game_dir = config.game_dir;
  if (config.window) {
    const WindowPlace& w = *config.window;
    view.window = Placement{w.x, w.y, w.width, w.height};
  }
  return view;
}

void save_window_place(LauncherCore& core, shell::App& app, const Placement& place) {
  const WindowPlace next{place.x, place.y, place.width, place.height};
  (void)update_launcher_config(core.handle(app), [&](Config& config) {
    if (config.window == next) return false;
    config.window = next;
    return true;
  });
}

void start_housekeeping_thread(LauncherCore& core, shell::App& app, const fs::path& self) {
  AppHandle& handle = core.handle(app);
  std::shared_ptr<UpdateState> update = handle.update();
  update->housekeeping = true;
  // A finished update leaves through the window shell.
  UpdateSeams seams = update_seams();
  seams.hide_main_window = [&app] {
    app.run_on_main([&app] {
      if (shell::Window* window = main_window(app)) (void)window->minimize();
    });
  };
  seams.exit_app = [&app](int code) { app.exit(code); };
  set_update_seams(std::move(seams));
  const fs::path game_dir = game_dir_from_config(read_launcher_config(handle).game_dir);
  std::thread([update, self, base = bundle_parent_dir(), game_dir] {
    startup_housekeeping(self, base, game_dir, update);
  }).detach();
}

}  // namespace

LauncherParts default_launcher_parts() {
  LauncherParts parts;
  parts.relay_host_main = [](const std::vector<std::string>& args) {
    // The entry passes the program's path first; the relay takes what follows.
    return relay_host_main(std::vector<std::string>(args.empty() ? args.end() : args.begin() + 1, args.end()));
  };
  parts.headless_play = [](const std::optional<fs::path>& game_dir, const fs::path& tools) {
    return headless_play(game_dir, tools);
  };
  auto core = std::make_shared<LauncherCore>();
  parts.register_states = [core](shell::StateRegistry& states) { register_managed_states(core, states); };
  parts.commands = [core](shell::Call& call) { return dispatch_call(*core, call); };
  parts.read_settings = [core](shell::App& app) { return read_entry_settings(*core, app); };
  parts.save_window = [core](shell::App& app, const Placement& place) {
    save_window_place(*core, app, place);
  };
  parts.update_applying = [core](shell::App& app) {
    return core->handle(app).update()->applying.load();
  };
  parts.start_housekeeping = [core](shell::App& app, const fs::path& self) {
    start_housekeeping_thread(*core, app, self);
  };
  return parts;
}

}  // namespace launcher
