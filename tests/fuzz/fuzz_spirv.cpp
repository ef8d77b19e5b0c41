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

namespace be = zolt::nvn::be;
namespace gpu = zolt::nvn::be::gpu;
namespace spv = zolt::nvn::be::gpu::spv;

constexpr const char* kKey = "0123456789abcdef";

std::string g_folder;

void check_rewrite(bool said_yes, const gpu::SpirvWords& out) {
  if (!said_yes) return;
  spv::Module m;
  if (!spv::read_module(out, m)) fuzz::finding();
  be::ShaderReflection again;
  (void)be::reflect_spirv(out.data(), out.size(), again);
}

void rewrites(const gpu::SpirvWords& words, uint8_t pick) {
  gpu::SpirvWords out;
  std::vector<gpu::SpvOutputSlot> slots = {{0, 0u + (pick & 3) % 3}, {1u + (pick >> 4), 1}, {7, 2}};
  switch (pick % 11) {
    case 0: check_rewrite(spv::add_outputs(words, slots, out), out); break;
    case 1: check_rewrite(spv::dual_source_output(words, out), out); break;
    case 2: check_rewrite(spv::outputs_to_private(words, out), out); break;
    case 3: {
      std::vector<gpu::SpvXfbOutput> outputs;
      uint32_t stride = 0;
      check_rewrite(spv::add_xfb(words, out, outputs, stride), out);
      break;
    }
    case 4: check_rewrite(spv::gs_passthrough(words, slots, out), out); break;
    case 5: {
      std::vector<gpu::SpvIntSlot> ints = spv::predict_int_inputs(words);
      ints.push_back({static_cast<uint32_t>(pick >> 5), static_cast<uint8_t>(pick & 1)});
      check_rewrite(spv::int_attributes(words, ints, out), out);
      break;
    }
    case 6: check_rewrite(spv::init_outputs(words, out), out); break;
    case 7: check_rewrite(spv::base_instance_from_c0(words, out), out); break;
    case 8: check_rewrite(spv::reduced_precision(words, out), out); break;
    case 9: {
      gpu::BallotRewrite report;
      check_rewrite(spv::ballot_per_lane(words, out, &report), out);
      break;
    }
    default: (void)be::spirv_string(words.data(), words.size()); break;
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
  if (size == 0) return 0;
  // The last byte picks a rewrite; the rest is the file.
  const uint8_t pick = data[size - 1];
  fuzz::write_file(g_folder + "/" + kKey + ".spv", data, size - 1);
  be::ShaderCacheSettings settings;
  settings.order_path.clear();
  settings.preload_threads = 0;
  settings.rescan_ms = 0;
  settings.pack = false;
  settings.archive = false;
  be::ShaderCache cache(settings);
  if (!cache.open(g_folder)) fuzz::finding();
  const be::ShaderInfo* info = cache.load_stub(kKey);
  if (info == nullptr) return 0;
  if (info->spirv.empty() || info->spirv.size() * 4 > size) fuzz::finding();
  const gpu::SpirvWords words = info->spirv;
  cache.release_stub_spirv(info);
  rewrites(words, pick);
  return 0;
}
