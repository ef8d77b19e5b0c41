// Runtime settings: one string per (section, key), from ZOLT_<SECTION>_<KEY>,
// then the ini file, then the call site's default. Callable from any thread,
// also before the file is loaded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zolt {

// Replaces the table with the file's contents; a null path or an unreadable
// file empties it and returns false.
bool config_load_file(const char* path);
void config_clear();
// Inserts or replaces one value; it reports the source "ini".
void config_set(const char* section, const char* key, const char* value);

// Call sites pass string literals for section and key: the per-thread cache
// keys on the pointers.
std::string config_get_str(const char* section, const char* key, const char* fallback);
bool config_get_bool(const char* section, const char* key, bool fallback);
int64_t config_get_int(const char* section, const char* key, int64_t fallback);
double config_get_double(const char* section, const char* key, double fallback);
// As above, with the value brought into [lo, hi]; the record holds the
// value returned, so the log shows what the run used.
int64_t config_get_int_in(const char* section, const char* key, int64_t fallback, int64_t lo, int64_t hi);
double config_get_double_in(const char* section, const char* key, double fallback, double lo, double hi);

// A boolean word as config_get_bool reads it; false leaves *out alone.
bool config_parse_bool(std::string_view text, bool* out);

// True when the environment or the table holds the key, whatever its text.
bool config_has(const char* section, const char* key);
// "env", "ini" or "default".
const char* config_source(const char* section, const char* key);
// "ZOLT_" + section + "_" + key, upper-cased, other bytes turned into '_'.
std::string config_env_name(const char* section, const char* key);

// Switches the per-thread lookup cache; returns whether it is now on.
bool config_cache_env(bool enable);
// Logs every key read so far with its effective value and source.
void config_log_effective();

}  // namespace zolt
