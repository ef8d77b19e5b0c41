// Player profiles: several players share one game folder, each with an
// account identity, a co-op identity and (through the account id) a save
// folder of their own. The store lives in profiles.json of the game folder;
// the active profile's identity is copied into brv.ini, where the runtime
// reads it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace launcher {

namespace fs = std::filesystem;

class AppHandle;

// The account the game's existing save belongs to; never given to a new profile.
inline constexpr std::string_view kDefaultAccountUid = "00000000000000017e3a91c45b20d6f8";
inline constexpr std::string_view kDefaultProfileId = "default";
inline constexpr std::size_t kProfileNameMaxChars = 24;

struct Profile {
  std::string id;
  std::string name;
  std::string uid;
  std::string nickname;
  std::string net_uid;
  bool operator==(const Profile&) const = default;
};

struct ProfileStore {
  std::string active;
  std::vector<Profile> profiles;  // never empty
  bool operator==(const ProfileStore&) const = default;
};

fs::path profiles_path(const fs::path& game_dir);
bool profiles_file_exists(const fs::path& game_dir);

// The store of a file text, or none when it is unusable (bad JSON, a field
// missing or not a string, text after the value, no profiles).
std::optional<ProfileStore> parse_profiles(std::string_view text);
// Two-space indentation, no line break at the end.
std::string profiles_file_text(const ProfileStore& store);
nlohmann::ordered_json to_json(const ProfileStore& store);

// The single "default" profile made from brv.ini's identity keys.
ProfileStore default_profile_store(const fs::path& game_dir);

// The stored profiles, or the default store when the file is unusable.
// Writes nothing.
ProfileStore load_profiles(const fs::path& game_dir);

// Replaces profiles.json, first keeping a copy of an unusable one.
Status save_profiles(const fs::path& game_dir, const ProfileStore& store);

// The name trimmed, or why it cannot be a profile name.
Result<std::string> check_profile_name(std::string_view name);

// The longest start of the text, in whole characters, of at most 32 bytes.
std::string clip_bytes_32(std::string_view text);

// Whether a profile other than `skip_id` has the name (ASCII case ignored).
bool profile_name_taken(const std::vector<Profile>& profiles, std::string_view name,
                        std::optional<std::string_view> skip_id = std::nullopt);

// 32 random lower-case hex digits: no zero half, not the default account,
// none of `avoid` (ASCII case ignored).
std::string new_profile_uid(const std::vector<std::string>& avoid);

const Profile* find_profile(const std::vector<Profile>& profiles, std::string_view id);

// The profile named by `active`, else the first one.
const Profile& active_profile(const ProfileStore& store);

// Brings brv.ini's account/uid, account/nickname and net/uid in line with the
// active profile; does nothing while no profiles.json exists.
Status apply_active_profile(const fs::path& game_dir);

// The save user folder named by an account id of 32 hex digits once every
// other character is dropped (as the runtime reads it: "0123...-89ab..."
// counts), or none.
std::optional<std::string> uid_user_dir_name(std::string_view uid);

// The active profile's own save user folder; none while no profiles.json
// exists or while "default" is active.
std::optional<std::string> profile_save_user_dir(const fs::path& game_dir);

// Refuses while the game runs or an update installs; else the game folder.
Result<fs::path> ensure_profiles_changeable(AppHandle& app);

// The page's profile operations on a game folder. Each answers the store
// after the change, or the text of the step that refused or failed.
Result<ProfileStore> add_profile(const fs::path& game_dir, std::string_view name);
Result<ProfileStore> rename_profile(const fs::path& game_dir, std::string_view id,
                                    std::string_view name);
Result<ProfileStore> remove_profile(const fs::path& game_dir, std::string_view id);
Result<ProfileStore> select_profile(const fs::path& game_dir, std::string_view id);

}  // namespace launcher
