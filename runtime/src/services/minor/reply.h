// How the minor and online ports read their requests and answer them: the
// input and output buffers a command uses, and the two answers most of their
// commands share ("accepted" and "refused").
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/service.h"

namespace zolt::services::minor {

// Send buffer (A) `index` when it has an address, else pointer buffer (X)
// `index`; null when neither exists.
const ipc::Buffer* input_buffer(const ipc::Request& request, size_t index = 0);
// Receive buffer (B) `index` when it has an address, else receive-list
// buffer (C) `index`; null when neither exists.
const ipc::Buffer* output_buffer(const ipc::Request& request, size_t index = 0);
// Zeroes the whole output buffer; a null address or zero size is left alone.
void clear_output(const ipc::Request& request);
// Zeroes the first min(limit, size) bytes of the output buffer; the count.
uint64_t zero_output(const ipc::Request& request, uint64_t limit);
// Copies min(size, buffer size) bytes of `data` to the start of output
// buffer `index`; the count written (0 without a buffer).
uint64_t write_output(const ipc::Request& request, const void* data, uint64_t size, size_t index = 0);
// The input buffer copied unchanged into the output buffer, cut to its
// size; the count written.
uint64_t copy_input_to_output(const ipc::Request& request);

// A handler that answers `code` with no reply data and logs a warning
// under `tag` on every call. `tag` and `name` are literals.
ipc::Service::Handler refuse(uint32_t code, const char* tag, const char* name);
// A handler that answers 0 with no reply data (a debug line under `tag`).
ipc::Service::Handler accept(const char* tag, const char* name);

// A handler that answers `value` as its raw reply.
template <class T>
ipc::Service::Handler reply_value(T value) {
  return [value](ipc::Request&, ipc::Response& rs) {
    rs.push(value);
    return 0u;
  };
}

}  // namespace zolt::services::minor
