// "IApplicationFunctions" as a game uses it at start: launch parameters
// (the preselected user once, the user channel as a stack of copies), its
// account save data grown through the file system, language, display
// version and device id.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "am_test_util.h"
#include "core/config.h"
#include "services/fs/save_data.h"

namespace {

using namespace am_test;

// Drives the application functions interface over IPC sessions and checks result codes, reply
// data, save metadata and log lines. The fixture writes the configuration first, then opens the
// proxy and the one session its tests send on; a subclass adds settings between the two. The save
// tests compare what the file system recorded with what command 26 answers, and the growth test
// also with the free space of a save held open meanwhile. The language cases run in child
// processes, each with its own configuration.
constexpr uint64_t kUid0 = 0x1122334455667788ull, kUid1 = 0x99aabbccddeeff00ull;
// The key is the uid's 16 bytes in memory order, so each word appears byte-reversed:
// 0x1122334455667788 is stored as 88 77 ... 11 and becomes 8877665544332211. The config text in
// SetUp spells the same words in numeric order.
const char* const kAccountKey =
    "account/8877665544332211"
    "00ffeeddccbbaa99";

class AppFunctions : public ::testing::Test {
 protected:
  // Every setting is written before Am registers the services and opens the proxy. configure()
  // comes last, so a subclass can also replace a default.
  void SetUp() override {
    save_root = fsp_test::make_temp_dir("am-save") + "/save";
    zolt::config_set("fs", "save_dir", save_root.c_str());
    zolt::config_set("title", "program_id", "0x0100AB0000120000");
    zolt::config_set("title", "account_save_size", "1048576");
    zolt::config_set("title", "account_save_journal", "65536");
    zolt::config_set("account", "uid", "1122334455667788-99aabbccddeeff00");
    configure();
    am = std::make_unique<Am>();
    functions = am->iface(kApplicationFunctions);
    ASSERT_NE(functions, 0u);
  }
  virtual void configure() {}

  // Returns the popped storage's session, or 0 when refused; a caller that expects a refusal
  // passes `result` to learn the code. Kind 1 is the user channel that command 122 fills, kind 2
  // the preselected user.
  uint32_t pop(uint32_t kind, uint32_t* result = nullptr) {
    return am->object(functions, IpcRequest::cmif(1).u32(kind), result);
  }
  // The one-byte type is widened, so the request is five 64-bit words: type, the two uid halves,
  // size and journal.
  IpcRequest extend(uint8_t type, int64_t size, int64_t journal, uint64_t uid0 = kUid0, uint64_t uid1 = kUid1) {
    return IpcRequest::cmif(25).u64(type).u64(uid0).u64(uid1).u64(size).u64(journal);
  }
  // On success the size is at byte 0 of the reply and the journal at byte 8.
  IpcReply save_size(uint8_t type, uint64_t uid0 = kUid0, uint64_t uid1 = kUid1) {
    return am->send(functions, IpcRequest::cmif(26).u64(type).u64(uid0).u64(uid1));
  }

  // Declared before `am`, so capture begins before SetUp registers the services and, members being
  // destroyed in reverse order, outlasts the client.
  zolt::test::LogCapture log;
  std::string save_root;
  std::unique_ptr<Am> am;
  uint32_t functions = 0;
};

TEST_F(AppFunctions, PreselectedUserIsHandedOutOnceAcrossObjects) {
  uint32_t result = 0;
  const uint32_t storage = pop(2, &result);
  ASSERT_EQ(result, 0u);
  const std::vector<uint8_t> bytes = am->read(storage);
  ASSERT_EQ(bytes.size(), 136u);
  const uint8_t head[8] = {0xCA, 0x97, 0x94, 0xC7, 0x01, 0, 0, 0};
  EXPECT_EQ(std::memcmp(bytes.data(), head, 8), 0);
  uint64_t uid[2];
  std::memcpy(uid, bytes.data() + 8, 16);
  EXPECT_EQ(uid[0], kUid0);
  EXPECT_EQ(uid[1], kUid1);
  // The 8-byte head and the 16-byte uid end at 24; the other 112 bytes must be zero.
  for (size_t i = 24; i < bytes.size(); ++i) ASSERT_EQ(bytes[i], 0u) << i;

  const uint32_t other = am->iface(kApplicationFunctions);
  // This session has popped nothing itself, so its refusal shows that the handed-out state is kept
  // outside the interface object.
  EXPECT_EQ(am->result(other, IpcRequest::cmif(1).u32(2)), 0x480u);
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(1).u32(2)), 0x480u);
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(1).u32(3)), 0x480u) << "unknown kind";
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(1)), 0x480u) << "no kind";
}

TEST_F(AppFunctions, UserChannelIsAStackOfCopies) {
  uint32_t result = 0;
  pop(1, &result);
  EXPECT_EQ(result, 0x480u) << "empty at start";

  const uint32_t a = am->storage({'A', 'A'});
  const uint32_t b = am->storage({'B', 'B', 'B'});
  // Moving the storage gives its handle away; its accessor stays the game's.
  const uint32_t accessor = am->object(a, IpcRequest::cmif(0));
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(122).move_handle(a)), 0u);
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(122).move_handle(b)), 0u);
  // A write to the game's storage after the unpop is not seen.
  const char z = 'Z';
  // Were the channel to share the game's storage, the last pop below would read Z, A instead of A,
  // A.
  EXPECT_EQ(am->result(accessor, IpcRequest::cmif(10).u64(0).a(guest_bytes(&z, 1), 1)), 0u);

  EXPECT_EQ(am->result(functions, IpcRequest::cmif(122)), 0u) << "no object: nothing done";
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(122).move_handle(am->iface(kSelfController))), 0x3FE80u);

  // Last in, first out; the empty and the refused push in between left no entry.
  EXPECT_EQ(am->read(pop(1)), (std::vector<uint8_t>{'B', 'B', 'B'}));
  EXPECT_EQ(am->read(pop(1)), (std::vector<uint8_t>{'A', 'A'}));
  pop(1, &result);
  EXPECT_EQ(result, 0x480u);

  EXPECT_EQ(am->result(functions, IpcRequest::cmif(122).move_handle(am->storage({'C'}))), 0u);
  // The channel holds C at this point, so the refusal that follows comes from the clear and not
  // from a channel that was already empty.
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(121)), 0u);
  pop(1, &result);
  EXPECT_EQ(result, 0x480u) << "cleared";
}

TEST_F(AppFunctions, ExtendSaveDataGrowsTheAccountSaveThroughTheFileSystem) {
  // Am registers only the applet manager, so the file system has to be registered before "fsp-srv"
  // is looked up.
  zolt::services::register_fs();
  const uint32_t proxy = am->client.service("fsp-srv");
  ASSERT_NE(proxy, 0u);
  EXPECT_EQ(save_size(1).result, 0x7D402u) << "no save yet";

  // A missing save is made first, then grown.
  const IpcReply made = am->send(functions, extend(1, 0x180000, 0x20000));
  EXPECT_EQ(made.result, 0u);
  EXPECT_EQ(made.u64(0), 0u);
  EXPECT_EQ(zolt::services::fs::read_meta(kAccountKey).size, 0x180000);
  EXPECT_EQ(zolt::services::fs::read_meta(kAccountKey).journal, 0x20000);

  // The uid words at 16 and 24 must be those given to extend(), or the session opened here would
  // not be on the save that grows.
  uint8_t raw[72] = {};
  raw[0] = 1;
  std::memcpy(raw + 16, &kUid0, 8);
  std::memcpy(raw + 24, &kUid1, 8);
  raw[40] = 1;
  const uint32_t save = am->object(proxy, IpcRequest::cmif(51).bytes(raw, sizeof raw));
  ASSERT_NE(save, 0u);
  // The length of 2 counts the terminating NUL.
  const uint64_t root = guest_bytes("/", 2);
  // Asks the session opened above each time, so growth shows only if an already open save picks it
  // up.
  auto free_space = [&] { return am->send(save, IpcRequest::cmif(11).x(root, 2)).u64(0); };
  EXPECT_EQ(free_space(), 0x180000u);

  // Rows run in order on one save, so each starts from the values the previous one left. Size and
  // journal each keep the larger of the old and the requested value: 0x1000 leaves 0x200000 alone,
  // and a size of 0 lets the journal rise from 0x100000 to 0x180000.
  const struct {
    const char* name;
    uint8_t type;
    int64_t size, journal;
    int64_t want_size, want_journal;
  } cases[] = {
      {"grows while the save is open", 1, 0x200000, 0x100000, 0x200000, 0x100000},
      {"never shrinks", 1, 0x1000, 0x800, 0x200000, 0x100000},
      {"journal alone", 1, 0, 0x180000, 0x200000, 0x180000},
      {"type 2 records nothing", 2, 0x400000, 0x400000, 0x200000, 0x180000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(am->result(functions, extend(c.type, c.size, c.journal)), 0u) << c.name;
    const auto meta = zolt::services::fs::read_meta(kAccountKey);
    EXPECT_EQ(meta.size, c.want_size) << c.name;
    EXPECT_EQ(meta.journal, c.want_journal) << c.name;
    const IpcReply size = save_size(1);
    EXPECT_EQ(size.result, 0u) << c.name;
    EXPECT_EQ(static_cast<int64_t>(size.u64(0)), meta.size) << c.name;
    EXPECT_EQ(static_cast<int64_t>(size.u64(8)), meta.journal) << c.name;
    EXPECT_EQ(free_space(), static_cast<uint64_t>(meta.size)) << c.name << ": the open save's free space agrees";
  }

  // Type 2 succeeds with zeros, whereas type 1 for a user without a save is refused.
  const IpcReply other_type = save_size(2);
  EXPECT_EQ(other_type.result, 0u);
  EXPECT_EQ(other_type.u64(0), 0u);
  EXPECT_EQ(other_type.u64(8), 0u);
  const IpcReply other_user = save_size(1, 5, 6);
  EXPECT_EQ(other_user.result, 0x7D402u);
  EXPECT_EQ(other_user.u64(0), 0u);
}

// The sizes come from the title settings made in SetUp. Both calls succeed, so only the log count
// shows that the second one made nothing.
TEST_F(AppFunctions, EnsureSaveDataCreatesTheAccountSaveOnce) {
  const IpcReply first = am->send(functions, IpcRequest::cmif(20).u64(kUid0).u64(kUid1));
  EXPECT_EQ(first.result, 0u);
  EXPECT_EQ(first.u64(0), 0u);
  EXPECT_EQ(zolt::services::fs::read_meta(kAccountKey).size, 1048576);
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(20).u64(kUid0).u64(kUid1)), 0u) << "an existing save is fine";
  EXPECT_EQ(log.count("save data created: "), 1u);
  const IpcReply size = save_size(1);
  EXPECT_EQ(size.u64(0), 1048576u);
  EXPECT_EQ(size.u64(8), 65536u);
}

// The version has 23 characters, more than the 16-byte answer can hold with its terminator.
class LongDisplayVersion : public AppFunctions {
  void configure() override { zolt::config_set("title", "display_version", "1.2.3-abcdefghijklmnopq"); }
};

TEST_F(LongDisplayVersion, FixedAnswersDisplayVersionDeviceIdAndQuietEvents) {
  const IpcReply version = am->send(functions, IpcRequest::cmif(23));
  ASSERT_GE(version.data.size(), 16u);
  // Fifteen characters and a NUL fill the field. The NUL is appended by hand because a std::string
  // built from a literal does not count the literal's own. The device id below uses all 16 bytes
  // and has none.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(version.data.data()), 16), std::string("1.2.3-abcdefghi") + '\0');
  const IpcReply id = am->send(functions, IpcRequest::cmif(50));
  ASSERT_GE(id.data.size(), 16u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(id.data.data()), 16), "ZOLT-DEVICE-0001");
  EXPECT_EQ(am->send(functions, IpcRequest::cmif(40)).data.at(0), 1u) << "NotifyRunning";
  EXPECT_EQ(am->send(functions, IpcRequest::cmif(123)).u32(0), 0xFFFFFFFFu);
  for (const uint32_t cmd : {130u, 140u, 150u, 160u, 210u}) {
    const uint32_t h = copy_handle(am->send(functions, IpcRequest::cmif(cmd)));
    EXPECT_NE(h, 0u) << cmd;
    EXPECT_FALSE(signalled(h)) << cmd;
  }
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(141)), 0x480u);
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(151)), 0x480u);
  EXPECT_EQ(am->result(functions, IpcRequest::cmif(320)), 0u);
  EXPECT_EQ(log.count("IApplicationFunctions Cmd320: accepted, nothing done"), 1u);
}

TEST(DesiredLanguage, TheProfilesLanguageOrTheLowestSupportedOne) {
  const struct {
    const char* supported;
    const char* language;
    const char* want;
  } cases[] = {
      {"fr,de", "ja", "fr"},
      {"ja,en-US,fr", "fr", "fr"},
      {"0", "fr", "en-US"},
      {"0x40000", "ja", "en-US"},  // only a bit above the console's languages
  };
  for (const auto& c : cases) {
    // The settings stay in the child, so no case sees another's. A wrong answer reaches the parent
    // as exit code 2 with the text on stderr.
    const zolt::test::ChildResult r = zolt::test::run_child([&c] {
      zolt::config_set("title", "supported_languages", c.supported);
      zolt::config_set("system", "language", c.language);
      Am am;
      const IpcReply reply = am.send(am.iface(kApplicationFunctions), IpcRequest::cmif(21));
      // At most 8 bytes are copied, so the ninth stays zero and ends the string even when the code
      // fills the field.
      char code[9] = {};
      std::memcpy(code, reply.data.data(), std::min<size_t>(8, reply.data.size()));
      if (std::string(code) != c.want) {
        std::fprintf(stderr, "answered %s", code);
        std::_Exit(2);
      }
    });
    EXPECT_TRUE(r.exited && r.code == 0) << c.supported << " " << c.language << ": " << r.err;
  }
}

}  // namespace
