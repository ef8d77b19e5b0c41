// Records and key files built byte by byte, and a process shader cache
// folder holding compiled fixture shaders under known keys, so that
// recorded pipelines can be rebuilt from the keys alone.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "nvn/pipeline/graphics.h"
#include "nvn/pipeline/pipeline_keys.h"
#include "nvn/shader_cache/shader_cache.h"

namespace prewarmtest {

namespace pipeline = zolt::nvn::pipeline;

inline std::string temp_dir(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / ("brv-prewarm-" + name + "-XXXXXX")).string();
  const char* made = mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return pattern;
}

inline void write_bytes(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A key file header with `state_size` in its size word.
inline std::string header(uint32_t state_size) {
  std::string h = "NXPKEYS1";
  h.append(reinterpret_cast<const char*>(&state_size), 4);
  h.append(4, '\0');
  return h;
}

inline std::string as_bytes(const std::vector<pipeline::Rec>& recs) {
  return {reinterpret_cast<const char*>(recs.data()), recs.size() * sizeof(pipeline::Rec)};
}

inline pipeline::GraphicsKey key_of(const pipeline::Rec& r) {
  pipeline::GraphicsKey k{};
  std::memcpy(reinterpret_cast<uint8_t*>(&k) + pipeline::kKeyBodyOffset, r.state, pipeline::kKeyBodyBytes);
  return k;
}

// The state of an RGBA8 triangle list with a two-float position at
// location 0 and a three-float colour at location 1, as the fixture
// shaders read them; `variant` goes into the write mask of target 1 (past
// the colour count), so that equal shaders give distinct keys.
inline pipeline::Rec graphics_rec(uint64_t vs, uint64_t fs, uint8_t variant = 0) {
  pipeline::GraphicsKey k{};
  k.color_count = 1;
  k.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
  k.samples = 1;
  k.attr_count = 2;
  k.attrs[0] = {0, 0, 0, VK_FORMAT_R32G32_SFLOAT};
  k.attrs[1] = {1, 1, 0, VK_FORMAT_R32G32B32_SFLOAT};
  k.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  k.write_mask[0] = 0xF;
  k.write_mask[1] = variant;
  pipeline::Rec r;
  r.vs_key = vs;
  r.fs_key = fs;
  std::memcpy(r.state, reinterpret_cast<const uint8_t*>(&k) + pipeline::kKeyBodyOffset, pipeline::kKeyBodyBytes);
  return r;
}

// Keys of the fixture shaders in the process's shader cache.
constexpr uint64_t kVs = 0xa1, kFs = 0xf1, kComputeShader = 0xc1, kAbsent = 0xdead;

// Makes the folder and opens the process's shader cache on it, once.
inline const std::string& shader_cache_folder() {
  static const std::string folder = [] {
    const std::string dir = temp_dir("cache") + "/spirv";
    std::string table = "key\tresources\n";
    const struct {
      uint64_t key;
      const char* file;
    } shaders[] = {{kVs, "tri.vert"}, {kFs, "tri.frag"}, {kComputeShader, "fill.comp"}};
    for (const auto& s : shaders) {
      const std::string key = pipeline::shader_key_text(s.key);
      write_bytes(dir + "/" + key + ".spv", read_bytes(std::string(BRV_PREWARM_FIXTURES) + "/" + s.file + ".spv"));
      table += key + "\t\n";
    }
    write_bytes(dir + "/results.tsv", table);
    zolt::config_set("nvn", "shader_cache", dir.c_str());
    zolt::config_set("nvn", "shader_order", "");
    EXPECT_TRUE(zolt::nvn::shader_cache::shader_cache().is_open());
    return dir;
  }();
  return folder;
}

}  // namespace prewarmtest
