// Cache folders for the pack, archive, preload, rescan and dump tests: a
// results table built row by row, loose files, preload packs and archive
// segments made by the test-side NXSPACK1 writer, settings without
// background work, and a reach into the cache's private readers.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/spack_writer.h"
#include "nvn/shader_cache/control.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/shader_cache_blocks.h"
#include "nvn/shader_cache/shader_cache_fixture.h"

namespace zolt::nvn::shader_cache {
struct ShaderCacheAccess {
  static bool pack_read(ShaderCache& c, const std::string& key, std::string& bytes) { return c.pack_read(key, bytes); }
  static bool stopping(const ShaderCache& c) { return c.pack_stop_.load(); }
};
}  // namespace zolt::nvn::shader_cache

namespace shadertest {

// A guest shader: its code block, layout-201 control section and key.
struct Shader {
  explicit Shader(uint32_t seed, uint32_t size = 128, uint16_t stage = 1)
      : code(code_block(seed, size)), control(control_201(size, stage)),
        key(zolt::nvn::shader_cache::shader_hash(code.data(), size)) {}
  Bytes code;
  Bytes control;
  std::string key;
};

inline fixtures::Bytes fixture_bytes(const std::string& name) {
  const std::vector<uint32_t> words = fixture(name);
  const auto* p = reinterpret_cast<const uint8_t*>(words.data());
  return fixtures::Bytes(p, p + words.size() * 4);
}

// Settings with nothing in the background: no order file, no rescan thread.
inline zolt::nvn::shader_cache::ShaderCacheSettings quiet_settings() {
  zolt::nvn::shader_cache::ShaderCacheSettings s;
  s.order_path.clear();
  s.preload_threads = 0;
  s.rescan_ms = 0;
  return s;
}

// A cache folder "<root>/spirv" with its pack and archive beside it.
class CacheFolder {
 public:
  explicit CacheFolder(const std::string& name) : root_(temp_dir(name)), dir_(root_ + "/spirv") {
    std::filesystem::create_directories(dir_);
    write_results();
  }

  const std::string& dir() const { return dir_; }
  const std::string& root() const { return root_; }
  std::string pack_path(const std::string& suffix = "") const { return dir_ + ".preload.pack" + suffix; }
  std::string segment_path(const std::string& name) const { return dir_ + ".archive/" + name; }
  std::string order_path() const { return root_ + "/order.txt"; }

  // A row "<key>\t<resources>" appended to results.tsv, as the translator
  // appends them.
  void row(const std::string& key, const std::string& resources = "") {
    rows_.push_back(key + "\t" + resources);
    std::ofstream(dir_ + "/results.tsv", std::ios::binary | std::ios::app) << rows_.back() << "\n";
  }
  std::string row_text(const std::string& key) const {
    for (auto it = rows_.rbegin(); it != rows_.rend(); ++it)
      if (it->compare(0, key.size() + 1, key + "\t") == 0) return *it;
    return {};
  }
  uint64_t row_hash(const std::string& key) const { return fixtures::spack::fnv1a(row_text(key)); }

  void loose(const std::string& key, const fixtures::Bytes& spirv) const {
    write_file(dir_ + "/" + key + ".spv", std::string(spirv.begin(), spirv.end()));
  }
  void write(const std::string& path, const fixtures::Bytes& bytes) const {
    write_file(path, std::string(bytes.begin(), bytes.end()));
  }
  // A pack entry of `key` holding `spirv`, hashed over the key's current row.
  fixtures::spack::Entry pack_entry(const std::string& key, const fixtures::Bytes& spirv) const {
    return fixtures::spack::entry(key, spirv, row_hash(key));
  }
  void order(const std::vector<std::string>& lines) const {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    write_file(order_path(), text);
  }

  // Settings of a cache whose order file is this folder's.
  zolt::nvn::shader_cache::ShaderCacheSettings settings(int64_t threads) const {
    zolt::nvn::shader_cache::ShaderCacheSettings s = quiet_settings();
    s.order_path = order_path();
    s.preload_threads = threads;
    return s;
  }

 private:
  void write_results() const { write_file(dir_ + "/results.tsv", "key\tresources\n"); }

  std::string root_, dir_;
  std::vector<std::string> rows_;
};

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void append_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Polls `done` until it holds or 20 s have passed; for events of other
// threads, never for a span of time.
inline bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace shadertest
