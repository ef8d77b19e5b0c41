// A runtime setting declared once, as a row: section, key, type, default
// and, where its readers bound it, the range. Each area lists its rows in
// its own `<area>/keys.h`, and every reader of a key reads its row, so a key
// has one default however many places read it. A default outside its range
// does not build.
#pragma once

#include <algorithm>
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

struct IntKey {
  consteval IntKey(const char* s, const char* k, int64_t f, int64_t l = std::numeric_limits<int64_t>::min(),
                   int64_t h = std::numeric_limits<int64_t>::max())
      : section(s), key(k), fallback(f), lo(l), hi(h) {
    if (f < l || f > h) throw "a setting's default lies outside its range";
  }
  const char* section;
  const char* key;
  int64_t fallback;
  int64_t lo;
  int64_t hi;
};

struct RealKey {
  consteval RealKey(const char* s, const char* k, double f, double l = -std::numeric_limits<double>::infinity(),
                    double h = std::numeric_limits<double>::infinity())
      : section(s), key(k), fallback(f), lo(l), hi(h) {
    if (f < l || f > h) throw "a setting's default lies outside its range";
  }
  const char* section;
  const char* key;
  double fallback;
  double lo;
  double hi;
};

struct TextKey {
  const char* section;
  const char* key;
  const char* fallback;
};

// The value, as config_get_* reads it; a number outside the row's range is
// brought to its nearer end.
inline bool setting(const BoolKey& k) { return config_get_bool(k.section, k.key, k.fallback); }
inline int64_t setting(const IntKey& k) { return std::clamp(config_get_int(k.section, k.key, k.fallback), k.lo, k.hi); }
inline double setting(const RealKey& k) {
  const double v = config_get_double(k.section, k.key, k.fallback);
  return v < k.lo ? k.lo : v > k.hi ? k.hi : v;
}
inline std::string setting(const TextKey& k) { return config_get_str(k.section, k.key, k.fallback); }

// True when the environment or the file gives the key.
template <class K>
bool setting_given(const K& k) {
  return config_has(k.section, k.key);
}

}  // namespace zolt
