// What the shader cache's source files share: the log tag, whole-file
// reads, SPIR-V byte checks and the preloaded record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nvn/shader_cache/reflect.h"
#include "nvn/shader_cache/shader_cache.h"

namespace zolt::nvn::shader_cache {

// A key's SPIR-V read and reflected ahead of its first lookup, with its
// row's resources applied when it has one.
struct shader_cache::ShaderCache::Preloaded {
  std::vector<uint32_t> words;
  ShaderReflection reflection;
};

namespace detail {

constexpr const char* kShaderCacheTag = "nvn";

// True when the file could be opened and read to its end; an empty file
// gives true and no bytes.
bool read_file(const std::string& path, std::string& bytes);

inline bool usable_spirv(const std::string& bytes) { return !bytes.empty() && bytes.size() % 4 == 0; }

std::vector<uint32_t> to_words(const std::string& bytes);

// The index of the header's column named exactly "resources", or -1.
int32_t resources_column_of(std::string_view header);

int64_t steady_ms();

}  // namespace detail
}  // namespace zolt::nvn::shader_cache
