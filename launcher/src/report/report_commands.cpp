/*
 * Turns named commands into folder, file, browser and report actions. install_report_commands
 * hands the bodies to the Dispatcher; a body takes a CommandContext, in most cases finds the game
 * folder through the launcher's config, and returns JSON or a failure with a text. Folders that
 * may not exist yet go through a create step before they are opened. Names, links and report paths
 * that arrive as arguments are checked first, against a fixed list, a prefix or is_report_zip.
 */
#include "report/report_commands.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/ini.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/states.h"
#include "report/report.h"
#include "saves/backups.h"
#include "saves/save_folders.h"
#include "saves/sync_record.h"

#ifndef BRV_RELEASE_WEB_ORIGIN
// The value carries no trailing slash, since release_web_prefix adds one. A build that defines the
// macro itself keeps its own origin.
#define BRV_RELEASE_WEB_ORIGIN "https://github.com"
#endif

namespace launcher {

namespace {

using nlohmann::ordered_json;

constexpr std::array<std::string_view, 4> kGameFiles = {"brv_crash.txt", "brv_freeze.txt", "brv_fatal.txt",
                                                       "brv.log"};

fs::path configured_game_dir(AppHandle& app) { return game_dir_from_config(read_launcher_config(app).game_dir); }

// Commands with nothing to tell answer JSON null on success, so the caller has only the error text
// to look at.
CommandResult open_target(const fs::path& path) {
  if (Status s = open_with_system(slash_path_text(path)); !s) return fail(s.error());
  return ordered_json(nullptr);
}

// Creates the folder (with its parents) and opens it.
CommandResult create_and_open(const fs::path& dir) {
  if (Status s = create_dir_all(dir); !s) return fail("Cannot create " + slash_path_text(dir) + ": " + s.error());
  return open_target(dir);
}

// An unreadable brv.ini is parsed as empty text, so it ends like a missing or blank key: "album"
// in the game folder. A value of "shots" gives the folder shots in the game folder, while one that
// starts with '/' is taken as it stands.
fs::path album_dir(const fs::path& game_dir) {
  auto bytes = read_file(game_dir / "brv.ini");
  const std::string text = bytes ? utf8_lossy(*bytes) : std::string();
  // The outer std::string copies the trimmed text before the temporary it was cut from ends with
  // this statement.
  std::string dir = std::string(trim_unicode(ini_get(ini_parse(text, inigrammar::kBrvIni), "album", "dir").value_or("")));
  if (dir.empty()) dir = "album";
  if (dir.front() == '/') return fs::path(dir);
  return game_dir / dir;
}

CommandResult open_backup_dir(CommandContext& ctx) { return create_and_open(backup_dir(configured_game_dir(ctx.app))); }

CommandResult open_album_dir(CommandContext& ctx) { return create_and_open(album_dir(configured_game_dir(ctx.app))); }

CommandResult open_icloud_dir(CommandContext&) {
  const std::optional<fs::path> root = icloud_root();
  if (!root) return fail("iCloud Drive is not available on this Mac.");
  return create_and_open(*root / "Korvane");
}

CommandResult open_save_dir(CommandContext& ctx) {
  const fs::path root = save_dirs_from_config(read_launcher_config(ctx.app)).root;
  if (Status s = create_dir_all(root); !s) return fail(s.error());
  return open_target(root);
}

CommandResult open_release_url(CommandContext& ctx) {
  const std::string& url = ctx.args.text("url");
  if (!release_url_allowed(url)) return fail("That link cannot be opened from here.");
  if (Status s = open_with_system(url); !s) return fail(s.error());
  return ordered_json(nullptr);
}

// The name must equal a listed one exactly, so no separator or ".." in it can lead the path out of
// the game folder.
CommandResult open_game_file(CommandContext& ctx) {
  const std::string& name = ctx.args.text("name");
  bool known = false;
  for (std::string_view file : kGameFiles) known = known || name == file;
  if (!known) return fail("That file cannot be opened from here.");
  const fs::path file = configured_game_dir(ctx.app) / name;
  if (!path_exists(file)) return fail(name + " does not exist.");
  return open_target(file);
}

// Unlike the other folder commands, this one does not create the folder first.
CommandResult open_game_dir(CommandContext& ctx) { return open_target(configured_game_dir(ctx.app)); }

// Gathers its inputs here and hands them to ctx.blocking by value, so the closure holds no
// reference into this call. Without a config path the report is made with no launcher file.
CommandResult report_problem(CommandContext& ctx) {
  const fs::path game_dir = configured_game_dir(ctx.app);
  auto config_path = launcher_config_path(ctx.app);
  std::optional<fs::path> launcher_json;
  if (config_path) launcher_json = *config_path;
  const std::string version = ctx.app.version();
  // Only a play in the "exited" state passes its message on; in any other state the report gets
  // none.
  const std::optional<std::string> last = ctx.app.play().status.with([](const GameStatus& s) -> std::optional<std::string> {
    if (s.state == "exited") return s.message;
    return std::nullopt;
  });
  auto made = ctx.blocking([game_dir, launcher_json, version, last] {
    return make_problem_report(game_dir, launcher_json, version, last);
  });
  // Two results are nested: the outer one fails when the blocking call itself did, the inner one
  // when the report could not be made.
  if (!made) return fail(made.error());
  if (!*made) return fail(made->error());
  return to_json(made->value());
}

// Shows a report's zip again, as the report did when it was made.
CommandResult show_report(CommandContext& ctx) {
  const fs::path zip(ctx.args.text("path"));
  const ReportHost host = report_host();
  if (!is_report_zip(zip, configured_game_dir(ctx.app), host.home ? host.home() : std::nullopt)) {
    return fail("That file cannot be shown from here.");
  }
  // A host without a reveal function counts as success, with nothing shown.
  if (!host.reveal) return ordered_json(nullptr);
  if (Status s = host.reveal(zip); !s) return fail(s.error());
  return ordered_json(nullptr);
}

// "available" is false whatever is on disk; "present" tells only whether the file exists in the
// folder given as "dir".
CommandResult dlss_status(CommandContext& ctx) {
  const fs::path dir = configured_game_dir(ctx.app) / "upscalers" / "streamline";
  ordered_json out;
  out["available"] = false;
  out["present"] = path_exists(dir / "nvngx_dlss.dll");
  out["dir"] = slash_path_text(dir);
  return out;
}

}  // namespace

std::string release_web_prefix() { return std::string(BRV_RELEASE_WEB_ORIGIN) + "/"; }

// The prefix ends in '/', so a longer host name that begins with the same letters does not match.
// The rest must be valid UTF-8 without spaces, double quotes or '&'.
bool release_url_allowed(std::string_view url) {
  const std::string prefix = release_web_prefix();
  if (url.size() <= 18 || url.substr(0, prefix.size()) != prefix) return false;
  for (std::size_t i = 0; i < url.size();) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(url, i, c);
    // A length of 0 marks bytes that do not decode; going on with it would also leave i where it
    // is and never end the loop.
    if (n == 0) return false;
    if (is_unicode_space(c) || c == '"' || c == '&') return false;
    i += n;
  }
  return true;
}

void install_report_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("open_backup_dir", open_backup_dir);
  dispatcher.set_body("open_album_dir", open_album_dir);
  dispatcher.set_body("open_icloud_dir", open_icloud_dir);
  dispatcher.set_body("open_save_dir", open_save_dir);
  dispatcher.set_body("open_release_url", open_release_url);
  dispatcher.set_body("open_game_file", open_game_file);
  dispatcher.set_body("open_game_dir", open_game_dir);
  dispatcher.set_body("report_problem", report_problem);
  dispatcher.set_body("show_report", show_report);
  dispatcher.set_body("dlss_status", dlss_status);
}

}  // namespace launcher
