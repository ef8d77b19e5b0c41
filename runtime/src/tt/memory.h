// Bulk reads and writes of game memory through small request files, so an
// outside tool can prepare them: peek answers one line per request line,
// poke writes address and byte pairs. Both follow pointer chains so that a
// request can name memory that moves. Every address they touch lies inside
// the guest window: the runtime's own memory is never read or rewritten.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zolt::tt::detail {

// Lines of "ADDRESS SIZE [chain...]" (hex address, 1 to 4096 bytes); each
// answer line is the bytes in hex, or "-" when the line fails.
bool peek_memory(const std::string& request_path, const std::string& answer_path, std::string* error);
// Lines of "ADDRESS [chain...]: BYTES"; a line that fails is skipped.
bool poke_memory(const std::string& path, std::string* error);
// Copies to guest memory; a fault abandons the copy, keeping what was written.
void guarded_copy(uint64_t address, const void* bytes, size_t n);

}  // namespace zolt::tt::detail
