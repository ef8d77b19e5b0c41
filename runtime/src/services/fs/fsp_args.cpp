/*
 * Turns one input buffer of a request into a canonical volume path, or into the result code that
 * its caller can hand straight back.
 */
#include "services/fs/fsp_args.h"

#include <vector>

#include "services/fs/volume.h"

namespace zolt::services::fs {

uint32_t path_arg(const ipc::Request& request, size_t n, std::string* out) {
  out->clear();
  const ipc::Buffer chosen = request.in_buffer(n);
  if (chosen.address == 0) return kResultMissingArgument;
  const std::vector<uint8_t> text = chosen.bytes(kPathBufferMax);
  uint32_t result = 0;
  // data() of an empty vector may be null, so an empty string stands in.
  const char* at = text.empty() ? "" : reinterpret_cast<const char*>(text.data());
  if (!normalize_path(at, text.size(), out, &result)) return result;
  return 0;
}

}  // namespace zolt::services::fs
