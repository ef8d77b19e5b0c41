// The title profile: the per-title answers of the emulated services, built
// once from built-in defaults, the game's title defaults and the settings;
// the console's languages; the host folders the file system serves from.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zolt::services {

// The console's language values.
enum class Language : uint32_t {
  Japanese = 0,
  AmericanEnglish = 1,
  French = 2,
  German = 3,
  Italian = 4,
  Spanish = 5,
  Chinese = 6,
  Korean = 7,
  Dutch = 8,
  Portuguese = 9,
  Russian = 10,
  Taiwanese = 11,
  BritishEnglish = 12,
  CanadianFrench = 13,
  LatinAmericanSpanish = 14,
  SimplifiedChinese = 15,
  TraditionalChinese = 16,
  BrazilianPortuguese = 17,
};

struct TitleProfile {
  uint64_t program_id = 0;
  std::string name;
  std::string display_version;
  uint32_t supported_languages = 0;  // bit n: the language of value n
  uint64_t save_owner_id = 0;
  // Sizes in bytes with which save data is created; 0: the title has none.
  int64_t account_save_size = 0;
  int64_t account_save_journal = 0;
  int64_t device_save_size = 0;
  int64_t device_save_journal = 0;
  int64_t cache_save_size = 0;
  int64_t cache_save_journal = 0;
  uint64_t main_thread_stack = 1048576;
  int32_t main_thread_priority = 44;
  int32_t main_thread_core = 0;
  uint64_t system_resource_size = 0;
  Language language = Language::AmericanEnglish;
  int32_t region = 1;  // 0 Japan, 1 USA, 2 Europe, 3 Australia, 4 Hong Kong/Taiwan/Korea, 5 China
  std::string firmware = "12.1.0";
  std::string nickname = "zolt";
  bool docked = true;
  std::string account_nickname = "Player";
  uint64_t uid[2] = {1, 0x7a6f6c7475736572ull};  // first word at the lower address
};

// One installed add-on content.
struct AddOnContent {
  uint64_t id = 0;
  uint32_t index = 0;  // id minus the title's add-on base id
  std::string path;    // its RomFS folder
};

// The process-wide profile, built on first use; callers only read it.
const TitleProfile& profile();
// The program id that the game's title defaults give; 0 without them.
uint64_t default_program_id();
// [process] program_id when set, else [title] program_id over the game's
// default; builds no profile.
uint64_t program_id_now();

// The console's code for `language` ("en-US" for unknown values).
const char* language_code(Language language);
// The code packed as the console returns it: character i in byte i.
uint64_t language_code_u64(Language language);
// A language name or code in any case, blanks around it allowed; false
// (and `out` unchanged) when it names none.
bool parse_language(const std::string& text, Language& out);

// [fs] romfs, default "game/romfs": a folder or a game package.
std::string romfs_dir();
// [fs] romfs_base, default empty: the base game's layer under an update.
std::string romfs_base_dir();
// [fs] romfs_mod, default empty: a mod layer on top.
std::string romfs_mod_dir();
// The root folder of all save data: [fs] save_dir, else the per-user
// application-support folder of the game.
std::string save_dir();
// The add-ons installed under [fs] aoc_dir, sorted by id; built once.
const std::vector<AddOnContent>& add_on_contents();

}  // namespace zolt::services
