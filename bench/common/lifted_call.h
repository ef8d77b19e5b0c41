// Calls a lifted (or host-replaced) function the way lifted code does:
// arguments in x0 upwards, the answer in x0, on the calling thread's one
// context. Clearing a whole 880-byte context every call would time a
// memset the game never does.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "core/ctx.h"

namespace benchcall {

inline uint64_t call(LiftedFn fn, std::initializer_list<uint64_t> args) {
  static thread_local Ctx ctx{};
  // An argument left out still reads as 0, as it did from a fresh context.
  for (int i = 0; i < 8; ++i) ctx.x[i] = 0;
  int i = 0;
  for (const uint64_t a : args) ctx.x[i++] = a;
  fn(&ctx);
  return ctx.x[0];
}

// A host pointer as a guest argument.
template <class T>
uint64_t a(T* p) {
  return reinterpret_cast<uint64_t>(p);
}

}  // namespace benchcall
