/*
 * Builds a problem report: gathers logs, settings and system facts, takes private values out, zips
 * the result into the first folder that accepts it, and opens a prefilled issue page.
 * make_problem_report drives this; it collects the private values first, since every text that
 * enters the zip or the link is scrubbed against that list. Settings files are also redacted key
 * by key before that. What touches the desktop, the environment or the clock comes through a
 * ReportHost, whose replaceable factory sits behind a mutex. Missing files are left out, and a
 * failed reveal or link does not fail a saved report.
 */
#include "report/report.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/ini.h"
#include "base/paths.h"
#include "base/text.h"
#include "native/profiles.h"
#include "platform/platform.h"
#include "saves/save_folders.h"

#ifndef BRV_ISSUE_PAGE
// Used unless the build defines its own address. make_problem_report appends "?title=" to it, so
// the address must not carry a query already.
#define BRV_ISSUE_PAGE "https://github.com/korvane/korvane/issues/new"
#endif

// POSIX leaves the declaration of this variable to the program; process_environment walks it.
extern char** environ;

namespace launcher {

namespace {

using nlohmann::ordered_json;

// scrub_text depends on the form of this text: it is all lower case, so it fits the lower-cased
// twin too, and its 9 bytes decide which values can be replaced in place.
constexpr std::string_view kRemoved = "(removed)";
constexpr zip_uint32_t kDeflateLevel = 6;

std::string trimmed(std::string_view text) { return std::string(trim_unicode(text)); }

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // A byte that does not decode counts as one character, so the loop moves on even over invalid
  // input and the cut never falls inside a valid sequence.
  std::size_t i = 0;
  for (std::size_t n = 0; n < count && i < text.size(); ++n) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    i += len ? len : 1;
  }
  return std::string(text.substr(0, i));
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    i += len ? len : 1;
  }
  return n;
}

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // Made once and kept for the life of the process. It lets iswalnum_l classify non-ASCII letters
  // without touching the locale that the rest of the process uses.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (!utf8) return true;  // unknown: keep the text rather than cut a word
  return iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

// The character that ends just before `at`, or none at the start.
std::optional<char32_t> char_before(std::string_view text, std::size_t at, std::size_t low = 0) {
  if (at == 0) return std::nullopt;
  // Steps back over UTF-8 continuation bytes, at most to four bytes before `at` and not below
  // `low`, then checks that the decoded character ends exactly at `at`. For a two-byte "é" ending
  // at 2 it starts at 1, steps to 0 and decodes 2 bytes. If that fails, the last byte stands for
  // itself.
  std::size_t start = at - 1;
  while (start > low && at - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t cp = 0;
  if (decode_utf8(text, start, cp) == at - start) return cp;
  return static_cast<char32_t>(static_cast<unsigned char>(text[at - 1]));
}

std::optional<char32_t> char_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  char32_t cp = 0;
  if (decode_utf8(text, at, cp)) return cp;
  return static_cast<char32_t>(static_cast<unsigned char>(text[at]));
}

void lower_ascii_in_place(std::string& text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// Every occurrence of `what` becomes `with`, which is not longer, in place.
void replace_all_exact(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` would match without end, and a longer `with` would overwrite bytes that are
  // still to be read.
  if (what.empty() || with.size() > what.size()) return;
  std::size_t read = 0, write = 0;
  for (;;) {
    // The search sees only bytes from `read` on, which are untouched because `write` never passes
    // `read`. With "/home/u" to "~", "a /home/u/b" gives write 3 and read 9 after the hit; the 2
    // remaining bytes move down and the size becomes 3 + 11 - 9 = 5, "a ~/b".
    const void* hit = memmem(text.data() + read, text.size() - read, what.data(), what.size());
    if (!hit) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::memmove(text.data() + write, text.data() + read, at - read);
    write += at - read;
    std::memcpy(text.data() + write, with.data(), with.size());
    write += with.size();
    read = at + what.size();
  }
  if (read == 0) return;
  std::memmove(text.data() + write, text.data() + read, text.size() - read);
  text.resize(write + text.size() - read);
}

std::optional<std::string> read_text_lossy(const fs::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::nullopt;
  // Invalid bytes are converted, not refused, so a damaged settings file still gets into the
  // report and still yields its private values.
  return utf8_lossy(*bytes);
}

// Clean-up of the collected values: trimmed, quotes off both ends, at least
// three characters and not the game's default name; longest first.
std::vector<std::string> clean_private_values(const std::vector<std::string>& raw) {
  std::vector<std::string> kept;
  for (const std::string& value : raw) {
    std::string_view v = trim_unicode(value);
    while (!v.empty() && v.front() == '"') v.remove_prefix(1);
    while (!v.empty() && v.back() == '"') v.remove_suffix(1);
    // Very short values and the default name would blot out ordinary words all over the logs. The
    // length is counted in characters, so a three-letter name in a non-Latin script still
    // qualifies.
    if (char_count(v) < 3 || v == "Player") continue;
    kept.emplace_back(v);
  }
  // Longer values must be scrubbed first: with both "abc" and "abc-def" in the list, replacing
  // "abc" first would leave "-def" readable in the text.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::vector<std::string> out;
  for (std::string& v : kept) {
    if (!out.empty() && out.back() == v) continue;
    out.push_back(std::move(v));
  }
  return out;
}

// Every key line below a header, repeated keys included: a value that an
// earlier line of the same key holds is as private as the last one.
struct KeyLine {
  std::string section;
  // Lower-cased by key_lines; the section keeps the form ini_section_name gives it.
  std::string key;
  // Without its quotes, so it can be shorter than the span from `value_at` to `value_end`.
  std::string value;
  // Index into IniDoc::lines; redact_settings_text writes the changed line back there.
  std::size_t line = 0;
  std::size_t value_at = 0;   // where the value starts in the line
  std::size_t value_end = 0;  // where its trailing comment starts
};

std::vector<KeyLine> key_lines(const IniDoc& doc) {
  std::vector<KeyLine> out;
  std::optional<std::string> section;
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const std::string_view line = doc.lines[i];
    if (auto name = ini_section_name(line)) {
      section = std::move(*name);
      continue;
    }
    // Lines above the first header belong to no section and are skipped.
    if (!section) continue;
    const auto sep = ini_key_separator(line);
    if (!sep) continue;
    const std::string_view after = line.substr(*sep + 1);
    const std::string_view trimmed = trim_unicode(after);
    // `trimmed` is a view into `after`, so the pointer difference is the width of the leading
    // blanks. In "key=  v" the separator is at 3 and the blanks take 2, so the value starts at 3 +
    // 1 + 2 = 6. A blank value is placed at the end of the line.
    const std::size_t start = trimmed.empty() ? after.size() : static_cast<std::size_t>(trimmed.data() - after.data());
    const std::string_view rest = after.substr(start);
    const std::string_view value = ini_split_value(rest).first;
    out.push_back({*section, ascii_lower(trim_unicode(line.substr(0, *sep))), utf8_lossy(ini_unquote(value)), i,
                   *sep + 1 + start, *sep + 1 + start + value.size()});
  }
  return out;
}

// A variable the game reads as a setting (ZOLT_SECTION_KEY) whose setting is
// private. A section may hold "_", so every split is tried.
bool is_private_setting_variable(std::string_view name) {
  constexpr std::string_view kPrefix = "ZOLT_";
  if (name.size() <= kPrefix.size() || name.substr(0, kPrefix.size()) != kPrefix) return false;
  const std::string rest = ascii_lower(name.substr(kPrefix.size()));
  // ZOLT_NET_ROOM_CODE becomes "net_room_code"; the split at the first "_" gives section "net" and
  // key "room_code", which is private. Splits that leave an empty section or key are passed over.
  for (std::size_t i = rest.find('_'); i != std::string::npos; i = rest.find('_', i + 1)) {
    if (i == 0 || i + 1 >= rest.size()) continue;
    if (is_sensitive_key(rest.substr(0, i), rest.substr(i + 1))) return true;
  }
  return false;
}

std::optional<std::string> home_from_environment() {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    const char* value = std::getenv(name);
    // Only a path that starts with "/" is accepted. Anything else falls through to the next
    // variable and finally to none, in which case no home folder is scrubbed or tried for saving.
    if (value && *value == '/') return std::string(value);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> process_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // Splits at the first "=", so a value may contain more of them. Entries without one are
    // dropped.
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

// os-release in the "Name: value" form of sw_vers.
std::string os_release_as_sw_vers() {
  auto text = read_file("/etc/os-release");
  if (!text) text = read_file("/usr/lib/os-release");
  if (!text) return {};
  std::string out;
  // The file is searched from its start for each key, so the name comes out before the version
  // whatever their order in the file. The key has to open the line, which keeps PRETTY_NAME from
  // passing as NAME.
  for (const std::string_view line : {std::string_view("NAME"), std::string_view("VERSION_ID")}) {
    const std::string key = std::string(line) + "=";
    std::size_t at = 0;
    while (at < text->size()) {
      const std::size_t end = std::min(text->find('\n', at), text->size());
      const std::string_view l(text->data() + at, end - at);
      if (l.substr(0, key.size()) == key) {
        std::string value(l.substr(key.size()));
        // Strips one pair of matching quotes: VERSION_ID="12" becomes "ProductVersion:", a tab and
        // "12", which value_after_colon can then read.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        out += (line == "NAME" ? "ProductName:\t" : "ProductVersion:\t") + utf8_lossy(value) + "\n";
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

// Guards g_make_host, which set_report_host may replace while another thread asks for a host.
std::mutex g_host_lock;
std::function<ReportHost()> g_make_host;

struct ZipEntry {
  std::string name;
  std::string text;
};

// Writes the zip under `file` only when no file of that name exists. The
// error is libzip's text; `taken` tells a name already in use apart.
Status write_zip(const fs::path& file, const std::vector<ZipEntry>& entries, std::time_t mtime, bool& taken) {
  taken = false;
  int code = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_EXCL, &code);
  if (!zip) {
    if (code == ZIP_ER_EXISTS) taken = true;
    zip_error_t error;
    // Done straight after the failed open, because libzip takes the system error from errno for
    // codes that have one.
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  const auto failed = [&]() -> Status {
    // The text belongs to the archive, so it is copied before zip_discard frees it. Discarding
    // drops all changes and writes no file.
    std::string text = zip_strerror(zip);
    zip_discard(zip);
    return fail(text);
  };
  for (const ZipEntry& entry : entries) {
    // The last argument 0 means that libzip neither copies nor frees the buffer. It reads the text
    // at zip_close, so `entries` must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, entry.text.data(), entry.text.size(), 0);
    if (!source) return failed();
    const zip_int64_t index = zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // The archive takes over the source only when the add succeeds; after a failure it still has
      // to be freed here.
      zip_source_free(source);
      return failed();
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // libzip reads 0 as its strongest level; zlib's default is 6.
    if (zip_set_file_compression(zip, i, ZIP_CM_DEFLATE, kDeflateLevel) != 0 || zip_file_set_mtime(zip, i, mtime, 0) != 0 ||
        zip_file_set_external_attributes(zip, i, 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFREG | 0644) << 16) != 0) {
      return failed();
    }
  }
  // libzip writes beside the file and renames it into place at the close, and
  // removes that partial file itself when the close fails.
  if (zip_close(zip) != 0) return failed();
  // A successful close has freed `zip`. After a failed one the archive is still open, which is why
  // `failed` can read its error and discard it.
  return {};
}

// `place` completes a phrase for the user about where the zip is; `word` fits after "from your" in
// the issue text.
struct Candidate {
  fs::path dir;
  std::string place;
  std::string word;
};

// The folders a report may go to, in the order they are tried.
std::vector<Candidate> report_candidates(const fs::path& game_dir, const std::optional<std::string>& home) {
  std::vector<Candidate> candidates;
  if (home) {
    const fs::path h(*home);
    if (path_exists(h / "Desktop")) candidates.push_back({h / "Desktop", "on your Desktop", "Desktop"});
    if (path_exists(h / "Downloads")) {
      candidates.push_back({h / "Downloads", "in your Downloads folder", "Downloads folder"});
    }
  }
  // Added without a check and last, so the list is never empty; report_place relies on that when
  // it takes back().
  candidates.push_back({game_dir, "in the game folder", "game folder"});
  return candidates;
}

}  // namespace

// ---- host ----

namespace {

// The architecture this launcher was built for, which can differ from the machine's own when it
// runs under translation.
std::string build_arch_word() {
#if defined(__aarch64__)
  return "aarch64";
#elif defined(__x86_64__)
  return "x86_64";
#else
  return "unknown";
#endif
}

}  // namespace

SystemFacts macos_system_facts(const ToolRunner& run) {
  SystemFacts facts;
  facts.os_word = "macos";
  facts.arch_word = build_arch_word();
  // Both lambdas hold their own copy of `run`, because the facts outlive this call and are queried
  // later by system_text.
  facts.sw_vers = [run] { return run("/usr/bin/sw_vers", {}); };
  facts.sysctl = [run](std::string_view name) { return run("/usr/sbin/sysctl", {"-n", std::string(name)}); };
  return facts;
}

SystemFacts linux_system_facts() {
  SystemFacts facts;
  facts.os_word = "linux";
  facts.arch_word = build_arch_word();
  facts.system_label = "Linux";
  facts.model_label = "Model";
  facts.cpu_label = "Processor";
  facts.sw_vers = os_release_as_sw_vers;
  // Answers to the sysctl names that system_text asks for, so one text builder serves both
  // systems. An unknown name or a missing fact gives an empty string.
  facts.sysctl = [](std::string_view name) -> std::string {
    if (name == "hw.model") return platform::machine_model().value_or("");
    if (name == "machdep.cpu.brand_string") return platform::cpu_brand().value_or("");
    if (name == "hw.memsize") {
      const std::optional<std::uint64_t> bytes = platform::memory_bytes();
      return bytes ? std::to_string(*bytes) : std::string();
    }
    return {};
  };
  return facts;
}

SystemFacts host_system_facts() {
  return platform::kHostIsMacos ? macos_system_facts(run_capture) : linux_system_facts();
}

std::vector<std::string> finder_reveal_command(const fs::path& zip) { return {"/usr/bin/open", "-R", zip.string()}; }

ReportHost default_report_host() {
  ReportHost host;
  host.facts = host_system_facts();
  host.home = home_from_environment;
  host.environment = process_environment;
  host.now = [] { return std::time(nullptr); };
  host.reveal = [](const fs::path& zip) -> Status {
    // Linux's file browsers have no common "select this file": the folder
    // that holds the zip is opened instead.
    if (!platform::kHostIsMacos) return open_with_system(slash_path_text(zip.parent_path()));
    const std::vector<std::string> words = finder_reveal_command(zip);
    ChildCommand command = clean_child_command(words[0]);
    for (std::size_t i = 1; i < words.size(); ++i) command.arg(words[i]);
    Result<Child> child = spawn(command);
    if (!child) return fail(child.error());
    // A detached thread waits for the child, so it does not linger as a zombie and the report does
    // not wait for the file browser.
    std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
    return {};
  };
  host.open_link = [](std::string_view link) { return open_with_system(link); };
  host.issue_page = BRV_ISSUE_PAGE;
  return host;
}

void set_report_host(std::function<ReportHost()> make) {
  std::lock_guard guard(g_host_lock);
  g_make_host = std::move(make);
}

ReportHost report_host() {
  std::function<ReportHost()> make;
  {
    std::lock_guard guard(g_host_lock);
    // The factory is copied under the lock and called after it is released, so a factory that
    // calls set_report_host cannot deadlock.
    make = g_make_host;
  }
  return make ? make() : default_report_host();
}

// ---- texts ----

bool is_sensitive_key(std::string_view section, std::string_view key) {
  // The one rule for what is private, used for brv.ini values, for environment variables and for
  // redaction. Case does not matter. Every key of "account" counts, "uid" counts under "net" but
  // not under another ordinary section, and a key such as "auth_token" counts anywhere.
  const std::string s = ascii_lower(section);
  const std::string k = ascii_lower(key);
  if (s == "account") return true;
  if (s == "net" && (k == "room_code" || k == "password" || k == "uid")) return true;
  for (const char* word : {"token", "password", "secret", "passwd"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string scrub_text(const std::vector<std::string>& private_values, const std::optional<std::string>& home,
                       std::string_view text) {
  // The home folder goes first. A private value equal to the user name would otherwise break up
  // the path, and the whole folder would no longer match.
  std::string out(text);
  if (home) {
    std::string h = *home;
    while (!h.empty() && (h.back() == '/' || h.back() == '\\')) h.pop_back();
    // Trailing separators are gone by now, so a home of "/" is empty here and is skipped;
    // otherwise each slash in the text would turn into "~".
    if (h.size() >= 2) {
      replace_all_exact(out, h, "~");
      if (h.find('\\') != std::string::npos) {
        std::string forward = h;
        std::replace(forward.begin(), forward.end(), '\\', '/');
        replace_all_exact(out, forward, "~");
      }
    }
  }
  // Searches run on a lower-cased twin of the text; every replacement is made
  // in both, and "(removed)" is its own lower case.
  std::string lowered = out;
  // Folding only ASCII letters keeps the length, so an offset found in `lowered` is valid in
  // `out`. Other letters have to match in their exact case.
  lower_ascii_in_place(lowered);
  std::string spare, spare_lowered;
  for (const std::string& value : private_values) {
    // An empty needle would match without moving `from` forward, and the search loop would not
    // end.
    if (value.empty()) continue;
    std::string needle = value;
    lower_ascii_in_place(needle);
    const bool last_alnum = [&] {
      const auto c = char_before(value, value.size());
      return c && is_alphanumeric(*c);
    }();
    // Values at least as long as "(removed)" shrink the text: done in place.
    // Only the bytes before `read` can have been rewritten, and a match that
    // starts right there follows a replaced one, whose last character is the
    // value's own.
    const bool in_place = needle.size() >= kRemoved.size();
    // A shorter value makes the text grow, so the result is built in the spare buffers and swapped
    // in at the end; their memory is reused from one value to the next.
    if (!in_place) {
      spare.clear();
      spare_lowered.clear();
    }
    // `from` is where the search goes on, `read` the first byte not yet carried over, `write` the
    // end of the finished part when working in place. `write` never passes `read`.
    std::size_t from = 0, read = 0, write = 0;
    bool changed = false;
    while (from < lowered.size()) {
      const void* hit = memmem(lowered.data() + from, lowered.size() - from, needle.data(), needle.size());
      if (!hit) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(hit) - lowered.data());
      const std::size_t end = at + needle.size();
      // Moves on even when the match is rejected below. The rejected bytes stay between `read` and
      // `from` and are carried over with the next replacement or the tail.
      from = end;
      const bool before_alnum = changed && at == read ? last_alnum : [&] {
        const auto c = char_before(out, at, in_place ? read : 0);
        return c && is_alphanumeric(*c);
      }();
      const auto after = char_at(out, end);
      // Only whole words are replaced: for the value "abc", "[abc]" becomes "[(removed)]" while
      // "abcd" and "xabc" stay.
      if (before_alnum || (after && is_alphanumeric(*after))) continue;
      // Trace for a 12-byte value in "id=abcdefghijkl;": the hit is at 3, the 3 bytes before it
      // stay, "(removed)" brings `write` to 12 and `read` is 15. The one-byte tail then moves down
      // and the size goes from 16 to 13.
      if (in_place) {
        std::memmove(out.data() + write, out.data() + read, at - read);
        std::memmove(lowered.data() + write, lowered.data() + read, at - read);
        write += at - read;
        std::memcpy(out.data() + write, kRemoved.data(), kRemoved.size());
        std::memcpy(lowered.data() + write, kRemoved.data(), kRemoved.size());
        write += kRemoved.size();
      } else {
        spare.append(out, read, at - read);
        spare_lowered.append(lowered, read, at - read);
        spare.append(kRemoved);
        spare_lowered.append(kRemoved);
      }
      read = end;
      changed = true;
    }
    // Nothing was replaced, so `out` and `lowered` are still whole and the spare buffers can be
    // ignored.
    if (!changed) continue;
    if (in_place) {
      const std::size_t tail = out.size() - read;
      std::memmove(out.data() + write, out.data() + read, tail);
      std::memmove(lowered.data() + write, lowered.data() + read, tail);
      out.resize(write + tail);
      lowered.resize(write + tail);
    } else {
      spare.append(out, read, std::string::npos);
      spare_lowered.append(lowered, read, std::string::npos);
      out.swap(spare);
      lowered.swap(spare_lowered);
    }
  }
  return out;
}

std::vector<std::string> collect_private_values(const fs::path& game_dir,
                                                const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> raw;
  // All lines of a repeated key are taken, because an older value may still be quoted in a log.
  if (auto text = read_text_lossy(game_dir / "brv.ini")) {
    for (const KeyLine& k : key_lines(ini_parse(*text))) {
      if (is_sensitive_key(k.section, k.key)) raw.push_back(k.value);
    }
  }
  // The game inherits these and its log quotes what they override.
  for (const auto& [name, value] : env) {
    if (is_private_setting_variable(name)) raw.push_back(value);
  }
  for (const Profile& p : load_profiles(game_dir).profiles) {
    raw.push_back(p.uid);
    raw.push_back(p.nickname);
    raw.push_back(p.net_uid);
  }
  const SaveDirs dirs = save_dirs(game_dir);
  raw.push_back(dirs.user);
  if (auto text = read_text_lossy(dirs.root / "coop-uid.txt")) raw.push_back(*text);
  if (auto text = read_text_lossy(game_dir / "room-code.txt")) raw.push_back(*text);
  // The count is fixed before the loop because the loop appends to `raw`; folder names derived
  // from the ids are thus not derived from again.
  const std::size_t collected = raw.size();
  for (std::size_t i = 0; i < collected; ++i) {
    if (auto dir = uid_user_dir_name(raw[i])) raw.push_back(*dir);
  }
  return clean_private_values(raw);
}

std::optional<std::string> read_log_tail(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Checked on the open descriptor, so the file that is tested is the file that is read. A folder
  // or a device counts as no log.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t skipped = 0;
  // Keeps the end of a long log. A file 100 bytes over the limit is read from offset 100, and the
  // note at the top says that 100 bytes were left out.
  if (size > kLogTailBytes) {
    skipped = size - kLogTailBytes;
    if (::lseek(fd, static_cast<off_t>(skipped), SEEK_SET) < 0) {
      ::close(fd);
      return std::nullopt;
    }
  }
  std::string bytes;
  // The size is the one seen by fstat: lines the game appends during the read are not picked up,
  // and a file that shrinks ends the loop early.
  bytes.resize(static_cast<std::size_t>(size - skipped));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;  // shrank while read
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(got);
  std::string out;
  if (skipped) out = "(the first " + std::to_string(skipped) + " bytes of this file were left out)\n";
  // The cut can fall inside a multi-byte character, hence the lossy conversion.
  out += utf8_lossy(bytes);
  return out;
}

std::string run_capture(const std::string& program, const std::vector<std::string>& args) {
  ChildCommand command = clean_child_command(program);
  command.args = args;
  command.in = Stdio::null;
  command.out = Stdio::pipe;
  command.err = Stdio::null;
  // A program that cannot be started gives an empty string, the same as one that prints nothing.
  // The exit status is not looked at.
  auto child = spawn(command);
  if (!child) return {};
  std::string bytes;
  const int fd = child->take_stdout();
  char buf[4096];
  // Reads to the end before waiting: a child that fills the pipe would block on its write, and
  // waiting for it first would then never return.
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  (void)child->wait();
  return trimmed(utf8_lossy(bytes));
}

std::vector<std::string> value_after_colon(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    // Splits at the first colon, so "a: b:c" gives "b:c"; lines without one are skipped.
    // "ProductName: X" and "ProductVersion: 1.2" give "X" and "1.2".
    if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      out.push_back(trimmed(line.substr(colon + 1)));
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  return out;
}

void percent_encode(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Works on bytes and appends to `out`: a space becomes "%20" and "é" becomes "%C3%A9". The
    // unsigned cast matters, since a negative char would index outside kHex.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string redact_settings_text(std::string_view text) {
  IniDoc doc = ini_parse(text);
  // Each line of a private key, not only the last one that the game reads.
  for (const KeyLine& k : key_lines(doc)) {
    // Blank values stay as they are, so the report still shows that the setting was empty.
    if (!is_sensitive_key(k.section, k.key) || trim_unicode(k.value).empty()) continue;
    std::string& line = doc.lines[k.line];
    // Replaces just the span of the value and keeps the spacing and trailing comment: "uid=1234"
    // has its value from 4 to 8 and becomes "uid=(removed)". A line yields at most one KeyLine, so
    // no later offset is made stale by this edit.
    line = line.substr(0, k.value_at) + std::string(kRemoved) + line.substr(k.value_end);
  }
  return ini_to_string(doc);
}

std::string system_text(const SystemFacts& facts, std::string_view version, const fs::path& game_dir,
                        const std::optional<std::string>& last_message, const std::optional<std::string>& brv_log) {
  // A fact source that is not set reads as empty, so its line is still written, with nothing after
  // the label. The text made here is not scrubbed; make_problem_report does that before using it.
  const auto sysctl = [&](std::string_view name) { return facts.sysctl ? trimmed(facts.sysctl(name)) : std::string(); };
  std::string out = "Korvane problem report\n\n";
  out += "\nLauncher: " + std::string(version) + " (" + facts.os_word + " " + facts.arch_word + ")\n";
  std::string os;
  // Joins the values with spaces, so a name "X" and a version "1.2" read "X 1.2"; with no values
  // at all the line says "unknown".
  for (const std::string& v : value_after_colon(facts.sw_vers ? facts.sw_vers() : std::string())) {
    if (!os.empty()) os += " ";
    os += v;
  }
  out += facts.system_label + ": " + (os.empty() ? std::string("unknown") : os) + "\n";
  out += facts.model_label + ": " + sysctl("hw.model") + "\n";
  out += facts.cpu_label + ": " + sysctl("machdep.cpu.brand_string") + "\n";
  // Text that is not a number counts as 0. The shift divides by 2^30 and rounds down: 17179869184
  // bytes give 16 GB.
  const std::uint64_t memory = parse_unsigned(sysctl("hw.memsize")).value_or(0);
  out += "Memory: " + std::to_string(memory >> 30) + " GB\n";
  std::error_code ec;
  out += std::string("Game built: ") + (fs::is_regular_file(game_dir / "brv", ec) ? "yes" : "no") + "\n";
  if (last_message) {
    const std::string message = trimmed(*last_message);
    if (!message.empty()) out += "\nLast run: " + message + "\n";
  }
  if (brv_log) {
    std::vector<std::string> found;
    // Takes the first line that holds each marker, in the order of the markers and not of the log.
    // Each is cut to 300 characters, so one long line cannot swell the issue link.
    for (const std::string_view marker : {"Vulkan driver", "Metal: ", "device ready: "}) {
      std::size_t at = 0;
      while (at < brv_log->size()) {
        const std::size_t end = std::min(brv_log->find('\n', at), brv_log->size());
        const std::string_view line(brv_log->data() + at, end - at);
        if (line.find(marker) != std::string_view::npos) {
          found.push_back(first_chars(trim_unicode(line), 300));
          break;
        }
        at = end + 1;
      }
    }
    if (!found.empty()) {
      out += "\nFrom brv.log:\n";
      for (const std::string& line : found) out += "  " + line + "\n";
    }
  }
  return out;
}

// ---- the report ----

bool is_report_zip(const fs::path& zip, const fs::path& game_dir, const std::optional<std::string>& home) {
  // A path passes only if the name has the report form, the file exists, and it lies directly in
  // one of the folders report_candidates can offer.
  const std::string name = zip.filename().string();
  if (!name.starts_with("Korvane-report-") || !name.ends_with(".zip")) return false;
  std::error_code ec;
  if (!fs::is_regular_file(zip, ec)) return false;
  std::vector<fs::path> folders{game_dir};
  if (home) {
    folders.push_back(fs::path(*home) / "Desktop");
    folders.push_back(fs::path(*home) / "Downloads");
  }
  // Both sides are resolved before the comparison, so a link or a ".." in the path does not hide
  // which folder is meant.
  const fs::path at = canonical_or_same(zip.parent_path());
  for (const fs::path& folder : folders) {
    if (canonical_or_same(folder) == at) return true;
  }
  return false;
}

ordered_json to_json(const ProblemReport& report) {
  ordered_json out;
  out["path"] = report.path;
  out["name"] = report.name;
  out["place"] = report.place;
  out["files"] = report.files;
  out["issue"] = report.issue;
  return out;
}

std::string report_place(const fs::path& game_dir, const std::optional<std::string>& home) {
  const std::vector<Candidate> candidates = report_candidates(game_dir, home);
  // The zip falls through a name that is not a folder it can write in.
  for (const Candidate& c : candidates) {
    // A forecast made without writing anything. The save itself may still move on to a later
    // folder, for instance when the disk is full.
    std::error_code ec;
    if (fs::is_directory(c.dir, ec) && ::access(c.dir.c_str(), W_OK) == 0) return c.place;
  }
  return candidates.back().place;
}

Result<ProblemReport> make_problem_report(const fs::path& game_dir, const std::optional<fs::path>& launcher_json,
                                          std::string_view version, const std::optional<std::string>& last_message,
                                          const ReportHost& host) {
  const std::optional<std::string> home = host.home ? host.home() : std::nullopt;
  const std::vector<std::string> secrets =
      collect_private_values(game_dir, host.environment ? host.environment() : std::vector<std::pair<std::string, std::string>>{});
  const auto scrub = [&](std::string_view text) { return scrub_text(secrets, home, text); };

  // Read once and used both for system.txt and for the log's own entry, so the two agree even
  // while the game is still writing.
  const std::optional<std::string> brv_log = read_log_tail(game_dir / "brv.log");
  const std::string system = scrub(system_text(host.facts, version, game_dir, last_message, brv_log));
  std::vector<ZipEntry> entries;
  entries.push_back({"system.txt", system});
  for (const char* name : {"brv_crash.txt", "brv_freeze.txt", "brv_fatal.txt", "brv.log"}) {
    const std::optional<std::string> tail =
        std::string_view(name) == "brv.log" ? brv_log : read_log_tail(game_dir / name);
    if (tail) entries.push_back({name, scrub(*tail)});
  }
  for (const char* name : {"shader_cache/prepare_pipelines.log", "setup.log"}) {
    if (auto tail = read_log_tail(game_dir / name)) entries.push_back({name, scrub(*tail)});
  }
  for (const char* name : {"brv.ini", "controls.ini"}) {
    // Redaction works by key, so it also removes values the scrub list leaves out, such as a
    // two-character password. The scrub that follows catches private values standing under other
    // keys or in comments.
    if (auto text = read_text_lossy(game_dir / name)) entries.push_back({name, scrub(redact_settings_text(*text))});
  }
  if (launcher_json) {
    if (auto text = read_text_lossy(*launcher_json)) entries.push_back({"launcher.json", scrub(*text)});
  }

  // One clock reading serves the file name and the times of the zip entries, so they agree.
  const std::time_t now = host.now ? host.now() : std::time(nullptr);
  const std::string stem = "Korvane-report-" + local_stamp(now);
  const std::vector<Candidate> candidates = report_candidates(game_dir, home);

  std::vector<std::string> notes;
  // Points into `candidates`, which must not change from here on; the place and the wording are
  // read through it after the loop.
  const Candidate* used = nullptr;
  fs::path zip_path;
  std::string zip_name;
  for (const Candidate& c : candidates) {
    // A name already taken (two reports in one second) gets "-2", "-3"...
    for (int n = 1;; ++n) {
      // The first try has no number: stem.zip, then stem-2.zip, stem-3.zip and so on.
      zip_name = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".zip";
      zip_path = c.dir / zip_name;
      bool taken = false;
      const Status wrote = write_zip(zip_path, entries, now, taken);
      if (wrote) {
        used = &c;
        break;
      }
      // Only a taken name is worth another try in the same folder, up to number 1000. Other errors
      // are noted and the next folder gets its turn.
      if (taken && n < 1000) continue;
      notes.push_back(slash_path_text(c.dir) + ": " + wrote.error());
      break;
    }
    if (used) break;
  }
  if (!used) {
    std::string joined;
    for (const std::string& note : notes) joined += (joined.empty() ? "" : "; ") + note;
    return fail("The report could not be saved (" + joined + ").");
  }

  const std::string zip_text = slash_path_text(zip_path);
  if (host.reveal) {
    // The zip is already saved, so a failure to show it is only logged.
    if (Status shown = host.reveal(zip_path); !shown) {
      std::fprintf(stderr, "report: Could not show %s: %s\n", zip_text.c_str(), shown.error().c_str());
    }
  }

  std::string title = "Problem report";
  if (last_message) {
    const std::string message = trimmed(scrub(*last_message));
    // Shortened after scrubbing: cutting first could leave part of a private value that no longer
    // matches the list.
    if (!message.empty()) title += ": " + first_chars(message, 90);
  }
  const std::string body = system + "\nPlease attach the zip from your " + used->word + ": " + zip_name +
                           " (drag it into this box). It holds the game's logs and settings, with your account and "
                           "Zaza Duze ids taken out.\n\n**What happened?**\n\n";
  std::string link = host.issue_page + "?title=";
  // Title and body are encoded separately from the "&body=" between them, so an "&" or "#" in a
  // message cannot end a parameter early.
  percent_encode(title, link);
  link += "&body=";
  percent_encode(body, link);

  ProblemReport report;
  report.path = zip_text;
  report.name = zip_name;
  report.place = used->place;
  for (const ZipEntry& e : entries) report.files.push_back(e.name);
  // False when there is no opener or when it fails; the report still counts as made, and the
  // caller can tell that no issue page was opened.
  report.issue = host.open_link && static_cast<bool>(host.open_link(link));
  return report;
}

Result<ProblemReport> make_problem_report(const fs::path& game_dir, const std::optional<fs::path>& launcher_json,
                                          std::string_view version, const std::optional<std::string>& last_message) {
  return make_problem_report(game_dir, launcher_json, version, last_message, report_host());
}

}  // namespace launcher
