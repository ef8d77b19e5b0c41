/*
 * Judges whether a folder the player picked holds usable game files, and stores the choice.
 * check_dump_folder works out which layout was picked and turns each exefs/romfs pair into a
 * candidate in order of preference; the first whose checks all passed is chosen. If none did,
 * no_candidate_sentence searches the labels of the failed checks for the best advice, so the
 * labels are display text and keys at once, and new wording in check_dump_candidate must be
 * matched in predicates such as begins_version. save_dump repeats the whole check, then writes the
 * launcher config and after it the settings files.
 */
#include "setup/dumpcheck.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "base/fsutil.h"
#include "base/game_settings.h"
#include "base/json_text.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/config.h"
#include "core/dispatch.h"

#ifndef BRV_DUMP_GAME_DATA_PROBE
#define BRV_DUMP_GAME_DATA_PROBE "Data/Param"
#endif
#ifndef BRV_DUMP_OLDER_BUILD_ID
#define BRV_DUMP_OLDER_BUILD_ID "00000000000000000000000000000000"
#endif

namespace launcher {

namespace {

// The files whose length short_module tests. main.npdm is required as well, but it is not an NSO
// and has no such header.
constexpr std::array<const char*, 4> kModules = {"main", "sdk", "subsdk0", "rtld"};
constexpr std::uint32_t kNsoMagic = 0x304F534E;  // "NSO0"

// Puts the value together byte by byte, so the machine's own byte order plays no part: 4E 53 4F 30
// in the file gives 0x304F534E.
std::uint32_t le32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

// The first `size` bytes of a file; none when it cannot be opened or is shorter.
template <std::size_t N>
std::optional<std::array<unsigned char, N>> read_head(const fs::path& path) {
  // Callers index the array without a length test of their own, which is why a short read must
  // give none and not a partly filled head.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return std::nullopt;
  std::array<unsigned char, N> head{};
  const std::size_t n = std::fread(head.data(), 1, N, file);
  std::fclose(file);
  if (n != N) return std::nullopt;
  return head;
}

// Listable and holding at least one entry.
bool has_entries(const fs::path& path) {
  std::error_code ec;
  // A missing or unreadable folder sets ec and answers false, the same as an empty one.
  fs::directory_iterator it(path, ec);
  return !ec && it != fs::directory_iterator();
}

// `path` without trailing separators, so that its parent is the folder above.
fs::path without_trailing_slash(const fs::path& path) {
  // A lone "/" is kept, since stripping it would leave an empty path.
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

fs::path parent_of(const fs::path& path) {
  // "/d/exefs/" gives "/d"; with the slash left on, parent_path() would give "/d/exefs". A bare
  // name such as "exefs" has an empty parent, which stands for the working folder and is written
  // as ".".
  fs::path parent = without_trailing_slash(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

std::string format_gb(std::uint64_t bytes) {
  char text[64];
  // Decimal gigabytes with two places: 1234567890 bytes print as 1.23.
  std::snprintf(text, sizeof text, "%.2f", static_cast<double>(bytes) / 1e9);
  return text;
}

// "1.2 beta" gives "1.2". Text made up of blanks alone comes back unchanged.
std::string first_word(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return std::string(text);
  const std::size_t end = text.find_first_of(" \t\r\n\f\v", start);
  return std::string(text.substr(start, end == std::string_view::npos ? end : end - start));
}

struct Totals {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool meet(const RomfsTotals& expected) const {
    // Both numbers must be reached, and going beyond them is allowed: extra files do not make a
    // dump incomplete.
    return files >= expected.files && bytes >= expected.bytes;
  }
};

Totals totals_of(const std::map<std::string, std::uint64_t>& files) {
  Totals totals;
  totals.files = files.size();
  for (const auto& [name, size] : files) totals.bytes += size;
  return totals;
}

// The length an NSO's header promises, or none when it is not tested here.
struct ShortModule {
  // Above zero whenever short_module returns a value, since a file that is long enough gives none.
  std::uint64_t missing = 0;
};

// Compares the file's length with the end of the segment that reaches furthest. If that segment
// starts at 0x1000 and takes 0x500 bytes, the file needs 0x1500; one of 0x14F0 bytes is 16 short.
std::optional<ShortModule> short_module(const fs::path& module) {
  // The last field read below ends at 0x6C, inside these 112 bytes.
  const auto head = read_head<112>(module);
  // A file that is missing, very short or not an NSO gives none, so it adds no length check.
  // Missing files are reported by the checks for the exefs/ names.
  if (!head || le32(head->data()) != kNsoMagic) return std::nullopt;
  std::error_code ec;
  const std::uint64_t length = fs::file_size(module, ec);
  if (ec) return std::nullopt;
  const std::uint32_t flags = le32(head->data() + 0x0C);
  std::uint64_t expected = 0;
  for (int i = 0; i < 3; ++i) {
    // Each of the three segments has a 16-byte entry from 0x10 on, with the file offset first and
    // the size 8 bytes in: for i = 1 these are 0x20 and 0x28.
    const std::uint64_t offset = le32(head->data() + 0x10 + 16 * i);
    std::uint64_t stored = le32(head->data() + 0x10 + 16 * i + 8);
    // Bit i of the flags marks segment i as compressed. The file then holds the compressed size,
    // kept in a table at 0x60, and not the size from the segment's entry.
    if (flags & (1u << i)) stored = le32(head->data() + 0x60 + 4 * i);
    // The sum is taken in 64 bits, so two large 32-bit fields cannot wrap round to a small end.
    expected = std::max(expected, offset + stored);
  }
  if (length >= expected) return std::nullopt;
  return ShortModule{expected - length};
}

// A decimal u64 with one optional leading "+", digits only.
std::optional<std::uint64_t> update_number(std::string_view name) {
  if (!name.empty() && name.front() == '+') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which would wrap silently. 18446744073709551615 still
    // passes; with a 6 as its last digit the limit is 1844674407370955160, one below the value so
    // far, and the name counts as not numeric.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Numbered updates first, newest first; then other names in descending byte order.
bool update_before(const std::string& a, const std::string& b) {
  const auto na = update_number(a);
  const auto nb = update_number(b);
  // Compared as numbers, 131072 comes before 65536; as text it would come after. Equal numbers
  // such as "5" and "05" go on to the byte comparison, so different names always have a fixed
  // order, as std::sort needs.
  if (na && nb && *na != *nb) return *na > *nb;
  if (na.has_value() != nb.has_value()) return na.has_value();
  return a > b;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool failed_where(const DumpCandidate& c, bool (*match)(std::string_view)) {
  // Only failed checks count: the label of a passed check may begin with the same words and must
  // not steer the advice.
  return std::any_of(c.checks.begin(), c.checks.end(),
                     [&](const DumpCheck& check) { return !check.ok && match(check.label); });
}

bool any_failed_where(const std::vector<DumpCandidate>& cs, bool (*match)(std::string_view)) {
  return std::any_of(cs.begin(), cs.end(), [&](const DumpCandidate& c) { return failed_where(c, match); });
}

// Matches the plain label as well as the failing one, which goes on with the counts in brackets.
bool begins_romfs_complete(std::string_view l) { return l.starts_with("romfs/ is complete"); }
bool begins_version(std::string_view l) { return l.starts_with("version "); }
bool has_text_mode(std::string_view l) { return l.find("copied in text mode") != l.npos; }
bool has_older(std::string_view l) { return l.find("older version") != l.npos; }
// The trailing blank matters: the label "older version" ends with that word and must not match
// here.
bool has_version(std::string_view l) { return l.find("version ") != l.npos; }
// The blank leaves out the bare label "romfs/". A candidate whose romfs folder is missing
// altogether thus gets the general sentence and not the one about an empty folder.
bool has_romfs_space(std::string_view l) { return l.find("romfs/ ") != l.npos; }

// Goes from the most specific cause to the most general and returns the first sentence that fits,
// so the order of the blocks decides what the player reads when several things are wrong.
std::string no_candidate_sentence(const DumpReport& report, bool flat_root,
                                  const std::optional<DumpHashes>& hashes,
                                  const std::optional<RomfsTotals>& totals) {
  const auto& cs = report.candidates;
  // The sentence names the expected counts, so it can only be given when these are known.
  if (totals) {
    for (const DumpCandidate& c : cs) {
      const bool text_mode = std::any_of(c.checks.begin(), c.checks.end(),
                                         [](const DumpCheck& check) { return has_text_mode(check.label); });
      // Adding base files helps only a candidate whose sole known trouble is missing data; one
      // with the wrong version or with truncated modules is left to the blocks below.
      if (!failed_where(c, begins_romfs_complete) || failed_where(c, begins_version) || text_mode) continue;
      return "The game data (romfs) in " + c.romfs + " is incomplete: " + std::to_string(c.romfs_files) +
             " of " + std::to_string(totals->files) + " files, " + format_gb(c.romfs_bytes) + " of " +
             format_gb(totals->bytes) +
             " GB. This happens when the update is dumped without the base game's files under it (an "
             "update only holds the files it changes), or when copying the romfs folder stopped early. "
             "Put the base game (base/ with exefs and romfs) next to updates/ and pick the folder that "
             "holds both: the launcher then adds the missing files from it. Otherwise dump the game "
             "again with the update merged into the base game.";
    }
  }
  if (any_failed_where(cs, has_text_mode)) {
    return "Some game files are shorter than they should be: the dump was copied in text mode, which "
           "damages them. Copy the exefs and romfs folders again in binary mode (FileZilla: Transfer > "
           "Transfer type > Binary).";
  }
  if (hashes && !cs.empty()) {
    const std::string advice =
        "Update the game on your Switch 2 to " + first_word(hashes->version) + ", then dump again.";
    if (any_failed_where(cs, has_older)) return "These game files are from an older version. " + advice;
    const bool any_update = std::any_of(cs.begin(), cs.end(), [](const DumpCandidate& c) { return c.kind == "update"; });
    const bool version_failed = any_failed_where(cs, has_version);
    // Said only when neither an update nor a directly picked folder was examined, which leaves
    // base/ as the one candidate.
    if (!any_update && !flat_root && version_failed) return "This dump holds the base game only. " + advice;
    if (version_failed) {
      return "These game files are a different version. This release needs " + hashes->version + ".";
    }
  }
  if (any_failed_where(cs, has_romfs_space)) {
    return "The romfs folder is empty or incomplete. Dump the game again, or copy the romfs folder "
           "again in binary mode.";
  }
  return "No usable game files found. Each of base/ or an updates/<version>/ folder needs exefs/ (main, "
         "sdk, subsdk0, rtld, main.npdm) and romfs/.";
}

}  // namespace

std::string_view game_data_probe() { return BRV_DUMP_GAME_DATA_PROBE; }
std::string_view older_build_id() { return BRV_DUMP_OLDER_BUILD_ID; }

fs::path dump_hashes_path(const fs::path& tools_root) { return tools_root / "build" / "dump_hashes.json"; }

std::optional<DumpHashes> read_dump_hashes(std::string_view text) {
  // The last argument turns exceptions off: malformed text gives a discarded value, which is no
  // object and ends as none.
  const auto json = json_text::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto id = json.find("main_build_id");
  const auto version = json.find("version");
  if (id == json.end() || version == json.end() || !id->is_string() || !version->is_string()) {
    return std::nullopt;
  }
  return DumpHashes{id->get<std::string>(), version->get<std::string>()};
}

// Read apart from the build id, though both come from the same file: if one part is unusable, the
// checks that rest on the other still run.
std::optional<RomfsTotals> read_romfs_totals(std::string_view text) {
  const auto json = json_text::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto romfs = json.find("romfs");
  if (romfs == json.end() || !romfs->is_object()) return std::nullopt;
  const auto files = romfs->find("files");
  const auto bytes = romfs->find("bytes");
  // Non-negative integers only: the parser keeps those as unsigned.
  if (files == romfs->end() || bytes == romfs->end() || !files->is_number_unsigned() ||
      !bytes->is_number_unsigned()) {
    return std::nullopt;
  }
  return RomfsTotals{files->get<std::uint64_t>(), bytes->get<std::uint64_t>()};
}

std::optional<std::string> nso_build_id(const fs::path& module) {
  // 84 is 0x40 + 20, just enough for the bytes read below.
  const auto head = read_head<84>(module);
  if (!head || le32(head->data()) != kNsoMagic) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string id;
  // Twenty bytes become 40 lower-case digits, high half first: 0xA7 gives "a7". The result is
  // compared as text, so main_build_id in the hashes file has to use the same form.
  for (int i = 0; i < 20; ++i) {
    const unsigned char byte = (*head)[0x40 + i];
    id += kDigits[byte >> 4];
    id += kDigits[byte & 15];
  }
  return id;
}

// Fills `files` with paths relative to the first root, joined by "/", so that the trees of an
// update and of a base game can be merged by key.
void list_tree(const fs::path& root, const std::string& prefix, int depth,
               std::map<std::string, std::uint64_t>& files) {
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    // Describes the entry itself and not what a link points to. Links are neither counted nor
    // followed, so a link back to a parent folder cannot cause endless descent.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec) continue;
    const std::string name = entry.path().filename().native();
    if (fs::is_regular_file(status)) {
      std::error_code size_ec;
      const std::uint64_t size = entry.file_size(size_ec);
      // A file whose size cannot be read still counts as a file, with 0 bytes.
      files[prefix + name] = size_ec ? 0 : size;
    } else if (fs::is_directory(status) && depth <= 31) {
      // For root/a/b.bin this call gets the prefix "a/" and stores "a/b.bin". The depth limit
      // bounds the recursion; folders below it are left out of the totals.
      list_tree(entry.path(), prefix + name + "/", depth + 1, files);
    }
  }
}

// Each finding becomes a label with a verdict, and the candidate is usable only if not one verdict
// is false. An empty `hashes` or `totals` drops the checks that rest on it instead of failing
// them.
DumpCandidate check_dump_candidate(std::string_view kind, std::string_view version,
                                   const fs::path& folder, const std::optional<DumpHashes>& hashes,
                                   const std::optional<RomfsTotals>& totals,
                                   const std::optional<fs::path>& base_romfs) {
  DumpCandidate c;
  c.kind = kind;
  c.version = version;
  const fs::path exefs = folder / "exefs";
  const fs::path romfs = folder / "romfs";
  c.path = slash_path_text(folder);
  c.exefs = slash_path_text(exefs);
  c.romfs = slash_path_text(romfs);
  auto check = [&](std::string label, bool ok) { c.checks.push_back({std::move(label), ok}); };

  for (const char* name : {"main", "sdk", "subsdk0", "rtld", "main.npdm"}) {
    check(std::string("exefs/") + name, is_file(exefs / name));
  }
  const bool romfs_dir = is_dir(romfs);
  check("romfs/", romfs_dir);
  if (romfs_dir) {
    const bool listed = has_entries(romfs);
    check("romfs/ is not empty", listed);
    // Asked only of a folder that has entries, so an empty romfs gives one failure here and not
    // two.
    if (listed) check("romfs/ holds the game data", has_entries(romfs / game_data_probe()));
  }

  if (romfs_dir) {
    std::map<std::string, std::uint64_t> own;
    list_tree(romfs, "", 0, own);
    const Totals own_totals = totals_of(own);
    // Kept even when no expected totals are known, so the report can show what was found.
    c.romfs_files = own_totals.files;
    c.romfs_bytes = own_totals.bytes;
    if (totals && own_totals.meet(*totals)) {
      check("romfs/ is complete", true);
    } else if (totals) {
      bool completed = false;
      if (base_romfs && is_dir(*base_romfs)) {
        std::map<std::string, std::uint64_t> base;
        list_tree(*base_romfs, "", 0, base);
        // An update holds only the files it changes; the base game has the rest.
        std::map<std::string, std::uint64_t> merged = own;
        // insert() leaves existing keys alone, so the update's file wins over the base game's and
        // is counted once. With {a: 10} in the update and {a: 8, b: 5} in the base, the merged
        // tree has 2 files and 15 bytes.
        merged.insert(base.begin(), base.end());
        const Totals merged_totals = totals_of(merged);
        if (merged_totals.meet(*totals)) {
          completed = true;
          // Set only when the base was needed to reach the totals. save_dump writes it to the
          // settings, where it stays empty for a romfs that is complete by itself.
          c.romfs_base = slash_path_text(*base_romfs);
          check("romfs/ completed from " + c.romfs_base, true);
          check("romfs/ is complete", true);
          c.romfs_files = merged_totals.files;
          c.romfs_bytes = merged_totals.bytes;
        }
      }
      if (!completed) {
        // The counts are those of the candidate's own tree, even if a merge with the base was
        // tried and also fell short.
        check("romfs/ is complete (" + std::to_string(own_totals.files) + " of " +
                  std::to_string(totals->files) + " files, " + format_gb(own_totals.bytes) + " of " +
                  format_gb(totals->bytes) + " GB)",
              false);
      }
    }
  }

  for (const char* name : kModules) {
    // Only a shortfall adds a line; a module of full length leaves no check behind.
    if (const auto shortfall = short_module(exefs / name)) {
      check(std::string("exefs/") + name + " copied in text mode (" + std::to_string(shortfall->missing) +
                " bytes short)",
            false);
    }
  }

  // Without main there is no version line at all; its absence has already failed a check above.
  if (hashes && is_file(exefs / "main")) {
    const auto id = nso_build_id(exefs / "main");
    // A main whose build id cannot be read counts as a different version.
    const bool same = id && *id == hashes->main_build_id;
    check("version " + hashes->version, same);
    const std::string_view older = older_build_id();
    // The id read from the file has 40 digits and the older one 32, so only the first 32 are
    // compared.
    if (!same && id && id->size() >= 32 && older.size() == 32 && std::string_view(*id).substr(0, 32) == older) {
      // Comes on top of the failed version check, so that the advice can speak of an older version
      // and not just a different one.
      check("older version", false);
    }
  }

  c.ok = std::all_of(c.checks.begin(), c.checks.end(), [](const DumpCheck& x) { return x.ok; });
  return c;
}

DumpReport check_dump_folder(std::string_view folder_text) {
  return check_dump_folder(folder_text, dump_hashes_path(tools_dir()));
}

DumpReport check_dump_folder(std::string_view folder_text, const fs::path& hashes_file) {
  std::optional<DumpHashes> hashes;
  std::optional<RomfsTotals> totals;
  // If the file cannot be read, both stay empty and the candidates are judged by their files and
  // module lengths alone.
  if (const Result<std::string> text = read_file(hashes_file)) {
    hashes = read_dump_hashes(*text);
    totals = read_romfs_totals(*text);
  }

  DumpReport report;
  // Trimmed before the home folder is expanded, so blanks pasted in front of the path do not get
  // in the way.
  const std::string expanded = expand_home(trim_unicode(folder_text));
  const std::string_view trimmed = expanded;
  report.path = slash_path_text(fs::path(expanded));
  if (trimmed.empty()) {
    report.errors.push_back("No folder chosen yet.");
    return report;
  }
  const fs::path picked{expanded};
  report.exists = is_dir(picked);
  if (!report.exists) {
    report.errors.push_back("That folder does not exist or cannot be read.");
    return report;
  }

  std::optional<fs::path> root;
  // The player may pick the folder that holds exefs, or exefs itself. The second case is known by
  // its files and by a romfs folder beside it: picking /d/exefs makes /d the root.
  if (is_dir(picked / "exefs")) {
    root = picked;
  } else if (is_file(picked / "main") && is_file(picked / "main.npdm") && is_dir(parent_of(picked) / "romfs")) {
    root = parent_of(picked);
  }
  const bool has_base = is_dir(picked / "base");
  const bool has_updates = is_dir(picked / "updates");
  if (!has_base && !has_updates && !root) {
    report.errors.push_back(
        "This folder has no base/ or updates/ subfolder, and no exefs/ and romfs/ either. Pick the folder "
        "that contains them (for example Brenvia_v2.0.1a).");
    return report;
  }

  if (root) {
    std::optional<fs::path> base_romfs;
    const fs::path parent = parent_of(*root);
    // A version folder picked directly can still find its base game: for /g/updates/5 the missing
    // files are looked for in /g/base/romfs.
    if (ascii_iequals(without_trailing_slash(parent).filename().native(), "updates")) {
      base_romfs = parent_of(parent) / "base" / "romfs";
    }
    report.candidates.push_back(check_dump_candidate("folder", "", *root, hashes, totals, base_romfs));
  }
  if (has_updates) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(picked / "updates", ec);
    if (!ec) {
      for (const fs::directory_entry& entry : it) {
        std::error_code type_ec;
        if (entry.is_directory(type_ec)) names.push_back(entry.path().filename().native());
      }
    }
    // A directory is listed in no particular order, and the order here decides which update is
    // chosen.
    std::sort(names.begin(), names.end(), update_before);
    for (const std::string& name : names) {
      // The version is display text and made valid UTF-8, while the path is built from the raw
      // name so that it still opens the folder.
      report.candidates.push_back(check_dump_candidate("update", utf8_lossy(name), picked / "updates" / name,
                                                       hashes, totals, picked / "base" / "romfs"));
    }
  }
  if (has_base) {
    // Comes last, so the base game is chosen only if no update passed. It has no other tree to be
    // completed from.
    report.candidates.push_back(check_dump_candidate("base", "", picked / "base", hashes, totals, std::nullopt));
  }

  for (const DumpCandidate& c : report.candidates) {
    if (c.ok) {
      report.chosen = c;
      break;
    }
  }

  std::error_code ec;
  fs::directory_iterator aoc(picked / "aoc", ec);
  // Add-on content is optional: a missing aoc folder adds no error and has no bearing on the
  // chosen candidate.
  if (!ec) {
    report.aoc_dir = slash_path_text(picked / "aoc");
    for (const fs::directory_entry& entry : aoc) {
      const std::string name = entry.path().filename().native();
      // Only folders named with exactly 16 hex digits are taken, and only if they contain a romfs
      // folder; anything else lying there is passed over.
      if (name.size() != 16 || !std::all_of(name.begin(), name.end(), is_hex)) continue;
      if (!is_dir(entry.path() / "romfs")) continue;
      std::string id = name;
      // Done by hand for a to f, so the locale plays no part. It has to happen before the sort,
      // because upper and lower case would otherwise be ordered apart.
      std::transform(id.begin(), id.end(), id.begin(), [](char ch) {
        return ch >= 'a' && ch <= 'f' ? static_cast<char>(ch - 'a' + 'A') : ch;
      });
      report.aoc.push_back(std::move(id));
    }
    std::sort(report.aoc.begin(), report.aoc.end());
  }

  // Has to come after the candidates are complete, since the sentence is worked out from their
  // failed checks.
  if (!report.chosen) report.errors.push_back(no_candidate_sentence(report, root.has_value(), hashes, totals));
  return report;
}

nlohmann::ordered_json to_json(const DumpCandidate& c) {
  nlohmann::ordered_json json;
  json["kind"] = c.kind;
  json["version"] = c.version;
  json["path"] = c.path;
  json["exefs"] = c.exefs;
  json["romfs"] = c.romfs;
  json["romfs_base"] = c.romfs_base;
  json["romfs_files"] = c.romfs_files;
  json["romfs_bytes"] = c.romfs_bytes;
  json["ok"] = c.ok;
  json["checks"] = nlohmann::ordered_json::array();
  for (const DumpCheck& check : c.checks) {
    nlohmann::ordered_json line;
    line["label"] = check.label;
    line["ok"] = check.ok;
    json["checks"].push_back(std::move(line));
  }
  return json;
}

nlohmann::ordered_json to_json(const DumpReport& r) {
  nlohmann::ordered_json json;
  json["path"] = r.path;
  json["exists"] = r.exists;
  json["errors"] = r.errors;
  json["candidates"] = nlohmann::ordered_json::array();
  for (const DumpCandidate& c : r.candidates) json["candidates"].push_back(to_json(c));
  // The key is present in each report and is null when no candidate passed.
  json["chosen"] = r.chosen ? to_json(*r.chosen) : nlohmann::ordered_json(nullptr);
  json["aoc_dir"] = r.aoc_dir;
  json["aoc"] = r.aoc;
  return json;
}

Result<DumpReport> save_dump(AppHandle& app, std::string_view folder_text) {
  return save_dump(app, folder_text, dump_hashes_path(tools_dir()));
}

// The folder is examined afresh and nothing is written unless a candidate passed. The config is
// saved before the settings files, so a failure in the second step leaves dump_dir already stored.
Result<DumpReport> save_dump(AppHandle& app, std::string_view folder_text, const fs::path& hashes_file) {
  DumpReport report = check_dump_folder(folder_text, hashes_file);
  if (!report.chosen) {
    std::string joined;
    for (const std::string& error : report.errors) joined += (joined.empty() ? "" : " ") + error;
    return fail(std::move(joined));
  }
  std::string game_dir_text;
  const Status saved = update_launcher_config(app, [&](Config& config) {
    // Copied before the early return, because the game folder is needed below even when dump_dir
    // stays the same.
    game_dir_text = config.game_dir;
    if (config.dump_dir == report.path) return false;
    config.dump_dir = report.path;
    return true;
  });
  if (!saved) return fail(saved.error());

  const fs::path game_dir = game_dir_from_config(game_dir_text);
  auto fs_edit = [&](const char* key, const std::string& path) {
    // Paths are stored relative to the game folder. An empty path stays empty, since making it
    // relative would turn "no base needed" into a path.
    return Edit{"brv", "fs", key, path.empty() ? std::string() : relative_to(game_dir, fs::path(path))};
  };
  const DumpCandidate& chosen = *report.chosen;
  // Written even if dump_dir did not change: the same folder can yield another candidate after an
  // update has been added to it.
  const Status written = write_settings_files(
      game_dir, {fs_edit("exefs", chosen.exefs), fs_edit("romfs", chosen.romfs), fs_edit("romfs_base", chosen.romfs_base)});
  if (!written) return fail(written.error());
  return report;
}

void install_dump_commands(Dispatcher& dispatcher) {
  dispatcher.set_body("validate_dump", [](CommandContext& call) -> CommandResult {
    // Only examines the folder. A bad one is still a normal answer, with the reasons in its
    // errors, while save_dump turns the same case into a failed command.
    return to_json(check_dump_folder(call.args.text("path")));
  });
  dispatcher.set_body("save_dump", [](CommandContext& call) -> CommandResult {
    Result<DumpReport> saved = save_dump(call.app, call.args.text("path"));
    if (!saved) return fail(saved.error());
    return to_json(*saved);
  });
}

}  // namespace launcher
