// How a supervisor call's handler is called: a plain function with typed
// parameters, unpacked at build time from its own signature (as the NVN
// entry points are), so no handler reads or writes the registers by hand.
//
//   input at position i    x[i]; integers and enums cut to their width,
//                          bool from the low byte, pointers as they are
//   Out<T>& at position i  reads nothing (the slot the console's own
//                          wrapper fills with the output's address); the
//                          k-th Out, when the handler set it, goes into
//                          x[1 + k]: signed values sign-extended, others
//                          zero-extended; one left unset keeps the register
//   Ctx*                   the calling thread's context; takes no slot
//   result                 x0, zero-extended (a result code) or whole
//                          (64-bit); void leaves x0 as it was
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/ctx.h"

namespace zolt::kernel {

// One result a supervisor call hands back in a register after x0.
template <class T>
struct Out {
  Out& operator=(T v) {
    value = v;
    set = true;
    return *this;
  }
  T value{};
  bool set = false;
};

namespace svc_detail {

template <class T>
struct IsOut : std::false_type {};
template <class T>
struct IsOut<Out<T>> : std::true_type {};

template <class T>
inline constexpr bool kTakesSlot = !IsOut<T>::value && !std::is_same_v<T, Ctx*>;

template <class T>
inline uint64_t to_reg(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<uint64_t>(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return to_reg(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <class T>
inline T from_reg(const Ctx* ctx, size_t slot) {
  if constexpr (IsOut<T>::value) {
    return T{};
  } else if constexpr (std::is_same_v<T, Ctx*>) {
    return const_cast<Ctx*>(ctx);
  } else if constexpr (std::is_pointer_v<T>) {
    return reinterpret_cast<T>(ctx->x[slot]);
  } else if constexpr (std::is_same_v<T, bool>) {
    return static_cast<uint8_t>(ctx->x[slot]) != 0;
  } else {
    return static_cast<T>(ctx->x[slot]);
  }
}

// For each parameter: its register slot, and for an Out its result register.
template <class... A>
struct Layout {
  static constexpr size_t kCount = sizeof...(A);
  static constexpr bool kOut[kCount + 1] = {IsOut<A>::value..., false};
  static constexpr bool kSlot[kCount + 1] = {kTakesSlot<A>..., false};

  static constexpr size_t slot(size_t i) {
    size_t s = 0;
    for (size_t k = 0; k < i; ++k) s += (kOut[k] || kSlot[k]) ? 1 : 0;
    return s;
  }
  static constexpr size_t result_reg(size_t i) {
    size_t n = 1;
    for (size_t k = 0; k < i; ++k) n += kOut[k] ? 1 : 0;
    return n;
  }
};

template <size_t Reg, class T>
inline void put_out(Ctx* ctx, const T& arg) {
  if constexpr (IsOut<T>::value) {
    static_assert(Reg < 8, "a supervisor call returns at most seven values after its result");
    if (arg.set) ctx->x[Reg] = to_reg(arg.value);
  }
}

template <class R>
inline void put_result(Ctx* ctx, R r) {
  if constexpr (std::is_integral_v<R> && sizeof(R) <= 4) {
    ctx->x[0] = static_cast<std::make_unsigned_t<R>>(r);
  } else {
    ctx->x[0] = to_reg(r);
  }
}

}  // namespace svc_detail

// One instance per handler, bound at build time: `call` is the entry the
// dispatch table holds.
template <auto Fn>
struct SvcThunk;

template <class R, class... A, R (*Fn)(A...)>
struct SvcThunk<Fn> {
  static void call(Ctx* ctx) { invoke(ctx, std::index_sequence_for<A...>{}); }

 private:
  using L = svc_detail::Layout<std::remove_cvref_t<A>...>;

  template <size_t... I>
  static void invoke(Ctx* ctx, std::index_sequence<I...>) {
    std::tuple<std::remove_cvref_t<A>...> args{svc_detail::from_reg<std::remove_cvref_t<A>>(ctx, L::slot(I))...};
    if constexpr (std::is_void_v<R>) {
      Fn(std::get<I>(args)...);
    } else {
      const R r = Fn(std::get<I>(args)...);
      svc_detail::put_result<R>(ctx, r);
    }
    (svc_detail::put_out<L::result_reg(I)>(ctx, std::get<I>(args)), ...);
  }
};

}  // namespace zolt::kernel

// Defines the supervisor-call entry `entry` (a void(Ctx*)) over the typed
// handler `typed`.
#define ZOLT_SVC_ENTRY(entry, typed) \
  void entry(Ctx* ctx) { ::zolt::kernel::SvcThunk<&typed>::call(ctx); }
