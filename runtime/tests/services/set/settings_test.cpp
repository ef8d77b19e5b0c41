// The settings ports as the game asks them: language codes and region, the
// firmware version record from the profile's firmware text, the nickname,
// the settings items table, and the values the game may set. Every case
// runs in a process of its own, so the profile is built from its settings.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../fs/fsp_test_util.h"
#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "guest/watched_buffer.h"
#include "kernel/mem.h"
#include "services/services.h"

namespace {

using fsp_test::guest_bytes;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// A byte that still holds this value after a call was not touched by the service. It differs from
// 0, so a zero-padded field can be told apart from one left alone.
constexpr uint8_t kFill = 0xEE;

// Registers the settings ports in this process and opens one session on "set" and one on
// "set:sys". Tests that change the profile call config_set before building this, so the values are
// in place by the time of registration.
struct Ports {
  Ports() {
    // Registration comes before the two lookups, which find the ports by name.
    zolt::services::register_settings();
    set = client.service("set");
    sys = client.service("set:sys");
  }
  IpcReply send(uint32_t session, const IpcRequest& request) {
    // Checks that the message was delivered and that the reply parsed, but leaves the service's
    // own result code to the caller, so tests for refusals can use it too. The checks are EXPECT
    // because gtest's ASSERT macros return without a value and cannot be used in a function that
    // returns one.
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  IpcClient client;
  uint32_t set = 0;
  uint32_t sys = 0;
};

// Guest memory of `size` bytes filled with kFill.
uint64_t filled(size_t size) {
  const std::vector<uint8_t> bytes(size, kFill);
  return guest_bytes(bytes.data(), bytes.size());
}

// Guest addresses are read directly as host pointers. The bytes are copied out, so a later call
// that writes guest memory does not change what was captured.
std::vector<uint8_t> bytes_at(uint64_t address, size_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(address);
  return std::vector<uint8_t>(p, p + size);
}

// Reads up to the first NUL but stops at the field's end, so a field without a terminator gives
// `field` characters instead of running into the next one.
std::string text_at(uint64_t address, size_t field) {
  const auto* p = reinterpret_cast<const char*>(address);
  return std::string(p, strnlen(p, field));
}

// Builds the 64-bit word in which a language code is returned: characters from the lowest address
// up, the rest zero. On a little-endian host "fr" gives 0x7266. The code must be at most 8
// characters long, or the copy would run past `v`.
uint64_t packed(const char* code) {
  uint64_t v = 0;
  std::memcpy(&v, code, std::strlen(code));
  return v;
}

// One profile text and the record expected from it. `name` becomes part of the test's name, and
// the three numbers are the bytes at the start of the record.
struct FirmwareCase {
  const char* name;
  std::string text;
  uint8_t major, minor, micro;
  std::string display;  // also the version text in the title
  // True when the record is expected to be that of 12.1.0, whether given as such or used as the
  // fallback. The field at 0x28 then holds a hash text, and otherwise it is empty.
  bool hash;
};

// Found by gtest through argument-dependent lookup, so a failing case shows its firmware text
// instead of the raw bytes of the struct.
void PrintTo(const FirmwareCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class FirmwareRecord : public ::testing::TestWithParam<FirmwareCase> {};

// Walks the 0x100-byte record field by field: version bytes at 0, platform at 0x08, hash text at
// 0x28, display version at 0x68 and title at 0x80. For "20.5.0" it starts 20, 5, 0, 0, 1, 0, 0, 0
// and the title is "NintendoSDK Firmware for NX 20.5.0-1.0".
TEST_P(FirmwareRecord, IsBuiltFromTheProfilesFirmwareText) {
  const FirmwareCase& c = GetParam();
  zolt::config_set("system", "firmware", c.text.c_str());
  Ports p;
  const uint64_t out = filled(0x100);
  ASSERT_EQ(p.send(p.sys, IpcRequest::cmif(3).b(out, 0x100)).result, 0u);
  const std::vector<uint8_t> r = bytes_at(out, 0x100);
  EXPECT_EQ(std::vector<uint8_t>(r.begin(), r.begin() + 8),
            (std::vector<uint8_t>{c.major, c.minor, c.micro, 0, 1, 0, 0, 0}));
  EXPECT_EQ(text_at(out + 0x08, 32), "NX");
  // "NX" takes 0x08 and 0x09. The 30 bytes up to 0x28 must be zero rather than kFill, which shows
  // that the whole field is written and not just its text.
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 0x0A, r.begin() + 0x28), std::vector<uint8_t>(30, 0));
  EXPECT_EQ(text_at(out + 0x28, 64), c.hash ? "76b10c2dab7d3aa73fc162f8dff1655e6a21caf4" : "");
  EXPECT_EQ(r[0x67], 0u);
  // The field has 24 bytes, so 23 characters and a NUL fit. The 30-character case is cut to
  // "20.5.0-abcdefghijklmnop".
  EXPECT_EQ(text_at(out + 0x68, 24), c.display.substr(0, 23));
  EXPECT_EQ(r[0x7F], 0u);
  // The title is made from the full text, not from the 23-character cut, and is then cut as a
  // whole to 127. The prefix is 28 characters long, so the 100-character case would need 28 + 100
  // + 4 = 132 and loses the "-1.0" and the last "x".
  const std::string title = ("NintendoSDK Firmware for NX " + c.display + "-1.0").substr(0, 127);
  EXPECT_EQ(text_at(out + 0x80, 128), title);
  EXPECT_EQ(r[0xFF], 0u);

  // Command 4 has to give the same 0x100 bytes as command 3, padding included.
  const uint64_t second = filled(0x100);
  ASSERT_EQ(p.send(p.sys, IpcRequest::cmif(4).b(second, 0x100)).result, 0u);
  EXPECT_EQ(bytes_at(second, 0x100), r) << "GetFirmwareVersion2";
  // Command 10 on "set" returns just the 128-byte title, the second half of the record. The buffer
  // is twice that size, so the fill after it shows that nothing more was written.
  const uint64_t debug = filled(0x100);
  ASSERT_EQ(p.send(p.set, IpcRequest::cmif(10).b(debug, 0x100)).result, 0u);
  EXPECT_EQ(bytes_at(debug, 128), std::vector<uint8_t>(r.begin() + 0x80, r.end())) << "the display title";
  EXPECT_EQ(bytes_at(debug + 128, 128), std::vector<uint8_t>(128, kFill));
}

// Too long for the display field, yet short enough to stand whole in the title: 28 + 30 + 4 = 62
// characters.
const std::string k30 = "20.5.0-abcdefghijklmnopqrstuvw";
// 7 + 93 = 100 characters, enough to overflow the title as well.
const std::string k100 = "20.5.0-" + std::string(93, 'x');

// A first number that is missing or does not fit in 32 bits discards the text, and 12.1.0 is used.
// A bad later number keeps the text but leaves that part and the ones after it 0, so
// "3.12345678901.5" gives 3, 0, 0. Accepted numbers keep their low eight bits: 300 becomes 300 -
// 256 = 44, and 4294967295 becomes 255. Case names use letters, digits and underscores because
// gtest accepts nothing else there.
INSTANTIATE_TEST_SUITE_P(
    Texts, FirmwareRecord,
    ::testing::Values(FirmwareCase{"plain", "20.5.0", 20, 5, 0, "20.5.0", false},
                      FirmwareCase{"empty", "", 12, 1, 0, "12.1.0", true},
                      FirmwareCase{"letters", "abc", 12, 1, 0, "12.1.0", true},
                      FirmwareCase{"fallback_itself", "12.1.0", 12, 1, 0, "12.1.0", true},
                      FirmwareCase{"leading_zeros", "020.05", 20, 5, 0, "020.05", false},
                      FirmwareCase{"zeros_alone", "00.0.07", 0, 0, 7, "00.0.07", false},
                      FirmwareCase{"letter_second", "20.x", 20, 0, 0, "20.x", false},
                      FirmwareCase{"four_numbers", "1.2.3.4", 1, 2, 3, "1.2.3.4", false},
                      FirmwareCase{"trailing_text", "19.0.1-rc", 19, 0, 1, "19.0.1-rc", false},
                      FirmwareCase{"low_eight_bits", "300.1.0", 44, 1, 0, "300.1.0", false},
                      FirmwareCase{"largest_word", "4294967295.2", 255, 2, 0, "4294967295.2", false},
                      FirmwareCase{"past_32_bits", "4294967296.2", 12, 1, 0, "12.1.0", true},
                      FirmwareCase{"eleven_digits", "12345678901.1.0", 12, 1, 0, "12.1.0", true},
                      FirmwareCase{"eleven_digits_second", "3.12345678901.5", 3, 0, 0, "3.12345678901.5", false},
                      FirmwareCase{"thirty_characters", k30, 20, 5, 0, k30, false},
                      FirmwareCase{"hundred_characters", k100, 20, 5, 0, k100, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FirmwareVersion, CopiesNoMoreThanTheBufferHolds) {
  zolt::config_set("system", "firmware", "20.5.0");
  Ports p;
  // Twice the 16 bytes offered to the service, so a write past the buffer would show in the second
  // half.
  const uint64_t out = filled(0x20);
  // A buffer shorter than the record is no error: the call succeeds and delivers the record's
  // first 16 bytes.
  EXPECT_EQ(p.send(p.sys, IpcRequest::cmif(3).b(out, 16)).result, 0u);
  EXPECT_EQ(bytes_at(out, 4), (std::vector<uint8_t>{20, 5, 0, 0}));
  EXPECT_EQ(bytes_at(out + 16, 16), std::vector<uint8_t>(16, kFill));
  const IpcReply none = p.send(p.sys, IpcRequest::cmif(3));
  EXPECT_EQ(none.result, 0u) << "no buffer: nothing copied";
}

// A texture's pages under the write watch see the records the settings
// ports write: the firmware version and the language codes.
TEST(FirmwareVersion, RepliesIntoAWatchedBufferReachTheWriteWatch) {
  Ports p;
  zolt::test::WatchedBuffer firmware(0x1000);
  // ASSERT, because the watch check below means nothing if the call itself failed.
  ASSERT_EQ(p.send(p.sys, IpcRequest::cmif(3).b(firmware.address(), 0x100)).result, 0u);
  firmware.expect_seen("set:sys GetFirmwareVersion");
  zolt::test::WatchedBuffer codes(0x1000, 0x400000);
  // A count above 0 shows that codes were written, so there is a write for the watch to see. 0x40
  // bytes have room for eight codes.
  EXPECT_GT(p.send(p.set, IpcRequest::cmif(1).b(codes.address(), 0x40)).u32(0), 0u);
  codes.expect_seen("set GetLanguageCodes");
}

TEST(LanguageCodes, ListsCountsAndMadeCodes) {
  // The title supports two languages, yet the lists below still start at "ja" and run in full.
  // This setting must not filter them.
  zolt::config_set("title", "supported_languages", "en-US,fr");
  zolt::config_set("system", "language", "fr");
  Ports p;
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(0)).u64(0), packed("fr"));

  // Position in this table is the language number that command 2 takes: 0 is "ja" and 17 is
  // "pt-BR". The first 15 entries make up the list of command 1, and command 5 lists all 18.
  const char* const all[] = {"ja", "en-US", "fr",    "de",    "it",    "es",     "zh-CN",   "ko",      "nl",
                             "pt", "ru",    "zh-TW", "en-GB", "fr-CA", "es-419", "zh-Hans", "zh-Hant", "pt-BR"};
  const struct {
    const char* name;
    uint32_t cmd;
    size_t buffer;
    // The smaller of the whole 8-byte codes that fit and the length of the list. 40 / 8 = 5; 200 /
    // 8 = 25 is capped at 15 or 18; 12 / 8 = 1; 7 / 8 = 0.
    uint32_t count;
  } cases[] = {
      {"40 bytes", 1, 40, 5}, {"200 bytes", 1, 200, 15}, {"200 bytes, second list", 5, 200, 18},
      {"12 bytes", 5, 12, 1}, {"no room", 1, 7, 0},
  };
  for (const auto& c : cases) {
    const uint64_t out = filled(256);
    const IpcReply r = p.send(p.set, IpcRequest::cmif(c.cmd).b(out, c.buffer));
    ASSERT_EQ(r.result, 0u) << c.name;
    EXPECT_EQ(r.u32(0), c.count) << c.name;
    for (uint32_t i = 0; i < c.count; ++i) {
      EXPECT_EQ(text_at(out + 8 * i, 8), all[i]) << c.name << " code " << i;
      EXPECT_EQ(bytes_at(out + 8 * i + std::strlen(all[i]), 8 - std::strlen(all[i])),
                std::vector<uint8_t>(8 - std::strlen(all[i]), 0))
          << c.name << " code " << i << " is zero-padded";
    }
    // Looks at the first byte after the last code. With 12 bytes of room that is byte 8, so a
    // partial second code would be caught too.
    EXPECT_EQ(bytes_at(out + 8 * c.count, 1).at(0), kFill) << c.name << ": nothing past the codes";
  }
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(1)).u32(0), 0u) << "no buffer";
  // Commands 3 and 6 give the lengths of the first and second list without a buffer.
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(3)).u32(0), 15u);
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(6)).u32(0), 18u);

  zolt::test::LogCapture log;
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(2).u32(17)).u64(0), packed("pt-BR"));
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(2)).u64(0), packed("ja")) << "no input reads language 0";
  // 18 is the first number past the table. It must give an error and one log line, not an entry
  // from beyond the end.
  const IpcReply out_of_range = p.send(p.set, IpcRequest::cmif(2).u32(18));
  EXPECT_EQ(out_of_range.result, 0x4E269u);
  EXPECT_EQ(log.count("MakeLanguageCode(18): out of range"), 1u);
}

// The region as written in the profile and the number the game is to receive for it.
struct RegionCase {
  const char* name;
  const char* setting;
  uint32_t answer;
};

void PrintTo(const RegionCase& c, std::ostream* os) { *os << c.setting; }

class RegionCode : public ::testing::TestWithParam<RegionCase> {};

// A number from the profile is passed on if it is below six, so "5" gives 5, and a region name is
// translated, so "europe" gives 2. The values 6, 7 and -1 fall back to 1.
TEST_P(RegionCode, IsTheProfilesRegionBelowSixElseOne) {
  zolt::config_set("system", "region", GetParam().setting);
  Ports p;
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(4)).u32(0), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(Regions, RegionCode,
                         ::testing::Values(RegionCase{"seven", "7", 1}, RegionCase{"europe", "europe", 2},
                                           RegionCase{"china", "5", 5}, RegionCase{"six", "6", 1},
                                           RegionCase{"negative", "-1", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// Runs each item through command 38, which copies the value, and command 37, which reports its
// size. Both take the class name first and the key second.
TEST(SettingsItems, ValuesComeFromTheTableCutToTheBuffer) {
  Ports p;
  zolt::test::LogCapture log;
  const struct {
    const char* name;
    const char* class_name;
    const char* key;
    size_t buffer;
    // For a known item these are the bytes copied, and the rest of the buffer keeps its fill. For
    // an unknown item it is the whole buffer in zeros, although the answer is 0 bytes.
    std::vector<uint8_t> value;  // what lands in the buffer
    uint64_t answer;             // the bytes copied
    uint64_t size;               // GetSettingsItemValueSize
  } cases[] = {
      {"text cut to 4 bytes", "capsrv", "screenshot_layerstack", 4, {'s', 'c', 'r', 'e'}, 4, 11},
      {"text and its NUL",
       "capsrv",
       "screenshot_layerstack",
       64,
       {'s', 'c', 'r', 'e', 'e', 'n', 's', 'h', 'o', 't', 0},
       11,
       11},
      {"integer", "idle", "dim_level_percent_lcd", 64, {0x0A, 0, 0, 0}, 4, 4},
      {"true", "account", "na_required_for_network_service", 64, {1}, 1, 1},
      {"false", "audio", "uac_speaker_enabled", 64, {0}, 1, 1},
      {"class compares exactly", "Account", "na_required_for_network_service", 16, std::vector<uint8_t>(16, 0), 0, 0},
      {"unknown item zero-fills", "nowhere", "nothing", 32, std::vector<uint8_t>(32, 0), 0, 0},
  };
  for (const auto& c : cases) {
    const uint64_t cls = guest_bytes(c.class_name, std::strlen(c.class_name) + 1);
    const uint64_t key = guest_bytes(c.key, std::strlen(c.key) + 1);
    // Sixteen bytes more than the service is told about, so that an overrun lands in checked
    // memory.
    const uint64_t out = filled(c.buffer + 16);
    // The descriptors give 0x48 bytes for each name, while just the text and its NUL are placed
    // there, so the NUL marks the end of the name.
    const IpcReply r = p.send(p.sys, IpcRequest::cmif(38).a(cls, 0x48).a(key, 0x48).b(out, c.buffer));
    ASSERT_EQ(r.result, 0u) << c.name;
    EXPECT_EQ(r.u64(0), c.answer) << c.name;
    EXPECT_EQ(bytes_at(out, c.value.size()), c.value) << c.name;
    // The fill expected after the value. For the text cut to 4 bytes that is 4 + 16 - 4 = 16, and
    // for the integer in a 64-byte buffer 64 + 16 - 4 = 76.
    const size_t untouched = c.buffer + 16 - c.value.size();
    EXPECT_EQ(bytes_at(out + c.value.size(), untouched), std::vector<uint8_t>(untouched, kFill)) << c.name;
    // The size is that of the full value, whatever the buffer held: 11 for the text that was cut
    // to 4 bytes.
    EXPECT_EQ(p.send(p.sys, IpcRequest::cmif(37).a(cls, 0x48).a(key, 0x48)).u64(0), c.size) << c.name;
  }
  EXPECT_EQ(log.count("GetSettingsItemValue(Account!na_required_for_network_service): no such setting in the "
                      "table, answering size 0"),
            1u);
  EXPECT_EQ(log.count("GetSettingsItemValue(nowhere!nothing)"), 1u);

  const uint64_t cls = guest_bytes("idle", 5);
  const uint64_t key = guest_bytes("dim_level_percent_lcd", 22);
  const uint64_t out = filled(8);
  // The same command with its names in x descriptors and its output in a c descriptor, in place of
  // a and b. The service must accept either form.
  const IpcReply pointers = p.send(p.sys, IpcRequest::cmif(38).x(cls, 0x48).x(key, 0x48, 1).c(out, 8));
  EXPECT_EQ(pointers.u64(0), 4u) << "names from pointer buffers";
  EXPECT_EQ(bytes_at(out, 4), (std::vector<uint8_t>{0x0A, 0, 0, 0}));
}

// Writes through one "set:sys" session and reads through another, which would fail if the values
// were kept per session.
TEST(SystemValues, LockScreenFlagAndColourSetAreSharedByEveryClient) {
  Ports p;
  const uint32_t other = p.client.service("set:sys");
  // The order matters, because the values persist from case to case. Setting the flag without
  // input follows a case that left it 1, so reading 0 proves that a missing input is stored as 0
  // and not ignored. Byte 2 reads back as 1, so the flag is reduced to 0 or 1, while the colour
  // set keeps its 32 bits.
  const struct {
    const char* name;
    IpcRequest set;
    uint32_t get;
    uint32_t want;
  } cases[] = {
      {"lock flag byte 2", IpcRequest::cmif(8).u8(2), 7, 1},
      {"lock flag without input", IpcRequest::cmif(8), 7, 0},
      {"lock flag byte 1", IpcRequest::cmif(8).u8(1), 7, 1},
      {"colour set -3", IpcRequest::cmif(24).u32(static_cast<uint32_t>(-3)), 23, static_cast<uint32_t>(-3)},
      {"colour set without input", IpcRequest::cmif(24), 23, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.send(p.sys, c.set).result, 0u) << c.name;
    const IpcReply r = p.send(other, IpcRequest::cmif(c.get));
    // Command 7 answers with a single byte, so just the first data byte is compared. Command 23
    // answers with a 32-bit word.
    EXPECT_EQ(c.get == 7 ? uint32_t{r.data.at(0)} : r.u32(0), c.want) << c.name;
  }

  const IpcReply serial = p.send(p.sys, IpcRequest::cmif(68));
  // The 14 characters of the serial number are followed by 10 zero bytes in a 24-byte field.
  std::vector<uint8_t> want(24, 0);
  std::memcpy(want.data(), "ZOLT0000000000", 14);
  EXPECT_EQ(std::vector<uint8_t>(serial.data.begin(), serial.data.begin() + 24), want);
  EXPECT_EQ(p.send(p.sys, IpcRequest::cmif(79)).u32(0), 1u) << "product model";
  EXPECT_EQ(p.send(p.set, IpcRequest::cmif(8)).data.at(0), 0u) << "quest flag";
}

TEST(DeviceNickname, IsCutTo127CharactersAndNeedsABuffer) {
  const std::string name(200, 'n');
  zolt::config_set("system", "nickname", name.c_str());
  Ports p;
  // The nickname is offered on both ports under different command numbers, and the two must behave
  // alike.
  for (const auto& [session, cmd] : {std::pair{p.set, 11u}, std::pair{p.sys, 77u}}) {
    const uint64_t out = filled(256);
    ASSERT_EQ(p.send(session, IpcRequest::cmif(cmd).b(out, 256)).result, 0u) << cmd;
    EXPECT_EQ(text_at(out, 256), std::string(127, 'n')) << cmd;
    EXPECT_EQ(bytes_at(out + 127, 1).at(0), 0u) << cmd;
    EXPECT_EQ(bytes_at(out + 128, 128), std::vector<uint8_t>(128, kFill)) << cmd << ": 128 bytes written";

    // The cut follows the buffer as well: 4 bytes hold three characters and the NUL, and the 4
    // bytes after them stay filled.
    const uint64_t small = filled(8);
    ASSERT_EQ(p.send(session, IpcRequest::cmif(cmd).b(small, 4)).result, 0u) << cmd;
    EXPECT_EQ(bytes_at(small, 8), (std::vector<uint8_t>{'n', 'n', 'n', 0, kFill, kFill, kFill, kFill})) << cmd;

    // Unlike the firmware version, which succeeds without a buffer, the nickname reports an error
    // when there is none or when its address is 0.
    EXPECT_EQ(p.send(session, IpcRequest::cmif(cmd)).result, 0x65069u) << cmd << " without a buffer";
    EXPECT_EQ(p.send(session, IpcRequest::cmif(cmd).c(0, 0)).result, 0x65069u) << cmd << " at address 0";
  }
}

}  // namespace
