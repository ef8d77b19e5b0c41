// The host's page, at least the guest's 4 KiB: the least that can be made
// unreadable or read-only alone. A 4 KiB page that shares a larger host
// page with a readable or writable one reads as readable or writable, and a
// decommitted one reads zeros.
#pragma once

#include <algorithm>
#include <cstdint>

#include "kernel/mem.h"

namespace zolt::test {

inline uint64_t host_page() { return std::max<uint64_t>(0x1000, mem::host_page_size()); }

}  // namespace zolt::test
