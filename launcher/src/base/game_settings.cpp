#include "base/game_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fsutil.h"
#include "base/json_decode.h"
#include "base/paths.h"
#include "base/text.h"

namespace launcher {

namespace {

// A new file ends its lines as the platform's text files do; an existing
// one keeps its own.
IniDoc empty_brv_doc() {
  IniDoc doc;
  doc.line_ending = "\n";
  doc.final_newline = true;
  doc.grammar = &inigrammar::kBrvIni;
  return doc;
}

std::string trimmed(const std::optional<std::string>& value) {
  return value ? std::string(trim_unicode(*value)) : std::string();
}

// A brv.ini path value: absolute when it starts with "/", else under the game folder.
fs::path resolve_value(const fs::path& game_dir, const std::string& value) {
  const std::string t(trim_unicode(value));
  if (!t.empty() && t[0] == '/') return fs::path(t);
  return game_dir / t;
}

bool romfs_same(const IniDoc& doc, const fs::path& game_dir, const fs::path& romfs) {
  const std::string current = trimmed(ini_get(doc, "fs", "romfs"));
  if (current.empty()) return true;
  return canonical_or_same(resolve_value(game_dir, current)) == canonical_or_same(romfs);
}

// The folder that holds every candidate of the game files `exefs` belongs to:
// the dump with base/ and updates/<version>/, or the flat dump itself.
fs::path dump_root_of(const fs::path& exefs) {
  const fs::path candidate = exefs.parent_path();
  const fs::path parent = candidate.parent_path();
  if (ascii_iequals(parent.filename().string(), "updates")) return parent.parent_path();
  if (candidate.filename() == "base") return parent;
  return candidate;
}

bool lies_inside(const fs::path& path, const fs::path& root) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return p != path.end();
}

// The value names another folder of the same game files than `wanted`: an
// earlier choice of the launcher's, not a folder the user picked by hand.
bool names_other_candidate(const IniDoc& doc, const fs::path& game_dir, const char* key,
                           const fs::path& wanted, const fs::path& dump_root) {
  const std::string current = trimmed(ini_get(doc, "fs", key));
  if (current.empty() || dump_root.empty()) return false;
  const fs::path resolved = canonical_or_same(resolve_value(game_dir, current));
  if (resolved == canonical_or_same(wanted)) return false;
  return lies_inside(resolved, canonical_or_same(dump_root));
}

bool exists_as_file_or_folder(const fs::path& path) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  return !ec && (fs::is_directory(st) || fs::is_regular_file(st));
}

// Paths come from the user's folders; one that brv.ini cannot hold is refused
// rather than written changed.
Status set_path(IniDoc& doc, const char* key, const std::string& value) {
  if (ini_set(doc, "fs", key, value)) return {};
  return fail("The folder " + utf8_lossy(value) + " cannot be written into brv.ini: " +
              ini_set_problem("fs", key, value).value_or("unsupported text") + ".");
}

}  // namespace

namespace {

// How the game reads each of its two files.
const inigrammar::Grammar& settings_file_grammar(std::string_view id) {
  return id == "controls" ? inigrammar::kControlsIni : inigrammar::kBrvIni;
}

}  // namespace

std::optional<std::string> settings_file_path(std::string_view id) {
  if (id == "brv") return std::string("brv.ini");
  if (id == "controls") return std::string("controls.ini");
  return std::nullopt;
}

Result<Edit> edit_from_json(const nlohmann::json& value) {
  Edit edit;
  if (value.is_array()) {
    // The page may send the four texts as a list, in field order.
    if (value.size() < 4) {
      return fail("invalid length " + std::to_string(value.size()) +
                  ", expected struct Edit with 4 elements");
    }
    if (value.size() > 4) {
      return fail("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    }
    std::string* const targets[] = {&edit.file, &edit.section, &edit.key, &edit.value};
    for (std::size_t i = 0; i < 4; ++i) {
      auto text = json_decode::text(value[i]);
      if (!text) return fail(text.error());
      *targets[i] = std::move(*text);
    }
    return edit;
  }
  if (!value.is_object()) return fail(json_decode::invalid_type(value, "struct Edit"));
  const std::pair<const char*, std::string*> fields[] = {
      {"file", &edit.file}, {"section", &edit.section}, {"key", &edit.key}, {"value", &edit.value}};
  for (const auto& [name, target] : fields) {
    const auto it = value.find(name);
    if (it == value.end()) return fail(std::string("missing field `") + name + "`");
    auto text = json_decode::text(*it);
    if (!text) return fail(text.error());
    *target = std::move(*text);
  }
  return edit;
}

namespace {

std::string shown_line(std::string_view line) { return shown_escaped(line, 60); }

// The lines of a text, cut at line feeds, a last piece without one included.
template <class F>
void each_line(std::string_view text, F&& f) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    f(++number, text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// controls.ini's fixed sections; a "bindings." one and unknown ones are read
// leniently by the game, so nothing in them is judged here.
constexpr std::string_view kControlsSections[] = {"meta",    "mouse",   "pad",     "padmap",  "timing",
                                                  "display", "audio",   "hdr",     "upscale", "latency",
                                                  "picture", "prompts", "fps",     "quit",    "overlay",
                                                  "switch",  "aim",     "camera",  "tweaks"};

}  // namespace

std::optional<std::string> brv_ini_problem(std::string_view text) {
  std::size_t bad = 0, first = 0;
  std::string first_text;
  each_line(text, [&](std::size_t n, std::string_view raw) {
    const std::string_view line = trim_blanks(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    const bool setting = line[0] == '[' ? line.find(']') != std::string_view::npos
                                        : line.find('=') != std::string_view::npos &&
                                              !trim_blanks(line.substr(0, line.find('='))).empty();
    if (setting) return;
    if (bad++ == 0) {
      first = n;
      first_text = shown_line(line);
    }
  });
  if (bad == 0) return std::nullopt;
  const std::string where = "line " + std::to_string(first) + " ('" + first_text + "')";
  if (bad == 1) return "brv.ini " + where + " is not a setting, so the game ignores it.";
  return "brv.ini has " + std::to_string(bad) + " lines that are not settings, so the game ignores them; the first "
         "is " + where + ".";
}

std::optional<std::string> controls_ini_problem(std::string_view text, const std::optional<std::string>& kept_bad) {
  std::optional<std::string> stop;
  enum class In { none, fixed, lenient } in = In::none;
  each_line(text, [&](std::size_t n, std::string_view raw) {
    if (stop) return;
    std::string_view line = trim_blanks(raw);
    if (line.empty()) return;
    if ((line[0] == '#' || line[0] == ';') && (in != In::lenient || line.find('=') == std::string_view::npos)) return;
    for (std::size_t i = 1; line.size() >= 2 && i < line.size(); ++i) {
      if ((line[i] == ';' || line[i] == '#') && (line[i - 1] == ' ' || line[i - 1] == '\t')) {
        line = trim_blanks(line.substr(0, i));
        break;
      }
    }
    const std::string prefix = "line " + std::to_string(n) + ": ";
    if (line[0] == '[') {
      if (line.back() != ']') {
        stop = prefix + "section header without ']'";
        return;
      }
      const std::string name = ascii_lower(trim_blanks(line.substr(1, line.size() - 2)));
      in = In::lenient;
      for (const std::string_view known : kControlsSections) {
        if (name == known) in = In::fixed;
      }
      return;
    }
    if (in != In::lenient && line.find('=') == std::string_view::npos) {
      stop = prefix + "expected 'key = value', got '" + shown_line(line) + "'";
    }
  });
  if (!stop && kept_bad && *kept_bad == text) stop = "the game could not read it";
  if (!stop) return std::nullopt;
  return "controls.ini could not be read (" + *stop + "), so the game plays with its factory settings, shown here. "
         "Remove controls.ini and start the game once to make a new one; the game keeps the damaged file as "
         "controls.ini.bad.";
}

SettingsSnapshot read_settings_files(const fs::path& game_dir) {
  SettingsSnapshot snapshot;
  snapshot.game_dir = slash_path_text(game_dir);
  if (Result<std::string> text = read_file(game_dir / "brv.ini")) {
    snapshot.brv_exists = true;
    snapshot.brv = ini_flatten(ini_parse(utf8_lossy(*text), inigrammar::kBrvIni));
    snapshot.brv_problem = brv_ini_problem(*text);
  }
  if (Result<std::string> text = read_file(game_dir / "controls.ini")) {
    const Result<std::string> kept = read_file(game_dir / "controls.ini.bad");
    snapshot.controls_problem = controls_ini_problem(*text, kept ? std::optional<std::string>(*kept) : std::nullopt);
    if (!snapshot.controls_problem) {
      snapshot.controls_exists = true;
      snapshot.controls = ini_flatten(ini_parse(utf8_lossy(*text), inigrammar::kControlsIni));
    }
  }
  return snapshot;
}

nlohmann::ordered_json to_json(const SettingsSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["game_dir"] = snapshot.game_dir;
  out["brv_exists"] = snapshot.brv_exists;
  out["controls_exists"] = snapshot.controls_exists;
  out["brv"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : snapshot.brv) out["brv"][name] = value;
  out["controls"] = nlohmann::ordered_json::object();
  for (const auto& [name, value] : snapshot.controls) out["controls"][name] = value;
  out["brv_problem"] = snapshot.brv_problem ? nlohmann::ordered_json(*snapshot.brv_problem) : nullptr;
  out["controls_problem"] = snapshot.controls_problem ? nlohmann::ordered_json(*snapshot.controls_problem) : nullptr;
  return out;
}

namespace {

// An edit of both files lands as one: both new texts are written beside the
// files first, then the marker says they are whole, then both are moved in.
// Killed before the marker, the next start drops the copies (the pair as it
// was); after it, the next start moves in what is left (the new pair).
constexpr std::string_view kPairMarker = "settings.commit";
constexpr std::string_view kPairNames[] = {"brv.ini", "controls.ini"};

fs::path pair_copy(const fs::path& game_dir, std::string_view name) {
  return game_dir / (std::string(name) + ".pair.tmp");
}

Status write_pair_copy(const fs::path& copy, std::string_view text) {
  Status s = write_file(copy, text);
  if (s) {
    // On the disk before the marker says it is whole, as write_file_atomic's are.
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) s = fail(errno_text(errno));
    if (fd >= 0) ::close(fd);
  }
  if (!s) {
    ::unlink(copy.c_str());
    return fail("cannot write " + slash_path_text(copy) + ": " + s.error());
  }
  return {};
}

Status move_pair_copy(const fs::path& game_dir, std::string_view name) {
  const fs::path copy = pair_copy(game_dir, name);
  if (!entry_exists(copy)) return {};
  const fs::path target = game_dir / std::string(name);
  if (Status s = rename_path(copy, target); !s) return fail("cannot replace " + slash_path_text(target) + ": " + s.error());
  return {};
}

// Both texts, or brv.ini alone when controls.ini cannot be written (as when
// they are written one after the other).
Status write_settings_pair(const fs::path& game_dir, const std::string& brv, const std::string& controls) {
  const fs::path marker = game_dir / std::string(kPairMarker);
  if (Status s = write_pair_copy(pair_copy(game_dir, "brv.ini"), brv); !s) return s;
  if (Status s = write_pair_copy(pair_copy(game_dir, "controls.ini"), controls); !s) {
    if (Status moved = move_pair_copy(game_dir, "brv.ini"); !moved) {
      ::unlink(pair_copy(game_dir, "brv.ini").c_str());
      return moved;
    }
    return s;
  }
  if (Status s = write_file(marker, "brv.ini\ncontrols.ini\n"); !s) {
    ::unlink(marker.c_str());
    for (std::string_view name : kPairNames) ::unlink(pair_copy(game_dir, name).c_str());
    return fail("cannot write " + slash_path_text(marker) + ": " + s.error());
  }
  return settle_settings_pair(game_dir);
}

}  // namespace

Status settle_settings_pair(const fs::path& game_dir) {
  const fs::path marker = game_dir / std::string(kPairMarker);
  if (!entry_exists(marker)) {
    for (std::string_view name : kPairNames) {
      const fs::path copy = pair_copy(game_dir, name);
      if (entry_exists(copy)) ::unlink(copy.c_str());
    }
    return {};
  }
  for (std::string_view name : kPairNames) {
    if (Status s = move_pair_copy(game_dir, name); !s) return s;  // the marker stays for the next try
  }
  ::unlink(marker.c_str());
  return {};
}

Status write_settings_files(const fs::path& game_dir, const std::vector<Edit>& edits) {
  // A pair left half moved in by an earlier write is finished first.
  if (Status s = settle_settings_pair(game_dir); !s) return s;
  // Every edit is checked before any file is written, so a value that cannot
  // be stored changes nothing.
  for (const Edit& edit : edits) {
    if (!settings_file_path(edit.file)) continue;
    if (auto problem = ini_set_problem(edit.section, edit.key, edit.value, settings_file_grammar(edit.file))) {
      return fail("The setting " + edit.section + "." + edit.key + " cannot be saved: " +
                  *problem + ".");
    }
  }
  // An edit of a controls.ini the game cannot read would change nothing it plays with.
  for (const Edit& edit : edits) {
    if (edit.file != "controls") continue;
    const Result<std::string> text = read_file(game_dir / "controls.ini");
    const Result<std::string> kept = read_file(game_dir / "controls.ini.bad");
    if (text) {
      if (auto problem = controls_ini_problem(*text, kept ? std::optional<std::string>(*kept) : std::nullopt)) {
        return fail(*problem);
      }
    }
    break;
  }
  // The new text of each file that the edits change, brv.ini first.
  std::optional<std::string> changed[2];
  for (std::size_t f = 0; f < 2; ++f) {
    const std::string_view id = f == 0 ? "brv" : "controls";
    std::vector<const Edit*> mine;
    for (const Edit& edit : edits) {
      if (edit.file == id) mine.push_back(&edit);
    }
    if (mine.empty()) continue;
    const std::string name = *settings_file_path(id);
    const fs::path path = game_dir / name;
    std::optional<IniDoc> doc = read_ini_file(path, settings_file_grammar(id));
    if (!doc) {
      if (id == "controls") {
        // brv.ini's edits of the same call are saved all the same.
        if (changed[0]) {
          if (Status s = write_file_atomic(game_dir / "brv.ini", *changed[0]); !s) return s;
        }
        return fail(name + " does not exist yet. Start the game once so it creates it.");
      }
      doc = empty_brv_doc();
    }

    for (const Edit* edit : mine) ini_set(*doc, edit->section, edit->key, edit->value);
    std::string text = ini_to_string(*doc);
    // A file whose values stay as they are is not written.
    const Result<std::string> current = read_file(path);
    if (current && ini_to_string(ini_parse(*current)) == text) continue;
    changed[f] = std::move(text);
  }
  if (changed[0] && changed[1]) return write_settings_pair(game_dir, *changed[0], *changed[1]);
  for (std::size_t f = 0; f < 2; ++f) {
    if (!changed[f]) continue;
    if (Status s = write_file_atomic(game_dir / std::string(kPairNames[f]), *changed[f]); !s) return s;
  }
  return {};
}

IniDoc load_brv_ini(const fs::path& game_dir) {
  if (auto doc = read_ini_file(game_dir / "brv.ini", inigrammar::kBrvIni)) return std::move(*doc);
  return empty_brv_doc();
}

std::string relative_to(const fs::path& base, const fs::path& path) {
  const std::string given = path.string();
  std::error_code ec;
  const fs::path real_base = fs::canonical(base, ec);
  if (ec) return given;
  const fs::path real_path = fs::canonical(fs::path(std::string(trim_unicode(given))), ec);
  if (ec) return given;
  auto b = real_base.begin();
  auto p = real_path.begin();
  for (; b != real_base.end(); ++b, ++p) {
    if (p == real_path.end() || *p != *b) return given;
  }
  if (p == real_path.end()) return given;  // the base itself
  std::string rest;
  for (; p != real_path.end(); ++p) {
    if (p->empty()) continue;
    if (!rest.empty()) rest += '/';
    rest += p->string();
  }
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  return rest;
}

Status write_game_paths(const fs::path& game_dir, const fs::path& exefs, const fs::path& romfs,
                        const fs::path& romfs_base, const fs::path& aoc_dir) {
  const fs::path ini_path = game_dir / "brv.ini";
  std::optional<IniDoc> loaded = read_ini_file(ini_path, inigrammar::kBrvIni);
  std::error_code ec;
  bool changed = !fs::exists(ini_path, ec);
  IniDoc doc = loaded ? std::move(*loaded) : empty_brv_doc();

  // When the chosen candidate of the game files changed (a newer update, the
  // base completing an update), all three paths follow it, so the runtime
  // never reads an older dump than the one the game was built from.
  const fs::path dump_root = dump_root_of(exefs);
  const bool candidate_changed = names_other_candidate(doc, game_dir, "exefs", exefs, dump_root) ||
                                 names_other_candidate(doc, game_dir, "romfs", romfs, dump_root);
  const bool romfs_same_before = candidate_changed || romfs_same(doc, game_dir, romfs);

  const std::pair<const char*, const fs::path*> paths[] = {{"exefs", &exefs}, {"romfs", &romfs}};
  for (const auto& [key, wanted] : paths) {
    const std::string current = trimmed(ini_get(doc, "fs", key));
    const fs::path resolved = resolve_value(game_dir, current);
    const bool follow = candidate_changed && canonical_or_same(resolved) != canonical_or_same(*wanted);
    if (current.empty() || !exists_as_file_or_folder(resolved) || follow) {
      if (Status s = set_path(doc, key, relative_to(game_dir, *wanted)); !s) return s;
      changed = true;
    }
  }

  if (ini_get(doc, "fs", "romfs") && romfs_same_before && romfs_same(doc, game_dir, romfs)) {
    const std::string wanted = romfs_base.empty() ? std::string() : relative_to(game_dir, romfs_base);
    if (trimmed(ini_get(doc, "fs", "romfs_base")) != wanted) {
      if (Status s = set_path(doc, "romfs_base", wanted); !s) return s;
      changed = true;
    }
  }

  if (trimmed(ini_get(doc, "nvn", "shader_cache")) != "shader_cache/spirv") {
    ini_set(doc, "nvn", "shader_cache", "shader_cache/spirv");
    changed = true;
  }
  if (!ini_get(doc, "nvn", "dump_missing")) {
    ini_set(doc, "nvn", "dump_missing", "shader_cache/missing");
    changed = true;
  }
  if (!aoc_dir.empty() && !ini_get(doc, "fs", "aoc_dir")) {
    if (Status s = set_path(doc, "aoc_dir", relative_to(game_dir, aoc_dir)); !s) return s;
    changed = true;
  }
  if (trimmed(ini_get(doc, "fs", "save_dir")).empty()) {
    fs::create_directories(game_dir / "save", ec);  // a failure is met by the game
    ini_set(doc, "fs", "save_dir", "save");
    changed = true;
  }
  if (!changed) return {};
  return write_ini_file(ini_path, doc);
}

}  // namespace launcher
