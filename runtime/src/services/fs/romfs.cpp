/*
 * Builds a RomFS image out of host folders or package files and serves byte ranges of it, holding
 * only the header and metadata in memory and fetching file data from the host on demand. A build
 * scans each layer into a tree of nodes, merges the trees, computes the layout and installs it in
 * the image, replacing what was there. A read finds the segment that holds its offset and walks on
 * from there, copying, zero-filling or reading a host file. Host descriptors are opened at first
 * use and kept in a least-recently-used list under one mutex, so an evicted one is simply reopened
 * by a later read.
 */
#include "services/fs/romfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <unordered_map>
#include <utility>

#include "core/diag_threads.h"
#include "core/log.h"
#include "kernel/nup.h"
#include "kernel/ww.h"
#include "win/file.h"

namespace zolt::services::fs {

namespace {

// Ends sibling, child and hash chains in the image and marks empty buckets. Real record offsets
// must therefore stay below it, which make_layout checks.
constexpr uint32_t kNone = 0xFFFFFFFF;
constexpr uint64_t kHeaderSize = 0x50;
constexpr uint64_t kDataStart = 0x200;
// Sizes of the fixed part of each record; the name follows directly, padded to 4 bytes. They must
// match the field offsets written at the end of make_layout.
constexpr size_t kDirRecord = 24, kFileRecord = 32;
constexpr size_t kMaxName = 255, kMaxPath = 0x300;
// The image keeps at most this share of the process's descriptors open;
// the rest of the process keeps the other three quarters.
constexpr uint64_t kDescriptorShare = 4;
constexpr uint32_t kMinOpen = 8;
// Without a limit to go by, the share of a common default.
constexpr uint64_t kUnlimitedOpen = 256;
// The soft limit asked for at start: the share then holds this many files.
constexpr rlim_t kWantedDescriptors = 65536;
// Descriptors below this are the only ones a guest `select` can watch
// (its sets hold 1024), so the image's own go above it when the limit allows.
constexpr int kSelectableDescriptors = 1024;
// Caps a single pread, since some systems refuse or shorten very large ones. The loop in read_host
// covers the rest, so a 3 GiB read takes at least three calls.
constexpr uint64_t kReadPiece = 0x40000000;

// `a` must be a power of two for the mask to work. With a = 16, 19 becomes 32, while 0 and 16 stay
// as they are.
uint64_t align_up(uint64_t v, uint64_t a) { return (v + a - 1) & ~(a - 1); }

// Returning false lets callers report and leave in one statement. A null `error` just drops the
// text.
bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

// Decodes each sequence instead of only checking its bit pattern, so overlong forms, surrogates
// and values above 0x10FFFF are refused as well. The bytes C0 AF, for example, decode to 0x2F,
// which is below the 0x80 minimum for two bytes, so a slash cannot be smuggled in as a longer
// form.
bool valid_utf8(const std::string& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Must come before the continuation bytes are read: a sequence cut off by the end of the
    // string would otherwise be read past it.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    // Smallest code point that needs each length, indexed by the length itself; entries 0 and 1
    // are unused because single bytes are handled above.
    static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// One file or folder of a layer. Nodes refer to each other by index into the Forest, while the
// layout links below hold byte offsets of records within their table, so the two kinds of number
// must not be mixed.
struct Node {
  std::string name;
  std::string path;  // in the RomFS; empty for the root
  // For a file from a package this is the package's own path, shared by all its files; `source`
  // then tells them apart.
  std::string host;
  bool folder = false;
  bool from_base = false, from_mod = false;
  // `source` is where the contents start inside the host file: 0 for a file found in a folder, the
  // entry's offset for one in a package.
  uint64_t size = 0, source = 0;
  std::vector<uint32_t> children;  // sorted by name
  // Layout.
  uint32_t rec = 0, parent = 0, sibling = kNone, child_folder = kNone, first_file = kNone, hash_next = kNone;
  // Counted from kDataStart, not from the start of the image.
  uint64_t data = 0;
};

// Every node of one build, from all layers; a deque keeps references stable
// while nodes are added.
class Forest {
 public:
  uint32_t add(Node&& n) {
    nodes_.push_back(std::move(n));
    return uint32_t(nodes_.size() - 1);
  }
  Node& operator[](uint32_t i) { return nodes_[i]; }

  void sort_children(uint32_t folder) {
    std::vector<uint32_t>& c = nodes_[folder].children;
    std::sort(c.begin(), c.end(), [this](uint32_t a, uint32_t b) { return nodes_[a].name < nodes_[b].name; });
  }
  // For trees whose entries arrive in no known order, as from a package; scan sorts each folder
  // itself as it finishes it.
  void sort_tree(uint32_t folder) {
    sort_children(folder);
    for (uint32_t c : nodes_[folder].children)
      if (nodes_[c].folder) sort_tree(c);
  }
  // Flags the whole subtree, folders included, though make_layout counts the flags of files only.
  void mark(uint32_t n, bool Node::*flag) {
    nodes_[n].*flag = true;
    for (uint32_t c : nodes_[n].children) mark(c, flag);
  }

 private:
  std::deque<Node> nodes_;
};

uint32_t folder_node(Forest& f, const std::string& name, const std::string& path, const std::string& host) {
  Node n;
  n.name = name;
  n.path = path;
  n.host = host;
  n.folder = true;
  return f.add(std::move(n));
}

// Fills `folder` from its host directory, depth first, and stops at the first entry the image
// cannot represent. Children are left sorted by name, which overlay's binary search relies on.
bool scan(Forest& f, uint32_t folder, std::string* error) {
  const std::string host = f[folder].host;
  const std::string path = f[folder].path;
  const std::string shown = path.empty() ? "/" : path;
  // The listing is read whole and closed before recursing, so deep trees
  // never hold one descriptor per level.
  std::vector<std::string> names;
  DIR* dir = ::opendir(host.c_str());
  if (!dir) return fail(error, "cannot read folder " + shown);
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // has to be cleared before every call.
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) {
        ::closedir(dir);
        return fail(error, "cannot read folder " + shown);
      }
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);

  for (std::string& name : names) {
    std::string child_path = path + "/" + name;
    if (name.empty() || name.size() > kMaxName || !valid_utf8(name))
      return fail(error, "name cannot be stored in a RomFS (1 to 255 bytes of UTF-8): " + child_path);
    if (child_path.size() > kMaxPath) return fail(error, "path too long for a RomFS (0x300 bytes): " + child_path);
    std::string child_host = host + "/" + name;
    struct stat st {};
    // lstat does not follow links, which is what lets the next check see a symbolic link rather
    // than its target.
    if (::lstat(child_host.c_str(), &st) != 0) return fail(error, "cannot stat " + child_path);
    if (S_ISLNK(st.st_mode)) return fail(error, "symbolic link cannot be described: " + child_path);
    if (S_ISREG(st.st_mode)) {
      if (st.st_size < 0) return fail(error, "cannot read the size of " + child_path);
      Node n;
      n.name = std::move(name);
      n.path = std::move(child_path);
      n.host = std::move(child_host);
      n.size = uint64_t(st.st_size);
      const uint32_t id = f.add(std::move(n));
      f[folder].children.push_back(id);
    } else if (S_ISDIR(st.st_mode)) {
      const uint32_t id = folder_node(f, name, child_path, child_host);
      f[folder].children.push_back(id);
      if (!scan(f, id, error)) return false;
    } else {
      return fail(error, "not a file or folder: " + child_path);
    }
  }
  f.sort_children(folder);
  return true;
}

// Builds the tree from the package's flat list of paths, creating folders as they first appear.
// For "a/b.bin" the first pass takes the prefix "/a" and makes a folder, the second takes
// "/a/b.bin" and makes a file named "b.bin" under it.
bool scan_package(Forest& f, uint32_t root, const std::string& given, const std::string& package,
                  std::string* error) {
  nup::Content content;
  std::string why;
  if (!nup::open(package, content, &why)) return fail(error, why);
  if (content.romfs.empty()) return fail(error, given + " has no RomFS");
  // Folders and files by RomFS path, so a wide folder is not searched file by file.
  std::unordered_map<std::string, uint32_t> seen;
  for (const nup::File& file : content.romfs) {
    const std::string full = "/" + file.path;
    if (full.size() > kMaxPath) return fail(error, "name or path too long for a RomFS: " + full);
    uint32_t parent = root;
    size_t start = 1;
    for (;;) {
      const size_t slash = full.find('/', start);
      const bool last = slash == std::string::npos;
      const size_t end = last ? full.size() : slash;
      // Catches an empty component, as left by a doubled, leading or trailing slash.
      if (end == start) return fail(error, "name cannot be stored in a RomFS (1 to 255 bytes of UTF-8): " + full);
      if (end - start > kMaxName) return fail(error, "name or path too long for a RomFS: " + full);
      std::string prefix = full.substr(0, end);
      // A fresh entry holds kNone until its node is added below. It is filled in before the loop
      // moves on, so a later hit always finds a real index.
      auto [it, fresh] = seen.try_emplace(std::move(prefix), kNone);
      // A name used twice, or as a file and a folder, would give the game
      // two entries it cannot tell apart.
      if (!fresh && (last || !f[it->second].folder))
        return fail(error, "two RomFS entries share the path " + it->first + " in " + given);
      if (last) {
        Node n;
        n.name = full.substr(start);
        n.path = full;
        n.host = package;
        n.size = file.size;
        n.source = file.offset;
        it->second = f.add(std::move(n));
        f[parent].children.push_back(it->second);
        break;
      }
      if (fresh) {
        it->second = folder_node(f, full.substr(start, end - start), it->first, package);
        f[parent].children.push_back(it->second);
      }
      parent = it->second;
      start = end + 1;
    }
  }
  f.sort_tree(root);
  return true;
}

bool scan_root(Forest& f, const std::string& root, uint32_t& out, std::string* error) {
  if (root.empty() || !valid_utf8(root)) return fail(error, "host folder name is empty or not valid UTF-8");
  std::string abs = zwin::full_path(root.c_str());
  if (abs.empty() || abs[0] != '/') return fail(error, "not a folder: " + root);
  while (abs.size() > 1 && abs.back() == '/') abs.pop_back();
  out = folder_node(f, "", "", abs);
  // stat follows links, unlike the lstat used for entries, so a link met here is judged by what it
  // points to.
  struct stat st {};
  const bool exists = ::stat(abs.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode) && nup::is_nup(abs)) return scan_package(f, out, root, abs, error);
  if (!exists || !S_ISDIR(st.st_mode)) return fail(error, "not a folder: " + root);
  return scan(f, out, error);
}

// Moves the lower tree's entries into the upper one where the upper has none
// of that name; the upper entry wins otherwise.
bool overlay(Forest& f, uint32_t upper, uint32_t lower, uint32_t* replaced, bool lower_is_base, std::string* error) {
  const size_t own = f[upper].children.size();  // sorted; moved entries are appended after
  bool moved = false;
  for (uint32_t low : f[lower].children) {
    // Only the first `own` children are searched: the appended tail is unsorted, and it comes from
    // the lower folder, whose names are already distinct. The iterator is looked up anew for each
    // entry because push_back may move the vector's storage.
    const std::vector<uint32_t>& up = f[upper].children;
    const std::string& name = f[low].name;
    auto it = std::lower_bound(up.begin(), up.begin() + own, name,
                               [&f](uint32_t a, const std::string& n) { return f[a].name < n; });
    if (it == up.begin() + own || f[*it].name != name) {
      // Marked at the top of the moved subtree only, since everything below it comes along with
      // it. Folders present in both layers are merged instead and keep the upper node.
      if (lower_is_base) f.mark(low, &Node::from_base);
      f[upper].children.push_back(low);
      moved = true;
      continue;
    }
    const uint32_t match = *it;
    if (f[match].folder != f[low].folder)
      return fail(error, "two RomFS layers disagree on " + f[low].path + " (a file in one, a folder in the other)");
    if (f[match].folder) {
      if (!overlay(f, match, low, replaced, lower_is_base, error)) return false;
    } else if (replaced) {
      // Counts files only, and only when the caller passes a counter.
      ++*replaced;
    }
  }
  if (moved) f.sort_children(upper);
  return true;
}

// Picks a table size from the entry count: at least 3, then the next odd number below 19, then the
// next number with no prime factor up to 17. So 4 gives 5, 18 gives 19 and 20 gives 23, but 360
// gives 361, which is 19 * 19: the result need not be prime.
uint32_t bucket_count(size_t entries) {
  if (entries < 3) return 3;
  if (entries < 19) return uint32_t(entries | 1);
  uint64_t n = entries;
  for (;; ++n) {
    bool ok = true;
    for (uint64_t p : {2, 3, 5, 7, 11, 13, 17})
      if (n % p == 0) {
        ok = false;
        break;
      }
    if (ok) return uint32_t(n);
  }
}

// Rotates right by 5 bits and mixes in one byte at a time, starting from the parent's record
// offset, so equal names in different folders usually land in different buckets. The parent
// offsets must be final before this is called.
uint32_t name_hash(uint32_t parent, const std::string& name) {
  uint32_t h = parent ^ 123456789u;
  for (unsigned char c : name) {
    h = (h >> 5) | (h << 27);
    h ^= c;
  }
  return h;
}

// Writes the low byte first whatever the host's byte order is, and needs no alignment of `p`.
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Reads go straight to the descriptor: the host layer's handle lookup and
// its stat at open would be paid on every read and open of a file.
struct RomfsImage::HandleBox {
  explicit HandleBox(int descriptor) : fd(descriptor) {}
  ~HandleBox() { ::close(fd); }
  HandleBox(const HandleBox&) = delete;
  HandleBox& operator=(const HandleBox&) = delete;
  int fd;
};

namespace {

// -1 with errno set when the file cannot be opened.
int open_host(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fd >= kSelectableDescriptors) return fd;
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kSelectableDescriptors);
  if (high < 0) return fd;  // a limit of 1024 or less, or none free above it
  ::close(fd);
  return high;
}

// EMFILE is the process's limit and ENFILE the system's; closing descriptors of our own can help
// with both.
bool too_many_open(int error) { return error == EMFILE || error == ENFILE; }

}  // namespace

// Raises only the soft limit, never above the hard one. From 256 with no hard limit it asks for
// 65536, and if that is refused for 256 + 65280 / 2 = 32896. The image reads the limit when a
// layout is installed, so a raise after that does not widen its share until the next build.
void raise_descriptor_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(limit.rlim_max, kWantedDescriptors);
  if (limit.rlim_cur >= wanted) return;
  const rlim_t was = limit.rlim_cur;
  limit.rlim_cur = wanted;
  // Some hosts refuse a soft limit above a ceiling of their own: half the
  // step is tried once more, and a refusal keeps the limit as it was.
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    limit.rlim_cur = was + (wanted - was) / 2;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  }
  logf(LogLevel::info, "fs", "descriptor limit raised from %llu to %llu", static_cast<unsigned long long>(was),
       static_cast<unsigned long long>(limit.rlim_cur));
}

namespace romfs_detail {

// Everything a build produces, assembled apart from the live image. A default one stands for "no
// image" and is what a failed build installs.
struct Layout {
  bool built = false;
  uint64_t size = 0;
  RomfsStats stats;
  std::vector<uint8_t> header, metadata;
  std::vector<Segment> segments;
  std::vector<FileRec> files;
};

}  // namespace romfs_detail

namespace {

using romfs_detail::FileRec;
using romfs_detail::Kind;
using romfs_detail::Layout;
using romfs_detail::Segment;

// The layout steps of a build: records, hash tables, data offsets, segments.
bool make_layout(Forest& f, uint32_t root, uint32_t replaced, Layout& out, std::string* error) {
  std::vector<uint32_t> folders{root}, files;
  // Indexed because `folders` grows while it is walked, which would invalidate a range-for's
  // iterators.
  for (size_t i = 0; i < folders.size(); ++i)
    for (uint32_t c : f[folders[i]].children) (f[c].folder ? folders : files).push_back(c);
  auto by_path = [&f](uint32_t a, uint32_t b) { return f[a].path < f[b].path; };
  std::sort(folders.begin(), folders.end(), by_path);  // the root's empty path stays first
  std::sort(files.begin(), files.end(), by_path);

  uint64_t dir_bytes = 0, file_bytes = 0;
  for (uint32_t n : folders) {
    // A record is addressed by its byte offset in the table, not by its number. The root takes 24
    // bytes at 0, a folder named "data" then sits at 24 and takes 28, and the next starts at 52.
    f[n].rec = uint32_t(dir_bytes);
    dir_bytes += kDirRecord + align_up(f[n].name.size(), 4);
    if (dir_bytes > 0xFFFFFFEFull) return fail(error, "too many entries for a RomFS");
  }
  for (uint32_t n : files) {
    f[n].rec = uint32_t(file_bytes);
    file_bytes += kFileRecord + align_up(f[n].name.size(), 4);
    if (file_bytes >= 0xFFFFFFF0ull) return fail(error, "too many entries for a RomFS");
  }

  uint64_t data = 0, data_bytes = 0;
  uint32_t from_base = 0, from_mod = 0;
  for (uint32_t n : files) {
    // Data starts on 16-byte boundaries: a 5-byte file followed by a 3-byte one puts them at 0 and
    // 16, so `data` ends at 19 and the metadata starts at 0x214.
    data = align_up(data, 16);
    f[n].data = data;
    data += f[n].size;
    data_bytes += f[n].size;
    from_base += f[n].from_base;
    from_mod += f[n].from_mod;
  }
  const uint64_t meta_start = align_up(kDataStart + data, 4);

  for (uint32_t n : folders) {
    Node& dir = f[n];
    // Each pointer names the field that the next child of its kind must be written to: first the
    // folder's own head, then the previous child's sibling. Folders and files thus form two chains
    // in name order, and the last sibling keeps its kNone.
    uint32_t* last_folder = &dir.child_folder;
    uint32_t* last_file = &dir.first_file;
    for (uint32_t c : dir.children) {
      Node& child = f[c];
      child.parent = dir.rec;
      uint32_t*& link = child.folder ? last_folder : last_file;
      *link = child.rec;
      link = &child.sibling;
    }
  }
  // The root is its own parent, at record offset 0, which is also the parent its hash is taken
  // from.
  f[root].parent = 0;
  f[root].sibling = kNone;

  const uint32_t dir_buckets = bucket_count(folders.size());
  const uint32_t file_buckets = bucket_count(files.size());
  std::vector<uint32_t> dir_table(dir_buckets, kNone), file_table(file_buckets, kNone);
  for (uint32_t n : folders) {
    // New records go to the front of their bucket's chain and point at the former head, so each
    // chain ends in kNone.
    uint32_t& head = dir_table[name_hash(f[n].parent, f[n].name) % dir_buckets];
    f[n].hash_next = head;
    head = f[n].rec;
  }
  for (uint32_t n : files) {
    uint32_t& head = file_table[name_hash(f[n].parent, f[n].name) % file_buckets];
    f[n].hash_next = head;
    head = f[n].rec;
  }

  // The four tables follow one another without gaps. An image with only the root and no files has
  // its folder buckets at 0x200, the root record at 0x20C, file buckets at 0x224 and its end at
  // 0x230.
  const uint64_t dir_ht = meta_start, dir_recs = dir_ht + 4ull * dir_buckets;
  const uint64_t file_ht = dir_recs + dir_bytes, file_recs = file_ht + 4ull * file_buckets;
  const uint64_t end = file_recs + file_bytes;
  // Zero-filled, so the padding after names needs no writing of its own.
  out.metadata.assign(end - meta_start, 0);
  uint8_t* m = out.metadata.data();
  for (uint32_t i = 0; i < dir_buckets; ++i) put32(m + (dir_ht - meta_start) + 4 * i, dir_table[i]);
  for (uint32_t i = 0; i < file_buckets; ++i) put32(m + (file_ht - meta_start) + 4 * i, file_table[i]);
  for (uint32_t n : folders) {
    const Node& d = f[n];
    uint8_t* p = m + (dir_recs - meta_start) + d.rec;
    put32(p, d.parent);
    put32(p + 4, d.sibling);
    put32(p + 8, d.child_folder);
    put32(p + 12, d.first_file);
    put32(p + 16, d.hash_next);
    put32(p + 20, uint32_t(d.name.size()));
    std::memcpy(p + 24, d.name.data(), d.name.size());
  }
  for (uint32_t n : files) {
    const Node& d = f[n];
    uint8_t* p = m + (file_recs - meta_start) + d.rec;
    put32(p, d.parent);
    put32(p + 4, d.sibling);
    put64(p + 8, d.data);
    put64(p + 16, d.size);
    put32(p + 24, d.hash_next);
    put32(p + 28, uint32_t(d.name.size()));
    std::memcpy(p + 32, d.name.data(), d.name.size());
  }

  out.header.assign(kHeaderSize, 0);
  const uint64_t fields[10] = {kHeaderSize, dir_ht,    4ull * dir_buckets,  dir_recs,  dir_bytes,
                               file_ht,     4ull * file_buckets, file_recs, file_bytes, kDataStart};
  for (int i = 0; i < 10; ++i) put64(out.header.data() + 8 * i, fields[i]);

  using Seg = Segment;
  // The segments must cover the image from 0 to `end` in order, without holes or overlaps, because
  // read steps from one to the next without checking. For the 5- and 3-byte files above they run:
  // data at 0x200, zeros at 0x205, data at 0x210, a zero at 0x213, metadata at 0x214.
  out.segments.clear();
  out.segments.reserve(2 * files.size() + 3);
  out.segments.push_back(Seg{0, kHeaderSize, Kind::header, 0, 0});
  out.segments.push_back(Seg{kHeaderSize, kDataStart - kHeaderSize, Kind::zeros, 0, 0});
  uint64_t at = kDataStart;
  out.files.reserve(files.size());
  for (uint32_t n : files) {
    Node& d = f[n];
    const uint64_t start = kDataStart + d.data;
    if (start > at) out.segments.push_back(Seg{at, start - at, Kind::zeros, 0, 0});
    at = std::max(at, start);
    const uint32_t index = uint32_t(out.files.size());
    // Moves the strings out of the node, so anything that compares paths has to be done by now.
    out.files.push_back(FileRec{std::move(d.host), std::move(d.path)});
    // An empty file keeps its metadata record and its place in `files`, but with no bytes to serve
    // it gets no segment.
    if (d.size != 0) {
      out.segments.push_back(Seg{start, d.size, Kind::host, d.source, index});
      at = start + d.size;
    }
  }
  if (meta_start > at) out.segments.push_back(Seg{at, meta_start - at, Kind::zeros, 0, 0});
  out.segments.push_back(Seg{meta_start, end - meta_start, Kind::metadata, 0, 0});

  out.stats = RomfsStats{uint32_t(files.size()), uint32_t(folders.size()), data_bytes, kDataStart,
                         from_base,               from_mod,                replaced};
  out.size = end;
  out.built = true;
  return true;
}

}  // namespace

RomfsImage::RomfsImage() = default;
RomfsImage::~RomfsImage() = default;

// Layers rank mod, then game, then base: the game is laid under the mod, and the base under the
// result. Only game files hidden by the mod count as replaced. A failure also drops the image held
// before, after which size() is 0 and reads return false.
bool RomfsImage::build(const std::string& game_root, std::string* error, const std::string& base_root,
                       const std::string& mod_root) {
  Layout layout;
  const bool ok = [&] {
    Forest f;
    uint32_t main = 0;
    if (!scan_root(f, game_root, main, error)) return false;
    uint32_t replaced = 0;
    if (!mod_root.empty()) {
      uint32_t mod = 0;
      std::string why;
      if (!scan_root(f, mod_root, mod, &why)) return fail(error, "mod RomFS: " + why);
      // Has to run before the overlay, or game entries moved into the mod's tree would be flagged
      // as well.
      f.mark(mod, &Node::from_mod);
      if (!overlay(f, mod, main, &replaced, false, error)) return false;
      main = mod;
    }
    if (!base_root.empty()) {
      uint32_t base = 0;
      std::string why;
      if (!scan_root(f, base_root, base, &why)) return fail(error, "base game RomFS: " + why);
      if (!overlay(f, main, base, nullptr, true, error)) return false;
    }
    return make_layout(f, main, replaced, layout, error);
  }();
  if (!ok) layout = Layout{};
  install(std::move(layout));
  return ok;
}

void RomfsImage::install(Layout&& layout) {
  // Declared before the lock so that it is destroyed after it: the old descriptors are then closed
  // with the mutex already released.
  std::vector<HostFile> old_hosts;
  std::lock_guard<std::mutex> lock(mutex_);
  old_hosts.swap(hosts_);
  newest_ = oldest_ = kNoHost;
  open_ = 0;
  rlimit limit{};
  const uint64_t share = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                             ? uint64_t(limit.rlim_cur) / kDescriptorShare
                             : kUnlimitedOpen;
  // A soft limit of 1024 allows 256 open files; a limit of 20 would give 5 and is lifted to 8.
  open_cap_ = uint32_t(std::clamp<uint64_t>(share, kMinOpen, UINT32_MAX));
  built_ = layout.built;
  size_ = layout.size;
  stats_ = layout.stats;
  header_ = std::move(layout.header);
  metadata_ = std::move(layout.metadata);
  segments_ = std::move(layout.segments);
  files_ = std::move(layout.files);
  first_read_.assign(files_.size(), 0);
  // Files of one package share its one descriptor.
  std::unordered_map<std::string, uint32_t> host_ids;
  host_of_.resize(files_.size());
  for (size_t i = 0; i < files_.size(); ++i) {
    // The id offered is the index the host will get if it is new, as hosts_ was emptied by the
    // swap above.
    auto [it, fresh] = host_ids.try_emplace(files_[i].host_path, uint32_t(hosts_.size()));
    if (fresh) hosts_.push_back(HostFile{files_[i].host_path, nullptr});
    host_of_[i] = it->second;
  }
}

// The list holds exactly the hosts with an open handle, and open_ is its length. This touches the
// links only, so the caller, holding mutex_, must also take the handle and lower open_.
void RomfsImage::lru_unlink(uint32_t host) {
  HostFile& h = hosts_[host];
  if (h.newer != kNoHost) hosts_[h.newer].older = h.older; else newest_ = h.older;
  if (h.older != kNoHost) hosts_[h.older].newer = h.newer; else oldest_ = h.newer;
  h.newer = h.older = kNoHost;
}

void RomfsImage::lru_front(uint32_t host) {
  if (newest_ == host) return;
  HostFile& h = hosts_[host];
  // A listed host that is not the newest has a newer neighbour, so its links show that it must be
  // taken out first. A host just opened has none and goes straight to the front.
  if (h.newer != kNoHost || h.older != kNoHost || oldest_ == host) lru_unlink(host);
  h.older = newest_;
  if (newest_ != kNoHost) hosts_[newest_].newer = host;
  newest_ = host;
  if (oldest_ == kNoHost) oldest_ = host;
}

uint64_t RomfsImage::size() const { return built_ ? size_ : 0; }

RomfsStats RomfsImage::stats() const { return stats_; }

// Serves the whole range or returns false, in which case part of the buffer may already be
// written. With the two small files above, 16 bytes from 0x203 come as 2 from the first file, 11
// zeros and 3 from the second.
bool RomfsImage::read(uint64_t offset, void* buffer, uint64_t size) {
  // Compares against what remains after `offset` because offset + size could wrap around. An empty
  // read exactly at the end is accepted.
  if (!built_ || offset > size_ || size > size_ - offset) return false;
  if (size == 0) return true;
  auto* out = static_cast<uint8_t*>(buffer);
  auto seg = std::upper_bound(segments_.begin(), segments_.end(), offset,
                              [](uint64_t o, const Segment& s) { return o < s.offset; });
  --seg;  // the first segment starts at 0, so one always holds the offset
  uint64_t pos = offset, left = size;
  for (; left != 0; ++seg) {
    const uint64_t into = pos - seg->offset;
    const uint64_t n = std::min(left, seg->length - into);
    switch (seg->kind) {
      case Kind::header:
        std::memcpy(out, header_.data() + seg->source + into, n);
        break;
      case Kind::metadata:
        std::memcpy(out, metadata_.data() + seg->source + into, n);
        break;
      case Kind::zeros:
        std::memset(out, 0, n);
        break;
      case Kind::host:
        if (!read_host(seg->file, seg->source + into, out, n)) return false;
        break;
    }
    out += n;
    pos += n;
    left -= n;
  }
  return true;
}

void RomfsImage::note_read(uint32_t file) {
  if (log_enabled(LogLevel::debug)) logf(LogLevel::debug, "fs", "romfs: first read of %s", files_[file].path.c_str());
  diag_note_file("rom", files_[file].path.c_str());
}

// Takes the host's open descriptor or opens one, then reads with no lock held. `box` keeps the
// descriptor alive throughout, even if another thread evicts it meanwhile.
bool RomfsImage::read_host(uint32_t file, uint64_t offset, uint8_t* buffer, uint64_t size) {
  const uint32_t host = host_of_[file];
  std::shared_ptr<HandleBox> box;
  bool first = false;
  {
    // One lock for the first-read flag and the lookup.
    std::lock_guard<std::mutex> lock(mutex_);
    first = !first_read_[file];
    first_read_[file] = 1;
    box = hosts_[host].handle;
    if (box) lru_front(host);
  }
  // Logged after the lock is released, and once per file for each build, since install clears the
  // flags.
  if (first) note_read(file);
  if (!box) {
    // Opened outside the lock so reads of open files never wait for an open.
    int fd = open_host(hosts_[host].path);
    if (fd < 0 && too_many_open(errno)) {
      // The rest of the process holds more than its share: give back half of ours and try once more.
      std::vector<std::shared_ptr<HandleBox>> closing;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Rounded up so that a single open file is given back too; with 5 open, 3 go, oldest
        // first.
        for (uint32_t n = (open_ + 1) / 2; n != 0 && oldest_ != kNoHost; --n) {
          const uint32_t victim = oldest_;
          lru_unlink(victim);
          closing.push_back(std::move(hosts_[victim].handle));
          --open_;
        }
      }
      // Drops the references before the retry, as that is what frees the descriptors, and does it
      // outside the lock.
      closing.clear();
      fd = open_host(hosts_[host].path);
    }
    if (fd < 0) return false;
    auto opened = std::make_shared<HandleBox>(fd);
    std::shared_ptr<HandleBox> closing;  // closed after the lock is released
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Looked up again because the lock was released during the open. If another reader got there
      // first, its handle is used and ours is closed, so a host never has two in the list.
      box = hosts_[host].handle;
      if (box) {
        closing = std::move(opened);  // another reader opened it meanwhile
      } else {
        box = opened;
        hosts_[host].handle = std::move(opened);
        ++open_;
        if (open_ > open_cap_ && oldest_ != kNoHost) {
          // Readers still holding the evicted descriptor finish with it first.
          const uint32_t victim = oldest_;
          lru_unlink(victim);
          closing = std::move(hosts_[victim].handle);
          --open_;
        }
      }
      // Comes after the eviction, so the host just opened is not yet listed and cannot be picked
      // as its own victim.
      lru_front(host);
    }
  }
  mem::ww::OsWriteScope scope(buffer, size);
  while (size != 0) {
    // pread takes its own offset and leaves the descriptor's position alone, so several threads
    // can read through one descriptor at once. A short count is normal, and the loop goes on from
    // where it ended.
    const ssize_t done = ::pread(box->fd, buffer, std::min(size, kReadPiece), off_t(offset));
    if (done < 0 && errno == EINTR) continue;
    // The file ends before the range: it shrank since the build.
    if (done <= 0) return false;
    buffer += done;
    offset += uint64_t(done);
    size -= uint64_t(done);
  }
  return true;
}

}  // namespace zolt::services::fs
