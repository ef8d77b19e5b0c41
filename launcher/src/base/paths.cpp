/*
 * Works out the launcher's folders from one snapshot of the process, HostFacts, and describes the
 * game folder for display. Each overload without facts takes a fresh snapshot through host_facts
 * and passes it to the overload that holds the rule. The rules build on each other: launcher_dir
 * finds the program's folder, enclosing_app_bundle decides whether it lies in a macOS bundle, and
 * the tools, self-path and default game folder follow from both. Per-user folders start from
 * home_of and, on Linux, xdg_base. Among these rules only default_game_dir writes to disk.
 */
#include "base/paths.h"

#include "base/text.h"
#include "platform/platform.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

namespace launcher {

namespace {

// Unset gives nullopt but set-and-empty gives "", so callers that treat both alike must test for
// empty too.
std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// A parent that names a folder; "foo" has none.
std::optional<fs::path> parent_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  // The root is its own parent, so "/" gives none; without this test the climb in
  // enclosing_app_bundle would never end.
  if (parent.empty() || parent == path) return std::nullopt;
  return parent;
}

// HOME when set and not empty, else the user database's home folder.
std::optional<fs::path> home_of(const HostFacts& facts) {
  if (facts.home && !facts.home->empty()) return fs::path(*facts.home);
  // The entry points into storage that a later getpwuid call may overwrite, so its text is copied
  // into a path before returning.
  const passwd* entry = getpwuid(getuid());
  if (!entry || !entry->pw_dir || !*entry->pw_dir) return std::nullopt;
  return fs::path(entry->pw_dir);
}

// An XDG base folder: the variable when it holds an absolute path (the
// standard says relative ones are ignored), else HOME joined with `fallback`.
fs::path xdg_base(const std::optional<std::string>& variable, const fs::path& home, const char* fallback) {
  // The empty test must come before the look at the first character. With HOME /home/u and
  // fallback ".cache", "/var/c" gives /var/c, while "c" or "" gives /home/u/.cache.
  if (variable && !variable->empty() && (*variable)[0] == '/') return fs::path(*variable);
  return home / fallback;
}

}  // namespace

HostFacts host_facts() {
  HostFacts facts;
  facts.appimage = env_text("APPIMAGE");
  facts.home = env_text("HOME");
  facts.xdg_config = env_text("XDG_CONFIG_HOME");
  facts.xdg_data = env_text("XDG_DATA_HOME");
  facts.xdg_cache = env_text("XDG_CACHE_HOME");
  facts.exe_path = platform::executable_path();
  return facts;
}

fs::path launcher_dir() { return launcher_dir(host_facts()); }

fs::path launcher_dir(const HostFacts& facts) {
  // APPIMAGE goes first because a running AppImage executes from a temporary mount, and exe_path
  // would name that mount. "/home/u/K.AppImage" gives /home/u; a bare "K.AppImage" has no parent
  // and falls through to exe_path.
  if (facts.appimage) {
    if (auto parent = parent_of(fs::path(*facts.appimage))) return *parent;
  }
  if (facts.exe_path) {
    if (auto parent = parent_of(*facts.exe_path)) return *parent;
  }
  return fs::path(".");
}

std::optional<fs::path> enclosing_app_bundle(const fs::path& path) {
  fs::path candidate = path;
  // Tests the path itself and then climbs. From /Apps/K.app/Contents/MacOS it tries MacOS, then
  // Contents, then K.app, and stops there if Info.plist is a regular file. A folder merely named
  // *.app does not end the search, and an error while testing counts as no match.
  while (!candidate.empty()) {
    if (candidate.has_filename() && candidate.extension() == ".app") {
      std::error_code ec;
      if (fs::is_regular_file(candidate / "Contents" / "Info.plist", ec)) return candidate;
    }
    auto parent = parent_of(candidate);
    if (!parent) break;
    candidate = *parent;
  }
  return std::nullopt;
}

std::optional<fs::path> launcher_self_path() { return launcher_self_path(host_facts()); }

std::optional<fs::path> launcher_self_path(const HostFacts& facts) {
  // Inside a bundle the whole *.app folder is the answer, not the executable within it, so the
  // bundle must be looked for first.
  if (auto bundle = enclosing_app_bundle(launcher_dir(facts))) return bundle;
  if (facts.appimage) return fs::path(*facts.appimage);
  if (facts.exe_path) return facts.exe_path;
  return std::nullopt;
}

fs::path bundle_parent_dir() { return bundle_parent_dir(host_facts()); }

fs::path bundle_parent_dir(const HostFacts& facts) {
  fs::path dir = launcher_dir(facts);
  // Steps out of the bundle: a launcher in /Apps/K.app/Contents/MacOS gives /Apps. Without a
  // bundle this equals launcher_dir.
  if (auto bundle = enclosing_app_bundle(dir)) {
    if (auto parent = parent_of(*bundle)) return *parent;
  }
  return dir;
}

fs::path tools_dir() { return tools_dir(host_facts()); }

fs::path tools_dir(const HostFacts& facts) {
  fs::path dir = launcher_dir(facts);
  if (auto bundle = enclosing_app_bundle(dir)) return *bundle / "Contents" / "Resources" / "tools";
  return dir / "tools";
}

fs::path data_dir() { return data_dir(host_facts()); }

fs::path data_dir(const HostFacts& facts) {
  if (facts.platform == Platform::gnu_linux) {
    // With neither a home folder nor an absolute XDG_DATA_HOME the answer is
    // /.local/share/Korvane; unlike settings_dir, this function has no way to report a missing
    // home.
    return xdg_base(facts.xdg_data, home_of(facts).value_or("/"), ".local/share") / "Korvane";
  }
  fs::path home = facts.home ? fs::path(*facts.home) : fs::path("/");
  return home / "Library" / "Application Support" / "Korvane";
}

fs::path cache_dir() { return cache_dir(host_facts()); }

fs::path cache_dir(const HostFacts& facts) {
  const fs::path home = home_of(facts).value_or("/");
  if (facts.platform == Platform::gnu_linux) return xdg_base(facts.xdg_cache, home, ".cache") / "Korvane";
  return home / "Library" / "Caches" / std::string(kAppIdentifier);
}

fs::path default_game_dir() { return default_game_dir(host_facts()); }

fs::path default_game_dir(const HostFacts& facts) {
  fs::path dir = launcher_dir(facts);
  // A macOS launcher outside a bundle keeps the game beside itself and creates nothing. This
  // return must stay ahead of create_directories.
  if (facts.platform == Platform::macos && !enclosing_app_bundle(dir)) return dir;
  fs::path data = data_dir(facts);
  std::error_code ec;
  fs::create_directories(data, ec);  // the caller meets a failure when it uses the folder
  return data;
}

fs::path game_dir_from_config(std::string_view game_dir_text) {
  return game_dir_from_config(game_dir_text, host_facts());
}

fs::path game_dir_from_config(std::string_view game_dir_text, const HostFacts& facts) {
  std::string_view trimmed = trim_unicode(game_dir_text);
  // Blank text takes the default and so may create the data folder. Other text is used trimmed but
  // otherwise as typed: a leading "~" is not expanded here.
  if (trimmed.empty()) return default_game_dir(facts);
  return fs::path(std::string(trimmed));
}

std::optional<fs::path> settings_dir() { return settings_dir(host_facts()); }

std::optional<fs::path> settings_dir(const HostFacts& facts) {
  const std::optional<fs::path> home = home_of(facts);
  if (facts.platform == Platform::gnu_linux) {
    if (!home && !(facts.xdg_config && !facts.xdg_config->empty() && (*facts.xdg_config)[0] == '/')) {
      return std::nullopt;
    }
    return xdg_base(facts.xdg_config, home.value_or("/"), ".config") / std::string(kAppIdentifier);
  }
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support" / std::string(kAppIdentifier);
}

std::string expand_home(std::string_view text) { return expand_home(text, host_facts()); }

std::string expand_home(std::string_view text, const HostFacts& facts) {
  // "~" and "~/x" pass this test; "~bob/x" is returned unchanged, since other users' homes are not
  // looked up.
  if (text.empty() || text[0] != '~' || (text.size() > 1 && text[1] != '/')) return std::string(text);
  const std::optional<fs::path> home = home_of(facts);
  if (!home) return std::string(text);
  // Trailing slashes of the home folder are cut because the rest of the text brings its own:
  // "/home/u/" and "~/x" give "/home/u/x".
  std::string out = home->string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out + std::string(text.substr(1));
}

std::string slash_path_text(const fs::path& path) {
  // The result is for reading, not for opening files: a backslash is a legal character in a POSIX
  // file name, and changing it can name another file.
  std::string text = utf8_lossy(path.native());
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

FolderOverview folder_overview(std::string_view game_dir_text) {
  return folder_overview(game_dir_text, host_facts());
}

FolderOverview folder_overview(std::string_view game_dir_text, const HostFacts& facts) {
  const fs::path game = game_dir_from_config(game_dir_text, facts);
  FolderOverview overview;
  overview.game_dir = slash_path_text(game);
  // Asking for the default may create the data folder, even when the configured game folder lies
  // elsewhere.
  overview.default_game_dir = slash_path_text(default_game_dir(facts));
  // Both checks share this code and nobody reads it: a folder that cannot be examined shows as
  // false.
  std::error_code ec;
  overview.exe_exists = fs::is_regular_file(game / "brv", ec);
  overview.builds_exe = fs::exists(tools_dir(facts) / "build" / "brv_build.py", ec);
  return overview;
}

nlohmann::ordered_json to_json(const FolderOverview& overview) {
  // ordered_json keeps the order of insertion, where plain json would sort the keys, so the order
  // of these assignments is the order of the output.
  nlohmann::ordered_json out;
  out["game_dir"] = overview.game_dir;
  out["default_game_dir"] = overview.default_game_dir;
  out["exe_exists"] = overview.exe_exists;
  out["builds_exe"] = overview.builds_exe;
  return out;
}

}  // namespace launcher
