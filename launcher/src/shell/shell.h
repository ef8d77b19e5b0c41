// The desktop window shell: one GTK window per label with a web view that
// shows the embedded page, page-to-native commands with JSON arguments and
// results, native-to-page named events, window queries and actions, file
// drops, native dialogs and typed application-wide states. The launcher's
// code sees only this header; GTK and WebKit, and run_app that builds the
// application on them, are the desktop area's (desktop/webview.h), so only a
// program that opens the window loads them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {
struct AppContext;
}

namespace launcher::shell {

// Ordered: records keep the key order their owners give.
using Json = nlohmann::ordered_json;

class App;
class Window;

// A monitor in physical pixels, with its scale factor.
struct Monitor {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  double scale = 1.0;
};

struct PhysicalSize {
  int width = 0;
  int height = 0;
};

struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

// The queries and actions of a window that the launcher's window logic uses,
// apart from the window itself so that logic can run against a fake.
// Sizes and positions are set in logical pixels and reported in physical ones.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Result<std::optional<Monitor>> current_monitor() = 0;
  virtual Result<std::vector<Monitor>> available_monitors() = 0;
  virtual Result<double> scale_factor() = 0;
  virtual Result<PhysicalSize> inner_size() = 0;
  virtual Result<PhysicalPosition> outer_position() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Status maximize() = 0;
  virtual Status set_inner_size(double width, double height) = 0;
  virtual Status set_position(double x, double y) = 0;
  // Runs the script in the page; may be called from any thread.
  virtual Status eval(std::string script) = 0;
};

// The one-shot answer to a page call. Copies share one answer: the first
// resolve or reject settles the page's promise, later ones do nothing. An
// answer dropped unsettled rejects the call, so a page never waits forever.
// Any thread may answer.
class Reply {
 public:
  // Receives (true, value) or (false, error text as a JSON string) once.
  using Settle = std::function<void(bool ok, Json value)>;

  Reply() = default;
  explicit Reply(Settle settle);

  void resolve(Json value) const;
  void reject(std::string text) const;
  bool settled() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One page call as the shell delivers it to the command handler.
struct Call {
  std::string name;  // exactly as the page wrote it
  Json args;         // a JSON object
  App* app = nullptr;
  std::string window_label;  // the calling web view's window
  Reply reply;
};

// Answers true when it takes the call (and then answers it, now or later);
// false leaves it to the shell, which rejects it with "Command {} not found".
using CommandHandler = std::function<bool(Call& call)>;

enum class WindowEventKind { close_requested, resized, destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::resized;
  // Only for close_requested: keeps the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

using WindowEventHandler = std::function<void(App& app, Window& window, WindowEvent& event)>;
using SetupHook = std::function<void(App& app)>;

// A web-view window. Queries and actions run on the main thread; eval and
// emit may be called from any thread.
class Window : public WindowOps {
 public:
  virtual const std::string& label() const = 0;
  virtual Status minimize() = 0;
  virtual Status toggle_maximize() = 0;
  virtual Status start_dragging() = 0;
  virtual Status close() = 0;
  // Brings the window to the front, restoring it when minimised.
  virtual Status present() { return fail("this window cannot come to the front"); }
};

// Typed application-wide states, each registered once before the
// application is built and looked up by type afterwards.
class StateRegistry {
 public:
  template <class T>
  void manage(std::shared_ptr<T> state) {
    if (states_.emplace(std::type_index(typeid(T)), std::move(state)).second) order_.emplace_back(typeid(T));
  }
  // The types in the order they were first registered.
  const std::vector<std::type_index>& order() const { return order_; }
  template <class T>
  std::shared_ptr<T> state() const {
    const auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
  std::vector<std::type_index> order_;
};

// A file or folder picker's options.
struct PickOptions {
  std::string title;
  std::optional<std::string> start;  // folder to open first
  // (name, patterns such as "*.nup") pairs; empty means every file.
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;
};

// The running application. Lives until the process ends; other threads may
// hold a pointer to it.
class App {
 public:
  virtual ~App() = default;

  virtual const AppContext& context() const = 0;
  virtual StateRegistry& states() = 0;
  template <class T>
  std::shared_ptr<T> state() {
    return states().state<T>();
  }

  // The window of that label, or null. Main thread only.
  virtual Window* window(std::string_view label) = 0;

  // Delivers the event to every web view; never blocks and never fails the
  // caller (an event that cannot be built or delivered is dropped).
  virtual void emit(std::string_view name, const Json& payload) = 0;

  // Runs `fn` on the main thread, soon; from the main thread too.
  virtual void run_on_main(std::function<void()> fn) = 0;

  // Ends the event loop with this exit code.
  virtual void exit(int code) = 0;

  // Native dialogs. They block the calling thread until the user answers,
  // so they are for worker threads; none of them may run on the main thread.
  virtual std::optional<std::string> pick_folder(const PickOptions& options) = 0;
  virtual std::optional<std::string> pick_file(const PickOptions& options) = 0;
  virtual void message_dialog(const std::string& title, const std::string& text) = 0;
  virtual bool confirm_dialog(const std::string& title, const std::string& text) = 0;
};

// What the application is built from.
struct AppSpec {
  const AppContext* context = nullptr;
  StateRegistry states;
  CommandHandler commands;
  WindowEventHandler window_events;
  SetupHook setup;
};

// The text of the shell's rejection of an unknown command.
std::string command_not_found_text(std::string_view name);

}  // namespace launcher::shell
