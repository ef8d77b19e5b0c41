// A SPIR-V module as the shader cache reads it from its folder, reflects it
// and rewrites it for the pipeline variants: no module crashes the reader,
// the reflection or a rewrite, and every rewrite that answers yes gives a
// module the reader takes again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_runtime.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/shader_cache/shader_cache.h"
#include "nvn/shader_cache/spirv_module.h"

namespace {

namespace shader_cache = zolt::nvn::shader_cache;
namespace spv = zolt::nvn::shader_cache::spv;

// Takes each input as a module file with one extra byte at its end. The file is stored under the
// one key the folder's table lists, a new ShaderCache loads it, and the extra byte picks the
// rewrite its words go through, whose output is read and reflected again. The folder and table are
// made once at start and shared by all inputs; only the module file is replaced.
constexpr const char* kKey = "0123456789abcdef";

std::string g_folder;

// The output counts only when the rewrite said yes. It must then pass read_module, while the
// reflection is run just to see that it survives, so its answer is dropped.
void check_rewrite(bool said_yes, const shader_cache::SpirvWords& out) {
  if (!said_yes) return;
  shader_cache::spv::Module m;
  if (!shader_cache::spv::read_module(out, m)) fuzz::finding();
  shader_cache::ShaderReflection again;
  (void)shader_cache::reflect_spirv(out.data(), out.size(), again);
}

void rewrites(const shader_cache::SpirvWords& words, uint8_t pick) {
  shader_cache::SpirvWords out;
  // A pick of 0x25 gives {0, 1}, {3, 1} and {7, 2}. The second slot can also meet the third: 0x63
  // makes it {7, 1}, and as 99 % 11 is 0, add_outputs gets 7 twice.
  std::vector<shader_cache::SpvOutputSlot> slots = {{0, 0u + (pick & 3) % 3}, {1u + (pick >> 4), 1}, {7, 2}};
  switch (pick % 11) {
    case 0: check_rewrite(shader_cache::spv::add_outputs(words, slots, out), out); break;
    case 1: check_rewrite(shader_cache::spv::dual_source_output(words, out), out); break;
    case 2: check_rewrite(shader_cache::spv::outputs_to_private(words, out), out); break;
    case 3: {
      std::vector<shader_cache::SpvXfbOutput> outputs;
      uint32_t stride = 0;
      check_rewrite(shader_cache::spv::add_xfb(words, out, outputs, stride), out);
      break;
    }
    case 4: check_rewrite(shader_cache::spv::gs_passthrough(words, slots, out), out); break;
    case 5: {
      std::vector<shader_cache::SpvIntSlot> ints = shader_cache::spv::predict_int_inputs(words);
      // Adds a slot numbered 0 to 7 whether or not the prediction already lists it, so the rewrite
      // also meets slots that don't match the module.
      ints.push_back({static_cast<uint32_t>(pick >> 5), static_cast<uint8_t>(pick & 1)});
      check_rewrite(shader_cache::spv::int_attributes(words, ints, out), out);
      break;
    }
    case 6: check_rewrite(shader_cache::spv::init_outputs(words, out), out); break;
    case 7: check_rewrite(shader_cache::spv::base_instance_from_c0(words, out), out); break;
    case 8: check_rewrite(shader_cache::spv::reduced_precision(words, out), out); break;
    case 9: {
      shader_cache::BallotRewrite report;
      check_rewrite(shader_cache::spv::ballot_per_lane(words, out, &report), out);
      break;
    }
    default: (void)shader_cache::spirv_string(words.data(), words.size()); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_log();
  g_folder = (fuzz::own_folder("fuzz-spirv") / "spirv").string();
  std::filesystem::create_directories(g_folder);
  const std::string rows = std::string("key\tresources\n") + kKey + "\t\n";
  fuzz::write_file(g_folder + "/results.tsv", reinterpret_cast<const uint8_t*>(rows.data()), rows.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // There must be a last byte to read, and size - 1 would wrap round at zero. A single byte is
  // enough and stores an empty file.
  if (size == 0) return 0;
  // The last byte picks a rewrite; the rest is the file.
  const uint8_t pick = data[size - 1];
  fuzz::write_file(g_folder + "/" + kKey + ".spv", data, size - 1);
  shader_cache::ShaderCacheSettings settings;
  settings.order_path.clear();
  settings.preload_threads = 0;
  settings.rescan_ms = 0;
  settings.pack = false;
  settings.archive = false;
  shader_cache::ShaderCache cache(settings);
  if (!cache.open(g_folder)) fuzz::finding();
  const shader_cache::ShaderInfo* info = cache.load_stub(kKey);
  // Refusing a bad module is a proper answer, so this is no finding.
  if (info == nullptr) return 0;
  // Words are four bytes each and can't outnumber what the file held: a 41-byte input stores 40
  // bytes, so 10 words pass and 11 would need 44.
  if (info->spirv.empty() || info->spirv.size() * 4 > size) fuzz::finding();
  // Copied before the release below, since the rewrite runs after the cache has been given its
  // words back.
  const shader_cache::SpirvWords words = info->spirv;
  cache.release_stub_spirv(info);
  rewrites(words, pick);
  return 0;
}
