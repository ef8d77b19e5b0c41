// A runtime setting declared once, as a row: section, key, type, default
// and, where its readers bound it, the range. Each area lists its rows in
// its own `<area>/keys.h`, and every reader of a key reads its row, so a key
// has one default however many places read it. A default outside its range
// does not build.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "core/config.h"

namespace zolt {

struct BoolKey {
  const char* section;
  const char* key;
  bool fallback;
};

// A number with the range its readers bound it to; open ends by default.
template <class T>
struct RangedKey {
  static constexpr T kLowest = std::numeric_limits<T>::has_infinity ? -std::numeric_limits<T>::infinity()
                                                                     : std::numeric_limits<T>::lowest();
  static constexpr T kHighest = std::numeric_limits<T>::has_infinity ? std::numeric_limits<T>::infinity()
                                                                      : std::numeric_limits<T>::max();
  consteval RangedKey(const char* s, const char* k, T f, T l = kLowest, T h = kHighest)
      : section(s), key(k), fallback(f), lo(l), hi(h) {
    if (f < l || f > h) throw "a setting's default lies outside its range";
  }
  const char* section;
  const char* key;
  T fallback;
  T lo;
  T hi;
};

using IntKey = RangedKey<int64_t>;
using RealKey = RangedKey<double>;

struct TextKey {
  const char* section;
  const char* key;
  const char* fallback;
};

// A key whose default the run decides (the game's descriptor, the caller's
// record, a preset): the row names it and, for a number, bounds it; its
// reader passes the default.
struct BoolKeyFrom {
  const char* section;
  const char* key;
};

template <class T>
struct RangedKeyFrom {
  const char* section;
  const char* key;
  T lo = RangedKey<T>::kLowest;
  T hi = RangedKey<T>::kHighest;
};

using IntKeyFrom = RangedKeyFrom<int64_t>;
using RealKeyFrom = RangedKeyFrom<double>;

struct TextKeyFrom {
  const char* section;
  const char* key;
};

// The value, as config_get_* reads it; a number outside the row's range is
// brought to its nearer end, and that is the value the log records.
inline bool setting(const BoolKey& k) { return config_get_bool(k.section, k.key, k.fallback); }
inline int64_t setting(const IntKey& k) { return config_get_int_in(k.section, k.key, k.fallback, k.lo, k.hi); }
inline double setting(const RealKey& k) { return config_get_double_in(k.section, k.key, k.fallback, k.lo, k.hi); }
inline std::string setting(const TextKey& k) { return config_get_str(k.section, k.key, k.fallback); }

// The value with this reader's default in place of the row's: a key whose
// default depends on the run, or one a reader defaults otherwise.
inline bool setting(const BoolKeyFrom& k, bool fallback) { return config_get_bool(k.section, k.key, fallback); }
inline int64_t setting(const IntKeyFrom& k, int64_t fallback) {
  return config_get_int_in(k.section, k.key, fallback, k.lo, k.hi);
}
inline double setting(const RealKeyFrom& k, double fallback) {
  return config_get_double_in(k.section, k.key, fallback, k.lo, k.hi);
}
inline std::string setting(const TextKeyFrom& k, const char* fallback) {
  return config_get_str(k.section, k.key, fallback);
}
inline int64_t setting(const IntKey& k, int64_t fallback) {
  return config_get_int_in(k.section, k.key, fallback, k.lo, k.hi);
}
inline std::string setting(const TextKey& k, const char* fallback) {
  return config_get_str(k.section, k.key, fallback);
}

// True when the environment or the file gives the key.
template <class K>
bool setting_given(const K& k) {
  return config_has(k.section, k.key);
}

}  // namespace zolt
