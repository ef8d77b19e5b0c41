#include "services/fs/fsp_args.h"

#include <algorithm>

#include "services/fs/volume.h"

namespace zolt::services::fs {

uint32_t path_arg(const ipc::Request& request, size_t n, std::string* out) {
  out->clear();
  size_t seen = 0;
  for (const ipc::Buffer& a : request.a) {
    if (a.address == 0) continue;
    if (seen++ != n) continue;
    uint32_t result = 0;
    const uint64_t length = std::min(a.size, kPathBufferMax);
    if (!normalize_path(reinterpret_cast<const char*>(a.address), length, out, &result)) return result;
    return 0;
  }
  if (request.x.size() <= n) return kResultMissingArgument;
  const ipc::Buffer& x = request.x[n];
  if (x.address == 0) return kResultMissingArgument;
  uint32_t result = 0;
  const uint64_t length = std::min(x.size, kPathBufferMax);
  if (!normalize_path(reinterpret_cast<const char*>(x.address), length, out, &result)) return result;
  return 0;
}

ipc::Buffer output_buffer(const ipc::Request& request) {
  for (const ipc::Buffer& b : request.b)
    if (b.address != 0) return b;
  if (!request.c.empty()) return request.c.front();
  return {};
}

ipc::Buffer input_buffer(const ipc::Request& request) {
  for (const ipc::Buffer& a : request.a)
    if (a.address != 0) return a;
  if (!request.x.empty()) return request.x.front();
  return {};
}

void push_zeros(ipc::Response& response, size_t count) { response.data.insert(response.data.end(), count, 0); }

}  // namespace zolt::services::fs
