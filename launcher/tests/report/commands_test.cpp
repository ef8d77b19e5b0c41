// The co-op, save, Steam, update, shader, report and folder commands through
// the dispatcher: how each runs, the argument keys it takes, what its guards
// answer and the shape and key order of what it resolves with. Everything
// that would reach outside (router, Steam, browser, release host, iCloud
// Drive, the process list) is faked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/child.h"
#include "core/dispatch.h"
#include "core/states.h"
#include "handle_fixture.h"
#include "relay/hosting.h"
#include "relay/portmap.h"
#include "report/report.h"
#include "report/report_commands.h"
#include "saves/sync_record.h"
#include "steam/shortcuts.h"
#include "update/releases.h"

namespace {

namespace fs = std::filesystem;
using launcher_test::AppFixture;
using launcher_test::ScopedEnv;
using launcher_test::write_text;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::uint32_t kLoopback = 0x7F000001u;

// A world with a configured game folder, a home of its own and every outside
// reach faked.
struct World {
  // The environment members take their folders from f.dir, which works because f is declared
  // before them; the order of declaration decides, not the order in this list.
  World()
      : home_env("HOME", (f.dir / "home").c_str()),
        eden_env("EDEN_DIR", (f.dir / "eden").c_str()),
        ryujinx_env("RYUJINX_DIR", (f.dir / "ryujinx").c_str()),
        xdg_env("XDG_DATA_HOME", (f.dir / "home/.local/share").c_str()) {
    fs::create_directories(game);
    // The Desktop exists by default, so problem reports go there unless a row removes it.
    fs::create_directories(home / "Desktop");
    write_config("");
    // Records what would have been opened instead of opening it. The lock is needed because
    // commands marked as spawned may call this from another thread.
    launcher::set_system_opener([this](std::string_view target) {
      std::lock_guard guard(lock);
      opened.emplace_back(target);
      return launcher::Status();
    });
    launcher::set_game_process_probe([this] { return brv_running.load(); });
    launcher::set_steam_running_probe([] { return false; });
    // Empty unless a row sets it, which the commands see as a Mac without iCloud Drive.
    launcher::set_icloud_root_probe([this] { return icloud; });
    // Neither UPnP nor NAT-PMP finds a gateway, so a row that starts a port mapping does not reach
    // a real router.
    launcher::RouterAccess access;
    access.find_upnp = [] { return std::unique_ptr<launcher::UpnpGateway>(); };
    access.natpmp_gateway = [] { return std::optional<std::uint32_t>(); };
    access.local_address = [](std::uint32_t) { return std::optional<std::uint32_t>(kLoopback); };
    launcher::set_router_access(access);
    // A release host on a loopback port nobody listens on.
    launcher::set_release_source(launcher::ReleaseSource{"http://127.0.0.1:9", "https://github.com", "o", "r"});
    // Starts from the default report host and replaces the home folder, the environment and the
    // two system queries, so reports do not depend on the machine that runs the test.
    launcher::set_report_host([this] {
      launcher::ReportHost host = launcher::default_report_host();
      host.home = [this] { return std::optional<std::string>(home.string()); };
      host.environment = [] { return std::vector<std::pair<std::string, std::string>>{}; };
      host.facts.sw_vers = [] { return std::string("ProductVersion: 15.2\n"); };
      host.facts.sysctl = [](std::string_view) { return std::string(); };
      return host;
    });
  }
  // The opener, two of the probes and the report host hold a pointer to this World, so they must
  // be taken out before its members are destroyed.
  ~World() {
    launcher::set_system_opener(nullptr);
    launcher::set_game_process_probe(nullptr);
    launcher::set_steam_running_probe(nullptr);
    launcher::set_icloud_root_probe(nullptr);
    launcher::set_release_source(std::nullopt);
    launcher::set_report_host(nullptr);
  }

  // Replaces the whole file. The extra text lands just before the closing brace, so it has to
  // begin with a comma, as in , "channel": "testing".
  void write_config(const std::string& extra) {
    write_text(f.settings / "launcher.json", "{\"game_dir\": \"" + game.string() + "\"" + extra + "}");
  }

  // Reads the port when called, so it has to run after the row's arrange step. With port 50123,
  // "Cannot open port {port}" becomes "Cannot open port 50123".
  std::string expand(std::string text) const {
    const std::pair<std::string, std::string> names[] = {
        {"{game}", game.string()}, {"{home}", home.string()}, {"{port}", std::to_string(port)}};
    for (const auto& [name, value] : names) {
      // Repeats until the placeholder is gone, which ends only because no value contains its own
      // placeholder.
      for (std::size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
  }

  std::vector<std::string> opened_now() {
    std::lock_guard guard(lock);
    return opened;
  }

  // Has to stay the first member: the paths and environment values below are made from its folder,
  // and they are destroyed before it.
  AppFixture f;
  fs::path game = f.dir / "game";
  fs::path home = f.dir / "home";
  // Saves and settings of the real user stay out of reach, as these variables point into the test
  // folder. Nothing creates the eden and ryujinx folders, which is why save_sources answers an
  // empty list.
  ScopedEnv home_env, eden_env, ryujinx_env, xdg_env;
  // Guards opened; the flag below is atomic and the remaining fields are set before the command
  // runs.
  std::mutex lock;
  std::vector<std::string> opened;
  std::atomic<bool> brv_running{false};
  std::optional<fs::path> icloud;
  // Stays 0 until a row calls hold_port.
  std::uint16_t port = 0;
  // Below zero means no socket is held; the test closes it otherwise.
  int held_socket = -1;
};

// ordered_json keeps keys in the order they were added, so the result can be compared for order
// too. Anything but an object gives an empty list.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// A loopback TCP listener on a port of the system's choice.
int hold_port(std::uint16_t& port) {
  // The address is left with port 0, so the system picks a free one and getsockname reports it
  // through the parameter. The caller owns the returned descriptor; the port stays busy until it
  // is closed.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 4);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  port = ntohs(a.sin_port);
  return fd;
}

// The table below fills these fields by position, so a new field belongs at the end or every row
// shifts. With an error set, the command must be rejected and value and keys are ignored; opened
// and also are checked either way.
struct Row {
  const char* name;
  const char* command;
  json args = json::object();
  // Runs after World is built and before the command is called.
  std::function<void(World&)> arrange = {};
  // Rejected with this text ({game}, {home}, {port} filled in).
  std::optional<std::string> error = {};
  // Or resolved with exactly this value...
  std::optional<std::string> value = {};
  // ...or with an object of exactly these keys, in this order.
  std::vector<std::string> keys = {};
  // An empty list means that openings are not checked, not that there were none.
  std::vector<std::string> opened = {};
  // Runs last and gets the answer's value, which for a rejected command is the error text.
  std::function<void(World&, const ordered_json&)> also = {};
};

const std::vector<std::string> kShaderStorageKeys = {"mode", "loose_files", "loose_bytes", "archive_shaders",
                                                     "archive_bytes", "archive_raw_bytes", "free_estimate",
                                                     "complete", "running"};

// Texts that several rows expect are named once here, so a changed message needs one edit. The
// guards differ in wording by what the user was about to do.
std::vector<Row> rows() {
  // Made before the test loop builds its first World, so the release source that World installs
  // has no part in this prefix.
  const std::string release = launcher::release_web_prefix() + "korvane/korvane/releases/tag/v1.2.0";
  const std::string not_here = "That link cannot be opened from here.";
  const std::string playing_restore = "The game is running. Close it first, then restore a backup.";
  const std::string playing_import = "The game is running. Close it first, then import the save.";
  const std::string updating = "An update is being installed. Wait for it to finish.";
  const std::string repacking = "The shader files are already being repacked.";
  const std::string no_steam =
      "Steam was not found on this PC, or nobody has signed in to it yet. Start Steam once, sign in, close it, and "
      "try again.";
  // Three ways to make the launcher look occupied: a running game process, an update being
  // installed and a shader repack. None of them starts real work.
  const auto brv = [](World& w) { w.brv_running = true; };
  const auto installing = [](World& w) { w.f.app->update()->installing = true; };
  const auto busy = [](World& w) { w.f.app->storage()->busy = true; };
  return {
      // Co-op hosting and network.
      {"room_code_new", "room_code_new", json::object(), {}, {}, {}, {}, {},
       [](World&, const ordered_json& v) {
         EXPECT_TRUE(std::regex_match(v.get<std::string>(),
                                      std::regex("([0-9A-HJKMNP-TV-Z]{4}-){3}[0-9A-HJKMNP-TV-Z]{4}")));
       }},
      {"room_code_check lower case with spaces", "room_code_check", {{"code", "abcd efgh-jkmn pqrs"}}, {}, {},
       "\"ABCD-EFGH-JKMN-PQRS\""},
      {"room_code_check O I L", "room_code_check", {{"code", "OILO-0000-0000-0000"}}, {}, {},
       "\"0110-0000-0000-0000\""},
      {"room_code_check with U", "room_code_check", {{"code", "UBCD-EFGH-JKMN-PQRS"}}, {},
       "A room code has 16 letters and digits: XXXX-XXXX-XXXX-XXXX."},
      {"room_code_check without code", "room_code_check", json::object(), {},
       "invalid args `code` for command `room_code_check`: command room_code_check missing required key code"},
      {"room_code_host without a file", "room_code_host", json::object(), {}, {}, "null"},
      {"room_code_host", "room_code_host", json::object(),
       [](World& w) { write_text(w.game / "room-code.txt", " qrst-vwxy-z012-3456\n"); }, {},
       "\"QRST-VWXY-Z012-3456\""},
      {"port_forward_status", "port_forward_status", json::object(), {}, {}, {}, {"enabled", "maps"}, {},
       [](World&, const ordered_json& v) { EXPECT_EQ(v["enabled"], true); }},
      {"port_forward_set false without a lease", "port_forward_set", {{"enabled", false}}, {}, {}, {},
       {"enabled", "maps"}, {},
       [](World& w, const ordered_json& v) {
         EXPECT_EQ(v["enabled"], false);
         // The setting is stored the other way round: enabled false is written as port_forward_off
         // true.
         EXPECT_NE(launcher_test::read_text(w.f.settings / "launcher.json").find("\"port_forward_off\": true"),
                   std::string::npos);
         // No relay runs in this row, so the change must not create a lease.
         EXPECT_FALSE(w.f.app->relay_lease().lease.copy());
       }},
      {"relay_start on a busy port", "relay_start", {},
       [](World& w) { w.held_socket = hold_port(w.port); },
       "Cannot open port {port}: Address already in use", {}, {}, {},
       [](World& w, const ordered_json&) {
         // A failed start must leave no relay behind, so a second command through the same app has
         // to report none.
         const auto status = w.f.call("relay_status");
         ASSERT_TRUE(status && status->resolved);
         EXPECT_TRUE(status->value.is_null());
       }},
      {"relay_stop with nothing running", "relay_stop", json::object(), {}, {}, "null"},
      {"relay_status with nothing running", "relay_status", json::object(), {}, {}, "null"},
      {"relay_status after the relay's thread ended", "relay_status", json::object(),
       [](World& w) {
         // Port 0 gives the relay any free port, and the callback returns false so that the
         // relay's thread comes to an end by itself.
         auto record = launcher::start_relay({kLoopback, 0}, launcher::RelayEngineOptions{}, 0,
                                             [](launcher::RelayEngine&) { return false; });
         // A failed ASSERT in a lambda leaves just that lambda; the row's command is still called
         // afterwards.
         ASSERT_TRUE(record) << record.error();
         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         // The thread ends in its own time, so the flag is polled for up to 5 s. Going on earlier
         // would test a relay that is still running.
         while (!(*record)->ended->load() && std::chrono::steady_clock::now() < until) {
           std::this_thread::sleep_for(std::chrono::milliseconds(5));
         }
         ASSERT_TRUE((*record)->ended->load());
         // Puts the ended relay and a lease for its port into the app, as if it had stopped while
         // hosting.
         w.f.app->relay().relay.set(*record);
         w.f.app->relay_lease().lease.set(launcher::start_port_mapping("relay", (*record)->bound.port));
       },
       {}, "null", {}, {},
       [](World& w, const ordered_json&) {
         // Asking for the status is what clears both: the command answers null and drops the ended
         // relay together with its port lease.
         EXPECT_FALSE(w.f.app->relay().relay.copy());
         EXPECT_FALSE(w.f.app->relay_lease().lease.copy());
       }},
      {"lan_report", "lan_report", json::object(), {}, {}, {},
       {"lan", "overlay", "skipped", "warning", "firewall_hint"}},

      // Saves, backups, iCloud Drive and Steam.
      {"backup_status", "backup_status", json::object(), {}, {}, {}, {"settings", "count", "bytes", "last"}, {},
       [](World&, const ordered_json& v) {
         // The keys list of the row covers the outer object alone, so the nested one is compared
         // here.
         EXPECT_EQ(keys_of(v["settings"]), (std::vector<std::string>{"minutes", "keep", "on_exit"}));
       }},
      {"backup_list", "backup_list", json::object(), {}, {}, "[]"},
      {"backup_now without a save", "backup_now", json::object(), {}, {}, "{\"result\":\"no_save\"}"},
      {"backup_restore while brv runs", "backup_restore", {{"name", "b1"}}, brv, playing_restore},
      {"backup_restore while the game plays", "backup_restore", {{"name", "b1"}},
       [](World& w) { w.f.app->play().status.set(launcher::GameStatus{"running", std::nullopt, false, {}, ""}); },
       playing_restore},
      {"backup_restore is not held back by an update", "backup_restore", {{"name", "../x"}}, installing,
       "That is not a backup name."},
      {"open_backup_dir", "open_backup_dir", json::object(), {}, {}, "null", {}, {"{game}/save-backups"},
       [](World& w, const ordered_json&) { EXPECT_TRUE(fs::is_directory(w.game / "save-backups")); }},
      {"open_album_dir with an absolute dir", "open_album_dir", json::object(),
       [](World& w) { write_text(w.game / "brv.ini", "[album]\ndir = " + (w.home / "Pictures/shots").string() + "\n"); },
       {}, "null", {}, {"{home}/Pictures/shots"}},
      {"open_album_dir with an empty dir", "open_album_dir", json::object(),
       [](World& w) { write_text(w.game / "brv.ini", "[album]\ndir =   \n"); }, {}, "null", {}, {"{game}/album"}},
      {"open_album_dir with a relative dir", "open_album_dir", json::object(),
       [](World& w) { write_text(w.game / "brv.ini", "[album]\ndir = shots/mine\n"); }, {}, "null", {},
       {"{game}/shots/mine"}},
      {"open_icloud_dir without iCloud Drive", "open_icloud_dir", json::object(), {},
       "iCloud Drive is not available on this Mac."},
      {"open_icloud_dir", "open_icloud_dir", json::object(),
       [](World& w) {
         // Just the root is made here; the command is expected to open the Korvane folder below
         // it.
         w.icloud = w.home / "cloud";
         fs::create_directories(*w.icloud);
       },
       {}, "null", {}, {"{home}/cloud/Korvane"}},
      {"open_save_dir", "open_save_dir", json::object(), {}, {}, "null", {}, {"{game}/save"}},
      {"open_save_dir that cannot be made", "open_save_dir", json::object(),
       [](World& w) { write_text(w.game / "save", "a file"); }, "Not a directory"},
      {"icloud_status", "icloud_status", json::object(), {}, {}, {},
       {"available", "on", "last_sync", "cloud_machine", "cloud_time", "this_machine", "conflicts"}},
      {"save_sources", "save_sources", json::object(), {}, {}, "[]"},
      {"import_save while brv runs", "import_save", json::object(), brv, playing_import},
      {"import_save from a folder without a save", "import_save", {{"source", "  /no/save/here "}}, {},
       "/no/save/here holds no Brenvia save (it needs the G00 and S00 folders)."},
      {"import_save with nothing found", "import_save", {{"source", nullptr}}, {},
       "No Brenvia save found in Eden or Ryujinx. Use \"Pick a folder\" instead."},
      {"steam_status", "steam_status", json::object(), [](World& w) { w.write_config(", \"channel\": \"Testing\""); },
       {}, {}, {"found", "running", "accounts", "game_added", "launcher_added", "game_name", "launcher_name"}, {},
       [](World&, const ordered_json& v) {
         // Only exactly "testing" picks the testing names.
         EXPECT_EQ(v["game_name"], "Korvane");
         EXPECT_EQ(v["launcher_name"], "Korvane Launcher");
       }},
      {"steam_status on the testing channel", "steam_status", json::object(),
       [](World& w) { w.write_config(", \"channel\": \"testing\""); }, {}, {}, {}, {},
       [](World&, const ordered_json& v) { EXPECT_EQ(v["game_name"], "Korvane (Testing)"); }},
      {"steam_add Game", "steam_add", {{"target", "Game"}}, {}, "unknown Steam target \"Game\""},
      {"steam_add without Steam", "steam_add", {{"target", "game"}}, {}, no_steam},
      {"steam_remove without Steam", "steam_remove", {{"target", "launcher"}}, {}, {}, "\"It was not in Steam.\""},

      // Updates, shaders, reports and folders.
      {"get_releases with no release host", "get_releases", {{"refresh", true}}, {}, {},
       "{\"releases\":[],\"update\":null}"},
      {"list_builds", "list_builds", {{"channel", "stable"}, {"refresh", nullptr}}, {}, {}, "[]"},
      {"list_builds without channel", "list_builds", json::object(), {},
       "invalid args `channel` for command `list_builds`: command list_builds missing required key channel"},
      {"install_update during another", "install_update", json::object(), installing,
       "An update is already running."},
      {"install_version while brv runs", "install_version", {{"tag", "v0.9.0"}, {"channel", "stable"}, {"accepted", false}},
       brv, "The game is running. Close it first, then update."},
      {"cancel_update", "cancel_update", json::object(), {}, {}, "null", {}, {},
       [](World& w, const ordered_json&) { EXPECT_TRUE(w.f.app->update()->cancel.load()); }},
      {"open_release_url", "open_release_url", {{"url", release}}, {}, {}, "null", {}, {release}},
      {"open_release_url with &", "open_release_url", {{"url", release + "&x=1"}}, {}, not_here},
      {"open_release_url with a space", "open_release_url", {{"url", release + " x"}}, {}, not_here},
      {"open_release_url with a no-break space", "open_release_url", {{"url", release + "\xC2\xA0"}}, {}, not_here},
      {"open_release_url with a quote", "open_release_url", {{"url", release + "\""}}, {}, not_here},
      {"open_release_url on another host", "open_release_url", {{"url", "https://example.com/korvane/releases"}}, {},
       not_here},
      {"open_release_url on a host that starts alike", "open_release_url",
       {{"url", "https://github.com.example.net/releases"}}, {}, not_here},
      {"open_release_url of the bare prefix", "open_release_url", {{"url", "https://github.com"}}, {}, not_here},
      {"open_game_file", "open_game_file", {{"name", "brv.log"}},
       [](World& w) { write_text(w.game / "brv.log", "log\n"); }, {}, "null", {}, {"{game}/brv.log"}},
      {"open_game_file missing", "open_game_file", {{"name", "brv_crash.txt"}}, {}, "brv_crash.txt does not exist."},
      {"open_game_file by a relative path", "open_game_file", {{"name", "./brv.log"}},
       [](World& w) { write_text(w.game / "brv.log", "log\n"); }, "That file cannot be opened from here."},
      {"open_game_file in another letter case", "open_game_file", {{"name", "BRV.log"}},
       [](World& w) { write_text(w.game / "brv.log", "log\n"); }, "That file cannot be opened from here."},
      {"open_game_file of another file", "open_game_file", {{"name", "brv.ini"}}, {},
       "That file cannot be opened from here."},
      {"open_game_dir", "open_game_dir", json::object(), {}, {}, "null", {}, {"{game}"}},
      {"report_problem", "report_problem", json::object(),
       [](World& w) {
         // The closing message of the last run ends up in the title of the issue, checked below in
         // its percent-encoded form.
         w.f.app->play().status.set(launcher::GameStatus{"exited", 0, false, {}, "brv exited normally."});
       },
       {}, {}, {"path", "name", "place", "files", "issue"}, {},
       [](World& w, const ordered_json& v) {
         EXPECT_EQ(v["place"], "on your Desktop");
         // World's game folder holds no log or crash file in this row, so the report contains
         // these two entries alone.
         EXPECT_EQ(v["files"], ordered_json::array({"system.txt", "launcher.json"}));
         EXPECT_EQ(v["issue"], true);
         EXPECT_TRUE(fs::is_regular_file(v["path"].get<std::string>()));
         const auto opened = w.opened_now();
         // Fatal, because the lines below index the list. The folder with the report opens first
         // and the issue page second.
         ASSERT_EQ(opened.size(), 2u);
         EXPECT_EQ(opened[0], (w.home / "Desktop").string());
         // "Problem report: brv exited normally." in encoded form: spaces become %20 and the colon
         // %3A, while the full stop stays.
         EXPECT_NE(opened[1].find("?title=Problem%20report%3A%20brv%20exited%20normally.&body="), std::string::npos);
       }},
      {"report_problem before any play", "report_problem", json::object(), {}, {}, {}, {}, {},
       [](World& w, const ordered_json&) {
         const auto opened = w.opened_now();
         ASSERT_EQ(opened.size(), 2u);
         // Without a run there is no message to add, so the title ends right after "report".
         EXPECT_NE(opened[1].find("?title=Problem%20report&body="), std::string::npos);
       }},
      // The launcher state names where the next report would go.
      {"launcher_state with a Desktop", "launcher_state", json::object(), {}, {}, {}, {}, {},
       [](World&, const ordered_json& v) { EXPECT_EQ(v["report_place"], "on your Desktop"); }},
      {"launcher_state with Downloads only", "launcher_state", json::object(),
       [](World& w) {
         // fs::remove deletes a folder only when it is empty, which the Desktop is here. These
         // three rows show the order of choice: Desktop, then Downloads, then the game folder.
         fs::remove(w.home / "Desktop");
         fs::create_directories(w.home / "Downloads");
       },
       {}, {}, {}, {}, [](World&, const ordered_json& v) { EXPECT_EQ(v["report_place"], "in your Downloads folder"); }},
      {"launcher_state without either", "launcher_state", json::object(),
       [](World& w) { fs::remove(w.home / "Desktop"); }, {}, {}, {}, {},
       [](World&, const ordered_json& v) { EXPECT_EQ(v["report_place"], "in the game folder"); }},
      {"shader_storage", "shader_storage", json::object(), busy, {}, {}, kShaderStorageKeys, {},
       [](World&, const ordered_json& v) {
         // There are no shader files in the game folder, hence "none"; running comes from the busy
         // flag the row set beforehand.
         EXPECT_EQ(v["mode"], "none");
         EXPECT_EQ(v["running"], true);
       }},
      {"compact_shaders during an update", "compact_shaders", json::object(), installing, updating},
      {"compact_shaders during setup", "compact_shaders", json::object(),
       [](World& w) {
         // Just the state is filled in, which is enough for the guard; no setup is started.
         launcher::SetupProgress running;
         running.state = "running";
         w.f.app->setup()->progress.set(running);
       },
       "Setup is running. Wait for it to finish, or pause it first."},
      {"compact_shaders while brv runs", "compact_shaders", json::object(), brv,
       "The game is running. Close it first: it reads the shader files while it runs."},
      {"expand_shaders during a compaction", "expand_shaders", json::object(), busy, repacking},
      {"cancel_shader_storage", "cancel_shader_storage", json::object(), {}, {}, "null", {}, {},
       [](World& w, const ordered_json&) { EXPECT_TRUE(w.f.app->storage()->cancel.load()); }},
      {"dlss_status", "dlss_status", json::object(), {}, {},
       "{\"available\":false,\"present\":false,\"dir\":\"{game}/upscalers/streamline\"}"},
      {"dlss_status with the library", "dlss_status", json::object(),
       [](World& w) { write_text(w.game / "upscalers/streamline/nvngx_dlss.dll", "x"); }, {},
       "{\"available\":false,\"present\":true,\"dir\":\"{game}/upscalers/streamline\"}"},
      {"fetch_dlss during an update", "fetch_dlss", json::object(), installing, updating},
      {"fetch_dlss", "fetch_dlss", json::object(), {},
       "DLSS needs an NVIDIA graphics card, so it is not available on macOS. Use FSR 1 or the other upscalers "
       "instead."},
  };
}

// Every row gets a World of its own, so files, settings and recorded openings do not carry over. A
// failed ASSERT in this body ends the test and skips the rows after it, while a failed EXPECT lets
// it go on.
TEST(CommandLayer, EachCommandAnswersAsThePageExpects) {
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    World w;
    // Has to come before the arguments and expected texts are worked out, since it may choose the
    // port they use.
    if (row.arrange) row.arrange(w);
    json args = row.args;
    // The port is known only once arrange has run, so the table cannot hold this argument and the
    // row leaves it empty.
    if (std::string(row.command) == "relay_start") args = {{"port", w.port}};
    const auto answer = w.f.call(row.command, args);
    // Closed as soon as the command has answered, ahead of the ASSERTs below, which would
    // otherwise return with the socket open.
    if (w.held_socket >= 0) ::close(w.held_socket);
    ASSERT_TRUE(answer) << "no answer";
    if (row.error) {
      EXPECT_FALSE(answer->resolved) << answer->value.dump();
      EXPECT_EQ(answer->value, w.expand(*row.error));
    } else {
      ASSERT_TRUE(answer->resolved) << answer->value.dump();
      if (row.value) {
        // Parsed first, so spacing in the table does not matter, but ordered_json also compares
        // the order of keys. The expected text has to be JSON, so a plain string carries its own
        // quotes: "\"It was not in Steam.\"".
        EXPECT_EQ(answer->value, ordered_json::parse(w.expand(*row.value)));
      }
      // No keys in the row means that the shape is not checked, not that the object must be empty.
      if (!row.keys.empty()) {
        EXPECT_EQ(keys_of(answer->value), row.keys);
      }
    }
    if (!row.opened.empty()) {
      std::vector<std::string> expected;
      for (const std::string& o : row.opened) expected.push_back(w.expand(o));
      // Compares the whole list, so an opening too many fails as much as a missing one.
      EXPECT_EQ(w.opened_now(), expected);
    }
    if (row.also) row.also(w, answer->value);
    // Rows set these two flags by hand with no job behind them that would clear them, so they are
    // cleared before this World is destroyed.
    w.f.app->update()->installing = false;
    w.f.app->storage()->busy = false;
  }
}

// How the 39 commands run and which keys they take.
TEST(CommandLayer, CommandsRunAndTakeTheirArgumentsAsListed) {
  using launcher::Runs;
  struct Entry {
    const char* name;
    Runs runs;
    // Compared in order, so the arguments must be listed as the dispatcher has them. True marks a
    // key that may be left out: relay_start may omit port, while room_code_check needs code.
    std::vector<std::pair<std::string, bool>> args;  // key, optional
  };
  // Short names that keep the table below to one line per command.
  const Runs S = Runs::sync, P = Runs::spawned;
  const Entry entries[] = {
      {"public_ip", P, {}},
      {"room_code_new", S, {}},
      {"room_code_check", S, {{"code", false}}},
      {"room_code_host", S, {}},
      {"port_forward_status", S, {}},
      {"port_forward_set", S, {{"enabled", false}}},
      {"relay_start", S, {{"port", true}}},
      {"relay_stop", S, {}},
      {"relay_status", S, {}},
      {"lan_report", S, {}},
      {"backup_status", P, {}},
      {"backup_list", P, {}},
      {"backup_now", P, {}},
      {"backup_restore", P, {{"name", false}}},
      {"open_backup_dir", P, {}},
      {"open_album_dir", P, {}},
      {"open_icloud_dir", P, {}},
      {"open_save_dir", P, {}},
      {"icloud_status", P, {}},
      {"save_sources", S, {}},
      {"import_save", S, {{"source", true}}},
      {"steam_status", P, {}},
      {"steam_add", P, {{"target", false}}},
      {"steam_remove", P, {{"target", false}}},
      {"get_releases", P, {{"refresh", true}}},
      {"install_update", P, {}},
      {"list_builds", P, {{"channel", false}, {"refresh", true}}},
      {"install_version", P, {{"tag", false}, {"channel", false}, {"accepted", false}}},
      {"cancel_update", S, {}},
      {"open_release_url", P, {{"url", false}}},
      {"open_game_file", P, {{"name", false}}},
      {"open_game_dir", P, {}},
      {"report_problem", P, {}},
      {"show_report", P, {{"path", false}}},
      {"shader_storage", P, {}},
      {"compact_shaders", P, {}},
      {"expand_shaders", P, {}},
      {"cancel_shader_storage", S, {}},
      {"dlss_status", S, {}},
      {"fetch_dlss", P, {}},
  };
  for (const Entry& e : entries) {
    // The lookup goes through the dispatcher's own table, so no World is needed and no command
    // runs.
    const launcher::CommandEntry* found = launcher::Dispatcher::find(e.name);
    // Fatal because found is dereferenced next; a name that is missing ends the check of the
    // entries after it.
    ASSERT_NE(found, nullptr) << e.name;
    EXPECT_EQ(found->runs, e.runs) << e.name;
    // The dispatcher's entries are turned into the same pairs as the table's, so one comparison
    // covers the number, order, names and optional marks of the arguments.
    std::vector<std::pair<std::string, bool>> args;
    for (const launcher::ArgEntry& a : found->args) args.emplace_back(std::string(a.key), a.optional);
    EXPECT_EQ(args, e.args) << e.name;
  }
}

}  // namespace
