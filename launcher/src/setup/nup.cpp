/*
 * Opens a .nup package, refuses it when its header, table of contents (TOC) and records disagree,
 * and answers questions about the parsed result. Control starts in read_nup, which goes from fixed
 * header fields to the TOC digest, then to the package, folder and file records, and last to the
 * folder listing. The NupToc it returns also owns the open descriptor for later positioned reads.
 * walk_nup_folder turns the listing into paths and is where loops, repeats and unusable names are
 * refused, since read_nup does not look for them. The selection functions work on package records,
 * and nup_addon_plan combines them with walks.
 */
#include "setup/nup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fsutil.h"
#include "base/paths.h"
#include "base/sha256.h"
#include "base/text.h"

namespace launcher {

namespace {

constexpr std::uint32_t kNupMagic = 0x0150554E;
constexpr std::uint32_t kTocMagic = 0x01434F54;
constexpr std::size_t kHeaderBytes = 0x80;
// Caps the buffer that read_nup allocates from a length given in the header. It also bounds the
// folder count, as each folder record takes 24 bytes: 0x40000000 / 24 is 44739242, which is below
// 2^26.
constexpr std::uint64_t kMaxToc = 0x40000000;
constexpr std::uint32_t kMaxPackages = 4096;
// Bounds the recursion in Walker. The starting folder has depth 0, so a folder at depth 64 is
// still walked and one at depth 65 is refused.
constexpr int kMaxDepth = 64;

constexpr char kDamaged[] = "The .nup file is damaged or incomplete.";
constexpr char kHeaderMismatch[] =
    "The .nup file is damaged or incomplete (it does not match its header). Download it again.";
constexpr char kInconsistent[] = "The .nup table of contents is inconsistent.";
constexpr char kListingBounds[] = "The .nup folder listing is out of bounds.";

// Builds the number from its highest byte down, so neither alignment nor the host's byte order
// matters. The bytes 34 12 with width 2 give 0x12 first and then 0x1234. The width must not exceed
// 8, and the caller must have checked the bounds.
std::uint64_t le(const unsigned char* p, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Field reads that refuse anything outside the TOC.
class TocView {
 public:
  explicit TocView(const std::string& bytes) : bytes_(bytes) {}
  std::uint64_t size() const { return bytes_.size(); }

  // Subtracts instead of adding, so a huge offset or width cannot wrap around. In a TOC of 100
  // bytes, offset 96 with width 4 passes, while width 5 fails because only 4 bytes remain.
  bool inside(std::uint64_t offset, std::uint64_t width) const {
    return offset <= bytes_.size() && width <= bytes_.size() - offset;
  }
  // Callers may dereference the result directly only after inside() has covered the whole record,
  // as the record loops in read_nup do.
  std::optional<std::uint64_t> get(std::uint64_t offset, int width) const {
    if (!inside(offset, width)) return std::nullopt;
    return le(reinterpret_cast<const unsigned char*>(bytes_.data()) + offset, width);
  }
  // Does no bounds check of its own; call inside() for the full range first.
  const unsigned char* at(std::uint64_t offset) const {
    return reinterpret_cast<const unsigned char*>(bytes_.data()) + offset;
  }

 private:
  // A reference, not a copy: the string must outlive the view and keep its buffer while pointers
  // from at() are in use.
  const std::string& bytes_;
};

// Has to be tested before the sum is used, so it stands to the left of that sum in the conditions
// below.
bool add_overflows(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b; }

// The separate flag tells a name that is out of bounds from one that is merely empty. An empty
// name is read successfully here and refused by check_nup_name only if the walk puts it into a
// path.
struct NameRead {
  std::string name;
  bool ok = false;
};

// A name from the string table (relative to the TOC at `strings`).
NameRead read_name(const TocView& toc, std::uint64_t strings, std::uint64_t strings_len,
                   std::uint64_t offset, std::uint64_t length) {
  // Checked against the string table first, then against the TOC, so a name cannot reach into the
  // records that lie before the table.
  if (add_overflows(offset, length) || offset + length > strings_len) return {};
  if (!toc.inside(strings + offset, length)) return {};
  const std::string_view raw(reinterpret_cast<const char*>(toc.at(strings + offset)), length);
  return {utf8_lossy(raw), true};
}

}  // namespace

// ---- PackageFile ----

PackageFile& PackageFile::operator=(PackageFile&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed before the new one is taken over, otherwise it would
    // leak. The other object is set to -1 so that its destructor does not close the same
    // descriptor again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::size_t> PackageFile::read_at(std::uint64_t offset, void* into, std::size_t size) const {
  for (;;) {
    // pread leaves the descriptor's own file position alone, so reads at different offsets do not
    // depend on their order.
    const ssize_t n = ::pread(fd_, into, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(errno_text(errno));
  }
}

bool PackageFile::read_exact(std::uint64_t offset, void* into, std::size_t size) const {
  auto* out = static_cast<unsigned char*>(into);
  while (size > 0) {
    auto n = read_at(offset, out, size);
    // A count of 0 means the file ended before the request was filled. Without this test the loop
    // would spin forever on a short file.
    if (!n || *n == 0) return false;
    out += *n;
    offset += *n;
    size -= *n;
  }
  return true;
}

// ---- reading ----

Result<NupToc> read_nup(const fs::path& package) {
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("Cannot open " + slash_path_text(package) + ": " + errno_text(errno));
  NupToc out;
  // Ownership passes to out.file at once, so each early return below closes the descriptor.
  out.file = PackageFile(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_text(errno));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

  unsigned char header[kHeaderBytes];
  if (!out.file.read_exact(0, header, sizeof header)) {
    return fail("This file is too small to be a .nup package.");
  }
  if (le(header, 4) != kNupMagic) return fail("This is not a .nup package (wrong header).");
  if (le(header + 0x4C, 4) != 0) {
    return fail("This .nup was made with a newer format than this launcher knows. Update the launcher.");
  }
  const std::uint64_t header_size = le(header + 0x04, 2);
  const std::uint64_t toc_offset = le(header + 0x08, 8);
  const std::uint64_t toc_length = le(header + 0x10, 8);
  const std::uint64_t data_start = le(header + 0x38, 8);
  const std::uint64_t length_field = le(header + 0x40, 8);
  const std::uint64_t package_count = le(header + 0x48, 4);
  // The TOC must start right after the header and end no later than the data. Comparing the
  // recorded length with the real one catches a download that was cut short. The overflow test
  // comes before the sum it protects.
  if (data_start % 16 != 0 || header_size < kHeaderBytes || toc_offset != header_size ||
      add_overflows(toc_offset, toc_length) || toc_offset + toc_length > data_start ||
      toc_length > kMaxToc || length_field != length) {
    return fail(kHeaderMismatch);
  }
  if (package_count == 0 || package_count > kMaxPackages) {
    return fail("The .nup package count is not valid.");
  }
  // A TOC that cannot be in the file is refused before its buffer exists.
  if (toc_offset + toc_length > length) return fail(kDamaged);
  std::string toc_bytes(toc_length, '\0');
  if (!out.file.read_exact(toc_offset, toc_bytes.data(), toc_bytes.size())) return fail(kDamaged);

  unsigned char digest[32];
  std::memcpy(digest, header + 0x18, 32);
  {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string want;
    for (unsigned char b : digest) {
      want += kDigits[b >> 4];
      want += kDigits[b & 15];
    }
    // The digest covers the TOC bytes only and is compared before their fields are interpreted.
    // The files' contents have their own digests, which are copied into NupFile::sha256 below.
    if (sha256_hex(toc_bytes) != want) {
      return fail("The .nup table of contents is damaged (checksum mismatch). Download the file again.");
    }
  }
  const TocView toc(toc_bytes);
  // The size test must come first, because get() returns nothing for a shorter TOC and the
  // dereference needs a value.
  if (toc.size() < 4 || *toc.get(0, 4) != kTocMagic) return fail("The .nup table of contents is invalid.");

  const auto P = toc.get(4, 4);
  const auto F = toc.get(8, 8);
  const auto N = toc.get(16, 8);
  const auto strings = toc.get(24, 8);
  const auto strings_len = toc.get(32, 8);
  if (!P || !F || !N || !strings || !strings_len) return fail(kDamaged);
  // Dividing the TOC length by the record size keeps the products below from overflowing and the
  // reserve calls in proportion. A TOC of 2400 bytes allows at most 30 files and 100 folders by
  // this test.
  if (*N > toc_length / 80 || *P != package_count || *F > toc_length / 24) return fail(kInconsistent);
  if (add_overflows(*strings, *strings_len) || *strings + *strings_len > toc_length) {
    return fail("The .nup string table is out of bounds.");
  }
  const std::uint64_t packages_at = 48;
  const std::uint64_t folders_at = packages_at + 64 * *P;
  const std::uint64_t files_at = folders_at + 24 * *F;
  const std::uint64_t listing_at = files_at + 80 * *N;
  // The tables lie back to back in the order packages, folders, files, listing, and must end
  // before the strings. With 1 package, 2 folders and 3 files they start at 48, 112 and 160, and
  // the listing at 400.
  if (listing_at > *strings) return fail(kInconsistent);

  out.packages.reserve(*P);
  for (std::uint64_t i = 0; i < *P; ++i) {
    const std::uint64_t at = packages_at + 64 * i;
    // Covers the last byte read from the record, the flags at offset 25, so the dereferences below
    // have a value.
    if (!toc.inside(at, 26)) return fail(kDamaged);
    NupPackage p;
    p.id = *toc.get(at, 8);
    p.third = static_cast<std::uint32_t>(*toc.get(at + 8, 4));
    p.exefs = static_cast<std::uint32_t>(*toc.get(at + 12, 4));
    p.romfs = static_cast<std::uint32_t>(*toc.get(at + 16, 4));
    p.version = static_cast<std::uint32_t>(*toc.get(at + 20, 4));
    p.kind = static_cast<std::uint8_t>(*toc.get(at + 24, 1));
    p.complete = (*toc.get(at + 25, 1) & 1) != 0;
    if (p.kind > 4) {
      return fail("The .nup holds a package type (" + std::to_string(p.kind) +
                  ") this launcher does not know.");
    }
    // Each tree root must be an existing folder or kNupNone, so later code can index folders with
    // it.
    for (const std::uint32_t index : {p.third, p.exefs, p.romfs}) {
      if (index != kNupNone && index >= *F) return fail("The .nup package tree is invalid.");
    }
    out.packages.push_back(p);
  }

  std::uint64_t listing_count = 0;
  out.folders.reserve(*F);
  for (std::uint64_t i = 0; i < *F; ++i) {
    const std::uint64_t at = folders_at + 24 * i;
    if (!toc.inside(at, 16)) return fail(kDamaged);
    NameRead name = read_name(toc, *strings, *strings_len, *toc.get(at, 4), *toc.get(at + 4, 4));
    if (!name.ok) return fail("A name in the .nup is out of bounds.");
    NupFolder f;
    f.name = std::move(name.name);
    f.first = static_cast<std::uint32_t>(*toc.get(at + 8, 4));
    f.count = static_cast<std::uint32_t>(*toc.get(at + 12, 4));
    // The listing's length is not taken from a field of its own; it is the sum of the folders'
    // counts. It is summed in 64 bits, as single counts may come close to 2^32.
    listing_count += f.count;
    out.folders.push_back(std::move(f));
  }

  out.files.reserve(*N);
  for (std::uint64_t i = 0; i < *N; ++i) {
    const std::uint64_t at = files_at + 80 * i;
    if (!toc.inside(at, 65)) return fail(kDamaged);
    NameRead name = read_name(toc, *strings, *strings_len, *toc.get(at, 4), *toc.get(at + 4, 4));
    if (!name.ok) return fail("A name in the .nup is out of bounds.");
    NupFile f;
    f.name = std::move(name.name);
    f.size = *toc.get(at + 8, 8);
    f.offset = *toc.get(at + 16, 8);
    f.stored = *toc.get(at + 24, 8);
    std::memcpy(f.sha256.data(), toc.at(at + 32), 32);
    f.compression = static_cast<std::uint8_t>(*toc.get(at + 64, 1));
    if (f.compression > 1) {
      return fail(f.name + " uses a compression (" + std::to_string(f.compression) +
                  ") this launcher does not know.");
    }
    // A file with no stored bytes may carry any offset, since nothing is read for it. Otherwise
    // the stored range must lie between the start of the data and the end of the file, on a
    // multiple of 16.
    if (f.stored != 0 && (f.offset < data_start || f.offset % 16 != 0 ||
                          add_overflows(f.offset, f.stored) || f.offset + f.stored > length)) {
      return fail(f.name + " points outside the .nup file.");
    }
    if (f.compression == 0 && f.stored != f.size) return fail(f.name + " has the wrong stored size.");
    out.files.push_back(std::move(f));
  }

  // listing_count is at most F * (2^32 - 1) with F below 2^26, so 4 times it fits.
  if (listing_at + 4 * listing_count > *strings) {
    return fail("The .nup folder listing runs past the table of contents.");
  }
  out.listing.resize(listing_count);
  for (std::uint64_t i = 0; i < listing_count; ++i) {
    const auto v = toc.get(listing_at + 4 * i, 4);
    if (!v) return fail(kDamaged);
    out.listing[i] = static_cast<std::uint32_t>(*v);
  }
  for (const NupFolder& f : out.folders) {
    // Widened to 64 bits before adding: a first of 0xFFFFFFFF with a count of 2 would wrap to 1 in
    // 32 bits and pass.
    if (std::uint64_t(f.first) + f.count > listing_count) return fail(kListingBounds);
  }
  std::memcpy(out.package_id.data(), header + 0x50, 16);
  out.file_length = length;
  out.data_start = data_start;
  return out;
}

// ---- names ----

std::string debug_quoted(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    std::size_t n = decode_utf8(text, i, c);
    if (n == 0) {  // not expected after decoding; keep the byte visible
      c = static_cast<unsigned char>(text[i]);
      n = 1;
    }
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
          std::string hex;
          for (char32_t v = c; v != 0 || hex.empty(); v >>= 4) hex.insert(hex.begin(), kDigits[v & 15]);
          out += "\\u{" + hex + "}";
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

// Judges a single path component, so separators are refused along with "." and "..", which would
// otherwise let a path leave its folder. Returns nothing for a usable name.
std::optional<std::string> check_nup_name(std::string_view name) {
  bool bad = name.empty() || name == "." || name == "..";
  for (const char ch : name) {
    // The cast matters where char is signed: bytes of UTF-8 letters would be negative, count as
    // below 0x20 and be refused.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c < 0x20 || std::strchr("/\\:<>\"|?*", ch) != nullptr) bad = true;
  }
  if (!bad) return std::nullopt;
  return "The .nup contains a file name that cannot be used here: " + debug_quoted(name);
}

// ---- walking ----

namespace {

class Walker {
 public:
  explicit Walker(const NupToc& toc)
      : toc_(toc), seen_folders_(toc.folders.size()), open_(toc.folders.size()), seen_files_(toc.files.size()) {}

  // Marks are set before the children are walked, so a child that refers back to this folder meets
  // open_ and is refused. seen_folders_ stays set afterwards and catches a second reference from
  // elsewhere in the tree. The starting folder's own name is neither checked nor put into the
  // paths.
  Status walk(std::uint32_t folder, const std::string& prefix, int depth) {
    if (depth > kMaxDepth) return fail(kTooDeep);
    if (folder >= toc_.folders.size()) return fail("The .nup refers to a folder that does not exist.");
    // A folder inside itself is a chain without end, not a repeat.
    if (open_[folder]) return fail(kTooDeep);
    if (seen_folders_[folder]) return fail(kRepeated);
    seen_folders_[folder] = true;
    open_[folder] = true;
    Status s = walk_children(folder, prefix, depth);
    open_[folder] = false;
    return s;
  }

  std::vector<NupEntry> entries;

 private:
  Status walk_children(std::uint32_t folder, const std::string& prefix, int depth) {
    const NupFolder& f = toc_.folders[folder];
    const std::uint32_t F = static_cast<std::uint32_t>(toc_.folders.size());
    for (std::uint64_t pos = f.first; pos < std::uint64_t(f.first) + f.count; ++pos) {
      if (pos >= toc_.listing.size()) return fail(kListingBounds);
      // One number space serves both kinds of children: values below the folder count are folders,
      // the rest are files. With 3 folders, 1 means folder 1 and 5 means file 2.
      const std::uint32_t v = toc_.listing[pos];
      if (v < F) {
        const std::string& name = toc_.folders[v].name;
        // The name is checked before it is joined to the prefix, so each component of a resulting
        // path has passed.
        if (auto bad = check_nup_name(name)) return fail(*bad);
        if (Status s = walk(v, prefix + name + "/", depth + 1); !s) return s;
        continue;
      }
      const std::uint64_t file = std::uint64_t(v) - F;
      if (file >= toc_.files.size()) return fail("The .nup refers to a file that does not exist.");
      const std::string& name = toc_.files[file].name;
      if (auto bad = check_nup_name(name)) return fail(*bad);
      if (seen_files_[file]) return fail(kRepeated);
      seen_files_[file] = true;
      entries.push_back({prefix + name, static_cast<std::uint32_t>(file)});
    }
    return {};
  }

  static constexpr char kTooDeep[] = "The .nup folder tree is too deep.";
  static constexpr char kRepeated[] = "The .nup folder tree lists the same folder or file more than once.";
  const NupToc& toc_;
  std::vector<bool> seen_folders_;
  std::vector<bool> open_;  // folders on the path being walked
  std::vector<bool> seen_files_;
};

}  // namespace

Result<std::vector<NupEntry>> walk_nup_folder(const NupToc& toc, std::uint32_t folder) {
  if (folder == kNupNone) return std::vector<NupEntry>{};
  // Each call has fresh marks, so a folder shared by two packages is accepted when they are walked
  // separately.
  Walker walker(toc);
  if (Status s = walker.walk(folder, "", 0); !s) return fail(s.error());
  // entries is a member, not a local variable, so without std::move the list would be copied.
  return std::move(walker.entries);
}

// The added 1 keeps an update of version 0 apart from the base: the base has rank 0, that update
// rank 1, and version 3 rank 4. The sum is made in 64 bits, so the highest version does not wrap
// to 0.
std::uint64_t nup_rank(const NupPackage& p) { return p.kind == kNupBase ? 0 : std::uint64_t(p.version) + 1; }

namespace {
bool is_game_layer(const NupPackage& p) { return p.kind == kNupBase || p.kind == kNupUpdate; }
}  // namespace

std::vector<std::size_t> nup_program_packages(const NupToc& toc) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < toc.packages.size(); ++i) {
    const NupPackage& p = toc.packages[i];
    if (!is_game_layer(p) || p.exefs == kNupNone) continue;
    // The runtime runs the first of equal rank; a later one is another build
    // that must not be mixed in. Both would unpack into one program folder
    // (base, or updates/VERSION), the later one's exefs over the first's, so
    // offering it as a choice of its own would leave a mix of two builds.
    bool repeated = false;
    for (const std::size_t j : out) repeated = repeated || nup_rank(toc.packages[j]) == nup_rank(p);
    if (!repeated) out.push_back(i);
  }
  return out;
}

// Requires `program` to be a valid index into toc.packages. Take a base with both trees, version 1
// with an exefs only and version 2 with a RomFS only, at ranks 0, 2 and 3. For version 1 the range
// is open above and version 2's RomFS wins; for the base the range ends before rank 2, so it keeps
// its own.
std::optional<std::size_t> nup_romfs_package(const NupToc& toc, std::size_t program) {
  const NupPackage& chosen = toc.packages[program];
  const std::uint64_t low = nup_rank(chosen);
  // Layers from the program up to the next newer build belong to it.
  std::uint64_t high = UINT64_MAX;
  for (const NupPackage& p : toc.packages) {
    if (is_game_layer(p) && p.exefs != kNupNone && nup_rank(p) > low) high = std::min(high, nup_rank(p));
  }
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < toc.packages.size(); ++i) {
    const NupPackage& p = toc.packages[i];
    const std::uint64_t rank = nup_rank(p);
    if (!is_game_layer(p) || p.romfs == kNupNone || rank < low || rank >= high) continue;
    // Among packages of the program's own rank, others step aside when the program has a RomFS
    // itself.
    if (rank == low && i != program && chosen.romfs != kNupNone) continue;
    // Strictly greater, so the first package stays chosen among equal ranks.
    if (!best || rank > nup_rank(toc.packages[*best])) best = i;
  }
  return best;
}

std::string addon_id_text(std::uint64_t id) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out(16, '0');
  // Fills from the right, four bits at a time, over preset zeros: 0x1234 becomes
  // "0000000000001234".
  for (int i = 15; i >= 0; --i, id >>= 4) out[i] = kDigits[id & 15];
  return out;
}

Result<std::vector<NupEntry>> nup_addon_plan(const NupToc& toc) {
  std::vector<NupEntry> plan;
  for (const NupPackage& p : toc.packages) {
    if (p.kind != kNupAddon || p.romfs == kNupNone) continue;
    // A single add-on with a bad tree fails the whole plan, so callers do not get a partial list.
    auto files = walk_nup_folder(toc, p.romfs);
    if (!files) return fail(files.error());
    const std::string prefix = "aoc/" + addon_id_text(p.id) + "/romfs/";
    for (NupEntry& e : *files) plan.push_back({prefix + e.path, e.file});
  }
  return plan;
}

std::string nup_marker_text(const NupToc& toc) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : toc.package_id) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out + ":" + std::to_string(toc.file_length);
}

}  // namespace launcher
