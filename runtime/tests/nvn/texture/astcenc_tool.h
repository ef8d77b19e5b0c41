// The astc-encoder command-line tool as the tests' source of ASTC data and
// of the reference decoding: images go to it as TGA files, come back as
// .astc files, and their decoding comes back as KTX files.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace astctool {

#ifndef BRV_ASTCENC_TOOL
#define BRV_ASTCENC_TOOL "astcenc"
#endif

// A folder of its own for one test, removed afterwards.
struct Folder {
  std::filesystem::path path;
  Folder() {
    std::string t = (std::filesystem::temp_directory_path() / "astctool_XXXXXX").string();
    if (::mkdtemp(t.data())) path = t;
  }
  ~Folder() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string at(const std::string& name) const { return (path / name).string(); }
};

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Runs the tool with `args` (paths without spaces); true on exit status 0.
inline bool run(const std::string& args, std::string* log = nullptr) {
  const std::string cmd = std::string(BRV_ASTCENC_TOOL) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return false;
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  if (log) *log = cmd + "\n" + out;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An uncompressed 32-bit TGA with its first row at the top.
inline bool write_tga(const std::string& path, uint32_t w, uint32_t h, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> f(18, 0);
  f[2] = 2;
  f[12] = static_cast<uint8_t>(w);
  f[13] = static_cast<uint8_t>(w >> 8);
  f[14] = static_cast<uint8_t>(h);
  f[15] = static_cast<uint8_t>(h >> 8);
  f[16] = 32;
  f[17] = 0x28;  // 8 alpha bits, top-left origin
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    f.push_back(rgba[i * 4 + 2]);
    f.push_back(rgba[i * 4 + 1]);
    f.push_back(rgba[i * 4 + 0]);
    f.push_back(rgba[i * 4 + 3]);
  }
  return write_file(path, f);
}

struct AstcFile {
  uint32_t block_w = 0, block_h = 0, width = 0, height = 0;
  std::vector<uint8_t> blocks;
};

inline uint32_t le24(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16); }

inline bool read_astc(const std::string& path, AstcFile& a) {
  const auto f = read_file(path);
  if (f.size() < 16 || f[0] != 0x13 || f[1] != 0xab || f[2] != 0xa1 || f[3] != 0x5c) return false;
  a.block_w = f[4];
  a.block_h = f[5];
  a.width = le24(&f[7]);
  a.height = le24(&f[10]);
  a.blocks.assign(f.begin() + 16, f.end());
  return true;
}

inline bool write_astc(const std::string& path, const AstcFile& a) {
  std::vector<uint8_t> f = {0x13, 0xab, 0xa1, 0x5c, static_cast<uint8_t>(a.block_w), static_cast<uint8_t>(a.block_h), 1};
  for (uint32_t v : {a.width, a.height, 1u})
    for (int i = 0; i < 3; ++i) f.push_back(static_cast<uint8_t>(v >> (8 * i)));
  f.insert(f.end(), a.blocks.begin(), a.blocks.end());
  return write_file(path, f);
}

// An uncompressed 8-bit KTX the tool wrote, as RGBA8. The tool drops
// channels it finds constant or equal: luminance (0x1909), luminance and
// alpha (0x190a), RGB (0x1907) and RGBA (0x1908) all come back as RGBA.
inline bool read_ktx_rgba8(const std::string& path, uint32_t& w, uint32_t& h, std::vector<uint8_t>& rgba) {
  const auto f = read_file(path);
  if (f.size() < 68) return false;
  auto u32 = [&](size_t at) { return f[at] | (f[at + 1] << 8) | (f[at + 2] << 16) | (uint32_t{f[at + 3]} << 24); };
  static const uint8_t kId[12] = {0xab, 'K', 'T', 'X', ' ', '1', '1', 0xbb, '\r', '\n', 0x1a, '\n'};
  if (std::memcmp(f.data(), kId, 12) != 0 || u32(12) != 0x04030201 || u32(16) != 0x1401) return false;
  const uint32_t format = u32(24);
  const int comps = format == 0x1909 ? 1 : format == 0x190a ? 2 : format == 0x1907 ? 3 : format == 0x1908 ? 4 : 0;
  if (!comps) return false;
  w = u32(36);
  h = u32(40);
  const size_t data = 64 + u32(60) + 4;
  const size_t stride = (size_t{w} * comps + 3) / 4 * 4;
  if (f.size() < data + stride * h) return false;
  rgba.assign(size_t{w} * h * 4, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* s = &f[data + y * stride + x * comps];
      uint8_t* t = &rgba[(size_t{y} * w + x) * 4];
      if (comps <= 2) {
        t[0] = t[1] = t[2] = s[0];
        t[3] = comps == 2 ? s[1] : 255;
      } else {
        std::memcpy(t, s, 3);
        t[3] = comps == 4 ? s[3] : 255;
      }
    }
  return true;
}

}  // namespace astctool
