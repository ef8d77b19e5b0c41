// What the runtime asks of its host where POSIX has no common answer: the
// running program's path, a cheap coarse clock, the host's limit on memory
// mappings, where it keeps the machine's board facts, random bytes, a
// file's birth time, sockets that are closed on exec and raise no SIGPIPE,
// and what the processor offers beyond its baseline. Each has a form per
// host (platform_linux.cpp, platform_macos.cpp), built only there.
#pragma once

#include <sys/socket.h>

#include <cstddef>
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

// Fills `out` with bytes from the host's random source; false only when
// the source fails (it never does on macOS).
bool random_bytes(void* out, size_t size);

// The birth time of a file or folder; false where the host or its file
// system keeps none.
bool birth_time(const std::string& path, int64_t* seconds, int64_t* nanoseconds);

// A socket, or accept's new one, that is closed on exec and whose sends
// raise no SIGPIPE (with kSendNoSignal), non-blocking when asked; -1 with
// errno set on failure.
int open_socket(int domain, int type, int protocol, bool nonblocking);
int accept_socket(int listener, sockaddr* address, socklen_t* length, bool nonblocking);
// The flag every send and sendto adds: a write to a closed peer then fails
// with EPIPE. MSG_NOSIGNAL on Linux; 0 on macOS, whose sockets from
// open_socket carry SO_NOSIGPIPE.
extern const int kSendNoSignal;

// Whether the processor has the ARMv8 SHA-256 instructions; false on others.
bool cpu_has_arm_sha256();

}  // namespace zwin
