#include "services/fs/fsp_args.h"

#include <algorithm>
#include <cstring>

#include "kernel/ww.h"
#include "services/fs/volume.h"

namespace zolt::services::fs {

uint32_t path_arg(const ipc::Request& request, size_t n, std::string* out) {
  out->clear();
  const ipc::Buffer* chosen = nullptr;
  size_t seen = 0;
  for (const ipc::Buffer& a : request.a) {
    if (a.address != 0 && seen++ == n) {
      chosen = &a;
      break;
    }
  }
  if (!chosen) {
    if (request.x.size() <= n || request.x[n].address == 0) return kResultMissingArgument;
    chosen = &request.x[n];
  }
  uint32_t result = 0;
  const uint64_t length = std::min(chosen->size, kPathBufferMax);
  if (!normalize_path(reinterpret_cast<const char*>(chosen->address), length, out, &result)) return result;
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

uint64_t copy_out(const ipc::Buffer& out, const void* data, uint64_t size) {
  if (out.address == 0) return 0;
  const uint64_t n = std::min(size, out.size);
  if (n == 0) return 0;
  auto* to = reinterpret_cast<void*>(out.address);
  mem::ww::OsWriteScope scope(to, n);
  std::memcpy(to, data, n);
  return n;
}

void push_zeros(ipc::Response& response, size_t count) { response.data.insert(response.data.end(), count, 0); }

}  // namespace zolt::services::fs
