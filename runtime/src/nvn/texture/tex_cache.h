// The BC7 cache's files: one NXB7 file per key, in a two-hex-digit
// subfolder of the cache folder, written through a temporary file and one
// rename so readers see a whole file or none.
#pragma once

#include <cstdint>
#include <string>

#include "nvn/texture/texprep.h"

namespace zolt::nvn::texture::texcache {

// "<folder>/<first two digits>/<key as 16 hex digits>.bc7"; empty for an
// empty folder.
std::string cache_path_in(const std::string& folder, uint64_t key);

// The Vulkan format in the file's head; 0 when the file is missing, not a
// regular file, unreadable, or its magic, version or key differ.
uint32_t cache_peek_format(const std::string& path, uint64_t key);

// `out` carries the expected format, layers and level table; on success
// its data holds the file's. Bad files are refused with a warning.
bool cache_read(const std::string& path, uint64_t key, PreparedTexture& out);

bool cache_write(const std::string& path, uint64_t key, const PreparedTexture& texture);

}  // namespace zolt::nvn::texture::texcache
