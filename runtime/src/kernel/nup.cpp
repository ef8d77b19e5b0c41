/*
 * Lists and reads the files of a game package in place. open and detail::parse differ in where the
 * bytes come from: each wraps its source in a ReadAt and hands it to parse_package, which checks
 * the header, loads the table of contents into a Toc, picks a root folder for each of the two
 * trees and lets a Walker fill the lists. The Walker records only paths, sizes and offsets. File
 * data is fetched later by read_file, which opens the package again and keeps no state between
 * calls.
 */
#include "kernel/nup.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

namespace zolt::nup {

// The declared destructor leaves Content without implicit move operations, so a std::move of one
// copies both lists.
Content::~Content() = default;

namespace {

constexpr uint32_t kMagic = 0x0150554E;
constexpr uint32_t kTocMagic = 0x01434F54;
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kHeaderSize = 128;
// Record sizes in bytes; the field offsets read through package(), folder() and file() have to
// stay below them.
constexpr uint64_t kTocHeader = 48, kPackageRecord = 64, kFolderRecord = 24, kFileRecord = 80;
// Bounds the allocation for the table of contents at 1 GiB, as it is made before the contents can
// be checked.
constexpr uint64_t kMaxToc = 0x40000000;
constexpr int kMaxDepth = 64;

// Little-endian whatever the host's order, and byte by byte, so p needs no alignment; width may be
// at most 8. The bytes 34 12 give 0x1234.
uint64_t le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Reads `size` bytes at `offset` of the package into `dst`.
using ReadAt = std::function<bool(uint64_t offset, uint64_t size, uint8_t* dst)>;

// The table of contents, every count already checked against its size.
class Toc {
 public:
  std::vector<uint8_t> bytes;
  uint64_t packages = 0, folders = 0, files = 0, children = 0;
  uint64_t folder_at = 0, file_at = 0, child_at = 0, strings_at = 0, strings_size = 0;
  uint64_t total = 0;

  // The accessors check nothing: i must be below the matching count. Their pointers lead into
  // `bytes`, which must not be resized while one is in use.
  const uint8_t* package(uint64_t i) const { return bytes.data() + kTocHeader + kPackageRecord * i; }
  const uint8_t* folder(uint64_t i) const { return bytes.data() + folder_at + kFolderRecord * i; }
  const uint8_t* file(uint64_t i) const { return bytes.data() + file_at + kFileRecord * i; }
  uint32_t child(uint64_t i) const { return uint32_t(le(bytes.data() + child_at + 4 * i, 4)); }

  // A usable name: non-empty, inside the string table, one path component.
  bool name(uint32_t offset, uint32_t length, std::string& out) const {
    // Subtracting only once offset is known to fit keeps the difference from wrapping. With
    // strings_size 100, offset 90 allows a length of up to 10.
    if (length == 0 || offset > strings_size || length > strings_size - offset) return false;
    out.assign(reinterpret_cast<const char*>(bytes.data() + strings_at + offset), length);
    if (out == "." || out == "..") return false;
    // The explicit length 4 puts the NUL byte into the set; a view built from the literal alone
    // would end before it.
    return out.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos;
  }
};

// One tree walk. Each folder is entered at most once and the walk visits at
// most as many children and files as the records hold, so a package whose
// folders list each other cannot loop or grow the lists without end.
class Walker {
 public:
  // One Walker serves one tree: seen_ and visits_ start fresh, so the exefs and romfs trees may
  // share folders.
  Walker(const Toc& toc, std::vector<File>& out) : toc_(toc), out_(out), seen_(toc.folders, false) {}

  bool walk(uint64_t folder, const std::string& prefix, int depth, std::string* error) {
    // The range test matters for the root, which comes unchecked from a package record; child
    // folders were compared before the call.
    if (depth > kMaxDepth || folder >= toc_.folders || seen_[folder]) return fail(error, "the .nup folder tree is invalid");
    seen_[folder] = true;
    const uint8_t* rec = toc_.folder(folder);
    const uint64_t first = le(rec + 8, 4), count = le(rec + 12, 4);
    if (first > toc_.children || count > toc_.children - first)
      return fail(error, "the .nup folder listing is out of bounds");
    // visits_ never passes children, so the subtraction cannot wrap. Overlapping listings draw on
    // the same budget: with 10 children, a second folder of 6 fails.
    if (count > toc_.children - visits_) return fail(error, "the .nup folder tree is invalid");
    visits_ += count;
    std::string name;
    for (uint64_t i = first; i < first + count; ++i) {
      const uint64_t v = toc_.child(i);
      // Folders and files share one number space, folders first. With 3 folders, 2 means folder 2
      // and 5 means file 2.
      if (v < toc_.folders) {
        const uint8_t* sub = toc_.folder(v);
        if (!toc_.name(uint32_t(le(sub, 4)), uint32_t(le(sub + 4, 4)), name))
          return fail(error, "the .nup holds an invalid folder name");
        if (!walk(v, prefix + name + "/", depth + 1, error)) return false;
      } else if (v - toc_.folders < toc_.files) {
        if (!add_file(v - toc_.folders, prefix, error)) return false;
      } else {
        return fail(error, "the .nup refers to a file that does not exist");
      }
    }
    return true;
  }

 private:
  bool add_file(uint64_t index, const std::string& prefix, std::string* error) {
    const uint8_t* rec = toc_.file(index);
    std::string name;
    if (!toc_.name(uint32_t(le(rec, 4)), uint32_t(le(rec + 4, 4)), name))
      return fail(error, "the .nup holds an invalid file name");
    // Files carry no seen mark, so one may be listed twice; this caps the list at the number of
    // file records.
    if (out_.size() >= toc_.files) return fail(error, "the .nup folder tree is invalid");
    const std::string path = prefix + name;
    const uint64_t size = le(rec + 8, 8), offset = le(rec + 16, 8), stored = le(rec + 24, 8);
    const uint8_t compression = rec[64];
    // Empty files pass this test and the next whatever their compression byte and offset say.
    if (size != 0 && compression != 0)
      return fail(error, path +
                             " is compressed in the .nup; the game reads packages directly and needs stored files. "
                             "Repack without compression (nup pack with the zstandard module unavailable writes "
                             "stored files)");
    // stored has to equal size because read_file copies size bytes straight from offset.
    if (size != 0 && (stored != size || offset > toc_.total || size > toc_.total - offset))
      return fail(error, path + " points outside the .nup file");
    out_.push_back(File{path, size, offset});
    return true;
  }

  const Toc& toc_;
  std::vector<File>& out_;
  std::vector<bool> seen_;
  uint64_t visits_ = 0;
};

bool parse_package(const std::string& label, uint64_t file_size, const ReadAt& read, Content& out,
                   std::string* error) {
  out.version = 0;
  out.exefs.clear();
  out.romfs.clear();

  uint8_t header[kHeaderSize];
  if (file_size < kHeaderSize || !read(0, kHeaderSize, header) || le(header, 4) != kMagic)
    return fail(error, label + " is not a .nup package");
  if (le(header + 76, 4) != 0) return fail(error, label + " uses .nup features this build does not know");

  Toc toc;
  const uint64_t toc_offset = le(header + 8, 8), toc_size = le(header + 16, 8);
  toc.total = le(header + 64, 8);
  // toc_size is compared with total before being subtracted from it: total 1000 and toc_size 200
  // allow an offset of up to 800.
  if (file_size != toc.total || toc_size < kTocHeader || toc_size > kMaxToc || toc_size > toc.total ||
      toc_offset > toc.total - toc_size)
    return fail(error, label + " is damaged or incomplete (size mismatch)");

  const std::string invalid = label + ": the table of contents is invalid";
  try {
    toc.bytes.resize(toc_size);
  } catch (const std::bad_alloc&) {
    return fail(error, invalid);
  }
  if (!read(toc_offset, toc_size, toc.bytes.data()) || le(toc.bytes.data(), 4) != kTocMagic)
    return fail(error, invalid);
  const uint8_t* t = toc.bytes.data();
  toc.packages = le(t + 4, 4);
  toc.folders = le(t + 8, 8);
  toc.files = le(t + 16, 8);
  const uint64_t strings = le(t + 24, 8), strings_size = le(t + 32, 8);
  // Divisions first: no product below can overflow.
  if (toc.packages > toc_size / kPackageRecord || toc.folders > toc_size / kFolderRecord ||
      toc.files > toc_size / kFileRecord)
    return fail(error, invalid);
  // The tables follow one another without gaps: 1 package, 2 folders and 3 files put the folders
  // at 112, the files at 160 and the children at 400.
  toc.folder_at = kTocHeader + kPackageRecord * toc.packages;
  toc.file_at = toc.folder_at + kFolderRecord * toc.folders;
  toc.child_at = toc.file_at + kFileRecord * toc.files;
  // With strings at or past child_at and inside the table, all three record tables are known to
  // fit in `bytes` too.
  if (strings < toc.child_at || strings % 4 != 0 || strings > toc_size || strings_size > toc_size - strings)
    return fail(error, invalid);
  // The child count is not stored but follows from the gap: child_at 400 and strings 420 give 5.
  toc.children = (strings - toc.child_at) / 4;
  toc.strings_at = strings;
  toc.strings_size = strings_size;

  // The newest base game or update that has each tree; earlier entries win ties.
  uint32_t exefs_root = kNone, romfs_root = kNone;
  uint64_t exefs_rank = 0, romfs_rank = 0;
  for (uint64_t i = 0; i < toc.packages; ++i) {
    const uint8_t* p = toc.package(i);
    const uint8_t kind = p[24];
    if (kind > 1) continue;
    const uint32_t version = uint32_t(le(p + 20, 4));
    // The added 1 ranks an update of version 0 above the base game; in 64 bits the sum cannot
    // wrap.
    const uint64_t rank = kind == 0 ? 0 : uint64_t(version) + 1;
    const uint32_t exefs = uint32_t(le(p + 12, 4)), romfs = uint32_t(le(p + 16, 4));
    // The trees are chosen separately. If the newest update has only exefs, romfs and the reported
    // version still come from another entry.
    if (exefs != kNone && (exefs_root == kNone || rank > exefs_rank)) {
      exefs_root = exefs;
      exefs_rank = rank;
    }
    if (romfs != kNone && (romfs_root == kNone || rank > romfs_rank)) {
      romfs_root = romfs;
      romfs_rank = rank;
      out.version = kind == 0 ? 0 : version;
    }
  }
  if (exefs_root == kNone && romfs_root == kNone) return fail(error, label + " holds no base game or update");

  if (exefs_root != kNone && !Walker(toc, out.exefs).walk(exefs_root, "", 0, error)) return false;
  if (romfs_root != kNone && !Walker(toc, out.romfs).walk(romfs_root, "", 0, error)) return false;
  return true;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool read_at(std::FILE* f, uint64_t offset, uint64_t size, uint8_t* dst) {
  if (offset > uint64_t(INT64_MAX) || fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
  // A short read is a failure; a size of 0 succeeds.
  return std::fread(dst, 1, size, f) == size;
}

}  // namespace

bool is_nup(const std::string& path) {
  FilePtr f(std::fopen(path.c_str(), "rb"));
  uint8_t magic[4];
  return f && std::fread(magic, 1, 4, f.get()) == 4 && le(magic, 4) == kMagic;
}

bool open(const std::string& path, Content& out, std::string* error) {
  out.exefs.clear();
  out.romfs.clear();
  FilePtr f(std::fopen(path.c_str(), "rb"));
  off_t size = -1;
  if (f && fseeko(f.get(), 0, SEEK_END) == 0) size = ftello(f.get());
  if (size < 0) return fail(error, "cannot open " + path);
  std::FILE* raw = f.get();
  // The lambda borrows the FILE, which f keeps open until parse_package has returned.
  return parse_package(path, uint64_t(size), [raw](uint64_t o, uint64_t n, uint8_t* d) { return read_at(raw, o, n, d); },
                       out, error);
}

bool read_file(const std::string& path, const File& file, std::vector<uint8_t>& out, std::string* error) {
  const std::string failed = "cannot read " + file.path + " from " + path;
  FilePtr f(std::fopen(path.c_str(), "rb"));
  off_t size = -1;
  if (f && fseeko(f.get(), 0, SEEK_END) == 0) size = ftello(f.get());
  // A range that is not inside the package never reaches the allocator.
  if (size < 0) return fail(error, failed);
  // Nothing to read: the offset of an empty entry may point anywhere.
  if (file.size == 0) {
    out.clear();
    return true;
  }
  // Checked against the size found now, since the package was opened anew and `file` comes from
  // the caller.
  if (file.offset > uint64_t(size) || file.size > uint64_t(size) - file.offset) return fail(error, failed);
  out.resize(file.size);
  if (file.size != 0 && !read_at(f.get(), file.offset, file.size, out.data())) return fail(error, failed);
  return true;
}

namespace detail {

bool parse(const uint8_t* data, size_t size, const std::string& label, Content& out, std::string* error) {
  return parse_package(
      label, size,
      [data, size](uint64_t o, uint64_t n, uint8_t* d) {
        if (o > size || n > size - o) return false;
        if (n) std::memcpy(d, data + o, n);
        return true;
      },
      out, error);
}

}  // namespace detail
}  // namespace zolt::nup
