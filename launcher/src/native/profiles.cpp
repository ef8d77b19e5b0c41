/*
 * Keeps the player profiles in profiles.json in the game folder and copies the active profile's
 * identity into brv.ini. Nothing is cached: a change loads the store, checks and edits it in
 * memory, and writes it back whole. Renaming, removing and selecting then apply the active
 * profile, which reads the saved file again, so the save has to come first. Without a usable file,
 * loading gives a single default profile built from brv.ini. Commands call
 * ensure_profiles_changeable before the functions that change the store.
 */
#include "native/profiles.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <system_error>

#include "base/child.h"
#include "base/fsutil.h"
#include "base/game_settings.h"
#include "base/ini.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/text.h"
#include "core/app_handle.h"
#include "core/config.h"
#include "core/guards.h"
#include "core/states.h"
#include "platform/platform.h"

namespace launcher {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kFileName = "profiles.json";

// A missing value and a blank one both come back empty, so callers need a single test.
std::string trimmed(const std::optional<std::string>& value) {
  return value ? utf8_lossy(trim_unicode(*value)) : std::string();
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Leading zeros are kept: 255 gives "00000000000000ff". Two of these must make exactly 32 digits
// for uid_user_dir_name to accept the uid. The buffer holds 16 digits and the closing null.
std::string hex16(std::uint64_t value) {
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(value));
  return out;
}

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (!platform::random_bytes(&value, sizeof value)) {
    // No random source: the clock still varies per call, and the caller
    // rejects repeats.
    value ^= static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
    // Multiplying by an odd number loses nothing modulo 2^64, so different clock values stay
    // different while small changes spread into the upper digits, from which the profile id is
    // cut.
    value *= 0x9e3779b97f4a7c15ull;
  }
  return value;
}

// Keeps a copy of an unusable profiles.json before it is replaced.
Status keep_damaged_copy(const fs::path& game_dir) {
  const std::string stamp = local_stamp(std::time(nullptr));
  std::optional<fs::path> target;
  // The first copy has no number, the next ones end in "-2", "-3" and so on up to "-1000". The
  // loop ends at the first free name, so an earlier copy is not overwritten.
  for (int n = 1; n <= 1000 && !target; ++n) {
    const std::string name = n == 1 ? std::string(kFileName) + ".damaged-" + stamp
                                    : std::string(kFileName) + ".damaged-" + stamp + "-" +
                                          std::to_string(n);
    // A dangling link takes the name too.
    if (!entry_exists(game_dir / name)) target = game_dir / name;
  }
  if (!target) return fail("Too many damaged copies of profiles.json.");
  // Copied, not moved: if the save that follows fails, the damaged file is still in its place.
  if (Status s = launcher::copy_file(profiles_path(game_dir), *target); !s) {
    return fail("profiles.json is damaged and could not be copied aside (" + s.error() +
                "), so nothing was changed.");
  }
  std::cerr << "profiles.json was damaged: a copy is kept as " << slash_path_text(*target)
            << ".\n";
  return {};
}

// The two control ranges of Unicode, 0 to 31 and 128 to 159, together with delete at 127.
bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Turns a refused ini value into a message that names the value, the key and the reason, since the
// player may have to correct the profile by hand.
Status set_identity_key(IniDoc& doc, const char* section, const char* key,
                        const std::string& value) {
  if (ini_set(doc, section, key, value)) return {};
  return fail("The profile value " + value + " cannot be written into brv.ini as " + section +
              "." + key + ": " + ini_set_problem(section, key, value).value_or("unsupported text") +
              ".");
}

}  // namespace

fs::path profiles_path(const fs::path& game_dir) { return game_dir / kFileName; }

// A folder of that name, or a path that cannot be examined, counts as no file.
bool profiles_file_exists(const fs::path& game_dir) {
  std::error_code ec;
  return fs::is_regular_file(profiles_path(game_dir), ec);
}

// All or nothing: one profile with a missing or non-text field makes the whole file unusable.
// Skipping just that entry would lose it at the next save, whereas a refused file is copied aside
// first. Keys not read here are ignored and do not survive a save.
std::optional<ProfileStore> parse_profiles(std::string_view text) {
  const json root = json_text::parse(text, nullptr, false);
  if (root.is_discarded() || !root.is_object()) return std::nullopt;
  const auto text_of = [](const json& object, const char* key) -> std::optional<std::string> {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  ProfileStore store;
  auto active = text_of(root, "active");
  const auto list = root.find("profiles");
  // An empty list is refused because active_profile falls back on the first entry. That `active`
  // names an existing profile is not required here.
  if (!active || list == root.end() || !list->is_array() || list->empty()) return std::nullopt;
  store.active = std::move(*active);
  for (const json& item : *list) {
    if (!item.is_object()) return std::nullopt;
    Profile p;
    const std::pair<const char*, std::string*> fields[] = {{"id", &p.id},
                                                           {"name", &p.name},
                                                           {"uid", &p.uid},
                                                           {"nickname", &p.nickname},
                                                           {"net_uid", &p.net_uid}};
    for (const auto& [key, target] : fields) {
      auto value = text_of(item, key);
      if (!value) return std::nullopt;
      *target = std::move(*value);
    }
    store.profiles.push_back(std::move(p));
  }
  return store;
}

// The page and profiles.json share this form, and parse_profiles must find every key written here.
// A renamed key would make existing files count as damaged.
ordered_json to_json(const ProfileStore& store) {
  ordered_json out;
  out["active"] = store.active;
  out["profiles"] = ordered_json::array();
  for (const Profile& p : store.profiles) {
    out["profiles"].push_back(ordered_json{{"id", p.id},
                                           {"name", p.name},
                                           {"uid", p.uid},
                                           {"nickname", p.nickname},
                                           {"net_uid", p.net_uid}});
  }
  return out;
}

// Bytes that are not valid UTF-8 are replaced instead of making the dump throw.
std::string profiles_file_text(const ProfileStore& store) {
  return json_text::dump(to_json(store), 2, json::error_handler_t::replace);
}

ProfileStore default_profile_store(const fs::path& game_dir) {
  const IniDoc doc = load_brv_ini(game_dir);
  Profile p;
  p.id = std::string(kDefaultProfileId);
  p.nickname = trimmed(ini_get(doc, "account", "nickname"));
  if (p.nickname.empty()) p.nickname = "Player";
  // The name is cut to the same limit that check_profile_name sets for typed names.
  p.name = take_chars(p.nickname, kProfileNameMaxChars);
  p.uid = trimmed(ini_get(doc, "account", "uid"));
  p.net_uid = trimmed(ini_get(doc, "net", "uid"));
  ProfileStore store;
  store.active = p.id;
  store.profiles.push_back(std::move(p));
  return store;
}

// Cannot fail: a missing, unreadable or damaged file gives the default store. A damaged file is
// left as it is until save_profiles replaces it.
ProfileStore load_profiles(const fs::path& game_dir) {
  if (auto bytes = read_file(profiles_path(game_dir))) {
    if (auto store = parse_profiles(*bytes)) return std::move(*store);
  }
  return default_profile_store(game_dir);
}

Status save_profiles(const fs::path& game_dir, const ProfileStore& store) {
  const std::string text = profiles_file_text(store);
  if (profiles_file_exists(game_dir)) {
    auto bytes = read_file(profiles_path(game_dir));
    // The file about to be replaced is read once more, because load_profiles does not say whether
    // it fell back to the default. If the copy cannot be made, the save stops and the old file
    // stays.
    if (!bytes || !parse_profiles(*bytes)) {
      if (Status s = keep_damaged_copy(game_dir); !s) return s;
    }
  }
  return write_file_atomic(profiles_path(game_dir), text);
}

// Returns the trimmed name, which callers must store in place of what was typed.
Result<std::string> check_profile_name(std::string_view name) {
  const std::string_view t = trim_unicode(name);
  if (t.empty()) return fail("Type a name for the profile.");
  std::size_t chars = 0;
  bool control = false;
  for (std::size_t i = 0; i < t.size();) {
    char32_t c = 0;
    // Counts characters, not bytes: "é" takes two bytes and counts once. A byte that does not
    // decode counts as one replacement character, so the loop moves forward on any input.
    std::size_t n = decode_utf8(t, i, c);
    if (n == 0) {
      c = 0xFFFD;
      n = 1;
    }
    control = control || is_control(c);
    ++chars;
    i += n;
  }
  if (chars > kProfileNameMaxChars) {
    return fail("The name can have at most " + std::to_string(kProfileNameMaxChars) +
                " characters.");
  }
  if (control) return fail("The name cannot have control characters.");
  return utf8_lossy(t);
}

// Cuts to at most 32 bytes without splitting a character. With eleven characters of three bytes
// each, `end` reaches 30 after ten; the next would make 33, so 30 bytes are kept.
std::string clip_bytes_32(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    char32_t c = 0;
    const std::size_t n = decode_utf8(text, end, c);
    const std::size_t step = n == 0 ? 1 : n;
    if (end + step > 32) break;
    end += step;
  }
  return std::string(text.substr(0, end));
}

// Case is ignored for ASCII letters alone: "Anna" clashes with "anna", but "É" does not clash with
// "é". `skip_id` lets a profile keep its own name or change only its case.
bool profile_name_taken(const std::vector<Profile>& profiles, std::string_view name,
                        std::optional<std::string_view> skip_id) {
  for (const Profile& p : profiles) {
    if (skip_id && p.id == *skip_id) continue;
    if (ascii_iequals(p.name, name)) return true;
  }
  return false;
}

// Draws until the uid is free: neither half zero, not the default account's uid, and not in
// `avoid`. Case is ignored in that comparison, as a stored uid may have capital digits.
std::string new_profile_uid(const std::vector<std::string>& avoid) {
  for (;;) {
    const std::uint64_t high = random_u64();
    const std::uint64_t low = random_u64();
    if (high == 0 || low == 0) continue;
    const std::string uid = hex16(high) + hex16(low);
    if (uid == kDefaultAccountUid) continue;
    bool taken = false;
    for (const std::string& other : avoid) taken = taken || ascii_iequals(other, uid);
    if (!taken) return uid;
  }
}

// The pointer leads into the vector, so it is void once a profile is added or removed. Ids are
// compared exactly.
const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id) {
  for (const Profile& p : profiles) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

// An `active` that names no profile falls back to the first one. The store must not be empty,
// which parse_profiles and default_profile_store both ensure. The reference lives as long as the
// store.
const Profile& active_profile(const ProfileStore& store) {
  if (const Profile* p = find_profile(store.profiles, store.active)) return *p;
  return store.profiles.front();
}

Status apply_active_profile(const fs::path& game_dir) {
  // Without a profiles.json the identity in brv.ini belongs to the player and is left alone.
  if (!profiles_file_exists(game_dir)) return {};
  const ProfileStore store = load_profiles(game_dir);
  const Profile& active = active_profile(store);
  IniDoc doc = load_brv_ini(game_dir);
  std::error_code ec;
  // A missing brv.ini is written even if no value differs, so that it exists afterwards.
  bool changed = !fs::exists(game_dir / "brv.ini", ec);
  struct Key {
    const char* section;
    const char* key;
    const std::string* value;
  };
  const Key keys[] = {{"account", "uid", &active.uid},
                      {"account", "nickname", &active.nickname},
                      {"net", "uid", &active.net_uid}};
  for (const Key& k : keys) {
    const std::string current = trimmed(ini_get(doc, k.section, k.key));
    // Values that already match are skipped, so an up-to-date brv.ini is not rewritten.
    if (current == *k.value || (current.empty() && k.value->empty())) continue;
    // Returning here leaves the file untouched: the three values are set in memory and written
    // together at the end.
    if (Status s = set_identity_key(doc, k.section, k.key, *k.value); !s) return s;
    changed = true;
  }
  if (!changed) return {};
  return write_ini_file(game_dir / "brv.ini", doc);
}

std::optional<std::string> uid_user_dir_name(std::string_view uid) {
  // The runtime reads the uid from its hex digits alone (dashes, spaces and
  // the like dropped) and saves under that id: the same rule finds its folder.
  std::string t;
  for (char c : uid) {
    if (is_hex_digit(c)) t += c;
  }
  // Dashes do not matter: a uid grouped as 8-4-4-4-12 still has 32 digits. Any other number of
  // digits has no folder name.
  if (t.size() != 32) return std::nullopt;
  // Each 16-digit half is one 64-bit number written as its little-endian bytes.
  std::string out;
  for (int half = 0; half < 2; ++half) {
    const std::string_view digits = std::string_view(t).substr(static_cast<std::size_t>(half) * 16, 16);
    // Takes the digit pairs of each half from last to first: "00112233445566778899aabbccddeeff"
    // becomes "7766554433221100ffeeddccbbaa9988".
    for (int byte = 7; byte >= 0; --byte) {
      out += ascii_lower(digits.substr(static_cast<std::size_t>(byte) * 2, 2));
    }
  }
  return out;
}

// None when there is no profiles file, when the default profile is active, or when the active uid
// does not have 32 hex digits.
std::optional<std::string> profile_save_user_dir(const fs::path& game_dir) {
  if (!profiles_file_exists(game_dir)) return std::nullopt;
  const ProfileStore store = load_profiles(game_dir);
  const Profile& active = active_profile(store);
  if (active.id == kDefaultProfileId) return std::nullopt;
  return uid_user_dir_name(active.uid);
}

Result<fs::path> ensure_profiles_changeable(AppHandle& app) {
  const char* running = "The game is running. Close it first, then change profiles.";
  const bool playing =
      app.play().status.with([](const GameStatus& s) { return s.state == "running"; });
  // Asks twice: the launcher's own status, then the running processes, which can show a game that
  // the status does not record.
  if (playing || game_process_running()) return fail(running);
  if (Status s = ensure_no_update_installing(app); !s) return fail(s.error());
  return game_dir_from_config(read_launcher_config(app).game_dir);
}

// Adds the profile without selecting it: `active` and brv.ini stay as they are.
Result<ProfileStore> add_profile(const fs::path& game_dir, std::string_view name) {
  auto checked = check_profile_name(name);
  if (!checked) return fail(checked.error());
  const std::string& clean = *checked;
  ProfileStore store = load_profiles(game_dir);
  if (profile_name_taken(store.profiles, clean)) {
    return fail("There is already a profile called " + clean + ".");
  }
  // Holds both kinds of uid, so a new one repeats neither an account uid nor a net uid.
  std::vector<std::string> avoid;
  for (const Profile& p : store.profiles) {
    avoid.push_back(p.uid);
    avoid.push_back(p.net_uid);
  }
  // The id is cut from the uid, so two uids that start alike would give one
  // id to two profiles: draw again until the id is free as well.
  std::string uid;
  std::string id;
  do {
    uid = new_profile_uid(avoid);
    // A uid starting "1a2b3c4d" gives the id "p1a2b3c4d".
    id = "p" + uid.substr(0, 8);
  } while (find_profile(store.profiles, id));
  // The net uid is drawn against the new uid as well, so the two differ.
  avoid.push_back(uid);
  const std::string net_uid = new_profile_uid(avoid);
  store.profiles.push_back(Profile{id, clean, uid, clip_bytes_32(clean), net_uid});
  if (Status s = save_profiles(game_dir, store); !s) return fail(s.error());
  return store;
}

Result<ProfileStore> rename_profile(const fs::path& game_dir, std::string_view id,
                                    std::string_view name) {
  auto checked = check_profile_name(name);
  if (!checked) return fail(checked.error());
  const std::string& clean = *checked;
  ProfileStore store = load_profiles(game_dir);
  // Passes the profile's own id, so it does not clash with itself.
  if (profile_name_taken(store.profiles, clean, id)) {
    return fail("There is already a profile called " + clean + ".");
  }
  Profile* target = nullptr;
  for (Profile& p : store.profiles) {
    if (p.id == id) {
      target = &p;
      break;
    }
  }
  if (!target) return fail("That profile does not exist.");
  // A nickname the user set apart from the name stays.
  if (target->nickname.empty() || target->nickname == clip_bytes_32(target->name)) {
    target->nickname = clip_bytes_32(clean);
  }
  target->name = clean;
  if (Status s = save_profiles(game_dir, store); !s) return fail(s.error());
  // Acts on the active profile, whichever one was renamed, and reads it from the file just saved.
  if (Status s = apply_active_profile(game_dir); !s) return fail(s.error());
  return store;
}

// Takes out the entry in the store only; no save folder is touched here.
Result<ProfileStore> remove_profile(const fs::path& game_dir, std::string_view id) {
  ProfileStore store = load_profiles(game_dir);
  if (id == kDefaultProfileId) {
    return fail("The first profile holds the existing save and cannot be removed.");
  }
  const std::size_t before = store.profiles.size();
  std::erase_if(store.profiles, [&](const Profile& p) { return p.id == id; });
  // An unchanged size means that no profile had this id.
  if (store.profiles.size() == before) return fail("That profile does not exist.");
  if (store.profiles.empty()) {
    // Only a store without its default profile gets here; the store is never empty.
    store = default_profile_store(game_dir);
  }
  // Removing the active profile hands over to the default one. If the store has no profile with
  // that id, active_profile uses the first entry.
  if (store.active == id) store.active = std::string(kDefaultProfileId);
  if (Status s = save_profiles(game_dir, store); !s) return fail(s.error());
  if (Status s = apply_active_profile(game_dir); !s) return fail(s.error());
  return store;
}

Result<ProfileStore> select_profile(const fs::path& game_dir, std::string_view id) {
  ProfileStore store = load_profiles(game_dir);
  // Checked before saving, so `active` is not set to an id that the store lacks.
  if (!find_profile(store.profiles, id)) return fail("That profile does not exist.");
  store.active = std::string(id);
  if (Status s = save_profiles(game_dir, store); !s) return fail(s.error());
  if (Status s = apply_active_profile(game_dir); !s) return fail(s.error());
  return store;
}

}  // namespace launcher
