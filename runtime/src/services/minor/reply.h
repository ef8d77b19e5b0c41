// How the minor and online ports read their requests and answer them: the
// input and output buffers a command uses, and the two answers most of their
// commands share ("accepted" and "refused").
#pragma once

#include <cstdint>

#include "kernel/service.h"

namespace zolt::services::minor {

// The first send buffer (A) when it has an address, else the first pointer
// buffer (X); null when neither exists.
const ipc::Buffer* input_buffer(const ipc::Request& request);
// The first receive buffer (B) when it has an address, else the first
// receive-list buffer (C); null when neither exists.
const ipc::Buffer* output_buffer(const ipc::Request& request);
// Zeroes the whole output buffer; a null address or zero size is left alone.
void clear_output(const ipc::Request& request);

// A handler that answers `code` with no reply data and logs a warning
// under `tag` on every call. `tag` and `name` are literals.
ipc::Service::Handler refuse(uint32_t code, const char* tag, const char* name);
// A handler that answers 0 with no reply data (a debug line under `tag`).
ipc::Service::Handler accept(const char* tag, const char* name);

}  // namespace zolt::services::minor
