// Helpers of the memory and information call tests: calling a handler the
// way the dispatcher does, the console model of the process, and guest
// memory outside the heap.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "core/ctx.h"
#include "core/game.h"
#include "guest/kit.h"
#include "kernel/mem.h"

namespace memsvc_test {

namespace mem = zolt::mem;

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;

// Arguments in x0 upward; the result code comes back.
inline uint32_t call(Ctx& ctx, void (*handler)(Ctx*), std::initializer_list<uint64_t> args) {
  size_t i = 0;
  for (uint64_t a : args) ctx.x[i++] = a;
  handler(&ctx);
  return static_cast<uint32_t>(ctx.x[0]);
}

// Makes the process a title of the newer console, or of the older one.
inline void use_console(bool newer) {
  static zolt::game::GameDescriptor d{};
  d.guest_base = 0x7100000000ull;
  d.newer_console = newer ? 1 : 0;
  zolt::game::set_current(&d);
}

// A committed read-write range recorded in the VM map with `state`.
inline void make_block(uint64_t addr, uint64_t size, uint32_t state, uint32_t perm = 3) {
  mem::init(mem::Config{0, true});
  if (!mem::reserve_fixed(addr, size, "test")) std::abort();
  if (!mem::commit(addr, size, mem::Prot::read_write)) std::abort();
  mem::vm_set(addr, size, state, perm);
}

inline uint8_t* at(uint64_t a) { return reinterpret_cast<uint8_t*>(a); }

}  // namespace memsvc_test
