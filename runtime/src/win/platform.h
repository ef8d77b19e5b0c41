// What the runtime asks of its host where POSIX has no common answer: the
// running program's path, a cheap coarse clock, the host's limit on memory
// mappings, where it keeps the machine's board facts and what the processor
// offers beyond its baseline. Each has a form
// per host (platform_linux.cpp, platform_macos.cpp), built only there.
#pragma once

#include <cstdint>
#include <string>

namespace zwin {

// The running program's path, made canonical (as it stands when that
// fails); empty when the host cannot tell.
std::string executable_path();

// The folder the running program is in, "." when the host cannot tell.
inline std::string executable_folder() {
  const std::string path = executable_path();
  const size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? std::string(".") : path.substr(0, cut);
}

// Steady nanoseconds from a clock that may trail by a few milliseconds
// and costs less to read than the precise one.
int64_t coarse_now_ns();

// The host's per-process limit on memory mappings and how many the
// process holds now; false where the host sets no such limit.
bool mapping_limit(uint64_t* limit, uint64_t* in_use);

// The folder holding one file per board fact ("product_name",
// "board_vendor", ...), ending in '/'; empty where the host keeps none.
std::string board_facts_folder();

// Whether the processor has the ARMv8 SHA-256 instructions; false on others.
bool cpu_has_arm_sha256();

}  // namespace zwin
