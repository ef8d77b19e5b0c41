// Guest path canonical form, host error mapping and the save layout's keys.
#include <cerrno>

#include "volume_test_util.h"

namespace {

using namespace zolt::services;
using namespace volume_test;

// Tests pure rules with tables of inputs: which guest paths are accepted and in what form, how
// host errors become guest results and player texts, and which relative paths count as save keys.
// The key rules are then checked again on a real folder tree, where list_save_keys must find the
// genuine meta files among look-alikes. Tables carry the limits on both sides, such as 768 and 769
// bytes or index 65535 and 65536.
TEST(VolumePath, NormalizesOrRefuses) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    // Null means the output equals the input, which spares the table a second copy of the 768-byte
    // path.
    const char* out;
    uint32_t result;
  };
  // The limit counts the leading slash but not the closing zero byte: a slash and 767 letters
  // pass, one more letter fails. Dot segments are refused, not resolved, while repeated and
  // trailing separators are just dropped.
  const Case cases[] = {
      {"root", "/", true, "/", 0},
      {"repeated separators", "//a///b/", true, "/a/b", 0},
      {"high bytes pass", "/\xc3\xa9t\xc3\xa9", true, "/\xc3\xa9t\xc3\xa9", 0},
      {"case kept", "/Save/DATA", true, "/Save/DATA", 0},
      {"dot", "/a/./b", false, "", fs::kResultInvalidPath},
      {"dot dot", "/a/../b", false, "", fs::kResultInvalidPath},
      {"relative", "a/b", false, "", fs::kResultInvalidPath},
      {"colon", "/a:b", false, "", fs::kResultInvalidPath},
      {"backslash", "/a\\b", false, "", fs::kResultInvalidPath},
      {"control byte", "/a\x01", false, "", fs::kResultInvalidPath},
      {"empty", "", false, "", fs::kResultInvalidPath},
      {"768 bytes", "/" + std::string(767, 'a'), true, nullptr, 0},
      {"769 bytes", "/" + std::string(768, 'a'), false, "", fs::kResultPathTooLong},
  };
  for (const Case& c : cases) {
    std::string buffer = c.in;
    // The length passed below counts this zero byte, because a path must end inside the given
    // length.
    buffer.push_back('\0');
    // Both outputs start with wrong values, so a refused path must clear the string and an
    // accepted one must set the result to 0.
    std::string out = "junk";
    uint32_t result = 1;
    const bool ok = fs::normalize_path(buffer.data(), std::min<uint64_t>(buffer.size(), fs::kPathBufferMax), &out,
                                       &result);
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
    EXPECT_EQ(out, c.out ? std::string(c.out) : c.in) << c.name;
  }
  std::string out;
  uint32_t result = 0;
  EXPECT_FALSE(fs::normalize_path(nullptr, 10, &out, &result));
  EXPECT_EQ(result, fs::kResultInvalidPath);
  // The length 4 covers only the four visible characters and leaves out the zero byte, so the path
  // is treated as too long.
  EXPECT_FALSE(fs::normalize_path("/abc", 4, &out, &result)) << "no zero byte inside the length";
  EXPECT_EQ(result, fs::kResultPathTooLong);
}

TEST(VolumePath, HostErrorsAreTranslatedOnce) {
  // An errno is first turned into a host error code and only then into a guest result. Skipping
  // the first step would confuse the two number ranges, as with 39 below.
  EXPECT_EQ(fs::host_result(fs::host_error_of_errno(ENOSPC)), fs::kResultDiskFull);
  EXPECT_EQ(fs::host_result(fs::host_error_of_errno(EDQUOT)), fs::kResultDiskFull);
  // errno 39 is ENOTEMPTY on Linux, not the disk-full Win32 error 39.
  EXPECT_EQ(fs::host_result(fs::host_error_of_errno(ENOTEMPTY)), fs::kResultHostFailure);
  // The game gets only a general failure for a permission error; the more exact reason is kept for
  // the player's text.
  EXPECT_EQ(fs::host_result(fs::host_error_of_errno(EACCES)), fs::kResultHostFailure);
  // These two are already host error codes, so they go in without the errno step, and 39 does mean
  // a full disk here.
  EXPECT_EQ(fs::host_result(39), fs::kResultDiskFull);
  EXPECT_EQ(fs::host_result(112), fs::kResultDiskFull);

  EXPECT_STREQ(fsapi::save_failure_reason(5), "the save folder cannot be written (read-only or not permitted)");
  EXPECT_STREQ(fsapi::save_failure_reason(32), "a save file is held by another program");
  EXPECT_STREQ(fsapi::save_failure_reason(33), "a save file is held by another program");
  EXPECT_STREQ(fsapi::save_failure_reason(39), "the disk is full");
  EXPECT_STREQ(fsapi::save_failure_reason(112), "the disk is full");
  // A code without a text of its own gets the general wording.
  EXPECT_STREQ(fsapi::save_failure_reason(2), "a disk error");
}

TEST(VolumeSaveKeys, OnlyTheLayoutsMetaFilesAreKeys) {
  struct Case {
    const char* key;
    bool ok;
  };
  // An account key needs exactly 32 hex digits, so the one with 40 fails. Indexes are decimal,
  // without leading zeros, and at most 65535. The app prefix takes lower-case digits only, and
  // nothing may follow a complete key.
  const Case cases[] = {
      {"system/0123456789abcdef", true},
      {"account/0100000000000000020000000000000000", false},
      {"account/01000000000000000200000000000000", true},
      {"bcat", true},
      {"device", true},
      {"cache/0", true},
      {"temporary/65535", true},
      {"temporary/65536", false},
      {"cache/01", false},
      {"app0123456789abcdef/device", true},
      {"app0123456789abcdef/account/01000000000000000200000000000000", true},
      {"app0123456789ABCDEF/device", false},
      {"device/bcat", false},
      {"account/01000000000000000200000000000000/x", false},
      {"system/0123456789abcdef.work.12/y", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fs::is_save_key(c.key), c.ok) << c.key;

  const std::string root = temp_folder("keys");
  const std::string account = "account/01000000000000000200000000000000";
  write_host(root + "/" + account + ".meta", "size=1\n");
  write_host(root + "/device.meta", "size=1\n");
  write_host(root + "/app0123456789abcdef/cache/3.meta", "size=1\n");
  // A save's own data and the work folder beside it hold look-alike files.
  write_host(root + "/" + account + "/device.meta", "game data");
  write_host(root + "/" + account + "/system/0123456789abcdef.meta", "game data");
  write_host(root + "/" + account + ".work.77/bcat.meta", "pending game data");
  write_host(root + "/device/account/01000000000000000200000000000000.meta", "game data");
  write_host(root + "/notes.meta", "stray");
  // Compares the whole list, so it fails on a decoy, a missing key or a wrong order. In byte order
  // "account" comes before "app" because c is below p.
  EXPECT_EQ(fs::list_save_keys(root),
            (std::vector<std::string>{account, "app0123456789abcdef/cache/3", "device"}));
}

}  // namespace
