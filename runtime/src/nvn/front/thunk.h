// How an NVN entry point's host function is called from guest code: the
// guest's 64-bit Arm procedure call rules, unpacked at build time from the
// host function's own parameter types.
//
//   integer, pointer, enum, bool  x0..x7, then the next 8-byte stack slot
//   float (double)                low 4 (8) bytes of v0..v7, then the next
//                                 stack slot, in its low bytes
//   results                       32-bit classes zero-extended into x0,
//                                 64-bit and pointers into x0, a float into
//                                 the low 4 bytes of v0 (the rest kept);
//                                 void leaves x0 as it was
//
// Guest addresses are host addresses, so pointers pass unchanged.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "core/ctx.h"

namespace zolt::nvn::front::abi {

// Set on a game thread when the entry point it runs queued the game's
// command-memory callback; the thunk then runs it before returning.
extern thread_local constinit bool t_cmdmem_pending __attribute__((tls_model("initial-exec")));
void cmdmem_run_pending(Ctx* ctx);

// Registers `fn` for the table entry `name` when its classes agree with
// the table's; a refused implementation leaves the logging stub.
bool register_checked(const char* name, void (*fn)(Ctx*), char result_class, const char* arg_classes);

namespace detail {

template <class T>
inline constexpr bool kUnsupported = false;

template <class T>
constexpr char class_of() {
  if constexpr (std::is_pointer_v<T>) {
    return 'p';
  } else if constexpr (std::is_same_v<T, float>) {
    return 'f';
  } else if constexpr (std::is_same_v<T, double>) {
    return 'd';
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return sizeof(T) <= 4 ? 'i' : 'l';
  } else {
    static_assert(kUnsupported<T>, "an NVN entry point takes pointers, integers, enums and floats only");
    return '?';
  }
}

template <class R>
constexpr char result_class() {
  if constexpr (std::is_void_v<R>) {
    return 'v';
  } else {
    return class_of<R>();
  }
}

// Where one argument lives: a general or vector register, or a stack slot.
struct Slot {
  bool vector;
  bool stack;
  uint8_t index;
};

template <size_t N>
constexpr std::array<Slot, N> locate(const std::array<char, N + 1>& classes) {
  std::array<Slot, N> slots{};
  uint8_t gp = 0, fp = 0, stack = 0;
  for (size_t i = 0; i < N; ++i) {
    const bool vector = classes[i] == 'f' || classes[i] == 'd';
    uint8_t& next = vector ? fp : gp;
    if (next < 8) {
      slots[i] = {vector, false, next++};
    } else {
      slots[i] = {vector, true, stack++};
    }
  }
  return slots;
}

template <class T, Slot S>
inline T read(const Ctx* ctx) {
  if constexpr (S.stack) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(ctx->sp + 8u * S.index), sizeof v);
    return v;
  } else if constexpr (S.vector) {
    if constexpr (std::is_same_v<T, float>) {
      return ctx->v[S.index].f32[0];
    } else {
      return ctx->v[S.index].f64[0];
    }
  } else {
    const uint64_t x = ctx->x[S.index];
    if constexpr (std::is_pointer_v<T>) {
      return reinterpret_cast<T>(x);
    } else if constexpr (std::is_same_v<T, bool>) {
      return static_cast<uint8_t>(x) != 0;
    } else {
      return static_cast<T>(x);
    }
  }
}

template <class R>
inline void put(Ctx* ctx, R r) {
  if constexpr (std::is_pointer_v<R>) {
    ctx->x[0] = reinterpret_cast<uint64_t>(r);
  } else if constexpr (std::is_same_v<R, float>) {
    ctx->v[0].f32[0] = r;
  } else if constexpr (std::is_same_v<R, double>) {
    ctx->v[0].f64[0] = r;
  } else if constexpr (std::is_same_v<R, bool>) {
    ctx->x[0] = r ? 1 : 0;
  } else if constexpr (sizeof(R) <= 4) {
    using Int = typename std::conditional_t<std::is_enum_v<R>, std::underlying_type<R>, std::type_identity<R>>::type;
    ctx->x[0] = static_cast<std::make_unsigned_t<Int>>(r);
  } else {
    ctx->x[0] = static_cast<uint64_t>(r);
  }
}

}  // namespace detail

// One instance per implemented entry point, bound at build time to its
// host function: `call` is what the guest-call registry runs.
template <auto Fn>
struct Thunk;

template <class R, class... A, R (*Fn)(A...)>
struct Thunk<Fn> {
  static constexpr char kResult = detail::result_class<R>();
  static constexpr std::array<char, sizeof...(A) + 1> kArgList = {detail::class_of<A>()..., '\0'};
  static constexpr const char* kArgs = kArgList.data();

  static void call(Ctx* ctx) {
    invoke(ctx, std::index_sequence_for<A...>{});
    if (__builtin_expect(t_cmdmem_pending, false)) cmdmem_run_pending(ctx);
  }

 private:
  static constexpr std::array<detail::Slot, sizeof...(A)> kSlots = detail::locate<sizeof...(A)>(kArgList);

  template <size_t... I>
  static void invoke(Ctx* ctx, std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
      Fn(detail::read<A, kSlots[I]>(ctx)...);
    } else {
      detail::put<R>(ctx, Fn(detail::read<A, kSlots[I]>(ctx)...));
    }
  }
};

}  // namespace zolt::nvn::front::abi

// Registers the host function named like the entry point through its thunk.
#define NVN_REGISTER(fn)                                                                            \
  ::zolt::nvn::front::abi::register_checked(#fn, &::zolt::nvn::front::abi::Thunk<&fn>::call,                     \
                                     ::zolt::nvn::front::abi::Thunk<&fn>::kResult,                        \
                                     ::zolt::nvn::front::abi::Thunk<&fn>::kArgs)
