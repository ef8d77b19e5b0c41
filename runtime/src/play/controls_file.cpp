// The controls.ini reader, writer, loader and saver.
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/game.h"
#include "inigrammar/grammar.h"
#include "play/controls.h"
#include "play/controls_detail.h"
#include "play/game_tables.h"

namespace zolt::play {
namespace {

using namespace controls;

// Borrowed, not owned: an object installed here must outlive the load and save calls that pick it
// up.
std::atomic<detail::ControlsIo*> g_io{nullptr};

constexpr std::string_view kBindingsPrefix = "[bindings.";

// Starts from the member defaults of Settings and fills each action's output from its table text.
// A text that does not parse leaves that slot at its default.
Settings builtin_settings() {
  Settings s;
  for (size_t i = 0; i < kActCount; ++i) {
    Output out;
    if (parse_output(act_info(static_cast<Act>(i)).output, &out, nullptr)) s.outputs[i] = out;
  }
  return s;
}

// substr clamps to the length of `s`, so a text shorter than the prefix compares unequal and needs
// no length check.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Cuts an inline comment: ';' or '#' after a blank or tab.
std::string cut_comment(const std::string& t) {
  const size_t mark = inigrammar::comment_mark(t, inigrammar::kControlsIni.comment_after);
  return mark == std::string::npos ? t : trim(t.substr(0, mark));
}

bool valid_input(const std::string& name) { return parse_input(name, nullptr); }

// Changes `s` as it goes, also when it fails later, so callers pass a scratch record. With
// `allow_factory` false, a text without bindings sections keeps the bindings already in `s`; this
// also ends the recursion below after one level.
bool parse_onto(std::string_view text, Settings& s, std::string* error, std::vector<std::string>* warnings,
                bool allow_factory) {
  const std::vector<std::string_view> lines = inigrammar::split_lines(text);
  bool has_bindings = false;
  // "[ Bindings.menu ]" names a bindings section as "[bindings.menu]" does.
  for (std::string_view l : lines) {
    const std::string t = lower(trim(l));
    // The second trim drops blanks between '[' and the name, which is why the prefix is compared
    // without its bracket.
    if (!t.empty() && t[0] == '[' && starts_with(trim(std::string_view(t).substr(1)), kBindingsPrefix.substr(1)))
      has_bindings = true;
  }
  const game::GameDefaults* defaults = game_defaults();
  bool took_factory = false;
  if (has_bindings) {
    // Bindings in the text replace the list instead of adding to it, so the old ones go before the
    // first row is read.
    s.bindings.clear();
  } else if (allow_factory) {
    // The factory text is parsed into its own record and gives up just its bindings; other keys it
    // may set do not reach `s`.
    Settings factory = builtin_settings();
    const char* ftext = defaults && defaults->controls_text ? defaults->controls_text : "";
    std::string ferr;
    if (!parse_onto(ftext, factory, &ferr, nullptr, false)) {
      if (error) *error = "internal: factory bindings do not parse: " + ferr;
      return false;
    }
    s.bindings = std::move(factory.bindings);
    took_factory = true;
  }

  Sec sec = kBefore;
  Ctx ctx = Ctx::all;
  // Marks the pad keys whose value was accepted, for the left-to-right copy after the loop.
  bool pad_seen[4] = {};  // deadzone, right_deadzone, stick_max, right_stick_max
  for (size_t n = 0; n < lines.size(); ++n) {
    const std::string at = "line " + std::to_string(n + 1) + ": ";
    const auto fail = [&](const std::string& message) {
      if (error) *error = at + message;
      return false;
    };
    const auto warn = [&](const std::string& message) {
      if (warnings) warnings->push_back(at + message);
    };
    std::string t = trim(lines[n]);
    if (t.empty()) continue;
    std::string key, value;
    bool split = false;
    if (sec == kBindings) {
      // A row whose name before its last '=' is an input binds it, whatever
      // that name holds ("[", "#", "Keypad #"); a comment leaves its value only.
      const size_t eq = t.rfind('=');
      if (eq != std::string::npos && valid_input(trim(t.substr(0, eq)))) {
        key = trim(t.substr(0, eq));
        value = cut_comment(trim(t.substr(eq + 1)));
        // The trim above removed the blank that cut_comment looks for, so a value that starts with
        // a comment mark is emptied here. The row then fails the word count below.
        if (!value.empty() && (value[0] == '#' || value[0] == ';')) value.clear();
        split = true;
      }
    }
    if (!split) {
      const inigrammar::Line line = inigrammar::read_line(lines[n], inigrammar::kControlsIni);
      if (line.kind == inigrammar::LineKind::comment) continue;
      if (line.kind == inigrammar::LineKind::bad_header) return fail("section header without ']'");
      if (line.kind == inigrammar::LineKind::header) {
        const std::string name(line.name_as_written);
        const std::string& lname = line.name;
        Ctx c;
        // 9 is the length of "bindings.", so "bindings.menu" leaves "menu" for parse_ctx. A
        // context it does not know falls through to the fixed sections and ends as an unknown
        // section.
        if (starts_with(lname, "bindings.") && parse_ctx(lname.substr(9), &c)) {
          sec = kBindings;
          ctx = c;
        } else {
          sec = fixed_sec(lname);
          if (sec == kUnknown) warn("unknown section '[" + name + "]'");
        }
        continue;
      }
      // The header has already given one warning; the lines below it are skipped without more.
      if (sec == kUnknown) continue;
      t = std::string(line.body);
      if (sec != kBindings && line.kind == inigrammar::LineKind::key) {
        key = std::string(line.key_as_written);
        value = line.value;
      } else {
        // Bindings split at the last '=', since an input name may hold one; other sections split
        // at the first, so a value may hold one.
        const size_t eq = sec == kBindings ? t.rfind('=') : t.find('=');
        // A line without '=' stops the whole parse, while a bad value in a fixed section merely
        // warns.
        if (eq == std::string::npos) return fail("expected 'key = value', got '" + t + "'");
        key = trim(t.substr(0, eq));
        value = trim(t.substr(eq + 1));
      }
    }

    if (sec == kBefore) {
      warn("'" + key + "' is outside any section");
    } else if (sec == kBindings) {
      InputId input;
      // Errors in a binding row are fatal too: a wrong input, action, trigger or time makes
      // parse_settings return false and drop the record.
      if (!parse_input(key, &input)) return fail("unknown input '" + key + "'");
      std::vector<std::string> words;
      for (size_t i = 0; i < value.size();) {
        while (i < value.size() && std::isspace(static_cast<unsigned char>(value[i]))) ++i;
        size_t j = i;
        while (j < value.size() && !std::isspace(static_cast<unsigned char>(value[j]))) ++j;
        if (j > i) words.push_back(value.substr(i, j - i));
        i = j;
      }
      // One to three words: action, trigger, milliseconds. The time can't be given without a
      // trigger, and what is left out keeps the default of Binding.
      if (words.empty() || words.size() > 3) return fail("expected '<action> [trigger [ms]]', got '" + value + "'");
      Binding b;
      b.input = input;
      b.context = ctx;
      if (!parse_act(words[0], &b.action)) return fail("unknown action '" + words[0] + "'");
      if (words.size() > 1 && !parse_trig(words[1], &b.trigger)) return fail("unknown trigger '" + words[1] + "'");
      if (words.size() > 2) {
        int64_t ms = 0;
        if (!to_int(words[2], &ms) || ms < 1 || ms > 5000) return fail("ms must be 1..5000, got '" + words[2] + "'");
        b.ms = static_cast<int32_t>(ms);
      }
      s.bindings.push_back(b);
    } else {
      const std::string lkey = lower(key);
      bool known = false;
      std::string reason;
      const bool ok = apply_fixed(sec, lkey, value, s, &known, &reason);
      // A refused value left the record as it was, so parsing goes on with a warning.
      if (!ok) {
        warn(reason + " (" + sec_display_name(sec) + " " + key + " keeps its default)");
      } else if (!known) {
        warn("unknown key '" + key + "' in " + sec_display_name(sec));
      } else if (sec == kPad) {
        static constexpr const char* kTracked[] = {"deadzone", "right_deadzone", "stick_max", "right_stick_max"};
        for (int i = 0; i < 4; ++i)
          if (lkey == kTracked[i]) pad_seen[i] = true;
      }
    }
  }

  // The right stick follows the left unless it has an accepted value of its own: "deadzone = 0.2"
  // alone sets both to 0.2. This waits for the end because the two keys may come in either order.
  if (pad_seen[0] && !pad_seen[1]) s.pad.right_deadzone = s.pad.deadzone;
  if (pad_seen[2] && !pad_seen[3]) s.pad.right_stick_max = s.pad.stick_max;

  // Runs after the last line because [meta] may stand anywhere in the text. With factory bindings
  // the revision is stamped from the game's defaults, over whatever the text said.
  if (has_bindings)
    upgrade_revisions(s);
  else if (took_factory)
    s.defaults_rev = defaults ? defaults->defaults_revision : 0;

  // Turns vsync on once. display_rev 0 with vsync off becomes vsync on and display_rev 1; once
  // that is saved, a later "vsync = 0" stays off. The change is noted as an upgrade just for texts
  // with bindings.
  if (s.display_rev < 1) {
    if (!s.display.vsync) {
      s.display.vsync = true;
      if (has_bindings) {
        s.upgraded = true;
        if (!s.upgrade_added.empty()) s.upgrade_added += ", ";
        s.upgrade_added += "vsync on (macOS)";
      }
    }
    s.display_rev = 1;
  }
  return true;
}

std::string system_message(const std::error_code& ec) { return ec.message(); }

}  // namespace

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool parse_lock_mode(std::string_view text, LockMode* out) {
  const std::string t = lower(std::string(text));
  if (t != "classic" && t != "free") return false;
  if (out) *out = t == "free" ? LockMode::free : LockMode::classic;
  return true;
}

bool parse_settings(std::string_view text, Settings* out, std::string* error, std::vector<std::string>* warnings) {
  // Works on a local record and moves it out at the end, which keeps `out` untouched on failure.
  Settings s = builtin_settings();
  if (!parse_onto(text, s, error, warnings, true)) return false;
  if (out) *out = std::move(s);
  return true;
}

std::string format_settings(const Settings& s) {
  std::string out;
  const char* title = game::info().title;
  if (title && *title)
    out = std::string("# ") + title + ", play mode: controls and display.\n";
  else
    out = "# Play mode: controls and display.\n";
  static constexpr Sec kOrder[] = {kMeta,    kMouse,   kAim,     kCamera,  kTweaks, kPad,  kPadmap,
                                   kTiming,  kDisplay, kAudio,   kHdr,     kUpscale, kLatency, kPicture,
                                   kPrompts, kFps,     kQuit,    kOverlay, kSwitch};
  for (Sec sec : kOrder) {
    out += "\n" + sec_display_name(sec) + "\n";
    format_fixed(sec, s, &out);
  }
  for (size_t c = 0; c < kCtxCount; ++c) {
    const Ctx ctx = static_cast<Ctx>(c);
    // The header is written even for a context without bindings. The reader then sees a bindings
    // section and does not bring in the factory list when the user has removed every binding.
    out += std::string("\n[bindings.") + ctx_name(ctx) + "]\n";
    for (const Binding& b : s.bindings) {
      if (b.context != ctx) continue;
      out += input_name(b.input);
      out += " = ";
      out += act_info(b.action).name;
      // The trigger word is left out for a plain press, but a press with a time still needs it,
      // because the reader takes the time as the third word.
      if (b.trigger != Trig::press || b.ms != 0) {
        out += ' ';
        out += trig_name(b.trigger);
      }
      if (b.ms != 0) {
        out += ' ';
        out += std::to_string(b.ms);
      }
      out += '\n';
    }
  }
  return out;
}

Settings default_settings() {
  const game::GameDefaults* d = game_defaults();
  const char* text = d && d->controls_text ? d->controls_text : "";
  Settings s;
  // An empty text has no bindings section, so parsing takes the factory ones. If that fails, the
  // built-in record without the factory bindings is returned instead.
  if (parse_settings(text, &s, nullptr, nullptr)) return s;
  s = builtin_settings();
  s.defaults_rev = d ? d->defaults_revision : 0;
  return s;
}

bool load_settings(const std::string& path, Settings* out, std::string* error, std::vector<std::string>* problems) {
  // An installed replacement takes over the whole call, before `error` is cleared or the disk is
  // touched.
  if (detail::ControlsIo* io = g_io.load()) return io->load(path, out, error, problems);
  if (error) error->clear();
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // status() may set `ec` for a missing file as well, so the type is checked to keep that case out
  // of the error path.
  if (ec && st.type() != std::filesystem::file_type::not_found) {
    *out = default_settings();
    if (error) *error = "cannot check " + path + ": " + system_message(ec);
    return false;
  }
  // `error` stays empty here, which lets the caller tell a missing file from one that could not be
  // read.
  if (st.type() == std::filesystem::file_type::not_found) {
    *out = default_settings();
    return false;
  }
  // A folder opens on this system but reads as nothing: it is no file.
  std::ifstream in;
  if (st.type() != std::filesystem::file_type::directory) in.open(path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in.is_open() || in.bad()) {
    *out = default_settings();
    if (error) *error = "cannot open " + path;
    return false;
  }
  // A UTF-8 byte order mark left in place would stand before the '[' of a first-line header and
  // hide it.
  if (starts_with(text, "\xEF\xBB\xBF")) text.erase(0, 3);
  std::string why;
  // A failed parse leaves `out` alone, so the defaults are filled in below. `problems` may already
  // hold warnings from lines before the failing one.
  if (!parse_settings(text, out, &why, problems)) {
    *out = default_settings();
    if (error) *error = path + ": " + why;
    return false;
  }
  return true;
}

bool save_settings(const std::string& path, const Settings& settings, std::string* error) {
  if (detail::ControlsIo* io = g_io.load()) return io->save(path, settings, error);
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path parent = fs::path(path).parent_path();
  if (!parent.empty()) {
    fs::create_directories(parent, ec);
    // create_directories returns false for a folder that already exists, so the error code decides
    // and not the result.
    if (ec) {
      if (error) *error = "cannot create folder for " + path + ": " + system_message(ec);
      return false;
    }
  }
  const std::string tmp = path + ".tmp";
  const std::string text = format_settings(settings);
  {
    // The enclosing block closes the stream before the rename, so the temporary file is complete
    // by then.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) {
      if (error) *error = "cannot write " + tmp;
      return false;
    }
    f.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Pushes buffered bytes out now, so that a full disk shows in the stream state before the old
    // file is replaced.
    f.flush();
    if (!f) {
      f.close();
      fs::remove(tmp, ec);
      if (error) *error = "cannot write " + tmp;
      return false;
    }
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    // A second code for the cleanup keeps the rename's error in `ec` for the message.
    std::error_code ignored;
    fs::remove(tmp, ignored);
    if (error) *error = "cannot replace " + path + ": " + system_message(ec);
    return false;
  }
  return true;
}

namespace detail {
void set_controls_io(ControlsIo* io) { g_io.store(io); }
}  // namespace detail

}  // namespace zolt::play
