// How the file-system proxy and its objects read their arguments: paths
// from the send or pointer buffers, and the output buffer.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/service.h"
#include "services/fs/volume.h"

namespace zolt::services::fs {

// 2-6001 also answers a missing path, buffer or raw argument.
constexpr uint32_t kResultMissingArgument = kResultInvalidPath;

// The n-th (0-based) path argument: the n-th send buffer with an address,
// else the n-th pointer buffer; canonicalised into `out`. 0 or the failure.
uint32_t path_arg(const ipc::Request& request, size_t n, std::string* out);

// The first receive buffer with an address, else the first receive-list
// buffer (whose address may be 0); none gives {0, 0}.
ipc::Buffer output_buffer(const ipc::Request& request);
// The first send buffer with an address, else the first pointer buffer.
ipc::Buffer input_buffer(const ipc::Request& request);

// Copies min(size, the buffer's size) bytes into `out` when its address is
// not 0; the count copied.
uint64_t copy_out(const ipc::Buffer& out, const void* data, uint64_t size);

// Appends `count` zero bytes to the raw output.
void push_zeros(ipc::Response& response, size_t count);

}  // namespace zolt::services::fs
