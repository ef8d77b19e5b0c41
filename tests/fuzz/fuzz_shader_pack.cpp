// Shader pack files as the shader cache opens them: archive segments and
// the preload pack, written well-formed from the input and then changed in
// place, cut or lengthened, or raw bytes in their place. No file crashes
// the cache's opening, indexing or reading of its shaders, and the preload
// pack never gives a key the table does not list.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures/spack_writer.h"
#include "fuzz_runtime.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/shader_cache.h"

namespace shader_cache = zolt::nvn::shader_cache;

namespace {

const char* const kKeys[] = {"0000000000000001", "00000000000000a2", "0123456789abcdef", "fedcba9876543210",
                             "00000000deadbeef"};  // the last has no row
constexpr size_t kListed = 4;
std::string g_dir;

std::string row_of(size_t i) { return std::string(kKeys[i]) + "\t"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_dir = (fuzz::own_folder("fuzz-shader-pack") / "spirv").string();
  std::filesystem::create_directories(g_dir);
  std::string rows = "key\tresources\n";
  for (size_t i = 0; i < kListed; ++i) rows += row_of(i) + "\n";
  fuzz::write_file(g_dir + "/results.tsv", reinterpret_cast<const uint8_t*>(rows.data()), rows.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Cursor in(data, size);
  const uint8_t mode = in.u8();
  const bool preload = mode & 2;
  const std::string path = preload ? g_dir + ".preload.pack" : g_dir + ".archive/000001.pack";
  std::filesystem::remove_all(g_dir + ".archive");
  std::filesystem::remove(g_dir + ".preload.pack");
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  fixtures::Bytes file;
  if (mode & 1) {
    size_t n = 0;
    const uint8_t* p = in.take(in.left(), &n);
    file.assign(p, p + n);
  } else {
    std::vector<fixtures::spack::Entry> entries;
    const size_t count = 1 + in.u8() % 4;
    for (size_t e = 0; e < count; ++e) {
      const size_t k = in.u8() % 5;
      size_t n = 0;
      const uint8_t* p = in.take((1 + in.u16() % 1024) * 4, &n);
      fixtures::Bytes spirv(p, p + n);
      spirv.resize((spirv.size() + 3) / 4 * 4 + (spirv.empty() ? 4 : 0));
      entries.push_back(fixtures::spack::entry(kKeys[k], spirv, preload && k < kListed ? fixtures::spack::fnv1a(row_of(k)) : 0));
    }
    file = fixtures::spack::write_entries(std::move(entries));
    for (int i = 0; i < 4 && !in.empty(); ++i) {
      const size_t at = in.u16() % (file.size() + 1);
      const uint8_t x = in.u8();
      if (at < file.size()) file[at] ^= x;
    }
    const uint8_t cut = in.u8();
    if (cut & 0x80) file.resize(cut & 0x40 ? file.size() + (cut & 0x3F) : file.size() * (cut & 0x3F) / 64);
  }
  fuzz::write_file(path, file.data(), file.size());
  shader_cache::ShaderCacheSettings settings;
  settings.order_path.clear();
  settings.preload_threads = 0;
  settings.rescan_ms = 0;
  settings.pack = preload;
  settings.archive = !preload;
  shader_cache::ShaderCache cache(settings);
  if (!cache.open(g_dir)) fuzz::finding();
  for (size_t k = 0; k < 5; ++k) {
    const shader_cache::ShaderInfo* info = cache.load_stub(kKeys[k]);
    if (info && k >= kListed && preload) fuzz::finding();
    cache.release_stub_spirv(info);
  }
  return 0;
}
