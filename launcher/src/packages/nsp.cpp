/*
 * Unpacks the add-on archives of one package into folders below the game folder. The import first
 * settles which folder receives them, rewriting brv.ini when needed, then reads the PFS0 table,
 * checks the headers of the .nca entries and loads one RomFS image at a time into memory. Each
 * image goes to a writer object that walks its directory and file tables and creates the tree in a
 * temporary folder, which is renamed once the tree is complete. Offsets and sizes from the package
 * are compared with the bytes at hand before data is read through them.
 */
#include "packages/nsp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <utility>

#include "base/fsutil.h"
#include "base/game_settings.h"
#include "base/ini.h"
#include "base/paths.h"
#include "base/text.h"
#include "setup/nup.h"  // PackageFile, debug_quoted, addon_id_text

namespace launcher {

namespace {

constexpr char kDamaged[] = "The .nsp file is damaged or incomplete.";
constexpr char kEncrypted[] = "This .nsp is still encrypted. Use decrypted NCA files, as for the game.";
// Keeps the PFS0 entry table at 4096 * 24 = 98304 bytes at most; the string table is bounded only
// by the package length.
constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::size_t kNcaHeader = 0xC00;
// 1 GiB. The image is held in memory as a whole while it is unpacked, so this also bounds the
// allocation.
constexpr std::uint64_t kMaxRomfs = 0x40000000;
// 1048576 files and directories together for one image.
constexpr std::uint32_t kEntryBudget = 0x100000;
// Ends a chain of siblings, and stands in a directory entry that has no file or no sub-directory.
constexpr std::uint32_t kEnd = 0xFFFFFFFF;
constexpr int kMaxDepth = 64;

// Little-endian read: the bytes 34 12 with width 2 give 0x1234. The caller must know that `width`
// bytes, at most 8, are readable at p.
std::uint64_t le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Asks before the sum is made, since the sum itself would wrap: UINT64_MAX - 4 plus 4 still fits,
// plus 5 does not.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// ---- RomFS ----

struct Table {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// One object serves one image and one run: the walk uses up the entry and byte budgets and fills
// the set of seen directories. It holds only a view, so the caller's buffer must outlive it.
class RomfsWriter {
 public:
  explicit RomfsWriter(std::string_view image) : image_(image), bytes_left_(image.size()) {}

  Status run(const fs::path& folder) {
    // 0x50 is the end of the last header field read below, 8 bytes at 0x48. get() checks no bounds
    // itself, so this test has to come first.
    if (image_.size() < 0x50) return fail(kDamaged);
    dirs_ = {get(0x18, 8), get(0x20, 8)};
    files_ = {get(0x38, 8), get(0x40, 8)};
    data_ = get(0x48, 8);
    // Once both tables lie inside the image, field() and entry_name() need to compare with the
    // table size only.
    for (const Table& t : {dirs_, files_}) {
      if (add_overflows(t.offset, t.size) || t.offset + t.size > image_.size()) return fail(kDamaged);
    }
    // Depth first, with an explicit stack so that no tree can exhaust ours.
    struct Pending {
      std::uint32_t dir;
      fs::path folder;
      int depth;
    };
    // Directories and files are named by their byte offset in their table, not by an index; the
    // root directory is at offset 0.
    std::vector<Pending> stack{{0, folder, 0}};
    seen_dirs_.insert(0);
    while (!stack.empty()) {
      Pending at = std::move(stack.back());
      stack.pop_back();
      if (at.depth > kMaxDepth) return fail(kDamaged);
      if (Status s = create_dir_all(at.folder); !s) {
        return fail("Cannot create " + slash_path_text(at.folder) + ": " + s.error());
      }
      auto first_file = field(dirs_, at.dir, 12, 4);
      auto first_dir = field(dirs_, at.dir, 8, 4);
      if (!first_file || !first_dir) return fail(kDamaged);
      // No set of seen files is kept: a chain that loops back on itself ends when the entry budget
      // runs out, or earlier when its sizes exceed the bytes left.
      for (std::uint64_t f = *first_file; f != kEnd;) {
        if (!take_entry()) return fail(kDamaged);
        auto next = field(files_, f, 4, 4);
        auto offset = field(files_, f, 8, 8);
        auto size = field(files_, f, 0x10, 8);
        if (!next || !offset || !size) return fail(kDamaged);
        if (add_overflows(data_, *offset) || add_overflows(data_ + *offset, *size) ||
            data_ + *offset + *size > image_.size()) {
          return fail(kDamaged);
        }
        // Overlapping files could otherwise write far more than the image holds.
        if (*size > bytes_left_) return fail(kDamaged);
        // In an image of 100 bytes, two entries that both name the same 60 bytes fail at the
        // second one, as only 40 are left.
        bytes_left_ -= *size;
        auto name = entry_name(files_, f, 0x1C);
        if (!name) return fail(name.error());
        if (Status s = write_file_data(at.folder / *name, image_.substr(data_ + *offset, *size)); !s) return s;
        f = *next;
      }
      std::vector<Pending> children;
      for (std::uint64_t d = *first_dir; d != kEnd;) {
        if (!take_entry()) return fail(kDamaged);
        // A directory reached twice can only come from a cycle.
        if (!seen_dirs_.insert(static_cast<std::uint32_t>(d)).second) return fail(kDamaged);
        auto next = field(dirs_, d, 4, 4);
        if (!next) return fail(kDamaged);
        auto name = entry_name(dirs_, d, 0x14);
        if (!name) return fail(name.error());
        children.push_back({static_cast<std::uint32_t>(d), at.folder / *name, at.depth + 1});
        d = *next;
      }
      // The stack hands out the last item first, so pushing in reverse makes the first
      // sub-directory of the chain the next one written.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
    return {};
  }

 private:
  std::uint64_t get(std::uint64_t offset, int width) const {
    return le(reinterpret_cast<const unsigned char*>(image_.data()) + offset, width);
  }

  // A field of the entry at `entry` of the table, inside both the table and the image.
  std::optional<std::uint64_t> field(const Table& t, std::uint64_t entry, std::uint64_t at, int width) const {
    // The subtraction follows the test that makes it non-negative. With a table of 0x40 bytes,
    // entry 0x30 and at 0xC, 4 bytes are left: width 4 passes, width 8 gives none.
    if (add_overflows(entry, at) || entry + at > t.size || std::uint64_t(width) > t.size - (entry + at)) return std::nullopt;
    return get(t.offset + entry + at, width);
  }

  bool take_entry() {
    if (entries_left_ == 0) return false;
    --entries_left_;
    return true;
  }

  // The name whose u32 length sits at `length_at` of the entry, right before it.
  Result<std::string> entry_name(const Table& t, std::uint64_t entry, std::uint64_t length_at) const {
    auto length = field(t, entry, length_at, 4);
    if (!length) return fail(kDamaged);
    // The name starts right after its length: at 0x20 of a file entry (length at 0x1C) and at 0x18
    // of a directory entry (length at 0x14).
    const std::uint64_t start = entry + length_at + 4;
    if (add_overflows(start, *length) || start + *length > t.size) return fail(kDamaged);
    const std::string_view name = image_.substr(t.offset + start, *length);
    if (!is_valid_utf8(name)) return fail(kDamaged);
    // The name is joined to the folder being written, so it must be a single path component; a
    // separator or ".." would put the entry somewhere else.
    bool bad = name.empty() || name == "." || name == "..";
    for (const char c : name) {
      if (c == '/' || c == '\\' || c == ':' || c == '\0') bad = true;
    }
    if (bad) return fail("The add-on holds a file name that is not allowed: " + debug_quoted(name) + ".");
    return std::string(name);
  }

  static Status write_file_data(const fs::path& path, std::string_view bytes) {
    auto failed = [&](int err) { return fail("Cannot write " + slash_path_text(path) + ": " + errno_text(err)); };
    // O_NOFOLLOW makes the open fail when the last component is a symbolic link, so no file behind
    // a link is truncated.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return failed(errno);
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // write() may take fewer bytes than offered, so the loop goes on from where it stopped; an
      // interrupted call is simply repeated.
      const ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return failed(err);
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts too.
    if (::close(fd) != 0) return failed(errno);
    return {};
  }

  std::string_view image_;
  Table dirs_;
  Table files_;
  std::uint64_t data_ = 0;
  std::uint32_t entries_left_ = kEntryBudget;
  std::unordered_set<std::uint32_t> seen_dirs_;
  std::uint64_t bytes_left_ = 0;
};

// ---- add-on folder ----

bool is_under(const fs::path& path, const fs::path& root) {
  std::error_code ec;
  // Links and ".." are resolved first, then whole components are compared: /g/aoc2 is not under
  // /g/aoc, while a folder is under itself. An error answers false, which is_users_folder() takes
  // as outside the game folder, so the launcher does not write there.
  const fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path r = fs::weakly_canonical(root, ec);
  if (ec) return false;
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

bool is_hex16(std::string_view name) {
  if (name.size() != 16) return false;
  for (const char c : name) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A folder counts as the user's own when it lies outside the game folder, or
// inside the dump folder the user picked (nup_dump is the launcher's copy).
bool is_users_folder(const fs::path& folder, const fs::path& game_dir, std::string_view user_dump) {
  if (!is_under(folder, game_dir)) return true;
  const std::string dump(trim_unicode(user_dump));
  if (dump.empty()) return false;
  const fs::path dump_path(dump);
  // Being under each other both ways means the same folder. When the picked dump is the launcher's
  // own nup_dump, it gives no claim to folders inside it.
  if (is_under(dump_path, game_dir / "nup_dump") && is_under(game_dir / "nup_dump", dump_path)) return false;
  return is_under(folder, dump_path);
}

// The user's add-ons stay served once aoc_dir names the launcher's folder:
// each is linked, never copied or moved.
void link_addons(const fs::path& from, const fs::path& into) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    const std::string name = entry.path().filename().string();
    if (!is_hex16(name) || !fs::is_directory(entry.path() / "romfs", ec)) continue;
    const fs::path link = into / name;
    // symlink_status looks at the link itself, so even a link whose target is gone counts as
    // present and is left alone.
    if (fs::symlink_status(link, ec).type() != fs::file_type::not_found) continue;
    // The target is made absolute because a relative one would be resolved from the folder that
    // holds the link.
    const fs::path target = fs::weakly_canonical(entry.path(), ec);
    if (ec) continue;
    fs::create_directory_symlink(target, link, ec);  // a failure only hides that add-on
  }
}

Result<fs::path> addon_folder(const fs::path& game_dir, std::string_view user_dump) {
  IniDoc doc = load_brv_ini(game_dir);
  const std::string value(trim_unicode(ini_get(doc, "fs", "aoc_dir").value_or("")));
  fs::path named;
  if (!value.empty()) {
    named = value.front() == '/' ? fs::path(value) : game_dir / value;
    // A folder of the launcher's own is used as it is and brv.ini stays unchanged. With an empty
    // aoc_dir or a folder of the user's, the steps below switch to "aoc".
    if (!is_users_folder(named, game_dir, user_dump)) return named;
  }
  const fs::path own = game_dir / "aoc";
  if (Status s = create_dir_all(own); !s) return fail("Cannot create " + slash_path_text(own) + ": " + s.error());
  // Links come before brv.ini is rewritten, so the user's add-ons are already reachable when
  // aoc_dir starts to name the new folder.
  if (!named.empty()) link_addons(named, own);
  std::string relative = relative_to(game_dir, own);
  for (char& c : relative) {
    if (c == '\\') c = '/';
  }
  ini_set(doc, "fs", "aoc_dir", relative);
  if (Status s = write_ini_file(game_dir / "brv.ini", doc); !s) return fail(s.error());
  return own;
}

Status place_addon(const fs::path& aoc, std::uint64_t id, std::string_view romfs) {
  const fs::path dir = aoc / addon_id_text(id);
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(dir, ec))) {
    // A linked add-on of the user's folder: replace the link, never write through it.
    fs::remove(dir, ec);
    if (ec) return fail("Cannot create " + slash_path_text(dir) + ": " + errno_text(ec.value()));
  }
  // The tree grows beside the final folder, so a failed extraction leaves an earlier "romfs" as it
  // was. A leftover of an interrupted run is cleared first.
  const fs::path part = dir / "romfs.part";
  fs::remove_all(part, ec);
  if (Status s = extract_romfs(romfs, part); !s) {
    fs::remove_all(part, ec);
    return s;
  }
  const fs::path final_dir = dir / "romfs";
  // The old folder has to go before the rename, which cannot replace a directory that holds
  // entries. If the removal fails, the rename fails as well and reports it.
  fs::remove_all(final_dir, ec);
  fs::rename(part, final_dir, ec);
  if (ec) return fail("Cannot place " + slash_path_text(final_dir) + ": " + errno_text(ec.value()));
  return {};
}

struct PfsEntry {
  std::uint64_t start = 0;  // absolute
  std::uint64_t size = 0;
  std::string name;
};

}  // namespace

Status extract_romfs(std::string_view romfs, const fs::path& folder) {
  return RomfsWriter(romfs).run(folder);
}

Result<std::vector<std::string>> import_dlc_nsp(const fs::path& package, const fs::path& game_dir,
                                                std::string_view user_dump) {
  auto aoc = addon_folder(game_dir, user_dump);
  if (!aoc) return fail(aoc.error());

  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open " + slash_path_text(package) + ": " + errno_text(errno));
  const PackageFile file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

  unsigned char head[16];
  if (!file.read_exact(0, head, sizeof head)) return fail(kDamaged);
  if (std::string_view(reinterpret_cast<const char*>(head), 4) != "PFS0") {
    return fail("This is not an .nsp file (no PFS0 header).");
  }
  const std::uint64_t count = le(head + 4, 4);
  const std::uint64_t strings_size = le(head + 8, 4);
  // Cannot wrap, as both inputs are 32-bit values. Two entries and 64 bytes of strings give 16 +
  // 48 + 64 = 128, and the data offsets of the entries count from there.
  const std::uint64_t header_size = 16 + 24 * count + strings_size;
  if (count > kMaxEntries || header_size > length) return fail(kDamaged);
  std::string header(header_size, '\0');
  if (!file.read_exact(0, header.data(), header.size())) return fail(kDamaged);
  const auto* h = reinterpret_cast<const unsigned char*>(header.data());
  const std::string_view strings(header.data() + 16 + 24 * count, strings_size);

  std::vector<PfsEntry> entries;
  for (std::uint64_t i = 0; i < count; ++i) {
    const unsigned char* e = h + 16 + 24 * i;
    const std::uint64_t offset = le(e, 8);
    const std::uint64_t size = le(e + 8, 8);
    const std::uint64_t name_at = le(e + 16, 4);
    if (name_at > strings.size() || add_overflows(header_size, offset) ||
        add_overflows(header_size + offset, size) || header_size + offset + size > length) {
      return fail(kDamaged);
    }
    std::string_view name = strings.substr(name_at);
    // A name runs to its NUL, or to the end of the string table when there is none.
    name = name.substr(0, name.find('\0'));
    entries.push_back({header_size + offset, size, utf8_lossy(name)});
  }

  std::vector<std::string> written;
  for (const PfsEntry& entry : entries) {
    // A ".cnmt.nca" name also ends in ".nca", so it needs a test of its own.
    if (!ends_with(entry.name, ".nca") || ends_with(entry.name, ".cnmt.nca")) continue;
    if (entry.size < kNcaHeader) continue;
    unsigned char nca[kNcaHeader];
    if (!file.read_exact(entry.start, nca, sizeof nca)) return fail(kDamaged);
    if (std::string_view(reinterpret_cast<const char*>(nca + 0x200), 4) != "NCA3") return fail(kEncrypted);
    bool rights = false;
    for (int i = 0; i < 16; ++i) rights |= nca[0x230 + i] != 0;
    // Such archives are passed over rather than refused, so a package may mix them with add-ons;
    // if nothing else is found, the empty list fails at the end.
    if (nca[0x205] != 4 || rights) continue;
    const std::uint64_t id = le(nca + 0x210, 8);
    // The low 12 bits number the add-on: 0x0100C0DE5EED1001 shifted right by 12 is 0x100C0DE5EED1,
    // which matches.
    if ((id >> 12) != kGameAddonBase) return fail("Add-on " + addon_id_text(id) + " is not for this game.");
    // Section bounds are stored in units of 0x200 bytes, counted from the start of the archive: a
    // stored 6 means 0xC00.
    const std::uint64_t section_start = le(nca + 0x240, 4) * 0x200;
    const std::uint64_t section_end = le(nca + 0x244, 4) * 0x200;
    if (section_end == 0 || nca[0x402] != 0 || nca[0x403] != 3) {
      return fail(entry.name + ": the first section is not a RomFS.");
    }
    if (nca[0x404] != 1) return fail(kEncrypted);
    const std::uint64_t levels = le(nca + 0x414, 4);
    if (std::string_view(reinterpret_cast<const char*>(nca + 0x408), 4) != "IVFC" || levels < 2 || levels > 7) {
      return fail(kDamaged);
    }
    // Level records are 24 bytes each and the last one is wanted. With 7 levels that is record 5,
    // at 0x418 + 120 = 0x490; the test above keeps the index from going below 0 and the record
    // inside the header read.
    const unsigned char* level = nca + 0x418 + 24 * (levels - 2);
    const std::uint64_t level_offset = le(level, 8);
    if (add_overflows(section_start, level_offset)) return fail(kDamaged);
    const std::uint64_t at = section_start + level_offset;
    // The absolute offset is used only after the next test has shown that the range lies inside
    // both the entry and its section.
    const AddonRomfs addon{id, entry.start + at, le(level + 8, 8)};
    if (add_overflows(at, addon.size) || at + addon.size > entry.size || at + addon.size > section_end) {
      return fail(kDamaged);
    }
    if (addon.size > kMaxRomfs) {
      return fail("Add-on " + addon_id_text(id) + " is larger than this launcher unpacks (1 GB).");
    }
    std::string romfs(addon.size, '\0');
    if (!file.read_exact(addon.offset, romfs.data(), romfs.size())) return fail(kDamaged);
    if (Status s = place_addon(*aoc, addon.program_id, romfs); !s) return fail(s.error());
    // Add-ons are placed as they are found, so an error in a later archive ends the import with
    // the earlier ones already in the folder.
    written.push_back(addon_id_text(addon.program_id));
  }
  if (written.empty()) return fail("This .nsp holds no add-on content for this game.");
  return written;
}

}  // namespace launcher
