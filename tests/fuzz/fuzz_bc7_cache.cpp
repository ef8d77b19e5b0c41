// The BC7 cache's files as a texture's preparation reads them: a file the
// cache wrote for a texture, then changed in place, cut or lengthened, or
// raw bytes in its place. No file crashes the reader, a file that does not
// match its texture exactly is refused, and one that is read gives the
// texture exactly its data bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_runtime.h"
#include "nvn/texture/tex_cache.h"

namespace texture = zolt::nvn::texture;

namespace {

// A small texture of BC7 blocks whose shape the input picks.
texture::PreparedTexture texture_of(fuzz::Cursor& in) {
  texture::PreparedTexture t;
  t.format = in.u8() & 1 ? 145 : 146;  // VK_FORMAT_BC7_UNORM_BLOCK, _SRGB_BLOCK
  t.layers = 1 + in.u8() % 3;
  const uint32_t levels = 1 + in.u8() % 4;
  uint32_t w = 1 + in.u8() % 64, h = 1 + in.u8() % 64;
  uint64_t at = 0;
  for (uint32_t i = 0; i < levels; ++i) {
    texture::PreparedLevel l;
    l.width = w;
    l.height = h;
    l.depth = 1;
    l.offset = at;
    l.size = uint64_t((w + 3) / 4) * ((h + 3) / 4) * 16 * t.layers;
    at += l.size;
    t.levels.push_back(l);
    w = w > 1 ? w / 2 : 1;
    h = h > 1 ? h / 2 : 1;
  }
  t.level_count = levels;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const uint8_t mode = in.u8();
  const uint64_t key = 0x00C0FFEE12345678ull ^ (mode >> 4);
  const std::string folder = (fuzz::own_folder("fuzz-bc7-cache") / "cache").string();
  const std::string path = texture::texcache::cache_path_in(folder, key);
  texture::PreparedTexture written = texture_of(in);
  const uint64_t bytes = written.levels.back().offset + written.levels.back().size;
  written.data.resize(bytes);
  for (uint8_t& b : written.data) b = in.u8();
  std::vector<uint8_t> file;
  if (mode & 1) {
    // Raw bytes where the file goes.
    size_t n = 0;
    const uint8_t* p = in.take(in.left(), &n);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    fuzz::write_file(path, p, n);
  } else {
    if (!texture::texcache::cache_write(path, key, written)) fuzz::finding();
    std::ifstream f(path, std::ios::binary);
    file.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    // Changes: a byte flipped at a place, then a new length.
    for (int i = 0; i < 4 && !in.empty(); ++i) {
      const size_t at = in.u16() % (file.size() + 1);
      const uint8_t x = in.u8();
      if (at < file.size()) file[at] ^= x;
    }
    const uint8_t cut = in.u8();
    if (cut & 0x80) file.resize(cut & 0x40 ? file.size() + (cut & 0x3F) : file.size() * (cut & 0x3F) / 64);
    fuzz::write_file(path, file.data(), file.size());
  }
  (void)texture::texcache::cache_peek_format(path, key);
  texture::PreparedTexture want = written;
  want.data.clear();
  const bool read = texture::texcache::cache_read(path, key, want);
  if (read && want.data.size() != bytes) fuzz::finding();
  // What is read is the file's tail, byte for byte.
  if (read && !(mode & 1) &&
      (file.size() < bytes || !std::equal(want.data.begin(), want.data.end(), file.end() - static_cast<long>(bytes))))
    fuzz::finding();
  // The cache's own unchanged file is taken, with its very bytes.
  if (!(mode & 1)) {
    texture::PreparedTexture again = written;
    again.data.clear();
    if (!texture::texcache::cache_write(path, key, written) || !texture::texcache::cache_read(path, key, again) ||
        again.data != written.data)
      fuzz::finding();
  }
  return 0;
}
