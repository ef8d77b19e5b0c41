/*
 * Resolves a setting from its environment variable, then from the ini table, then from the
 * caller's default. Every change to the table raises g_generation, which is how the per-thread
 * caches find out that their entries are stale. Typed reads share one path that looks up, parses,
 * falls back, clamps and records the value used. Those records feed the settings log, where secret
 * values are masked. One mutex guards the table, the records and the set of warnings already
 * given, and it is released before anything is logged.
 */
#include "core/config.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/config_detail.h"
#include "core/log.h"
#include "inigrammar/grammar.h"
#include "core/keys.h"

namespace zolt {
namespace {

constexpr const char* kSrcEnv = "env";
constexpr const char* kSrcIni = "ini";
constexpr const char* kSrcDefault = "default";

struct Found {
  bool found = false;
  std::string value;
  // Points at one of the constants above, so it stays valid after the Found is gone.
  const char* source = kSrcDefault;
};

struct Seen {
  std::string section;
  std::string key;
  std::string value;
  std::string source;
};

// Never destroyed: settings are read from static destructors and from threads
// that outlive main.
struct State {
  std::mutex mu;
  std::unordered_map<std::string, std::string> table;
  // Ordered by id, so the settings log comes out sorted by section and then key.
  std::map<std::string, Seen> seen;
  std::set<std::string> warned;
};

State& state() {
  static State* s = new State;
  return *s;
}

std::atomic<uint64_t> g_generation{0};
std::atomic<bool> g_cache_on{false};

const char kEmpty[] = "";

std::string_view trim(std::string_view s) { return inigrammar::trim(s, inigrammar::Blanks::ascii); }

std::string lowered(std::string_view s) { return inigrammar::ascii_lower(s); }

// Builds the one spelling under which a setting is stored: " Video " and "VSync" give "video", the
// separator, "vsync". The separator keeps "ab" + "c" apart from "a" + "bc".
std::string canon_id(std::string_view section, std::string_view key) {
  std::string id = lowered(trim(section));
  id.push_back('\x1F');
  id += lowered(trim(key));
  return id;
}

const char* nz(const char* s) { return s ? s : kEmpty; }

Found lookup(const char* section, const char* key) {
  const std::string env = config_env_name(section, key);
  // A variable that is set but empty still counts as found and hides the ini value.
  if (const char* v = std::getenv(env.c_str())) return {true, v, kSrcEnv};
  const std::string id = canon_id(section, key);
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  auto it = st.table.find(id);
  // The text is copied while the lock is held, since another thread may replace the table right
  // after.
  if (it != st.table.end()) return {true, it->second, kSrcIni};
  return {};
}

// Per-thread lookup cache, keyed on the call site's literal pointers.
struct Slot {
  const char* section_ptr = nullptr;
  const char* key_ptr = nullptr;
  std::string section;
  std::string key;
  // Generations count up from 0, so this start value makes an unused slot miss.
  uint64_t generation = UINT64_MAX;
  Found found;
};
constexpr size_t kSlots = 256;

thread_local Slot* t_cache = nullptr;
// Holds a copy of the last hit; what cache_find returns is good until this thread's next hit.
thread_local Found t_hit;

struct CacheOwner {
  std::unique_ptr<Slot[]> slots;
};
thread_local CacheOwner t_cache_owner;

// The multiplications carry the low address bits upward, and bits 32 to 39 of the mix pick one of
// the 256 slots. The mask has to agree with kSlots. Two pairs that land on the same slot simply
// evict each other.
size_t slot_index(const char* section, const char* key) {
  const uint64_t k = reinterpret_cast<uintptr_t>(key) * 0xB97F4A7C15ull;
  const uint64_t s = reinterpret_cast<uintptr_t>(section) * 0x3D27D4EB4Full;
  return static_cast<size_t>(((k ^ s) >> 32) & 0xFF);
}

const Found* cache_find(const char* section, const char* key) {
  Slot* slots = t_cache;
  if (!slots) return nullptr;
  const Slot& slot = slots[slot_index(section, key)];
  if (slot.generation != g_generation.load(std::memory_order_acquire)) return nullptr;
  if (slot.section_ptr != section || slot.key_ptr != key) return nullptr;
  // Equal pointers are not enough: a caller's buffer may hold different text at the same address,
  // so the copies are compared too.
  if (std::strcmp(slot.section.c_str(), section) != 0 || std::strcmp(slot.key.c_str(), key) != 0) return nullptr;
  t_hit = slot.found;
  return &t_hit;
}

void cache_put(const char* section, const char* key, uint64_t generation, const Found& found) {
  if (!t_cache) {
    t_cache_owner.slots = std::make_unique<Slot[]>(kSlots);
    t_cache = t_cache_owner.slots.get();
  }
  Slot& slot = t_cache[slot_index(section, key)];
  slot.section_ptr = section;
  slot.key_ptr = key;
  slot.section = section;
  slot.key = key;
  slot.generation = generation;
  slot.found = found;
}

// A later fresh read replaces the earlier record, so with two different defaults the last one used
// is shown.
void record(const char* section, const char* key, const std::string& value, const char* source) {
  State& st = state();
  std::lock_guard<std::mutex> lock(st.mu);
  st.seen[canon_id(section, key)] = Seen{section, key, value, source};
}

// The value behind one lookup; `fresh` is false for a cache hit, which is
// neither recorded nor warned about again.
const Found& get_found(const char* section, const char* key, Found& scratch, bool& fresh) {
  const bool cache_on = g_cache_on.load(std::memory_order_relaxed);
  if (cache_on) {
    if (const Found* hit = cache_find(section, key)) {
      fresh = false;
      return *hit;
    }
  }
  fresh = true;
  // Read before the lookup. If the table changes in between, the entry carries the old number and
  // misses next time; read afterwards, an old value could pass as current.
  const uint64_t gen = g_generation.load(std::memory_order_acquire);
  scratch = lookup(section, key);
  if (cache_on) cache_put(section, key, gen, scratch);
  return scratch;
}

// A value that does not parse falls back to the default; say so once per
// key and text, so a typo in brv.ini does not pass unnoticed.
void warn_unparsed(const char* section, const char* key, const Found& f, const char* type,
                   const std::string& fallback) {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    std::string id = canon_id(section, key);
    id.push_back('\x1F');
    id += f.value;
    // The rejected text is part of the id, so a new bad value for the same key is warned about
    // again.
    if (!st.warned.insert(std::move(id)).second) return;
  }
  const bool secret = config_is_secret(section, key);
  const std::string shown = secret ? "(set)" : "'" + f.value + "'";
  if (section[0] != '\0') {
    logf(LogLevel::warning, "config", "[%s] %s = %s (%s) is not a valid %s; using the default %s", section, key,
         shown.c_str(), f.source, type, fallback.c_str());
  } else {
    logf(LogLevel::warning, "config", "%s = %s (%s) is not a valid %s; using the default %s", key, shown.c_str(),
         f.source, type, fallback.c_str());
  }
}

void replace_table(std::unordered_map<std::string, std::string> table) {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // The old table ends up in the parameter and is freed after the lock is released.
    st.table.swap(table);
  }
  // Raised only after the swap; the other way round, a thread could cache an old value under the
  // new number.
  g_generation.fetch_add(1, std::memory_order_seq_cst);
}

bool is_secret_word(std::string_view w) {
  static constexpr std::string_view kWords[] = {"key", "keys", "token", "tokens", "secret", "secrets",
                                                "password", "passwords", "pass", "passwd", "passphrase", "passcode"};
  for (std::string_view s : kWords) {
    if (w == s) return true;
  }
  // Run-together names: "apikey", "authtoken", "roompassword".
  static constexpr std::string_view kTails[] = {"key", "token", "secret", "password", "passwd"};
  for (std::string_view t : kTails) {
    // This matches by ending only, so a name such as "hotkey" counts as secret too and is masked.
    if (w.size() > t.size() && w.substr(w.size() - t.size()) == t) return true;
  }
  return false;
}

// A lookup whose first reading is recorded as it stands.
const Found& get_recorded(const char* section, const char* key, Found& scratch) {
  bool fresh;
  const Found& f = get_found(section, key, scratch, fresh);
  // A setting found nowhere is recorded as empty text with the source "default".
  if (fresh) record(section, key, f.found ? f.value : std::string(), f.source);
  return f;
}

// A value that does not parse gives `fallback`; the first reading records
// the value used, after `bound` has brought it into its reader's range.
template <class T, class Parse, class Show, class Bound>
T get_typed(const char* section, const char* key, T fallback, const char* type, Parse parse, Show show,
            Bound bound) {
  section = nz(section);
  key = nz(key);
  Found scratch;
  bool fresh;
  const Found& f = get_found(section, key, scratch, fresh);
  T v = fallback;
  if (f.found && !parse(f.value, &v)) {
    // Puts the default back in case a parser wrote to v before it failed.
    v = fallback;
    if (fresh) warn_unparsed(section, key, f, type, show(fallback));
  }
  // The default is clamped too: with a range of 1 to 240, a default of 0 gives 1 and a setting of
  // 500 gives 240.
  v = bound(v);
  if (fresh) record(section, key, show(v), f.source);
  return v;
}

std::string show_int(int64_t n) { return std::to_string(n); }

std::string show_double(double d) {
  char shown[64];
  // Six significant digits, for the log and the records only; the caller gets the full value.
  std::snprintf(shown, sizeof shown, "%g", d);
  return std::string(shown);
}

template <class T>
T bounded(T v, T lo, T hi) {
  return v < lo ? lo : v > hi ? hi : v;
}

}  // namespace

std::unordered_map<std::string, std::string> config_parse_ini(std::string_view text) {
  std::unordered_map<std::string, std::string> table;
  for (inigrammar::Entry& e : inigrammar::read_entries(text, inigrammar::kBrvIni)) {
    // Joined the way canon_id does it, but without trimming or lowering here, so lookup finds an
    // entry only if read_entries delivers its names in that form.
    std::string id = std::move(e.section);
    id.push_back('\x1F');
    id += e.key;
    // When a key appears twice in a section, the later entry wins.
    table[std::move(id)] = std::move(e.value);
  }
  return table;
}

bool config_parse_bool(std::string_view text, bool* out) {
  const std::string t = lowered(trim(text));
  if (t == "1" || t == "true" || t == "yes" || t == "on") {
    *out = true;
    return true;
  }
  if (t == "0" || t == "false" || t == "no" || t == "off") {
    *out = false;
    return true;
  }
  // Any other text leaves *out untouched, and the caller falls back to its default.
  return false;
}

// Reads decimal or 0x hexadecimal with an optional minus: "-0x10" gives -16. A leading zero does
// not mean octal, so "010" is 10. A plus sign, a bare "0x" and blanks between digits are refused,
// and *out is written only on success.
bool config_parse_int(std::string_view text, int64_t* out) {
  std::string_view t = trim(text);
  bool neg = false;
  if (!t.empty() && t[0] == '-') {
    neg = true;
    t.remove_prefix(1);
  }
  unsigned base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  }
  if (t.empty()) return false;
  uint64_t v = 0;
  for (char c : t) {
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Tests for overflow before multiplying. In decimal, 1844674407370955161 may still take a 5,
    // which gives UINT64_MAX, but not a 6.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // The negative side reaches one further than the positive. That last value is given as
    // INT64_MIN directly, because its magnitude does not fit an int64_t to be negated.
    if (v > kMaxPos + 1) return false;
    *out = v == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(v);
  } else {
    if (v > kMaxPos) return false;
    *out = static_cast<int64_t>(v);
  }
  return true;
}

bool config_parse_double(std::string_view text, double* out) {
  const std::string t(trim(text));
  if (t.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(t.c_str(), &end);
  // The number must use up the whole text: "1e3" is accepted, "1.5x" is not.
  if (end != t.c_str() + t.size()) return false;
  *out = v;
  return true;
}

bool config_is_secret(const char* section, const char* key) {
  const std::string k = lowered(trim(nz(key)));
  // Account, profile and co-op ids and the room code stand for a person or a room.
  if (k == "uid" || k == "uuid" || k == "room_code") return true;
  static constexpr std::string_view kIdTails[] = {"_uid", "account_id", "profile_id", "user_id"};
  for (std::string_view t : kIdTails) {
    // Equal length is allowed, so "account_id" matches by itself as well as "my_account_id".
    if (k.size() >= t.size() && std::string_view(k).substr(k.size() - t.size()) == t) return true;
  }
  // Checks each run of letters and digits as a word: "room-pass_2" splits into "room", "pass" and
  // "2", and "pass" makes it secret. The key is already lower-case, so capitals need no test.
  size_t b = 0;
  while (b < k.size()) {
    size_t e = b;
    while (e < k.size() && ((k[e] >= 'a' && k[e] <= 'z') || (k[e] >= '0' && k[e] <= '9'))) ++e;
    if (e > b && is_secret_word(std::string_view(k).substr(b, e - b))) return true;
    b = e + 1;
  }
  (void)section;
  return false;
}

bool config_load_file(const char* path) {
  std::FILE* f = path ? std::fopen(path, "rbe") : nullptr;
  if (!f) {
    // A file that cannot be opened empties the table, so settings from an earlier load do not
    // linger.
    config_clear();
    return false;
  }
  std::string text;
  char chunk[4096];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  std::fclose(f);
  // Replaces the whole table, including values put there by config_set.
  replace_table(config_parse_ini(text));
  return true;
}

void config_clear() { replace_table({}); }

void config_set(const char* section, const char* key, const char* value) {
  State& st = state();
  {
    std::lock_guard<std::mutex> lock(st.mu);
    // An environment variable still takes precedence over this value. A null value is stored as
    // empty text, which counts as found.
    st.table[canon_id(nz(section), nz(key))] = nz(value);
  }
  g_generation.fetch_add(1, std::memory_order_seq_cst);
}

std::string config_get_str(const char* section, const char* key, const char* fallback) {
  section = nz(section);
  key = nz(key);
  Found scratch;
  bool fresh;
  const Found& f = get_found(section, key, scratch, fresh);
  std::string v = f.found ? f.value : std::string(nz(fallback));
  if (fresh) record(section, key, v, f.source);
  return v;
}

bool config_get_bool(const char* section, const char* key, bool fallback) {
  return get_typed(
      section, key, fallback, "boolean", config_parse_bool, [](bool b) { return std::string(b ? "true" : "false"); },
      [](bool b) { return b; });
}

int64_t config_get_int(const char* section, const char* key, int64_t fallback) {
  return get_typed(section, key, fallback, "integer", config_parse_int, show_int, [](int64_t n) { return n; });
}

double config_get_double(const char* section, const char* key, double fallback) {
  return get_typed(section, key, fallback, "number", config_parse_double, show_double, [](double d) { return d; });
}

int64_t config_get_int_in(const char* section, const char* key, int64_t fallback, int64_t lo, int64_t hi) {
  return get_typed(section, key, fallback, "integer", config_parse_int, show_int,
                   [lo, hi](int64_t n) { return bounded(n, lo, hi); });
}

double config_get_double_in(const char* section, const char* key, double fallback, double lo, double hi) {
  return get_typed(section, key, fallback, "number", config_parse_double, show_double,
                   [lo, hi](double d) { return bounded(d, lo, hi); });
}

bool config_has(const char* section, const char* key) {
  Found scratch;
  return get_recorded(nz(section), nz(key), scratch).found;
}

const char* config_source(const char* section, const char* key) {
  Found scratch;
  return get_recorded(nz(section), nz(key), scratch).source;
}

// Joins the names in capitals and turns every other character into an underscore: "video" and
// "frame-rate" give ZOLT_VIDEO_FRAME_RATE. Keys that differ only in punctuation therefore share
// one variable.
std::string config_env_name(const char* section, const char* key) {
  std::string name = "ZOLT_";
  if (section && section[0] != '\0') {
    name += section;
    name.push_back('_');
  }
  name += nz(key);
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      c = '_';
    }
  }
  return name;
}

bool config_cache_env(bool enable) {
  // Switched off first, so lookups from here on go to the real sources, and the raised generation
  // outdates entries from an earlier spell. While the cache is on, a changed environment variable
  // goes unnoticed until the generation moves.
  g_cache_on.store(false, std::memory_order_seq_cst);
  g_generation.fetch_add(1, std::memory_order_seq_cst);
  // Asking for the cache is not enough, as the setting must allow it too; the return value tells
  // whether it is on.
  if (enable && setting(keys::kConfigCache)) g_cache_on.store(true, std::memory_order_seq_cst);
  return g_cache_on.load(std::memory_order_seq_cst);
}

void config_log_effective() {
  std::vector<Seen> copy;
  {
    State& st = state();
    std::lock_guard<std::mutex> lock(st.mu);
    copy.reserve(st.seen.size());
    // Copied under the lock and logged after it, so slow output does not hold up other readers.
    for (const auto& [id, s] : st.seen) copy.push_back(s);
  }
  // The log goes into problem reports: never show a secret's value.
  for (Seen& s : copy) {
    // An empty secret stays empty, so the log still shows whether one was given.
    if (!s.value.empty() && config_is_secret(s.section.c_str(), s.key.c_str())) s.value = "(set)";
    if (!s.section.empty()) {
      logf(LogLevel::info, "config", "[%s] %s = %s (%s)", s.section.c_str(), s.key.c_str(), s.value.c_str(),
           s.source.c_str());
    } else {
      logf(LogLevel::info, "config", "%s = %s (%s)", s.key.c_str(), s.value.c_str(), s.source.c_str());
    }
  }
}

}  // namespace zolt
