/*
 * Turns launcher.json into a Config and back, keeping stored values that cannot be read where it
 * can. Reading goes through parse_with_repeats to a JSON tree, then field by field through
 * decode_field into a ConfigRead. Writing goes through dump_text to write_text_locked, which
 * expects its caller to hold g_config_lock. That mutex is not recursive, so a `change` callback
 * must not call another writer of this group. read_launcher_config takes no lock.
 */
#include "core/config.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>

#include "base/fsutil.h"
#include "base/json_decode.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/app_handle.h"

namespace launcher {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Every writer of launcher.json holds this, so read-change-write sequences
// never interleave.
std::mutex g_config_lock;

// Both decoders walk this list, so a field that is not named here is not read, even if to_json
// writes it. A new field needs its name here, a branch in decode_field or its two lookup helpers,
// and a line in to_json.
constexpr const char* kFields[] = {"dump_dir",     "game_dir",         "minimize_on_play",
                                   "gentle_build", "loose_shaders",    "window",
                                   "channel",      "icloud_sync",      "icloud_last_sync",
                                   "icloud_synced", "port_forward_off"};

// Lets decode_field treat all plain text fields alike; null means that the name is not one of
// them, and the next kind is tried.
std::string* text_field(Config& c, std::string_view name) {
  if (name == "dump_dir") return &c.dump_dir;
  if (name == "game_dir") return &c.game_dir;
  if (name == "channel") return &c.channel;
  if (name == "icloud_last_sync") return &c.icloud_last_sync;
  return nullptr;
}

bool* bool_field(Config& c, std::string_view name) {
  if (name == "minimize_on_play") return &c.minimize_on_play;
  if (name == "gentle_build") return &c.gentle_build;
  if (name == "loose_shaders") return &c.loose_shaders;
  if (name == "icloud_sync") return &c.icloud_sync;
  if (name == "port_forward_off") return &c.port_forward_off;
  return nullptr;
}

Result<std::optional<WindowPlace>> window_from(const json& value) {
  // Null is a proper value here: to_json writes it when no placement is stored.
  if (value.is_null()) return std::optional<WindowPlace>();
  if (!value.is_object()) return fail(json_decode::invalid_type(value, "struct WindowPlace"));
  WindowPlace place;
  const std::pair<const char*, double*> parts[] = {
      {"x", &place.x}, {"y", &place.y}, {"width", &place.width}, {"height", &place.height}};
  for (const auto& [name, target] : parts) {
    const auto it = value.find(name);
    // All four parts are required. A window with only x and y is an error and is not filled up
    // with zeros; other keys in the object are ignored.
    if (it == value.end()) return fail(std::string("missing field `") + name + "`");
    auto number = json_decode::number(*it);
    if (!number) return fail(number.error());
    *target = *number;
  }
  return std::optional<WindowPlace>(place);
}

// Decodes one known field into `config`; the decoder's account on failure.
Status decode_field(Config& config, std::string_view name, const json& value) {
  if (std::string* text = text_field(config, name)) {
    auto decoded = json_decode::text(value);
    if (!decoded) return fail(decoded.error());
    *text = std::move(*decoded);
  } else if (bool* flag = bool_field(config, name)) {
    auto decoded = json_decode::boolean(value);
    if (!decoded) return fail(decoded.error());
    *flag = *decoded;
  } else if (name == "window") {
    auto decoded = window_from(value);
    if (!decoded) return fail(decoded.error());
    config.window = *decoded;
  } else if (name == "icloud_synced") {
    auto decoded = json_decode::text_map(value);
    if (!decoded) return fail(decoded.error());
    config.icloud_synced = std::move(*decoded);
  }
  // A name that matched no branch also ends here, as a success that changed nothing. The callers
  // pass names from kFields only.
  return {};
}

bool window_usable(const std::optional<WindowPlace>& w) {
  return !w || (std::isfinite(w->x) && std::isfinite(w->y) && std::isfinite(w->width) &&
                std::isfinite(w->height));
}

// Number literals too large for a double would fail the whole parse; they
// become null so that only their field falls back.
std::string without_overflowing_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      out += c;
      // The escaped character is copied together with its backslash, so the quote in \" does not
      // end the string.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') in_string = false;
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
      ++i;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      // Takes a run of number characters without checking its grammar. Something like 1-2 is
      // copied as it stands, and the parser is the one to refuse it.
      std::size_t end = i + 1;
      while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) ||
                                   text[end] == '.' || text[end] == 'e' || text[end] == 'E' ||
                                   text[end] == '+' || text[end] == '-')) {
        ++end;
      }
      const std::string literal(text.substr(i, end - i));
      const double value = std::strtod(literal.c_str(), nullptr);
      // 1e999 reads as infinity and becomes null, while 1e308 is finite and keeps its exact
      // spelling.
      out += std::isfinite(value) ? literal : std::string("null");
      i = end;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// Parses the file's JSON and notes top-level fields whose value holds a key
// given twice (or which are themselves given twice).
json parse_with_repeats(std::string_view text, std::set<std::string>& repeated) {
  // One set of seen keys for each object that is open, the innermost last, so the same key in two
  // different objects is no repeat.
  std::vector<std::set<std::string>> keys;
  std::string top_field;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        keys.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key: {
        const std::string key = parsed.get<std::string>();
        // Depth 1 is the root object. Keys further down leave top_field alone, so a repeat inside
        // a nested object is charged to the field that holds it.
        if (depth == 1) top_field = key;
        // {"window": {"x": 1, "x": 2}} notes "window", and a second "channel" at the top notes
        // "channel".
        if (!keys.empty() && !keys.back().insert(key).second) repeated.insert(top_field);
        break;
      }
      default:
        break;
    }
    // True keeps the value in the tree; the callback only watches.
    return true;
  };
  const std::string cleaned = without_overflowing_numbers(text);
  return json_text::parse(cleaned, callback, /*allow_exceptions=*/false);
}

std::string dump_text(const ordered_json& value) {
  // With the replace handler, a string that holds invalid UTF-8 is written with U+FFFD in place of
  // the bad bytes and does not make the dump throw.
  return json_text::dump(value, 2, json::error_handler_t::replace);
}

Result<std::string> read_config_text(AppHandle& app) {
  auto path = launcher_config_path(app);
  if (!path) return fail(path.error());
  auto bytes = read_file(*path);
  if (!bytes) return fail(bytes.error());
  return std::move(*bytes);
}

// The first free "launcher.json.damaged-<stamp>[-n]" beside the file.
std::optional<fs::path> damaged_copy_name(const fs::path& file) {
  const std::string stem = file.filename().string() + ".damaged-" + local_stamp(std::time(nullptr));
  // The stamp has a resolution of one second, so a second copy within it takes "-2", the next
  // "-3", up to "-1000". After that there is no name and the callers report it.
  for (int n = 1; n <= 1000; ++n) {
    const fs::path candidate = file.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    if (!entry_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// A failed read counts as holding settings, because it does not show that the content is damaged.
// The callers then neither copy nor move the file.
bool holds_settings(const Result<std::string>& text) { return !text || parse_launcher_config(*text).readable; }

Status write_text_locked(AppHandle& app, const std::string& text) {
  auto path = launcher_config_path(app);
  if (!path) return fail(path.error());
  // A file that was damaged after the start is copied aside, never lost.
  if (path_exists(*path) && !holds_settings(read_file(*path))) {
    const std::optional<fs::path> copy = damaged_copy_name(*path);
    const Status kept = copy ? launcher::copy_file(*path, *copy) : fail("no free name");
    // Without a copy the save stops here, before the write that would replace the damaged text.
    if (!kept) {
      return fail("cannot save launcher settings: launcher.json is damaged and could not be copied aside (" +
                  kept.error() + ")");
    }
  }
  if (Status s = write_file_atomic(*path, text); !s) {
    return fail("cannot save launcher settings: " + s.error());
  }
  return {};
}

}  // namespace

ordered_json to_json(const Config& c) {
  ordered_json out;
  out["dump_dir"] = c.dump_dir;
  out["game_dir"] = c.game_dir;
  out["minimize_on_play"] = c.minimize_on_play;
  out["gentle_build"] = c.gentle_build;
  out["loose_shaders"] = c.loose_shaders;
  if (c.window) {
    out["window"] = ordered_json{{"x", c.window->x},
                                 {"y", c.window->y},
                                 {"width", c.window->width},
                                 {"height", c.window->height}};
  } else {
    out["window"] = nullptr;
  }
  out["channel"] = c.channel;
  out["icloud_sync"] = c.icloud_sync;
  out["icloud_last_sync"] = c.icloud_last_sync;
  // Set to an object first, so an empty map is written as {} and not as null.
  out["icloud_synced"] = ordered_json::object();
  for (const auto& [key, value] : c.icloud_synced) out["icloud_synced"][key] = value;
  out["port_forward_off"] = c.port_forward_off;
  return out;
}

std::string config_file_text(const Config& config) { return dump_text(to_json(config)); }

ConfigRead parse_launcher_config(std::string_view text) {
  ConfigRead read;
  std::set<std::string> repeated;
  const json root = parse_with_repeats(text, repeated);
  // The result still holds the defaults and readable stays false, which is how holds_settings
  // tells a damaged file.
  if (root.is_discarded() || !root.is_object()) return read;
  read.readable = true;
  for (const char* name : kFields) {
    const auto it = root.find(name);
    // An absent field keeps its default and is not listed in `defaulted`, which names only fields
    // that had a stored value.
    if (it == root.end()) continue;
    // A window that is not finite is found only after it has been decoded, so each field goes into
    // a copy, which is dropped when the field is not usable.
    Config attempt = read.config;
    // The window test runs for each field but can fail only for "window" itself, since read.config
    // takes over only attempts that passed it.
    const bool usable = !repeated.count(name) && decode_field(attempt, name, *it).ok() &&
                        window_usable(attempt.window);
    if (usable) {
      read.config = std::move(attempt);
    } else {
      read.defaulted.emplace_back(name);
    }
  }
  return read;
}

Result<Config> config_from_page(const json& value) {
  if (!value.is_object()) return fail(json_decode::invalid_type(value, "struct Config"));
  Config config;
  for (const char* name : kFields) {
    const auto it = value.find(name);
    if (it == value.end()) continue;
    // The first bad field in the order of kFields ends the decoding and is the one reported,
    // whatever the order in the page's record.
    if (Status s = decode_field(config, name, *it); !s) return fail(s.error());
  }
  return config;
}

std::optional<std::string> keep_damaged_launcher_config(const fs::path& config_dir) {
  std::lock_guard guard(g_config_lock);
  const fs::path file = config_dir / "launcher.json";
  if (!path_exists(file) || holds_settings(read_file(file))) return std::nullopt;
  const std::optional<fs::path> aside = damaged_copy_name(file);
  // A move and not a copy as in write_text_locked: afterwards launcher.json is absent, so reads
  // give the defaults and the next save finds nothing to put aside.
  const Status moved = aside ? rename_path(file, *aside) : fail("no free name");
  if (!moved) {
    return "Your launcher settings (" + slash_path_text(file) + ") could not be read, so the launcher uses its " +
           "defaults; the file could not be moved aside (" + moved.error() + ") and is kept as it is.";
  }
  return "Your launcher settings could not be read, so the launcher starts with its defaults. The damaged file is "
         "kept as " + slash_path_text(*aside) + ".";
}

Result<std::filesystem::path> launcher_config_path(AppHandle& app) {
  auto dir = app.config_dir();
  if (!dir) return fail(dir.error());
  // read_config_text gets its path here as well, so merely reading the settings creates the
  // folder.
  if (Status s = create_dir_all(*dir); !s) {
    return fail("cannot create " + slash_path_text(*dir) + ": " + s.error());
  }
  return *dir / "launcher.json";
}

Config read_launcher_config(AppHandle& app) {
  auto text = read_config_text(app);
  if (!text) return Config{};
  return parse_launcher_config(*text).config;
}

Status write_launcher_config(AppHandle& app, const Config& config) {
  std::lock_guard guard(g_config_lock);
  // The text is built from `config` alone. Keys that Config does not know, and stored values that
  // could not be decoded, are gone after this call; update_launcher_config is the one that keeps
  // the latter.
  return write_text_locked(app, config_file_text(config));
}

Status update_launcher_config(AppHandle& app, const std::function<bool(Config&)>& change) {
  std::lock_guard guard(g_config_lock);
  auto text = read_config_text(app);
  // After a failed read this is an empty ConfigRead, so `change` starts from the defaults.
  const ConfigRead read = text ? parse_launcher_config(*text) : ConfigRead{};
  Config changed = read.config;
  if (!change(changed)) return {};
  ordered_json out = to_json(changed);
  // Only a parsed text can fill `defaulted`, so `*text` holds a value inside this branch.
  if (!read.defaulted.empty()) {
    const json stored = json_text::parse(without_overflowing_numbers(*text), nullptr, false);
    const ordered_json before = to_json(read.config);
    for (const std::string& name : read.defaulted) {
      // If "gentle_build" is stored as "yes", it reads as false. When `change` leaves it false,
      // "yes" is written back; when it sets true, true is written. Setting a field to the value it
      // already had counts as no change. A number that was too large comes back as null.
      if (out[name] == before[name] && stored.contains(name)) out[name] = stored[name];
    }
  }
  return write_text_locked(app, dump_text(out));
}

Status edit_launcher_config_json(AppHandle& app,
                                 const std::function<bool(ordered_json&)>& change) {
  std::lock_guard guard(g_config_lock);
  auto text = read_config_text(app);
  // Works on the JSON object itself and not on a Config, so keys outside kFields stay in the file
  // unless `change` removes them.
  ordered_json root = text ? json_text::parse_ordered(*text, false) : ordered_json::object();
  if (root.is_discarded() || !root.is_object()) root = ordered_json::object();
  if (!change(root)) return {};
  return write_text_locked(app, dump_text(root));
}

}  // namespace launcher
