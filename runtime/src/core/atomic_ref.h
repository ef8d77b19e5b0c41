// Atomic operations on a plain object another party also touches (guest
// memory, fields shared with a worker). std::atomic_ref's form, for the
// standard libraries that lack it (libc++ before 19, Apple's included).
#pragma once

#include <atomic>
#include <type_traits>

namespace zolt {

template <class T>
class AtomicRef {
  static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "AtomicRef holds integers and enums");

 public:
  explicit AtomicRef(T& object) : p_(&object) {}

  // The generic builtins: they take enums as well as integers.
  T load(std::memory_order order = std::memory_order_seq_cst) const {
    T v;
    __atomic_load(p_, &v, mo(order));
    return v;
  }
  void store(T v, std::memory_order order = std::memory_order_seq_cst) const { __atomic_store(p_, &v, mo(order)); }
  T exchange(T v, std::memory_order order = std::memory_order_seq_cst) const {
    T old;
    __atomic_exchange(p_, &v, &old, mo(order));
    return old;
  }
  bool compare_exchange_strong(T& expected, T desired, std::memory_order order = std::memory_order_seq_cst) const {
    return __atomic_compare_exchange(p_, &expected, &desired, false, mo(order), failure_mo(order));
  }
  bool compare_exchange_weak(T& expected, T desired, std::memory_order order = std::memory_order_seq_cst) const {
    return __atomic_compare_exchange(p_, &expected, &desired, true, mo(order), failure_mo(order));
  }
  T fetch_add(T v, std::memory_order order = std::memory_order_seq_cst) const
    requires std::is_integral_v<T>
  {
    return __atomic_fetch_add(p_, v, mo(order));
  }
  T fetch_sub(T v, std::memory_order order = std::memory_order_seq_cst) const
    requires std::is_integral_v<T>
  {
    return __atomic_fetch_sub(p_, v, mo(order));
  }
  T fetch_or(T v, std::memory_order order = std::memory_order_seq_cst) const
    requires std::is_integral_v<T>
  {
    return __atomic_fetch_or(p_, v, mo(order));
  }
  T fetch_and(T v, std::memory_order order = std::memory_order_seq_cst) const
    requires std::is_integral_v<T>
  {
    return __atomic_fetch_and(p_, v, mo(order));
  }

 private:
  static constexpr int mo(std::memory_order order) {
    switch (order) {
      case std::memory_order_relaxed: return __ATOMIC_RELAXED;
      case std::memory_order_consume: return __ATOMIC_CONSUME;
      case std::memory_order_acquire: return __ATOMIC_ACQUIRE;
      case std::memory_order_release: return __ATOMIC_RELEASE;
      case std::memory_order_acq_rel: return __ATOMIC_ACQ_REL;
      default: return __ATOMIC_SEQ_CST;
    }
  }
  // A failed exchange only loads: it may not release.
  static constexpr int failure_mo(std::memory_order order) {
    switch (order) {
      case std::memory_order_release: return __ATOMIC_RELAXED;
      case std::memory_order_acq_rel: return __ATOMIC_ACQUIRE;
      default: return mo(order);
    }
  }

  T* p_;
};

}  // namespace zolt
