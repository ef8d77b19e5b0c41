// Missing-shader dumps: the guest code and control section of a shader the
// cache has no SPIR-V for, with a line in `manifest.tsv`, for the outside
// translator that the launcher runs on the dump folder.
//
// Folder layout, for a shader key K:
//   code_K.bin    the guest code, exactly its code size
//   ctrl_K.bin    the start of the control section (ctrl_size bytes)
//   manifest.tsv  one tab-separated line per dump, appended; a new file
//                 starts with the header line
//     id stage code_off code_size ctrl_off ctrl_size program_start
//     program_bytes const_off const_size code_sha1_16 code_file ctrl_file
//   with rows "run_K", the stage name, 0x0, the code size, 0x0, ctrl_size,
//   four control-section fields, K, "code_K.bin" and "ctrl_K.bin"; numbers
//   in lower-case hex after "0x".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace zolt::nvn::shader_cache {

// The control-section bytes a dump writes at most.
constexpr uint32_t kMaxDumpControlBytes = 64 * 1024;

class MissingShaderDumps {
 public:
  // An empty folder dumps nothing.
  explicit MissingShaderDumps(std::string folder) : folder_(std::move(folder)) {}

  // Writes the shader once per key; every failure is silent. The control
  // section's magic has been checked by the caller.
  void dump_missing_block(const std::string& key, const void* code, const void* control, uint32_t code_size);

 private:
  const std::string folder_;
  std::mutex mutex_;
  std::unordered_set<std::string> dumped_;
};

namespace detail {
// The bytes of [p, p + limit) readable from `p` on, at most `limit`.
uint64_t readable_bytes(const void* p, uint64_t limit);
}  // namespace detail

}  // namespace zolt::nvn::shader_cache
