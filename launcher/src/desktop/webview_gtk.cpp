// The window shell on GTK 3 and WebKitGTK 4.1: the embedded assets over the
// "korvane" scheme, page calls through a script message handler, events and
// answers through evaluate_javascript, file drops, native dialogs.
#include "desktop/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/paths.h"
#include "shell/app.h"
#include "shell/assets.h"
#include "shell/page_ipc.h"
#include "shell/shell.h"

namespace launcher::shell {
namespace {

namespace fs = std::filesystem;

constexpr char kScheme[] = "korvane";
// Spelled out with the same scheme name as kScheme, and the two must stay in step: pages are
// loaded from this prefix, navigation is held to it and messages are taken only under it. The
// closing slash matters to the prefix tests, since without it a host whose name merely begins with
// "localhost" would match too.
constexpr char kPageOrigin[] = "korvane://localhost/";
// The signal detail in GtkWin's constructor repeats this name as a literal, so a change here alone
// would leave the page's messages without a handler.
constexpr char kMessageHandler[] = "brv";

class GtkApp;

// Runs a queued function on the main loop and frees it.
gboolean run_queued(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// Runs as the destroy notify of the source, after run_queued has returned, so the function object
// outlives its own call and is freed once.
void free_queued(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// One top-level window with its web view. GTK's signals reach it as a raw pointer given as user
// data, while work queued from other threads names it by id and looks it up again, because the
// window may be gone by the time that work runs. Apart from eval, the methods call GTK directly
// and so belong on the main thread.
class GtkWin final : public Window {
 public:
  GtkWin(GtkApp& app, const WindowConfig& config, int id);
  // Nothing is freed here: GTK owns the widgets, and the object is deleted only after the
  // toplevel's destroy signal has been handled.
  ~GtkWin() override = default;

  const std::string& label() const override { return label_; }
  int id() const { return id_; }
  GtkWindow* gtk_window() const { return GTK_WINDOW(window_); }
  WebKitWebView* view() const { return view_; }

  Result<std::optional<Monitor>> current_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;
  Result<double> scale_factor() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<bool> is_maximized() override;
  Result<bool> is_minimized() override;
  Status maximize() override;
  Status set_inner_size(double width, double height) override;
  Status set_position(double x, double y) override;
  Status eval(std::string script) override;
  Status minimize() override;
  Status toggle_maximize() override;
  Status start_dragging() override;
  Status close() override;
  Status present() override;

  // Main thread only.
  void eval_now(const std::string& script);
  // The page's web process ended: the page opens again where it was, once;
  // a second end soon after is said in a native message instead.
  void web_process_ended(WebKitWebProcessTerminationReason reason);
  // The page's own origin is the only one whose messages are taken.
  bool page_is_ours() const;

  // File-drop state: GTK sends drag-leave before drag-drop, so a leave is
  // only reported when no drop follows it.
  bool dragging = false;
  // Set from drag-drop until the dropped data arrives. While it is set a leave timer that fires
  // stays silent, so the page is not told of a leave for files that were in fact dropped.
  bool dropping = false;
  // Source id of the pending leave report, 0 when there is none. Whoever removes the source, or
  // runs as it, also resets this, because a finished id must not be passed to g_source_remove.
  guint leave_timer = 0;
  PhysicalSize last_size{};

 private:
  GtkApp& app_;
  std::string label_;
  std::string url_;
  int id_;
  // Empty until the page has been reloaded once, so the first end of the web process always leads
  // to a reload.
  std::optional<std::chrono::steady_clock::time_point> last_reload_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// The application object: it owns the windows, serves the embedded files, routes the page's
// messages to commands, window operations and dialogs, and brings work from other threads onto the
// GTK thread. Callbacks keep plain pointers to it, which holds because run_app never deletes it.
class GtkApp final : public App {
 public:
  // The constructing thread is remembered as the main thread, so the object has to be built on the
  // thread that will run the GTK loop. The dialog methods and eval choose between waiting,
  // queueing and running directly by this id.
  explicit GtkApp(AppSpec spec) : spec_(std::move(spec)), main_thread_(std::this_thread::get_id()) {}

  const AppContext& context() const override { return *spec_.context; }
  StateRegistry& states() override { return spec_.states; }
  Window* window(std::string_view label) override {
    for (auto& [id, w] : windows_) {
      if (w->label() == label) return w.get();
    }
    return nullptr;
  }
  GtkWin* window_by_id(int id) {
    const auto it = windows_.find(id);
    return it == windows_.end() ? nullptr : it->second.get();
  }

  void emit(std::string_view name, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override {
    // On the main thread with the loop running, GLib calls the function before this returns; from
    // another thread it queues the function and returns at once. Callers therefore cannot count on
    // the work being put off, nor on it being done when they get control back. The heap copy
    // belongs to the source and goes through free_queued.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_queued,
                               new std::function<void()>(std::move(fn)), free_queued);
  }
  void exit(int code) override {
    // The code is stored on the main thread, where run reads it after the loop ends. The running_
    // test is there because gtk_main_quit needs a loop to quit; without one only the code is kept.
    run_on_main([this, code] {
      exit_code_ = code;
      if (running_) gtk_main_quit();
    });
  }

  std::optional<std::string> pick_folder(const PickOptions& options) override {
    return pick(options, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  }
  std::optional<std::string> pick_file(const PickOptions& options) override {
    return pick(options, GTK_FILE_CHOOSER_ACTION_OPEN);
  }
  void message_dialog(const std::string& title, const std::string& text) override;
  // Shows a message dialog without blocking; `done` gets whether OK was chosen.
  void show_message(const std::string& title, const std::string& text, bool ask,
                    std::function<void(bool)> done);
  bool confirm_dialog(const std::string& title, const std::string& text) override;

  Result<int> run();

  WebKitWebContext* web_context() const { return web_context_; }
  const AppSpec& spec() const { return spec_; }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  void open_window(const WindowConfig& config);
  void window_destroyed(int id);
  void handle_message(GtkWin& win, const std::string& text);
  void window_event(GtkWin& win, WindowEvent& event) {
    if (spec_.window_events) spec_.window_events(*this, win, event);
  }
  void serve(WebKitURISchemeRequest* request);

 private:
  std::optional<std::string> pick(const PickOptions& options, GtkFileChooserAction action);
  void window_request(GtkWin& win, const PageMessage& m, const Reply& reply);

  AppSpec spec_;
  std::thread::id main_thread_;
  WebKitWebContext* web_context_ = nullptr;
  // Ordered by id, and ids only count up, so begin() is the oldest window still open; dialogs take
  // that one as their parent. An entry disappears as soon as its window is destroyed, slightly
  // before the object itself is deleted.
  std::map<int, std::unique_ptr<GtkWin>> windows_;
  int next_window_id_ = 1;
  int exit_code_ = 0;
  bool running_ = false;
};

// --- windows -----------------------------------------------------------------

Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  // GDK reports geometry in application pixels, and Monitor carries device pixels, so position and
  // size are multiplied alike. A monitor at x 1920 with 1920 by 1080 application pixels and scale
  // 2 comes out as x 3840, 3840 by 2160.
  const int scale = gdk_monitor_get_scale_factor(m);
  return Monitor{r.x * scale, r.y * scale, r.width * scale, r.height * scale, double(scale)};
}

// Has three outcomes: an error while the widget has no GDK window yet, an empty value when GDK
// knows no monitor for the window, and otherwise the monitor.
Result<std::optional<Monitor>> GtkWin::current_monitor() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return fail("the window is not shown");
  GdkMonitor* m = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(monitor_info(m));
}

Result<std::vector<Monitor>> GtkWin::available_monitors() {
  GdkDisplay* display = gtk_widget_get_display(window_);
  std::vector<Monitor> out;
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    if (GdkMonitor* m = gdk_display_get_monitor(display, i)) out.push_back(monitor_info(m));
  }
  return out;
}

Result<double> GtkWin::scale_factor() { return double(gtk_widget_get_scale_factor(window_)); }

// GTK gives the size in application pixels, and the scale factor turns it into device pixels: 1000
// by 700 at scale 2 is reported as 2000 by 1400. set_inner_size takes the unscaled unit, so a size
// read here must be divided by the scale before it is passed back.
Result<PhysicalSize> GtkWin::inner_size() {
  int w = 0, h = 0;
  gtk_window_get_size(gtk_window(), &w, &h);
  const int s = gtk_widget_get_scale_factor(window_);
  return PhysicalSize{w * s, h * s};
}

Result<PhysicalPosition> GtkWin::outer_position() {
  int x = 0, y = 0;
  gtk_window_get_position(gtk_window(), &x, &y);
  const int s = gtk_widget_get_scale_factor(window_);
  return PhysicalPosition{x * s, y * s};
}

Result<bool> GtkWin::is_maximized() { return bool(gtk_window_is_maximized(gtk_window())); }

Result<bool> GtkWin::is_minimized() {
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // The state bits live on the GDK window, which exists only once the widget is realized; before
  // that there is no answer to give.
  if (!gdk) return fail("the window is not shown");
  return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Status GtkWin::maximize() {
  gtk_window_maximize(gtk_window());
  return {};
}

Status GtkWin::set_inner_size(double width, double height) {
  // Written as a negated test so that NaN is refused as well: every comparison with NaN is false,
  // whereas width < 1 would let it through to the int conversion.
  if (!(width >= 1 && height >= 1)) return fail("invalid window size");
  gtk_window_resize(gtk_window(), int(width + 0.5), int(height + 0.5));
  return {};
}

Status GtkWin::set_position(double x, double y) {
  // The int conversion cuts towards zero, so the half is added away from zero to round to the
  // nearest pixel: 10.6 becomes 11.1 and then 11, and -10.6 becomes -11.1 and then -11. Negative
  // positions are ordinary with a monitor left of or above the first.
  gtk_window_move(gtk_window(), int(x < 0 ? x - 0.5 : x + 0.5), int(y < 0 ? y - 0.5 : y + 0.5));
  return {};
}

// May be called from any thread. Off the main thread success only means that the script was
// queued: a window that closes first drops it silently, and errors inside the script are not
// reported in either case.
Status GtkWin::eval(std::string script) {
  if (app_.on_main_thread()) {
    eval_now(script);
    return {};
  }
  GtkApp* app = &app_;
  // The id is captured instead of this, since the window can be destroyed between queueing and
  // running; window_by_id then gives null and nothing is touched.
  const int id = id_;
  app_.run_on_main([app, id, script = std::move(script)] {
    if (GtkWin* w = app->window_by_id(id)) w->eval_now(script);
  });
  return {};
}

void GtkWin::eval_now(const std::string& script) {
  // The length is passed, so the script need not end at a NUL. The null world name means the
  // page's own script world, where its functions can be reached, and with no callback the result
  // is dropped.
  webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

// Within this time of the last reload a second end of the web process is
// taken for one that would repeat.
constexpr std::chrono::seconds kReloadAgainAfter{60};

const char* termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "it used more memory than allowed";
    default: return "it was ended";
  }
}

fs::path window_log_path() { return launcher::data_dir() / "launcher.log"; }

// Handles the end of the page's web process in one of two ways. The first end, or one long after
// the last reload, is logged and the page is loaded again at the same place. An end soon after a
// reload is logged, the view is hidden and a message is shown whose closing asks the window to
// close.
void GtkWin::web_process_ended(WebKitWebProcessTerminationReason reason) {
  const auto now = std::chrono::steady_clock::now();
  const char* uri = webkit_web_view_get_uri(view_);
  // The fragment names the page that was open. It is used twice: without the '#' for the log line,
  // and with it at the end of the new address.
  const char* hash = uri ? std::strchr(uri, '#') : nullptr;
  const std::string page = hash ? hash + 1 : "";
  const fs::path log = window_log_path();
  // The folder may not exist yet on a first start. A failure is ignored through ec, because a
  // missing log must not keep the page from coming back.
  std::error_code ec;
  fs::create_directories(log.parent_path(), ec);
  Log window_log(log);
  // The gap is measured from the last reload on the steady clock, so changes to the system time do
  // not matter. With a reload at second 0, an end at second 59 counts as a repeat, while one at
  // second 60 reloads again and starts a new period.
  const bool again = last_reload_ && now - *last_reload_ < kReloadAgainAfter;
  if (again) {
    window_log.append(std::string("The window's web process ended again (") + termination_text(reason) +
                      "); the page is not opened again.");
    const std::string text = "The launcher's page stopped twice within a short time, so it is not opened again. "
                             "Start the launcher again to go on. What happened is in " +
                             slash_path_text(log) + ".";
    // The ended page would stay on the screen as it was last drawn, with
    // what it said then (the first end's notice among it): the window shows
    // nothing of it behind the message.
    gtk_widget_hide(GTK_WIDGET(view_));
    GtkApp* app = &app_;
    const int id = id_;
    app_.show_message(app_.context().identity.product_name, text, false, [app, id](bool) {
      // Looked up by id because the window can go while the message is open. close acts as a
      // user's close, so the window-event handler is asked here as well.
      if (GtkWin* w = app->window_by_id(id)) (void)w->close();
    });
    return;
  }
  // Set before loading, so that a process which dies while loading this very page already counts
  // as a repeat and cannot cause an endless series of reloads.
  last_reload_ = now;
  window_log.append(std::string("The window's web process ended (") + termination_text(reason) +
                    "); the page was opened again" + (page.empty() ? "" : " on " + page) + ".");
  // The page reads where it was from the fragment and what happened from
  // the query.
  const std::string again_uri = std::string(kPageOrigin) + url_ + "?after=crash" + (hash ? hash : "");
  webkit_web_view_load_uri(view_, again_uri.c_str());
}

bool GtkWin::page_is_ours() const {
  const char* uri = webkit_web_view_get_uri(view_);
  // A view that has not loaded anything may have no address, and that counts as not ours.
  return uri && g_str_has_prefix(uri, kPageOrigin);
}

Status GtkWin::minimize() {
  gtk_window_iconify(gtk_window());
  return {};
}

Status GtkWin::toggle_maximize() {
  if (gtk_window_is_maximized(gtk_window())) {
    gtk_window_unmaximize(gtk_window());
  } else {
    gtk_window_maximize(gtk_window());
  }
  return {};
}

Status GtkWin::start_dragging() {
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  // A seat can lack a pointer, for example on a touch-only system, and the drag needs a position
  // to start from.
  if (!pointer) return fail("no pointer to drag the window with");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Button 1 is the one taken to be held, and x and y are root coordinates, as this call expects.
  // Outside the handling of a GDK event gtk_get_current_event_time gives GDK_CURRENT_TIME.
  gtk_window_begin_move_drag(gtk_window(), 1, x, y, gtk_get_current_event_time());
  return {};
}

Status GtkWin::present() {
  // Deiconify comes first so that a minimised window is restored and not merely asked to take the
  // focus.
  gtk_window_deiconify(gtk_window());
  gtk_window_present(gtk_window());
  return {};
}

Status GtkWin::close() {
  // As a user's close: the window-event handler may still keep it open.
  gtk_window_close(gtk_window());
  return {};
}

// --- GTK signal handlers -------------------------------------------------------

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  WindowEvent event;
  event.kind = WindowEventKind::close_requested;
  GtkApp& app = *static_cast<GtkApp*>(g_object_get_data(G_OBJECT(win->gtk_window()), "brv-app"));
  app.window_event(*win, event);
  return event.close_prevented ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  GtkApp& app = *static_cast<GtkApp*>(g_object_get_data(G_OBJECT(widget), "brv-app"));
  WindowEvent event;
  event.kind = WindowEventKind::destroyed;
  // The event goes out while the window is still in the application's map, so a handler can still
  // find it by label; window_destroyed removes it right after.
  app.window_event(*win, event);
  app.window_destroyed(win->id());
}

// Tells the application's handler first and then the page, which gets the size in device pixels.
// It does not touch last_size, so it reports even when only the window state changed.
void report_resize(GtkWin& win) {
  const auto size = win.inner_size();
  if (!size) return;
  GtkApp& app = *static_cast<GtkApp*>(g_object_get_data(G_OBJECT(win.gtk_window()), "brv-app"));
  WindowEvent event;
  event.kind = WindowEventKind::resized;
  app.window_event(win, event);
  win.eval_now(event_script("window-resized", Json{{"width", size->width}, {"height", size->height}}));
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  const auto size = win->inner_size();
  // Configure events also come for plain moves, so the size is compared with the last one seen and
  // a move reports nothing. last_size starts at zero, which makes the first real size count as a
  // change.
  if (size && (size->width != win->last_size.width || size->height != win->last_size.height)) {
    win->last_size = *size;
    report_resize(*win);
  }
  // FALSE lets GTK's own handling of the event run, which the window needs to lay out its
  // contents.
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  // Maximising by any means changes what the page's maximise button shows.
  if (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) {
    report_resize(*static_cast<GtkWin*>(data));
  }
  return FALSE;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  static_cast<GtkWin*>(data)->web_process_ended(reason);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // Only strings are taken, since handle_message parses text; anything else the page posts is
  // dropped without an answer.
  if (!value || !jsc_value_is_string(value)) return;
  char* text = jsc_value_to_string(value);
  const std::string message = text ? text : "";
  // The converted text is a fresh allocation owned by this function, so it is copied into the
  // string above before being freed.
  g_free(text);
  GtkApp& app = *static_cast<GtkApp*>(g_object_get_data(G_OBJECT(win->gtk_window()), "brv-app"));
  app.handle_message(*win, message);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkApp*>(data)->serve(request);
}

// Keeps the view on the embedded page: a request for a new window is refused whatever its address,
// and so is a navigation outside kPageOrigin. TRUE says the decision has been made here, and FALSE
// leaves it to WebKit, as for response decisions and navigation within the page's own origin.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION ||
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // The window only ever shows the embedded page; links leave through
    // the launcher's commands.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !uri ||
        !g_str_has_prefix(uri, kPageOrigin)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  return TRUE;  // the page is an application, not a document
}

// Tells whether the drag carries files or links. Targets are compared as interned atoms, so
// identity is enough. Other drags, such as selected text, are left by the callers to WebKit's own
// handling.
bool offers_uri_list(GdkDragContext* context) {
  const GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  }
  return false;
}

gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time,
                        gpointer data) {
  if (!offers_uri_list(context)) return FALSE;
  auto* win = static_cast<GtkWin*>(data);
  // Motion after a leave means the pointer is still over the view, so the pending report is
  // cancelled. The page then sees neither a leave nor a second enter.
  if (win->leave_timer) {
    g_source_remove(win->leave_timer);
    win->leave_timer = 0;
  }
  if (!win->dragging) {
    win->dragging = true;
    win->eval_now(event_script("window-drag-enter", Json::object()));
  }
  // Answers the drag source that a drop here would be a copy; each motion needs its answer, which
  // is why this stands outside the first-entry test above.
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  return TRUE;
}

// Fires 60 ms after a leave that no motion or drop data has cancelled. If a drop has begun but its
// data is still on the way, dropping is set and nothing is reported; on_drag_data then ends the
// drag.
gboolean report_leave(gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first and no later handler
  // tries to remove it.
  win->leave_timer = 0;
  if (win->dragging && !win->dropping) {
    win->dragging = false;
    win->eval_now(event_script("window-drag-leave", Json::object()));
  }
  return G_SOURCE_REMOVE;
}

void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  // One timer at a time: a second leave while one is pending neither extends nor doubles it.
  if (win->dragging && !win->leave_timer) win->leave_timer = g_timeout_add(60, report_leave, win);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
  if (!offers_uri_list(context)) return FALSE;
  // Set before the data is asked for, since on_drag_data takes only data that belongs to a drop
  // begun here.
  static_cast<GtkWin*>(data)->dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* sel,
                  guint, guint time, gpointer data) {
  auto* win = static_cast<GtkWin*>(data);
  if (!win->dropping) return;
  // The page, not the web view, decides what a drop means.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  // Both flags and the timer are cleared before the page is told, so the next drag starts from a
  // clean state with its own enter event.
  win->dropping = false;
  win->dragging = false;
  if (win->leave_timer) {
    g_source_remove(win->leave_timer);
    win->leave_timer = 0;
  }
  const guchar* bytes = gtk_selection_data_get_data(sel);
  const gint length = gtk_selection_data_get_length(sel);
  std::vector<std::string> paths;
  // A source may deliver nothing. The page then still gets the drop event, with an empty list,
  // which lets it end the drag state that the enter event began.
  if (bytes && length > 0) {
    paths = parse_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), std::size_t(length)));
  }
  // Reports success and asks the source not to delete its data: the drop is a copy, and the user's
  // files stay where they are.
  gtk_drag_finish(context, TRUE, FALSE, time);
  win->eval_now(event_script("window-drag-drop", Json{{"paths", paths}}));
}

// The page is drawn without WebKit's GPU compositor, from the first frame to
// the last: bringing the compositor up takes seconds on a software renderer,
// which would hold the first paint back that long, and switching it on under
// a drawn page leaves parts of that page on the screen where they no longer
// are (scrolled headings, a stale block, tabs drawn where clicks miss). Without
// it the web view cannot blur what lies behind the glass, so the glass takes
// its solid colour, as where blurring is not supported at all; and the soft
// background of the pages other than Home, the tiny painting stretched to
// look blurred, is drawn blocky by the software renderer, so those pages
// stand on the same solid colour.
constexpr char kSolidGlass[] =
    ".glass:not(.hover:hover), .glass.strong:not(.hover:hover) { background: var(--solid) !important; }"
    "body[data-art=\"soft\"] #bg { background: var(--solid); }"
    "body[data-art=\"soft\"] #bg .art, body[data-art=\"soft\"] #bg .scrim { opacity: 0 !important; }";

// Decodes PNG bytes held in memory. Returns null for empty or unreadable data, and otherwise a
// reference that the caller must release; the constructor simply leaves the icon unset on null.
GdkPixbuf* icon_pixbuf(std::string_view png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader only lends its pixbuf, so a reference of our own is taken before the loader is
    // released below.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    // A loader has to be closed before its last reference goes, also when the data was refused;
    // the error does not matter here.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// Builds the window in a fixed order: the toplevel, the script and style injected into each page,
// the view on the shared web context, the signals, and last the load and the show. During all this
// the window is not yet in the application's map, so the signal handlers work from the pointer
// they are given and not from an id.
GtkWin::GtkWin(GtkApp& app, const WindowConfig& config, int id)
    : app_(app), label_(config.label), url_(config.url), id_(id) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // The handlers receive the window as their user data and find the application through this key,
  // so it has to be set before any signal is connected.
  g_object_set_data(G_OBJECT(window_), "brv-app", &app);
  gtk_window_set_title(gtk_window(), config.title.c_str());
  gtk_window_set_default_size(gtk_window(), int(config.width), int(config.height));
  GdkGeometry geometry{};
  geometry.min_width = int(config.min_width);
  geometry.min_height = int(config.min_height);
  gtk_window_set_geometry_hints(gtk_window(), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (GdkPixbuf* icon = icon_pixbuf(app.context().window_icon_png)) {
    gtk_window_set_icon(gtk_window(), icon);
    g_object_unref(icon);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // An owned copy, because the script call below wants NUL-terminated text.
  const std::string bridge(app.context().bridge_script);
  // Injected at document start, so the bridge is in place before any script of the page runs, and
  // only into the top frame, so embedded frames do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  // At user level, declarations marked !important win over the page's own, even over important
  // ones, so the page's style sheet needs no knowledge of this change.
  WebKitUserStyleSheet* glass = webkit_user_style_sheet_new(kSolidGlass, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                            WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
  webkit_user_content_manager_add_style_sheet(content, glass);
  webkit_user_style_sheet_unref(glass);
  // Connected before the handler is registered, so that no message can arrive while nobody
  // listens. The part after the colons must equal kMessageHandler.
  g_signal_connect(content, "script-message-received::brv", G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  // Context and content manager are construction properties and cannot be changed later, hence
  // g_object_new with both. The view keeps its own reference to the manager, and ours is released
  // next.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app.web_context(),
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  // Without file drops the view keeps WebKit's own drag handling. The four handlers share the
  // window's drag state and work only as a set.
  if (config.file_drops) {
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);

  const std::string uri = std::string(kPageOrigin) + config.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  gtk_widget_show_all(window_);
}

// --- the application ---------------------------------------------------------

void GtkApp::emit(std::string_view name, const Json& payload) {
  // Names that do not pass the check are dropped here, before they can become part of a script.
  if (!valid_event_name(name)) return;
  std::string script;
  try {
    // The script is written on the calling thread, so the payload reference is not needed once
    // emit returns. The loop over the windows runs on the main thread, and each window open at
    // that moment gets the same text.
    script = event_script(name, payload);
  } catch (...) {
    return;  // an event that cannot be written is dropped
  }
  run_on_main([this, script = std::move(script)] {
    for (auto& [id, w] : windows_) w->eval_now(script);
  });
}

void GtkApp::open_window(const WindowConfig& config) {
  const int id = next_window_id_++;
  // The entry exists only once the constructor has returned. Ids are not reused, so queued work
  // for a closed window can never reach a newer one.
  windows_.emplace(id, std::make_unique<GtkWin>(*this, config, id));
}

void GtkApp::window_destroyed(int id) {
  // Freed later: the window's own signal emission is still on the stack.
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  // Ownership is taken out of the map before the entry is erased, so lookups by id fail from here
  // on while the object stays valid for the handlers still running.
  GtkWin* win = it->second.release();
  windows_.erase(it);
  g_idle_add(
      [](gpointer p) -> gboolean {
        delete static_cast<GtkWin*>(p);
        return G_SOURCE_REMOVE;
      },
      win);
  // Closing the last window ends the program's loop. The running_ test covers windows destroyed
  // while no loop is running.
  if (windows_.empty() && running_) gtk_main_quit();
}

// Answers a request of the page from the embedded assets. An unknown path gives 404, an asset
// whose bytes cannot be produced gives 500 with the error text, and both go out as plain text; an
// empty path or "/" means the index page.
void GtkApp::serve(WebKitURISchemeRequest* request) {
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  if (path.empty() || path == "/") path = "/index.html";
  const EmbeddedAsset* asset = context().assets ? find_asset(*context().assets, path) : nullptr;
  Result<std::string> bytes = asset ? asset_bytes(*asset) : Result<std::string>(fail("not found"));
  int status = 200;
  std::string mime = asset ? std::string(asset->mime) : "text/plain";
  std::string body;
  if (bytes) {
    body = std::move(bytes.value());
  } else {
    status = asset ? 500 : 404;
    mime = "text/plain";
    body = asset ? bytes.error() : "not found";
  }
  // g_bytes_new copies the body, so the response does not depend on this function's locals while
  // WebKit reads the stream.
  GBytes* gbytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(body.size()));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, guint(status), status == 200 ? "OK" : nullptr);
  // The headers replace the response's own, so they carry the type too.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
  // Only an HTML document that was found gets a policy, built for that very asset; scripts, styles
  // and error texts go without one.
  if (asset && status == 200 && asset->mime == "text/html") {
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page_policy(context(), *asset).c_str());
  }
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(gbytes);
}

// Translates the page's name for a window operation. On a match it fills out and returns its
// address; otherwise it returns null and leaves out as it was. Names are matched exactly,
// including case.
WindowOp* window_op_named(std::string_view name, WindowOp& out) {
  struct Named {
    std::string_view name;
    WindowOp op;
  };
  static constexpr Named kOps[] = {{"minimize", WindowOp::minimize},
                                   {"toggleMaximize", WindowOp::toggle_maximize},
                                   {"close", WindowOp::close},
                                   {"startDragging", WindowOp::start_dragging},
                                   {"isMaximized", WindowOp::is_maximized}};
  for (const Named& n : kOps) {
    if (n.name == name) {
      out = n.op;
      return &out;
    }
  }
  return nullptr;
}

// Runs a window operation for the page and answers the request once on each path: null for an
// operation that succeeded, a boolean for isMaximized, or a rejection.
void GtkApp::window_request(GtkWin& win, const PageMessage& m, const Reply& reply) {
  WindowOp op{};
  // An unknown name and an operation this window may not use get the same answer. The name is
  // checked first, because op has no meaning until it has been matched.
  if (!window_op_named(m.name, op) || !window_op_allowed(context(), win.label(), op)) {
    reply.reject("window." + m.name + " not allowed");
    return;
  }
  Status done;
  switch (op) {
    case WindowOp::minimize: done = win.minimize(); break;
    case WindowOp::toggle_maximize: done = win.toggle_maximize(); break;
    case WindowOp::close: done = win.close(); break;
    case WindowOp::start_dragging: done = win.start_dragging(); break;
    case WindowOp::is_maximized: {
      const auto max = win.is_maximized();
      if (max) {
        reply.resolve(*max);
      } else {
        reply.reject(max.error());
      }
      return;
    }
  }
  if (done) {
    reply.resolve(nullptr);
  } else {
    reply.reject(done.error());
  }
}

// Entry for everything the page posts. Messages from another origin, and text that does not parse,
// are dropped without an answer, since without a parsed message there is no request id to answer
// to. The rest goes by kind to a command, a window operation or a dialog, each with a Reply that
// settles the page's request.
void GtkApp::handle_message(GtkWin& win, const std::string& text) {
  if (!win.page_is_ours()) return;
  const std::optional<PageMessage> m = parse_page_message(text);
  if (!m) return;
  const int window_id = win.id();
  const std::uint64_t request_id = m->id;
  // The reply can outlive this call and be used from another thread, so it holds ids and not the
  // window. The script is written where the answer is given and run on the main thread, and an
  // answer for a window closed meanwhile is dropped.
  Reply reply([this, window_id, request_id](bool ok, Json value) {
    std::string script = settle_script(request_id, ok, value);
    run_on_main([this, window_id, script = std::move(script)] {
      if (GtkWin* w = window_by_id(window_id)) w->eval_now(script);
    });
  });
  switch (m->kind) {
    case PageMessage::Kind::invoke: {
      if (!m->args.is_object()) {
        reply.reject("invalid args for command `" + m->name + "`: expected an object");
        return;
      }
      Call call{m->name, m->args, this, win.label(), reply};
      // A false result means that no command has this name. The command handler then has not
      // answered, so the rejection is given here; otherwise answering is left to the command
      // through its copy of the reply.
      if (!spec_.commands || !spec_.commands(call)) reply.reject(command_not_found_text(m->name));
      return;
    }
    case PageMessage::Kind::window:
      window_request(win, *m, reply);
      return;
    case PageMessage::Kind::dialog:
      // Only these two dialogs are open to the page. "confirm" answers with whether OK was chosen,
      // and "message" answers null once it is closed.
      if (m->name != "message" && m->name != "confirm") {
        reply.reject("dialog." + m->name + " not allowed");
        return;
      }
      show_message(context().identity.product_name, m->text, m->name == "confirm",
                   [reply, ask = m->name == "confirm"](bool ok) {
                     if (ask) {
                       reply.resolve(ok);
                     } else {
                       reply.resolve(nullptr);
                     }
                   });
      return;
  }
}

// Returns as soon as the dialog is on the screen; done runs later from its response signal. Cancel
// and closing the dialog by its frame both count as not OK. It must run on the main thread, and
// the blocking dialog methods are built on top of it.
void GtkApp::show_message(const std::string& title, const std::string& text, bool ask,
                          std::function<void(bool)> done) {
  GtkWidget* parent = nullptr;
  if (!windows_.empty()) parent = GTK_WIDGET(windows_.begin()->second->gtk_window());
  GtkWidget* dialog = gtk_message_dialog_new(
      parent ? GTK_WINDOW(parent) : nullptr, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      ask ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
      "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The callback has to outlive this call, so it moves to the heap and belongs to the signal
  // connection, whose notify below deletes it.
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        gtk_widget_destroy(GTK_WIDGET(d));
        (*f)(response == GTK_RESPONSE_OK);
      }),
      cb, [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

// Blocks until the message is closed, except on the main thread, where it only opens the message
// and returns: waiting there would stop the loop that has to deliver the click.
void GtkApp::message_dialog(const std::string& title, const std::string& text) {
  if (on_main_thread()) {
    show_message(title, text, false, [](bool) {});
    return;
  }
  // Shared because the queued function must be copyable and a promise is not; the waiting thread
  // and the dialog's callback each hold it.
  auto answer = std::make_shared<std::promise<void>>();
  run_on_main([this, title, text, answer] {
    show_message(title, text, false, [answer](bool) { answer->set_value(); });
  });
  answer->get_future().wait();
}

bool GtkApp::confirm_dialog(const std::string& title, const std::string& text) {
  if (on_main_thread()) return false;  // would wait on the loop it blocks
  auto answer = std::make_shared<std::promise<bool>>();
  run_on_main([this, title, text, answer] {
    show_message(title, text, true, [answer](bool ok) { answer->set_value(ok); });
  });
  return answer->get_future().get();
}

// Shows the native chooser on the main thread while the calling thread waits. An empty result
// stands for a cancelled dialog, for a choice without a local file name, and for a call on the
// main thread.
std::optional<std::string> GtkApp::pick(const PickOptions& options, GtkFileChooserAction action) {
  if (on_main_thread()) return std::nullopt;  // would wait on the loop it blocks
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  run_on_main([this, options, action, answer] {
    GtkWindow* parent = windows_.empty() ? nullptr : windows_.begin()->second->gtk_window();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        options.title.c_str(), parent, action,
        action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? "_Select" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    if (options.start && !options.start->empty()) {
      gtk_file_chooser_set_current_folder(fc, options.start->c_str());
    }
    for (const auto& [name, patterns] : options.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, name.c_str());
      for (const std::string& p : patterns) gtk_file_filter_add_pattern(filter, p.c_str());
      gtk_file_chooser_add_filter(fc, filter);  // takes the filter
    }
    // The signal takes a plain pointer, so a heap-held shared pointer keeps the promise alive
    // until the chooser's connection is destroyed, where the notify deletes it.
    auto* slot = new std::shared_ptr<std::promise<std::optional<std::string>>>(answer);
    g_signal_connect_data(
        chooser, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
          auto& p = *static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
          std::optional<std::string> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = name;
              g_free(name);
            }
          }
          p->set_value(std::move(chosen));
          // A native chooser is not freed by being closed. This gives back the reference from its
          // creation, after the file name has been read from it.
          g_object_unref(d);
        }),
        slot,
        [](gpointer data, GClosure*) {
          delete static_cast<std::shared_ptr<std::promise<std::optional<std::string>>>*>(data);
        },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
  return answer->get_future().get();
}

// Explains why GTK could not start. An empty variable counts as unset, and DISPLAY is named before
// WAYLAND_DISPLAY: with DISPLAY ":1" the text ends in ":1" whatever the other holds.
std::string no_display_text() {
  const char* x = std::getenv("DISPLAY");
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  if ((!x || !*x) && (!wl || !*wl)) return "no display to open the window on (DISPLAY is not set)";
  return std::string("cannot open the display ") + (x && *x ? x : wl);
}

// Sets up the web context, opens the configured windows, runs the loop and returns the exit code.
// The order is needed: each window's constructor uses web_context_ and starts loading its page at
// once, so the scheme must be registered before the first window is opened.
Result<int> GtkApp::run() {
  // Local storage with the user's data, the caches where the platform keeps caches.
  const std::string data_dir = (launcher::data_dir() / "webview").string();
  const std::string cache_dir = (launcher::cache_dir() / "webview").string();
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web_context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Has WebKit treat the embedded page as a secure origin, so features kept for secure contexts
  // are available to it as they would be over HTTPS.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  for (const WindowConfig& w : context().windows) open_window(w);
  // Queued as an idle source so that setup runs inside the loop, when the windows exist and exit
  // can end the loop. Returning G_SOURCE_REMOVE makes it run once.
  g_idle_add(
      [](gpointer p) -> gboolean {
        auto* app = static_cast<GtkApp*>(p);
        if (app->spec().setup) app->spec_.setup(*app);
        return G_SOURCE_REMOVE;
      },
      this);
  running_ = true;
  // With no window configured the loop is not entered, since no window's closing could end it, and
  // exit_code_ is returned as it stands.
  if (!windows_.empty()) gtk_main();
  running_ = false;
  return exit_code_;
}

}  // namespace

void show_fatal_message(const std::string& title, const std::string& text) {
  // Does its own check because a fatal error can come before run_app has started GTK; initialising
  // a second time does no harm.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  // Runs a loop of its own until the box is answered, so this works without gtk_main. The pending
  // events are handled afterwards so that the closed box also leaves the screen.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
}

Result<int> run_app(AppSpec spec) {
  // Tested before anything else because GtkApp::context dereferences this pointer without a check.
  if (!spec.context) return fail("no application context");
  if (!gtk_init_check(nullptr, nullptr)) return fail(no_display_text());
  // The application lives until the process ends: threads may still hold it.
  auto* app = new GtkApp(std::move(spec));
  return app->run();
}

}  // namespace launcher::shell

