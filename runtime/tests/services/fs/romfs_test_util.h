// Helpers of the RomFS image tests: host trees under TMPDIR, and a small
// RomFS reader of its own that checks an image's structure while it walks it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/bytes.h"
#include "services/fs/romfs.h"

namespace romfs_test {

using fixtures::Bytes;

// One RomFS entry as the test expects or finds it.
struct Entry {
  // A folder keeps its data empty, so comparing two entries checks both the kind and the content.
  bool folder = false;
  Bytes data;
  bool operator==(const Entry&) const = default;
};
// By RomFS path; the root is "".
using Tree = std::map<std::string, Entry>;

inline std::string temp_dir(const std::string& name) {
  const std::string dir = fixtures::temp_path(name);
  std::filesystem::create_directories(dir);
  return dir;
}

// Writes `files` (RomFS path -> content) and `folders` under `root`, and adds
// them, with every parent folder, to `expected` (later layers override).
inline void make_layer(const std::string& root, const std::map<std::string, Bytes>& files,
                       const std::vector<std::string>& folders = {}, Tree* expected = nullptr) {
  // Done even when there are no files, so an empty layer still exists as a folder.
  std::filesystem::create_directories(root);
  // For "/a/b/c" this adds "", "/a" and "/a/b". The search starts at 1 to pass the leading slash,
  // and without an expected tree it does nothing.
  auto add_parents = [&](const std::string& path) {
    if (!expected) return;
    (*expected)[""] = Entry{true, {}};
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
      (*expected)[path.substr(0, at)] = Entry{true, {}};
  };
  for (const std::string& folder : folders) {
    std::filesystem::create_directories(root + folder);
    add_parents(folder);
    if (expected) (*expected)[folder] = Entry{true, {}};
  }
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories(std::filesystem::path(root + path).parent_path());
    // ASSERT returns from this function alone; the caller goes on with the failure recorded. It
    // also requires the function to return void.
    ASSERT_TRUE(fixtures::write_file(root + path, content)) << root + path;
    add_parents(path);
    if (expected) (*expected)[path] = Entry{false, content};
  }
}

inline Bytes read_all(zolt::services::fs::RomfsImage& image) {
  Bytes out(image.size());
  EXPECT_TRUE(image.read(0, out.data(), out.size()));
  return out;
}

// What the walk saw besides the tree.
struct Parsed {
  Tree tree;
  uint32_t dir_buckets = 0, file_buckets = 0;
  // Entry i of file_order belongs to entry i of data_offsets.
  std::vector<std::string> dir_order, file_order;  // paths in record-offset order
  std::vector<uint64_t> data_offsets;              // in record-offset order
};

// Serves one parse: the walk fills the maps by record offset, then the hash and data checks use
// them, so the walk must come first. It keeps a reference to the image, which must outlive it.
class Reader {
 public:
  explicit Reader(const Bytes& img) : img_(img) {}

  testing::AssertionResult parse(Parsed& out) {
    if (img_.size() < 0x50) return fail("image shorter than its header");
    // The header is ten 64-bit values, so h(9) reads at 0x48 and ends at 0x50.
    const auto h = [&](int i) { return u64(8 * i); };
    if (h(0) != 0x50) return fail("header size");
    if (h(9) != 0x200) return fail("data offset");
    dir_ht_ = h(1), dir_recs_ = h(3), file_ht_ = h(5), file_recs_ = h(7);
    const uint64_t dir_ht_size = h(2), dir_size = h(4), file_ht_size = h(6), file_size = h(8);
    if (dir_ht_ % 4 || dir_ht_ < 0x200) return fail("metadata start");
    if (dir_recs_ != dir_ht_ + dir_ht_size || file_ht_ != dir_recs_ + dir_size ||
        file_recs_ != file_ht_ + file_ht_size || img_.size() != file_recs_ + file_size)
      return fail("tables are not back to back up to the image end");
    for (uint64_t i = 0x50; i < 0x200; ++i)
      if (img_[i]) return fail("non-zero byte between header and data");
    out.dir_buckets = uint32_t(dir_ht_size / 4), out.file_buckets = uint32_t(file_ht_size / 4);
    out_ = &out;
    out.tree[""] = Entry{true, {}};
    // The root folder is the record at offset 0. It names itself as its parent, and its name
    // length at +20 is 0.
    if (u32(dir_recs_) != 0 || u32(dir_recs_ + 20) != 0) return fail("root record");
    if (auto r = walk_dir(0, ""); !r) return r;
    if (auto r = check_hash(dir_ht_, out.dir_buckets, dir_recs_, dirs_, true); !r) return r;
    if (auto r = check_hash(file_ht_, out.file_buckets, file_recs_, files_, false); !r) return r;
    // The walk noted where the furthest record ends. A table that is longer holds bytes no folder
    // leads to.
    if (dir_end_ != dir_size || file_end_ != file_size) return fail("records do not fill their tables");
    // The map is sorted by record offset, so plain iteration gives record order.
    for (const auto& [off, path] : dirs_) out.dir_order.push_back(path);
    for (const auto& [off, path] : files_) {
      out.file_order.push_back(path);
      out.data_offsets.push_back(u64(file_recs_ + off + 8));
    }
    return check_data(out);
  }

  // Rotates right by 5 bits, then mixes in one byte. Parent 0 and name "a": 0x075BCD15 rotates to
  // 0xA83ADE68, and XOR with 0x61 gives 0xA83ADE09. The unsigned char keeps bytes above 0x7F from
  // being sign-extended.
  static uint32_t hash(uint32_t parent, const std::string& name) {
    uint32_t v = parent ^ 123456789u;
    for (unsigned char c : name) v = ((v >> 5) | (v << 27)) ^ c;
    return v;
  }

 private:
  uint64_t u64(uint64_t at) const { return fixtures::get_u64(img_, at); }
  uint32_t u32(uint64_t at) const { return fixtures::get_u32(img_, at); }
  std::string name_at(uint64_t at, uint32_t len) const {
    return std::string(reinterpret_cast<const char*>(img_.data() + at), len);
  }
  static testing::AssertionResult fail(const std::string& why) { return testing::AssertionFailure() << why; }

  // rec is an offset into the folder table. Child folders are walked first, each to its full
  // depth, then the files of this folder.
  testing::AssertionResult walk_dir(uint32_t rec, const std::string& path) {
    const uint64_t at = dir_recs_ + rec;
    if (at + 24 > file_ht_) return fail("folder record out of its table: " + path);
    const uint32_t len = u32(at + 20);
    dirs_[rec] = path;
    // A record is 24 bytes plus the name rounded up to 4, so a 5-byte name takes 32.
    dir_end_ = std::max<uint64_t>(dir_end_, rec + 24 + ((len + 3) & ~3u));
    std::string prev;
    bool first = true;
    // The first child is linked at +8 and each next sibling at +4; 0xFFFFFFFF ends the list.
    for (uint32_t c = u32(at + 8); c != 0xFFFFFFFF; c = u32(dir_recs_ + c + 4)) {
      const uint64_t ca = dir_recs_ + c;
      if (u32(ca) != rec) return fail("folder parent link under " + path);
      const std::string name = name_at(ca + 24, u32(ca + 20));
      // The order is strict, so two folders of the same name fail here too.
      if (!first && !(prev < name)) return fail("child folders not in name order under " + path);
      first = false, prev = name;
      // Checked before the recursion, so links that form a circle end in a failure instead of
      // endless calls.
      if (dirs_.count(c)) return fail("folder visited twice");
      out_->tree[path + "/" + name] = Entry{true, {}};
      names_[{true, c}] = name;
      if (auto r = walk_dir(c, path + "/" + name); !r) return r;
    }
    first = true;
    // Files hang off +12 of the folder record. Their own records have 32 fixed bytes, with the
    // data offset at +8, the size at +16 and the name length at +28.
    for (uint32_t c = u32(at + 12); c != 0xFFFFFFFF; c = u32(file_recs_ + c + 4)) {
      const uint64_t ca = file_recs_ + c;
      if (ca + 32 > img_.size()) return fail("file record out of its table");
      if (u32(ca) != rec) return fail("file parent link under " + path);
      const uint32_t len = u32(ca + 28);
      const std::string name = name_at(ca + 32, len);
      if (!first && !(prev < name)) return fail("files not in name order under " + path);
      first = false, prev = name;
      if (files_.count(c)) return fail("file visited twice");
      const uint64_t data = u64(ca + 8), size = u64(ca + 16);
      if (data % 16) return fail("unaligned data offset of " + name);
      // The folder hash table is the first thing after the data, so its start bounds every file.
      if (0x200 + data + size > dir_ht_) return fail("file data beyond the data area: " + name);
      files_[c] = path + "/" + name;
      names_[{false, c}] = name;
      file_end_ = std::max<uint64_t>(file_end_, c + 32 + ((len + 3) & ~3u));
      out_->tree[path + "/" + name] =
          Entry{false, Bytes(img_.begin() + 0x200 + data, img_.begin() + 0x200 + data + size)};
    }
    return testing::AssertionSuccess();
  }

  // Every record sits in the chain of its hash's bucket, exactly once, and
  // each chain runs from the last-written record down.
  testing::AssertionResult check_hash(uint64_t table, uint32_t buckets, uint64_t recs,
                                      const std::map<uint32_t, std::string>& seen, bool dirs) {
    size_t chained = 0;
    // The link to the next record in a chain lies at +16 in a folder record and at +24 in a file
    // record.
    const uint64_t next_at = dirs ? 16 : 24;
    for (uint32_t b = 0; b < buckets; ++b) {
      uint64_t last = UINT64_MAX;
      for (uint32_t r = u32(table + 4 * b); r != 0xFFFFFFFF; r = u32(recs + r + next_at)) {
        if (!seen.count(r)) return fail("hash chain names an unknown record");
        // Offsets must fall along a chain, which also rules out a circle within it. The starting
        // value lets the first record pass.
        if (r >= last) return fail("hash chain not from the last-written record down");
        last = r;
        const uint32_t parent = u32(recs + r);
        // Folder and file offsets both count from 0 and can be equal, so the name lookup needs the
        // kind as well.
        if (hash(parent, names_[{dirs, r}]) % buckets != b) return fail("record in the wrong bucket");
        if (++chained > seen.size()) return fail("hash chains loop");
      }
    }
    // A record fits one bucket and appears once in its chain, so equal counts mean that none is
    // missing.
    if (chained != seen.size()) return fail("records missing from the hash chains");
    return testing::AssertionSuccess();
  }

  // Data in path order, without overlap, zeros in every gap.
  testing::AssertionResult check_data(const Parsed& p) {
    uint64_t end = 0x200;
    for (size_t i = 0; i < p.file_order.size(); ++i) {
      const uint64_t start = 0x200 + p.data_offsets[i];
      // An empty file may start where the one before it ended. After 1000 bytes at 0x200 the end
      // is 0x5E8; a next file at 0x5F0 leaves 8 bytes that must be zero.
      if (start < end) return fail("file data overlaps or is out of order: " + p.file_order[i]);
      for (uint64_t k = end; k < start; ++k)
        if (img_[k]) return fail("non-zero padding before " + p.file_order[i]);
      end = start + p.tree.at(p.file_order[i]).data.size();
    }
    // The gap between the last file and the tables must be zero as well; with no files it runs
    // from 0x200.
    for (uint64_t k = end; k < dir_ht_; ++k)
      if (img_[k]) return fail("non-zero padding before the metadata");
    return testing::AssertionSuccess();
  }

  const Bytes& img_;
  Parsed* out_ = nullptr;
  uint64_t dir_ht_ = 0, dir_recs_ = 0, file_ht_ = 0, file_recs_ = 0;
  // The furthest end of any record seen, relative to its table.
  uint64_t dir_end_ = 0, file_end_ = 0;
  std::map<uint32_t, std::string> dirs_, files_;  // by record offset
  std::map<std::pair<bool, uint32_t>, std::string> names_;
};

// A new Reader for each call keeps the records of one image out of the next.
inline testing::AssertionResult parse(const Bytes& img, Parsed& out) { return Reader(img).parse(out); }

}  // namespace romfs_test
