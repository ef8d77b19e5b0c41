// NVN from the game's side: entry points looked up by name through
// nvnBootstrapLoader and nvnDeviceGetProcAddress, and called through
// call_indirect with the guest's calling convention, as lifted code does.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

#include "core/ctx.h"

namespace zolt::test {

// One argument: integers and pointers go to x0.., floats to v0..; past
// eight of a kind they take the next 8-byte stack slot.
struct NvnArg {
  template <class T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
  NvnArg(T v) : bits(static_cast<uint64_t>(v)) {}
  template <class T>
  NvnArg(T* p) : bits(reinterpret_cast<uint64_t>(p)) {}
  NvnArg(std::nullptr_t) {}
  NvnArg(float f) : real(true), f(f) {}

  bool real = false;
  uint64_t bits = 0;
  float f = 0;
};

// The address nvnBootstrapLoader answers for "nvnDeviceGetProcAddress",
// then the one that answers for `name` (0 when none does). `bootstrap` is
// the loader's guest address, as the game's import of it resolves.
uint64_t nvn_proc(Ctx& ctx, uint64_t bootstrap, const char* name, uint64_t device = 0);

// Calls `target` and returns x0. Stack arguments go at ctx.sp, or at a
// scratch stack of the kit's when ctx.sp is 0.
uint64_t nvn_call(Ctx& ctx, uint64_t target, std::initializer_list<NvnArg> args);
// The same, returning the float result in v0.
float nvn_call_f(Ctx& ctx, uint64_t target, std::initializer_list<NvnArg> args);

}  // namespace zolt::test
