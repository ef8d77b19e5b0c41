/*
 * Builds the answers the emulated services give about the title, the user and the console, and
 * finds the host folders they serve from. load_profile layers the settings over the title's own
 * defaults, field by field, and the load_ helpers handle the values that need parsing. Order
 * matters there: the program id comes before the save owner, and the language mask before the
 * language. profile and add_on_contents each build their result once and keep it, so later setting
 * changes do not reach them, while the folder getters and program_id_now read the settings on each
 * call.
 */
#include "services/profile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "core/game.h"
#include "core/hostdetect.h"
#include "core/log.h"
#include "inigrammar/grammar.h"
#include "services/keys.h"
#include "win/file.h"
#include "win/host.h"
#include "win/platform.h"

namespace zolt::services {
namespace {

using ull = unsigned long long;

// The row number is the language value: parse_language casts it to Language and language_code
// indexes by it. A new language must take the same position here as in the enum.
struct LangRow {
  const char* name;
  const char* code;
};

// Indexed by the language value.
constexpr LangRow kLangs[] = {
    {"Japanese", "ja"},
    {"AmericanEnglish", "en-US"},
    {"French", "fr"},
    {"German", "de"},
    {"Italian", "it"},
    {"Spanish", "es"},
    {"Chinese", "zh-CN"},
    {"Korean", "ko"},
    {"Dutch", "nl"},
    {"Portuguese", "pt"},
    {"Russian", "ru"},
    {"Taiwanese", "zh-TW"},
    {"BritishEnglish", "en-GB"},
    {"CanadianFrench", "fr-CA"},
    {"LatinAmericanSpanish", "es-419"},
    {"SimplifiedChinese", "zh-Hans"},
    {"TraditionalChinese", "zh-Hant"},
    {"BrazilianPortuguese", "pt-BR"},
};
constexpr uint32_t kLangCount = sizeof(kLangs) / sizeof(kLangs[0]);

// Text of nothing but blanks gives an empty string. The casts to unsigned char matter because
// isspace is undefined for negative char values, which bytes above 0x7F can be.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decides whether a setting is parsed as a number or looked up as a name. A sign is no digit, so
// "-1" counts as a name.
bool starts_with_digit(const std::string& s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])); }

// The whole text as a number with automatic base; false when anything is left over.
bool parse_unsigned(const std::string& s, uint64_t& out) {
  // strtoull sets errno on overflow but never clears it, so an old error would otherwise reject a
  // good number. Base 0 reads "0x10" as 16 and "010" as 8; "12ab" fails on the leftover text and
  // leaves the output unchanged.
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

bool parse_signed(const std::string& s, int64_t& out) {
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (errno != 0 || end == s.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// Passes the field's present value as the fallback, so a title default stands where no setting
// replaces it. The value travels as int64_t and is cast back to the field's type.
template <class T>
T profile_int(const IntKeyFrom& k, T current) {
  return static_cast<T>(setting(k, static_cast<int64_t>(current)));
}

TitleProfile with_title_defaults() {
  TitleProfile p;
  auto* fill = game::info().title_defaults;
  if (fill) fill(p);
  // 2 is bit 1, American English. A mask of 0 would support no language at all, so a title that
  // leaves it unset gets this one.
  if (!fill || p.supported_languages == 0) p.supported_languages = 2;
  return p;
}

// Takes a number as the mask itself or a comma list of names and codes: "en-US, fr" sets bits 1
// and 2, which makes 6. Unknown names are skipped, and a list without one known name keeps the
// title's mask.
void load_supported_languages(TitleProfile& p) {
  const std::string text = trim(setting(keys::kTitleSupportedLanguages));
  if (text.empty()) return;
  if (starts_with_digit(text)) {
    uint64_t v = 0;
    if (parse_unsigned(text, v)) p.supported_languages = static_cast<uint32_t>(v);
    return;
  }
  uint32_t mask = 0;
  size_t start = 0;
  while (start <= text.size()) {
    // Without a further comma this is the text's length, so start moves one past the end and the
    // loop stops. After a trailing comma one empty piece is still read, which parse_language
    // rejects.
    const size_t comma = std::min(text.find(',', start), text.size());
    Language lang{};
    if (parse_language(text.substr(start, comma - start), lang)) mask |= 1u << static_cast<uint32_t>(lang);
    start = comma + 1;
  }
  if (mask != 0) p.supported_languages = mask;
}

Language host_language(const char** source) {
  // A Windows language id holds the primary language in its low 10 bits and the sublanguage above
  // them. 0x0C0C splits into primary 0x0C and sub 3, Canadian French; 0x0409 into 0x09 and 1,
  // American English.
  const WORD id = GetUserDefaultUILanguage();
  const uint32_t primary = id & 0x3FF, sub = id >> 10;
  *source = "Windows";
  switch (primary) {
    case 0x04: return (sub == 1 || sub == 3 || sub == 5) ? Language::TraditionalChinese : Language::SimplifiedChinese;
    case 0x07: return Language::German;
    case 0x09: return (sub == 1 || sub == 4) ? Language::AmericanEnglish : Language::BritishEnglish;
    case 0x0A: return (sub == 1 || sub == 3) ? Language::Spanish : Language::LatinAmericanSpanish;
    case 0x0C: return sub == 3 ? Language::CanadianFrench : Language::French;
    case 0x10: return Language::Italian;
    case 0x11: return Language::Japanese;
    case 0x12: return Language::Korean;
    case 0x13: return Language::Dutch;
    case 0x16: return sub == 1 ? Language::BrazilianPortuguese : Language::Portuguese;
    case 0x19: return Language::Russian;
    default: break;
  }
  *source = "default";
  return Language::AmericanEnglish;
}

// The language the title's mask also allows, when the candidate itself is not.
bool sister_language(Language lang, Language& out) {
  // Each pair works in both directions. A host set to simplified Chinese yields value 15; a title
  // whose mask has just bit 6 is then given Chinese instead of falling back to English.
  static constexpr std::pair<Language, Language> kSisters[] = {
      {Language::AmericanEnglish, Language::BritishEnglish},
      {Language::French, Language::CanadianFrench},
      {Language::Spanish, Language::LatinAmericanSpanish},
      {Language::Chinese, Language::SimplifiedChinese},
      {Language::Taiwanese, Language::TraditionalChinese},
      {Language::Portuguese, Language::BrazilianPortuguese},
  };
  for (const auto& [a, b] : kSisters) {
    if (lang == a) {
      out = b;
      return true;
    }
    if (lang == b) {
      out = a;
      return true;
    }
  }
  return false;
}

// controls.ini's [tweaks] language, read by the rules play mode reads that
// file with (the last line of a key wins, an inline comment is cut), so the
// game and the settings page never see two languages.
std::string controls_language(const char* path) {
  std::FILE* f = std::fopen(zwin::fix_path(path).c_str(), "rbe");
  if (!f) return {};
  std::string text;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
  std::fclose(f);
  // A UTF-8 byte order mark would otherwise stand in front of the file's first line and become
  // part of it.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::string value;
  if (!inigrammar::find(text, inigrammar::kControlsIni, "tweaks", "language", &value)) return {};
  // The classic profile call this replaces gave at most 63 bytes.
  if (value.size() > 63) value.resize(63);
  return value;
}

// Tries the [system] setting, then controls.ini, then the host's language, and fits the result to
// the title's mask. The mask must therefore be final before this runs.
void load_language(TitleProfile& p) {
  std::string text = trim(setting(keys::kSystemLanguage));
  const char* source = "[system] language";
  if (text.empty() || lower(text) == "auto") {
    const std::string controls = setting(keys::kPlayControlsForLanguage);
    char full[1024];
    const DWORD n = GetFullPathNameA(controls.c_str(), sizeof(full), full, nullptr);
    text.clear();
    // On success n is the path length without the terminator; a buffer that is too small returns
    // the size needed instead, and 0 means failure. In both of those cases the text stays empty
    // and the host decides.
    if (n > 0 && n < sizeof(full)) text = trim(controls_language(full));
    source = "controls.ini [tweaks] language";
  }
  const bool given = !text.empty() && lower(text) != "auto";
  Language candidate = Language::AmericanEnglish;
  const bool parsed = given && parse_language(text, candidate);
  // Also covers "auto" in controls.ini. host_language overwrites the source as well, so the log
  // lines name where the language in use came from, not the rejected text.
  if (!parsed) candidate = host_language(&source);

  auto supported = [&](Language l) { return (p.supported_languages >> static_cast<uint32_t>(l)) & 1u; };
  Language sister{};
  // With mask 2 and a British English host, bit 12 is clear, but the sister American English has
  // bit 1 set and is chosen. American English is also the last resort, whatever the mask holds.
  if (supported(candidate)) {
    p.language = candidate;
  } else if (sister_language(candidate, sister) && supported(sister)) {
    p.language = sister;
  } else {
    p.language = Language::AmericanEnglish;
  }
  if (given && !parsed) {
    logf(LogLevel::warning, "services", "language '%s' is not a language name; using %s", text.c_str(), source);
  }
  logf(LogLevel::info, "services", "language %s (from %s)", language_code(p.language), source);
}

// Empty text and unknown names leave the region as it was. Names match in any case, so "USA" gives
// 1; text starting with a digit is used as the region number itself.
void load_region(TitleProfile& p) {
  const std::string text = lower(trim(setting(keys::kSystemRegion)));
  if (text.empty()) return;
  if (starts_with_digit(text)) {
    int64_t v = 0;
    if (parse_signed(text, v)) p.region = static_cast<int32_t>(v);
    return;
  }
  static constexpr std::pair<const char*, int32_t> kRegions[] = {
      {"japan", 0},     {"usa", 1},   {"us", 1},    {"europe", 2}, {"australia", 3},
      {"hongkong", 4},  {"taiwan", 4}, {"korea", 4}, {"hongkongtaiwankorea", 4}, {"china", 5},
  };
  for (const auto& [name, value] : kRegions) {
    if (text == name) p.region = value;
  }
}

void load_operation_mode(TitleProfile& p) {
  const std::string mode = lower(setting(keys::kAmOperationMode));
  const char* detail = "";
  if (mode == "auto") {
    const bool handheld = host_is_handheld();
    p.docked = !handheld;
    detail = handheld ? ", a handheld" : ", not a handheld";
  } else {
    // Anything other than "auto" and "handheld" means docked, an empty setting included.
    p.docked = mode != "handheld";
  }
  logf(LogLevel::info, "am", "operation mode: %s ([am] operation_mode = %s%s)", p.docked ? "docked" : "handheld",
       mode.c_str(), detail);
}

void load_uid(TitleProfile& p) {
  std::string digits;
  // Separators are dropped, so an id written with dashes works. Exactly 32 hex digits must remain,
  // 16 for each word; a "0x" prefix adds its 0 as a 33rd digit, and the default id then stays.
  for (char c : setting(keys::kAccountUid)) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  if (digits.size() != 32) return;
  p.uid[0] = std::strtoull(digits.substr(0, 16).c_str(), nullptr, 16);
  p.uid[1] = std::strtoull(digits.substr(16).c_str(), nullptr, 16);
}

TitleProfile load_profile() {
  TitleProfile p = with_title_defaults();
  const uint64_t owner_from_defaults = p.save_owner_id;

  p.program_id = profile_int(keys::kTitleProgramId, p.program_id);
  // The process id wins over the title id. It must be settled before the save owner is loaded,
  // which falls back to the program id when the title defaults name no owner. program_id_now
  // repeats this precedence, so change both together.
  if (setting_given(keys::kProcessProgramId)) p.program_id = profile_int<uint64_t>(keys::kProcessProgramId, 0);
  p.name = setting(keys::kTitleName, p.name.c_str());
  p.display_version = setting(keys::kTitleDisplayVersion, p.display_version.c_str());
  load_supported_languages(p);
  p.save_owner_id = profile_int(keys::kTitleSaveOwnerId, owner_from_defaults ? owner_from_defaults : p.program_id);

  p.account_save_size = profile_int(keys::kTitleAccountSaveSize, p.account_save_size);
  p.account_save_journal = profile_int(keys::kTitleAccountSaveJournal, p.account_save_journal);
  p.device_save_size = profile_int(keys::kTitleDeviceSaveSize, p.device_save_size);
  p.device_save_journal = profile_int(keys::kTitleDeviceSaveJournal, p.device_save_journal);
  p.cache_save_size = profile_int(keys::kTitleCacheSaveSize, p.cache_save_size);
  p.cache_save_journal = profile_int(keys::kTitleCacheSaveJournal, p.cache_save_journal);
  p.main_thread_stack = profile_int(keys::kTitleMainThreadStack, p.main_thread_stack);
  p.main_thread_priority = profile_int(keys::kTitleMainThreadPriority, p.main_thread_priority);
  p.main_thread_core = profile_int(keys::kTitleMainThreadCore, p.main_thread_core);
  p.system_resource_size = profile_int(keys::kTitleSystemResourceSize, p.system_resource_size);

  load_language(p);
  load_region(p);
  p.firmware = setting(keys::kSystemFirmware, p.firmware.c_str());
  p.nickname = setting(keys::kSystemNickname, p.nickname.c_str());
  load_operation_mode(p);
  p.account_nickname = setting(keys::kAccountNickname, p.account_nickname.c_str());
  load_uid(p);
  return p;
}

// With exactly 16 hex digits, the strtoull call in scan_add_ons can neither overflow a 64-bit id
// nor stop early.
bool is_hex16(const std::string& s) {
  return s.size() == 16 && std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

std::vector<AddOnContent> scan_add_ons() {
  namespace fs = std::filesystem;
  std::vector<AddOnContent> list;
  const std::string dir = setting(keys::kFsAocDir);
  if (dir.empty()) return list;
  const uint64_t base = profile().program_id + 0x1000;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A separate error code keeps one unreadable entry from ending the scan, since the loop runs
    // on ec.
    std::error_code entry_ec;
    if (!is_hex16(name) || !fs::is_directory(it->path() / "romfs", entry_ec)) continue;
    const uint64_t id = std::strtoull(name.c_str(), nullptr, 16);
    // The id must lie in the 4096 ids from the base, the base itself excluded. With a base ending
    // in 1000, an id ending in 1001 is add-on 1, while 2001 masks to 2000 and is ignored. This
    // relies on a program id whose low 12 bits are zero.
    if (id == base || (id & ~uint64_t{0xFFF}) != base) {
      logf(LogLevel::warning, "aoc", "[fs] aoc_dir: %s is not an add-on of this title (base id 0x%016llX): ignored",
           name.c_str(), static_cast<ull>(base));
      continue;
    }
    list.push_back({id, static_cast<uint32_t>(id - base), (it->path() / "romfs").string()});
  }
  // Set when the folder cannot be opened or when a later step fails; add-ons found before the
  // failure stay in the list.
  if (ec) logf(LogLevel::warning, "aoc", "[fs] aoc_dir '%s' cannot be read: %s", dir.c_str(), ec.message().c_str());
  // Directory iteration has no defined order, so the sort gives callers the same sequence on each
  // run.
  std::sort(list.begin(), list.end(), [](const AddOnContent& a, const AddOnContent& b) { return a.id < b.id; });
  for (const AddOnContent& a : list) {
    logf(LogLevel::info, "aoc", "add-on content %d (0x%016llX) installed from %s", static_cast<int>(a.index),
         static_cast<ull>(a.id), a.path.c_str());
  }
  return list;
}

}  // namespace

uint64_t default_program_id() { return with_title_defaults().program_id; }

const TitleProfile& profile() {
  // Concurrent first callers wait for the one build; later reads take no lock.
  static const TitleProfile* const built = new TitleProfile(load_profile());  // lives until the process ends
  return *built;
}

// Usable without building the profile, and unlike it follows the settings at the time of the call.
uint64_t program_id_now() {
  if (setting_given(keys::kProcessProgramId)) return profile_int<uint64_t>(keys::kProcessProgramId, 0);
  return profile_int(keys::kTitleProgramId, default_program_id());
}

const char* language_code(Language language) {
  const uint32_t v = static_cast<uint32_t>(language);
  return v < kLangCount ? kLangs[v].code : "en-US";
}

uint64_t language_code_u64(Language language) {
  const char* code = language_code(language);
  uint64_t packed = 0;
  // "en-US" packs to 0x53552D6E65, with 'e' (0x65) in the lowest byte. The longest code in the
  // table has 7 characters, so the top byte is 0 and the text stays terminated in memory on a
  // little-endian host.
  for (int i = 0; i < 8 && code[i]; ++i) packed |= static_cast<uint64_t>(static_cast<uint8_t>(code[i])) << (8 * i);
  return packed;
}

// Compares against the name and the code of each row, so "French" and "fr" both give value 2.
// Numbers such as "2" are not accepted.
bool parse_language(const std::string& text, Language& out) {
  const std::string t = lower(trim(text));
  for (uint32_t v = 0; v < kLangCount; ++v) {
    if (t == lower(kLangs[v].name) || t == lower(kLangs[v].code)) {
      out = static_cast<Language>(v);
      return true;
    }
  }
  return false;
}

std::string romfs_dir() { return setting(keys::kFsRomfs); }

std::string romfs_base_dir() { return setting(keys::kFsRomfsBase); }

std::string romfs_mod_dir() { return setting(keys::kFsRomfsMod); }

std::string save_dir() {
  std::string dir = setting(keys::kFsSaveDir);
  if (!dir.empty()) return dir;
  const char* folder = game::info().product_folder;
  // A null or empty product folder falls back to "zolt", so the path never gets an empty component
  // here. The function just builds the path; it creates no folder.
  const std::string product = folder && *folder ? folder : "zolt";
  return zwin::user_data_folder() + "/" + product + "/save";
}

const std::vector<AddOnContent>& add_on_contents() {
  // The first call scans the folder and builds the profile if nothing has yet; add-ons copied in
  // later are not seen. The list is never deleted, so references stay valid while other statics
  // are destroyed at exit.
  static const std::vector<AddOnContent>* const list = new std::vector<AddOnContent>(scan_add_ons());
  return *list;
}

}  // namespace zolt::services
