// The settings ports "set" and "set:sys": language codes and region, the
// firmware version record, the device nickname, a few named settings items,
// the lock-screen flag and colour set, serial number and product model.
// Every answer comes from the title profile or the fixed table below.
#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "kernel/service.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services::set {
namespace {

using ipc::Request;
using ipc::Response;

// "set": the language, region and nickname the game asks for.
class SettingsService final : public ipc::Service {
 public:
  SettingsService();

 private:
  static const Row<SettingsService> kCommands[];

  uint32_t language_code(Request& rq, Response& rs);
  uint32_t language_codes(Request& rq, Response& rs);
  uint32_t make_language_code(Request& rq, Response& rs);
  uint32_t language_code_count(Request& rq, Response& rs);
  uint32_t region_code(Request& rq, Response& rs);
  uint32_t language_codes2(Request& rq, Response& rs);
  uint32_t language_code_count2(Request& rq, Response& rs);
  uint32_t quest_flag(Request& rq, Response& rs);
  uint32_t firmware_version_for_debug(Request& rq, Response& rs);
  uint32_t device_nickname(Request& rq, Response& rs);
};

// "set:sys": the firmware, the system values and the settings table.
class SystemSettingsService final : public ipc::Service {
 public:
  SystemSettingsService();

 private:
  static const Row<SystemSettingsService> kCommands[];

  uint32_t firmware_version(Request& rq, Response& rs);
  uint32_t lock_screen_flag(Request& rq, Response& rs);
  uint32_t set_lock_screen_flag(Request& rq, Response& rs);
  uint32_t color_set_id(Request& rq, Response& rs);
  uint32_t set_color_set_id(Request& rq, Response& rs);
  uint32_t item_value_size(Request& rq, Response& rs);
  uint32_t item_value(Request& rq, Response& rs);
  uint32_t serial_number(Request& rq, Response& rs);
  uint32_t device_nickname(Request& rq, Response& rs);
  uint32_t product_model(Request& rq, Response& rs);
};

const ipc::Service::Row<SettingsService> SettingsService::kCommands[] = {
    {0, "GetLanguageCode", &SettingsService::language_code},
    {1, "GetAvailableLanguageCodes", &SettingsService::language_codes},
    {2, "MakeLanguageCode", &SettingsService::make_language_code},
    {3, "GetAvailableLanguageCodeCount", &SettingsService::language_code_count},
    {4, "GetRegionCode", &SettingsService::region_code},
    {5, "GetAvailableLanguageCodes2", &SettingsService::language_codes2},
    {6, "GetAvailableLanguageCodeCount2", &SettingsService::language_code_count2},
    {8, "GetQuestFlag", &SettingsService::quest_flag},
    {10, "GetFirmwareVersionForDebug", &SettingsService::firmware_version_for_debug},
    {11, "GetDeviceNickName", &SettingsService::device_nickname},
};

const ipc::Service::Row<SystemSettingsService> SystemSettingsService::kCommands[] = {
    {3, "GetFirmwareVersion", &SystemSettingsService::firmware_version},
    {4, "GetFirmwareVersion2", &SystemSettingsService::firmware_version},
    {7, "GetLockScreenFlag", &SystemSettingsService::lock_screen_flag},
    {8, "SetLockScreenFlag", &SystemSettingsService::set_lock_screen_flag},
    {23, "GetColorSetId", &SystemSettingsService::color_set_id},
    {24, "SetColorSetId", &SystemSettingsService::set_color_set_id},
    {37, "GetSettingsItemValueSize", &SystemSettingsService::item_value_size},
    {38, "GetSettingsItemValue", &SystemSettingsService::item_value},
    {68, "GetSerialNumber", &SystemSettingsService::serial_number},
    {77, "GetDeviceNickName", &SystemSettingsService::device_nickname},
    {79, "GetProductModel", &SystemSettingsService::product_model},
};

SettingsService::SettingsService() : Service("set") { add_cmds(this, kCommands); }
SystemSettingsService::SystemSettingsService() : Service("set:sys") { add_cmds(this, kCommands); }


constexpr const char* kSettingsTag = "set";
constexpr const char* kSysTag = "set:sys";

// Module 105.
constexpr uint32_t kResultLanguageOutOfRange = 0x4E269;
// The low nine bits carry the module and the bits above them the description: 0x65069 is 808 * 512
// + 105. put_nickname returns it when the output buffer's address is 0.
constexpr uint32_t kResultNoNicknameBuffer = 0x65069;

constexpr uint32_t kLanguageCount = 18;
// The first pair of language commands stops at 15 codes and the pair ending in 2 goes on to 18, so
// a list and its count command must use the same constant.
constexpr uint32_t kOldLanguageCount = 15;
constexpr size_t kFirmwareRecordBytes = 256;
constexpr size_t kNicknameBytes = 128;
constexpr size_t kItemNameBytes = 72;
// firmware_version repeats this version as the literal numbers 12, 1 and 0, and writes the hash
// below only beside this exact text, so the three must change together.
constexpr const char* kFallbackFirmware = "12.1.0";
constexpr const char* kFallbackFirmwareHash = "76b10c2dab7d3aa73fc162f8dff1655e6a21caf4";
constexpr const char* kSerialNumber = "ZOLT0000000000";

// Picks which field of a SettingEntry holds the value and how setting_bytes lays it out: 1 byte, 4
// bytes, or characters with their NUL.
enum class Kind : uint8_t { boolean = 0, integer = 1, text = 2 };

// One row of the settings table. A text row needs a non-null `text`, because setting_bytes calls
// strlen on it; the other kinds read `value` and leave `text` null.
struct SettingEntry {
  const char* class_name;
  const char* key;
  Kind kind;
  int32_t value;
  const char* text;
};

constexpr SettingEntry kSettings[] = {
    {"account", "na_required_for_network_service", Kind::boolean, 1, nullptr},
    {"audio", "uac_speaker_enabled", Kind::boolean, 0, nullptr},
    {"idle", "dim_level_percent_lcd", Kind::integer, 10, nullptr},
    {"capsrv", "screenshot_layerstack", Kind::text, 0, "screenshot"},
};

// System settings: the console keeps one value for every client.
std::atomic<bool> g_lock_screen{false};
std::atomic<int32_t> g_color_set{0};

using FirmwareRecord = std::array<uint8_t, kFirmwareRecordBytes>;

// Up to three '.'-separated numbers from the start of `text`; false when
// the first is missing or does not fit 32 bits in 10 digits at most.
bool parse_version(std::string_view text, uint8_t numbers[3]) {
  // Traced for "12.1.0": the passes store 12, 1 and 0, stepping over one dot after each of the
  // first two, and the third pass breaks out at the end of the text.
  size_t i = 0;
  for (int k = 0; k < 3; ++k) {
    const size_t start = i;
    while (i < text.size() && text[i] == '0') ++i;
    // Leading zeros are passed over before digits are counted, so they do not use up the ten-digit
    // limit. A lone "0" then has no counted digits and is still accepted, because i moved past
    // start.
    const size_t digits_at = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    const size_t digits = i - digits_at;
    uint64_t value = 0;
    bool valid = digits <= 10 && i > start;
    if (valid) {
      for (size_t d = digits_at; d < i; ++d) value = value * 10 + static_cast<uint64_t>(text[d] - '0');
      valid = value <= UINT32_MAX;
    }
    // A bad second or third part ends the parse but keeps what was read: "12.x" stores 12, leaves
    // the caller's other two numbers as they were and returns true.
    if (!valid) return k > 0;
    numbers[k] = static_cast<uint8_t>(value);
    if (i == text.size() || text[i] != '.' || k == 2) break;
    ++i;
  }
  return true;
}

// Appends `text` at `*at`, keeping the field's last byte for the NUL.
void put_text(FirmwareRecord& record, size_t* at, size_t field_end, std::string_view text) {
  // `*at` must be below field_end, or the unsigned subtraction wraps to a huge length. The copy
  // stops one byte short of the field's end, so the condition still holds for the next call on
  // that field.
  const size_t n = std::min(text.size(), field_end - 1 - *at);
  std::memcpy(record.data() + *at, text.data(), n);
  *at += n;
}

// Builds the record in fixed fields: the three numbers at 0x00, the platform at 0x08, the hash at
// 0x28, the version text at 0x68 and the display title at 0x80. Starting from a zeroed record
// gives each text its NUL and padding.
FirmwareRecord firmware_version() {
  std::string_view text = profile().firmware;
  uint8_t numbers[3] = {0, 0, 0};
  if (!parse_version(text, numbers)) {
    text = kFallbackFirmware;
    numbers[0] = 12, numbers[1] = 1, numbers[2] = 0;
  }
  FirmwareRecord record{};
  std::memcpy(record.data(), numbers, 3);
  record[4] = 1;  // revision major
  size_t at = 0x08;
  put_text(record, &at, 0x28, "NX");
  at = 0x28;
  if (text == kFallbackFirmware) put_text(record, &at, 0x68, kFallbackFirmwareHash);
  at = 0x68;
  put_text(record, &at, 0x80, text);
  at = 0x80;
  // These three calls share `at`, so the pieces join up: the fallback version gives 28 + 6 + 4 =
  // 38 characters. A version long enough to fill the field leaves no room for the suffix.
  put_text(record, &at, 0x100, "NintendoSDK Firmware for NX ");
  put_text(record, &at, 0x100, text);
  put_text(record, &at, 0x100, "-1.0");
  return record;
}

uint32_t put_firmware_version(Request& rq) {
  const FirmwareRecord record = firmware_version();
  rq.copy_out(0, record.data(), record.size());
  return 0;
}

void put_codes(const Request& rq, Response& rs, uint32_t maximum) {
  const ipc::Buffer out = rq.out_buffer();
  // Rounding down drops a trailing partial slot: a 100-byte buffer holds 12 codes, and a 200-byte
  // one has room for 25 but gets `maximum`. The caller is told the number written.
  const auto count = static_cast<uint32_t>(std::min<uint64_t>(out.size / 8, maximum));
  std::vector<uint8_t> slots(size_t{count} * 8, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const char* code = language_code(static_cast<Language>(i));
    std::memcpy(&slots[size_t{i} * 8], code, std::min<size_t>(std::strlen(code), 7));
  }
  out.write(0, slots.data(), slots.size());
  rs.push(count);
}

uint32_t put_nickname(Request& rq) {
  const ipc::Buffer out = rq.out_buffer();
  if (out.address == 0) return kResultNoNicknameBuffer;
  // The reply covers the smaller of the buffer and 128 bytes, zero-padded. With a 16-byte buffer,
  // at most 15 characters of the name are copied and the last byte stays NUL.
  std::vector<uint8_t> bytes(std::min<uint64_t>(out.size, kNicknameBytes), 0);
  // An empty buffer with a non-zero address is not an error, but size() - 1 would wrap below zero,
  // so the copy is skipped.
  if (!bytes.empty()) {
    const std::string& name = profile().nickname;
    std::memcpy(bytes.data(), name.data(), std::min(name.size(), bytes.size() - 1));
  }
  out.write(0, bytes.data(), bytes.size());
  return 0;
}

// Item name `n` (0 class, 1 key): input buffer n; at most 71 bytes, up to
// the first NUL.
std::string item_name(const Request& rq, size_t n) {
  // The array starts zeroed and its last byte is left out of the copy, so building the string from
  // it finds a NUL even when the guest's name has none.
  char area[kItemNameBytes] = {};
  rq.copy_in(n, area, kItemNameBytes - 1);
  return area;
}

// Linear, case-sensitive match on both names. The result points into the constant table, so
// callers may keep it and must not free it; null means no such setting.
const SettingEntry* find_setting(const std::string& class_name, const std::string& key) {
  for (const SettingEntry& e : kSettings)
    if (class_name == e.class_name && key == e.key) return &e;
  return nullptr;
}

// Both the size command and the value command go through here, so their answers agree. The text
// "screenshot" gives 11 bytes, its NUL included.
std::vector<uint8_t> setting_bytes(const SettingEntry& e) {
  switch (e.kind) {
    case Kind::boolean:
      return {static_cast<uint8_t>(e.value != 0 ? 1 : 0)};
    case Kind::integer: {
      std::vector<uint8_t> v(4);
      std::memcpy(v.data(), &e.value, 4);
      return v;
    }
    case Kind::text:
      return std::vector<uint8_t>(e.text, e.text + std::strlen(e.text) + 1);
  }
  return {};
}

uint32_t put_item_value_size(Request& rq, Response& rs) {
  const SettingEntry* e = find_setting(item_name(rq, 0), item_name(rq, 1));
  rs.push(static_cast<uint64_t>(e ? setting_bytes(*e).size() : 0));
  return 0;
}

uint32_t put_item_value(Request& rq, Response& rs) {
  const std::string class_name = item_name(rq, 0), key = item_name(rq, 1);
  const ipc::Buffer out = rq.out_buffer();
  const SettingEntry* e = find_setting(class_name, key);
  if (!e) {
    logf(LogLevel::info, kSysTag, "GetSettingsItemValue(%s!%s): no such setting in the table, answering size 0",
         class_name.c_str(), key.c_str());
    // An unknown setting clears the caller's buffer so that it does not read stale bytes as a
    // value. A buffer address of 0 makes the vector empty, whatever size was given.
    const std::vector<uint8_t> zeros(out.address != 0 ? out.size : 0, 0);
    out.write(0, zeros.data(), zeros.size());
    rs.push(uint64_t{0});
    return 0;
  }
  const std::vector<uint8_t> bytes = setting_bytes(*e);
  rs.push(out.write(0, bytes.data(), bytes.size()));
  return 0;
}

uint32_t SettingsService::language_code(Request&, Response& rs) {
  rs.push(language_code_u64(profile().language));
  return 0;
}

uint32_t SettingsService::language_codes(Request& rq, Response& rs) {
  put_codes(rq, rs, kOldLanguageCount);
  return 0;
}

uint32_t SettingsService::make_language_code(Request& rq, Response& rs) {
  const auto language = rq.arg<uint32_t>(0);
  if (language >= kLanguageCount) {
    logf(LogLevel::warning, kSettingsTag, "MakeLanguageCode(%u): out of range", language);
    return kResultLanguageOutOfRange;
  }
  rs.push(language_code_u64(static_cast<Language>(language)));
  return 0;
}

uint32_t SettingsService::language_code_count(Request&, Response& rs) {
  rs.push(kOldLanguageCount);
  return 0;
}

uint32_t SettingsService::region_code(Request&, Response& rs) {
  const auto region = static_cast<uint32_t>(profile().region);
  // Region values 0 to 5 pass through; a larger one is answered as 1, and the unsigned cast sends
  // negative values there too.
  rs.push(region < 6 ? region : 1u);
  return 0;
}

uint32_t SettingsService::language_codes2(Request& rq, Response& rs) {
  put_codes(rq, rs, kLanguageCount);
  return 0;
}

uint32_t SettingsService::language_code_count2(Request&, Response& rs) {
  rs.push(kLanguageCount);
  return 0;
}

uint32_t SettingsService::quest_flag(Request&, Response& rs) {
  rs.push(uint8_t{0});
  return 0;
}

uint32_t SettingsService::firmware_version_for_debug(Request& rq, Response&) {
  const FirmwareRecord record = firmware_version();
  // Sends just the title field, the record's last 128 bytes: 0x80 + 128 = 0x100.
  rq.copy_out(0, record.data() + 0x80, 128);
  return 0;
}

uint32_t SettingsService::device_nickname(Request& rq, Response&) { return put_nickname(rq); }

uint32_t SystemSettingsService::firmware_version(Request& rq, Response&) { return put_firmware_version(rq); }

uint32_t SystemSettingsService::lock_screen_flag(Request&, Response& rs) {
  rs.push(static_cast<uint8_t>(g_lock_screen.load() ? 1 : 0));
  return 0;
}

uint32_t SystemSettingsService::set_lock_screen_flag(Request& rq, Response&) {
  // Any non-zero byte counts as on, and lock_screen_flag later reads it back as exactly 1.
  g_lock_screen.store(rq.arg<uint8_t>(0) != 0);
  return 0;
}

uint32_t SystemSettingsService::color_set_id(Request&, Response& rs) {
  rs.push(g_color_set.load());
  return 0;
}

uint32_t SystemSettingsService::set_color_set_id(Request& rq, Response&) {
  g_color_set.store(rq.arg<int32_t>(0));
  return 0;
}

uint32_t SystemSettingsService::item_value_size(Request& rq, Response& rs) { return put_item_value_size(rq, rs); }

uint32_t SystemSettingsService::item_value(Request& rq, Response& rs) { return put_item_value(rq, rs); }

uint32_t SystemSettingsService::serial_number(Request&, Response& rs) {
  // The reply is the fixed 24-byte array, zero-filled after the serial, so kSerialNumber must stay
  // shorter than 24 characters to keep its NUL.
  char serial[24] = {};
  std::memcpy(serial, kSerialNumber, std::strlen(kSerialNumber));
  rs.push(serial);
  return 0;
}

uint32_t SystemSettingsService::device_nickname(Request& rq, Response&) { return put_nickname(rq); }

uint32_t SystemSettingsService::product_model(Request&, Response& rs) {
  rs.push(uint32_t{1});
  return 0;
}

}  // namespace

std::shared_ptr<ipc::Service> make_settings() { return std::make_shared<SettingsService>(); }
std::shared_ptr<ipc::Service> make_system_settings() { return std::make_shared<SystemSettingsService>(); }

}  // namespace zolt::services::set

namespace zolt::services {

void register_settings() {
  // The factory builds a new object for each session; what must outlast a session, the lock-screen
  // flag and colour set, sits in the file's globals.
  add("set", [] { return set::make_settings(); });
  add("set:sys", [] { return set::make_system_settings(); });
}

}  // namespace zolt::services
