// How the file-system proxy and its objects read their path arguments.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/service.h"
#include "services/fs/volume.h"

namespace zolt::services::fs {

// 2-6001 also answers a missing path, buffer or raw argument.
constexpr uint32_t kResultMissingArgument = kResultInvalidPath;

// The n-th (0-based) path argument, input buffer n, canonicalised into
// `out`. 0 or the failure.
uint32_t path_arg(const ipc::Request& request, size_t n, std::string* out);

}  // namespace zolt::services::fs
