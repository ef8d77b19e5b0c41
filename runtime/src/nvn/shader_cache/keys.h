// The settings the shader cache and its SPIR-V rewrites reads, each declared once; a
// key another floor reads too lives in the lowest floor that reads it.
#pragma once

#include "core/setting.h"

namespace zolt::keys {

// [nvn]
inline constexpr BoolKey kNvnShaderArchive{"nvn", "shader_archive", true};
inline constexpr BoolKey kNvnShaderPack{"nvn", "shader_pack", true};
inline constexpr IntKey kNvnShaderPreloadMb{"nvn", "shader_preload_mb", 1024, 64, int64_t{1} << 40};
inline constexpr IntKey kNvnShaderPreloadThreads{"nvn", "shader_preload_threads", 6};
inline constexpr IntKey kNvnShaderRescanMs{"nvn", "shader_rescan_ms", 1000};
inline constexpr TextKey kNvnDumpMissing{"nvn", "dump_missing", ""};
inline constexpr TextKey kNvnShaderCache{"nvn", "shader_cache", ""};
inline constexpr TextKey kNvnShaderOrder{"nvn", "shader_order", "shader_order.txt"};

}  // namespace zolt::keys
