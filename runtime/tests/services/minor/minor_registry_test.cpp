// The minor ports as a game meets them: registered in order, each answering
// its commands through real requests with the fixed reply, the accepted or
// the refused answer, never writing past a buffer or answering data with a
// refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/result.h"
#include "kernel/service.h"
#include "kernel/shmem.h"
#include "kernel/sync.h"
#include "minor_test_util.h"
#include "services/event.h"
#include "services/minor/registry.h"
#include "services/services.h"

namespace {

namespace ipc = zolt::ipc;
namespace kernel = zolt::kernel;
namespace minor = zolt::services::minor;
using minortest::GuestBuffer;
using minortest::raw_reply;
using minortest::session_interface;
using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

constexpr uint32_t kStub = kernel::kResultNotImplementedHere;
// Replies are compared by exact length as well as content, so an empty reply and four zero bytes
// are different answers.
const std::vector<uint8_t> kNone;
const std::vector<uint8_t> kZeroWord(4, 0);
const std::vector<uint8_t> kZeroU64(8, 0);
// 88 bytes is the length of one character record in the mii:u exchanges below.
const std::vector<uint8_t> kZeroCharInfo(88, 0);

TEST(MinorRegistry, PortsAreRegisteredInOrderWithTheirInterfaces) {
  const struct {
    const char* port;
    const char* iface;
  } logfault[] = {{"lm", "lm"}, {"fatal:u", "fatal:u"}, {"fatal:p", "fatal:p"}},
    misc[] = {
        {"stpl:u", "stpl:u"},
        {"csrng", "csrng"},
        {"ldr:ro", "IRoInterface"},
        {"mm:u", "mmnv::IRequest"},
        {"hwopus", "IHardwareOpusDecoderManager"},
        {"aoc:u", "IAddOnContentManager"},
        {"caps:u", "IAlbumApplicationService"},
        {"caps:su", "IScreenShotApplicationService"},
        {"mii:u", "IStaticService"},
        {"irs", "IIrSensorServer"},
        {"nfc:user", "nn::nfc::detail::IUserManager"},
        {"nfc:mf:u", "nn::nfc::mifare::detail::IUserManager"},
        {"nfp:user", "nn::nfp::detail::IUserManager"},
        {"ectx:aw", "nn::err::context::IWriterForApplication"},
        {"pcm", "pcm"},
        {"banana", "banana"},
        {"htc", "nn::tma::IHtcManager"},
        {"htc:tenv", "nn::htc::tenv::IServiceManager"},
        {"htcs", "nn::tma::IHtcsManager"},
        {"olsc:u", "olsc:u"},
    };
  const std::vector<minor::Port> got_logfault = minor::logfault_ports(), got_misc = minor::misc_ports();
  // The sizes are asserted first because the loops below index both lists together; a missing port
  // would otherwise read past the end of the expected table.
  ASSERT_EQ(got_logfault.size(), std::size(logfault));
  ASSERT_EQ(got_misc.size(), std::size(misc));
  for (size_t i = 0; i < got_logfault.size(); ++i) {
    EXPECT_STREQ(got_logfault[i].name, logfault[i].port) << i;
    // The factory is called directly here, so the interface name is checked before registration
    // and sessions come into play.
    EXPECT_EQ(got_logfault[i].factory()->name(), logfault[i].iface) << i;
  }
  for (size_t i = 0; i < got_misc.size(); ++i) {
    EXPECT_STREQ(got_misc[i].name, misc[i].port) << i;
    EXPECT_EQ(got_misc[i].factory()->name(), misc[i].iface) << i;
  }

  // Registered, every port answers with its own object rather than the stub.
  zolt::services::register_logfault();
  zolt::services::register_misc();
  IpcClient client;
  auto check = [&](const char* port, const char* iface) {
    const uint32_t session = client.service(port);
    // A failed ASSERT returns from the lambda only, so the remaining ports are still checked.
    ASSERT_NE(session, 0u) << port;
    EXPECT_EQ(session_interface(session), iface) << port;
    // banana is the one port whose session is expected to be the stub itself. pcm also gives the
    // stub answer to a command, but through an object of its own.
    EXPECT_EQ(minortest::session_is_stub(session), std::string(port) == "banana") << port;
    client.close(session);
  };
  for (const auto& p : logfault) check(p.port, p.iface);
  for (const auto& p : misc) check(p.port, p.iface);
}

// One request and everything the reply and the output buffer show of it.
struct Exchange {
  // The service's own answer, kept apart from the status of the send, which MinorPorts::send
  // checks itself.
  uint32_t result = 0;
  std::vector<uint8_t> reply;
  size_t copy_handles = 0;
  std::vector<uint32_t> objects;  // session handles of the output objects
};

enum class Out { none, b, b_null_then_c, c };

// One command with everything expected of it. The defaults describe a command with no output
// buffer and no output object, so simple rows stop after the reply.
struct Row {
  const char* name;
  uint32_t cmd;
  std::vector<uint8_t> raw;
  uint32_t result;
  std::vector<uint8_t> reply;
  Out out = Out::none;
  uint64_t out_size = 0;
  bool out_cleared = false;  // the output buffer is all zeros afterwards (else untouched)
  const char* object = nullptr;  // interface of the one output object
};

class MinorPorts : public ::testing::Test {
 protected:
  void SetUp() override { zolt::services::register_misc(); }

  Exchange send(uint32_t session, const IpcRequest& rq) {
    IpcReply r;
    // A refusal travels in r.result. The send must return 0 even for commands the service refuses
    // or does not know.
    EXPECT_EQ(client.send(session, rq, &r), 0u);
    Exchange e;
    e.result = r.result;
    e.reply = raw_reply(r);
    e.copy_handles = r.message.copy_handles.size();
    // Output objects arrive as move handles, while kernel objects such as the irs shared memory
    // arrive as copy handles, so the two are kept apart.
    e.objects = r.message.move_handles;
    return e;
  }

  // Runs each row on `session` with a fresh guarded output buffer.
  void run(uint32_t session, const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      // Rows of size 0 still get a one-byte allocation, so a zero-sized descriptor carries a real
      // address instead of a null one.
      GuestBuffer out(std::max<uint64_t>(row.out_size, 1));
      IpcRequest rq = IpcRequest::cmif(row.cmd);
      if (!row.raw.empty()) rq.bytes(row.raw.data(), row.raw.size());
      switch (row.out) {
        case Out::none: break;
        case Out::b: rq.b(out.address(), row.out_size); break;
        case Out::b_null_then_c: rq.b(0, 0).c(out.address(), static_cast<uint32_t>(row.out_size)); break;
        case Out::c: rq.c(out.address(), static_cast<uint32_t>(row.out_size)); break;
      }
      const Exchange e = send(session, rq);
      EXPECT_EQ(e.result, row.result) << row.name;
      EXPECT_EQ(e.reply, row.reply) << row.name;
      EXPECT_TRUE(out.guards_intact()) << row.name << ": written outside the buffer";
      const std::vector<uint8_t> bytes = out.bytes();
      // Untouched and cleared are told apart by the fill value: a command that ignores its buffer
      // must leave every byte at kFill, while a list command must zero the full size.
      const uint8_t want = row.out_cleared ? 0 : minortest::kFill;
      // ASSERT leaves run() at the first wrong byte, which avoids one failure per byte but also
      // skips the rows that follow.
      for (size_t i = 0; i < row.out_size; ++i) ASSERT_EQ(bytes[i], want) << row.name << " byte " << i;
      // No row may return a copy handle, so a command that does, like irs 304, has to be tested
      // outside run().
      EXPECT_EQ(e.copy_handles, 0u) << row.name;
      // Must stop on a mismatch, since objects[0] is read next.
      ASSERT_EQ(e.objects.size(), row.object ? 1u : 0u) << row.name;
      if (row.object) {
        EXPECT_EQ(session_interface(e.objects[0]), row.object) << row.name;
        client.close(e.objects[0]);
      }
    }
  }

  uint32_t open(const char* port) {
    const uint32_t s = client.service(port);
    EXPECT_NE(s, 0u) << port;
    return s;
  }

  // The session of the one output object of command `cmd`.
  uint32_t sub_interface(uint32_t session, uint32_t cmd) {
    const Exchange e = send(session, IpcRequest::cmif(cmd));
    // ASSERT cannot be used in a function that returns a value, so a missing object is reported
    // here and 0 is returned in place of indexing an empty list.
    EXPECT_EQ(e.objects.size(), 1u);
    return e.objects.empty() ? 0 : e.objects[0];
  }

  zolt::test::LogCapture log;
  IpcClient client;
};

TEST_F(MinorPorts, ModuleLoadingIsRefusedButTheProcessHandleAccepted) {
  const uint32_t refused = 0x80816;
  // Command 4 is the only one accepted. Command 5 falls between the listed ids and must get the
  // not-implemented answer, not the port's refusal.
  run(open("ldr:ro"), {
                          {"MapManualLoadModuleMemory", 0, {}, refused, kNone},
                          {"UnmapManualLoadModuleMemory", 1, {}, refused, kNone},
                          {"RegisterModuleInfo", 2, {}, refused, kNone},
                          {"UnregisterModuleInfo", 3, {}, refused, kNone},
                          {"RegisterProcessHandle", 4, {}, 0, kNone},
                          {"RegisterModuleInfoWithUserProcessHandle", 10, {}, refused, kNone},
                          {"unregistered", 5, {}, kStub, kNone},
                      });
  EXPECT_EQ(log.count("ro: MapManualLoadModuleMemory (cmd 0) answered with 0x80816"), 1u);
  EXPECT_EQ(log.count("ro: RegisterProcessHandle (cmd 4) accepted and ignored"), 1u);
  EXPECT_EQ(log.count("IRoInterface cmd 5 not implemented"), 1u);
}

TEST_F(MinorPorts, AlbumIsEmpty) {
  std::vector<Row> rows = {
      {"SetShimLibraryVersion", 32, minortest::words({1, 0}), 0, kNone},
      {"GetAlbumFileSizeByAruid", 104, {}, 0, kZeroU64},
  };
  // These succeed without producing anything: the 32-byte buffer must keep its fill value.
  for (uint32_t accepted : {103u, 105u, 110u, 120u, 130u})
    rows.push_back({"accepted", accepted, {}, 0, kNone, Out::b, 32, false});
  // Each list command is tried with four buffer shapes. The reply is eight zero bytes in all of
  // them, so a missing or empty buffer is no error, and a real one is cleared over its full
  // length.
  for (uint32_t list : {102u, 140u, 141u, 142u}) {
    rows.push_back({"list into B", list, {}, 0, kZeroU64, Out::b, 96, true});
    rows.push_back({"list into a zero-sized buffer", list, {}, 0, kZeroU64, Out::b, 0, false});
    rows.push_back({"list without a buffer", list, {}, 0, kZeroU64});
    rows.push_back({"list into C after a null B", list, {}, 0, kZeroU64, Out::b_null_then_c, 40, true});
  }
  run(open("caps:u"), rows);
}

TEST_F(MinorPorts, CharacterDatabaseIsEmpty) {
  const uint32_t mii = open("mii:u");
  const uint32_t db = sub_interface(mii, 0);
  ASSERT_EQ(session_interface(db), "IDatabaseService");
  std::vector<uint8_t> record(88);
  // Bytes 1 to 88 are all different and none is zero, so a shifted, shortened or blank echo cannot
  // match.
  for (size_t i = 0; i < record.size(); ++i) record[i] = static_cast<uint8_t>(i + 1);
  std::vector<uint8_t> longer = record;
  // Four trailing bytes make 92. The expected reply is still the plain record, so only the first
  // 88 bytes may come back.
  longer.insert(longer.end(), {0xEE, 0xEE, 0xEE, 0xEE});
  // BuildDefault accepts 0 to 5 and refuses from 6 on without any data. 0xFFFFFFFF catches a
  // signed comparison, which would see -1 and let it through.
  std::vector<Row> rows = {
      {"IsUpdated", 0, {}, 0, kZeroWord},
      {"IsFullDatabase", 1, {}, 0, kZeroWord},
      {"GetCount", 2, {}, 0, kZeroWord},
      {"UpdateLatest 88 bytes", 5, record, 0, record},
      {"UpdateLatest 92 bytes", 5, longer, 0, record},
      {"UpdateLatest1 88 bytes", 10, record, 0, record},
      {"BuildRandom", 6, {}, 0, kZeroCharInfo},
      {"BuildDefault 0", 7, minortest::words({0}), 0, kZeroCharInfo},
      {"BuildDefault 5", 7, minortest::words({5}), 0, kZeroCharInfo},
      {"BuildDefault 6", 7, minortest::words({6}), 0x27E, kNone},
      {"BuildDefault 0xFFFFFFFF", 7, minortest::words({0xFFFFFFFF}), 0x27E, kNone},
      {"FindIndex", 11, {}, 0x87E, kNone},
      {"GetIndex", 21, {}, 0x87E, kNone},
      {"IsBrokenDatabaseWithClearFlag", 20, {}, 0, kZeroWord},
  };
  // Clearing goes by buffer size, not by whole records: 264 bytes hold three records, while 100 is
  // one record and 12 bytes more, and both must end up all zeros.
  for (uint32_t get : {3u, 4u, 8u, 9u}) {
    rows.push_back({"Get into B", get, {}, 0, kZeroWord, Out::b, 88 * 3, true});
    rows.push_back({"Get without a buffer", get, {}, 0, kZeroWord});
    rows.push_back({"Get into C", get, {}, 0, kZeroWord, Out::c, 100, true});
  }
  for (uint32_t accepted = 12; accepted <= 26; ++accepted) {
    // 20 and 21 have rows of their own above: the first answers a zero word, the second is
    // refused.
    if (accepted == 20 || accepted == 21) continue;
    rows.push_back({"accepted", accepted, {}, 0, kNone});
  }
  run(db, rows);
  EXPECT_EQ(log.count("mii: FindIndex (cmd 11) answered with 0x87E"), 1u);

  // The transport pads raw data to whole words, so an 87-byte record goes
  // to the handler straight.
  const std::shared_ptr<ipc::Service> direct = zolt::ipc::make_service("mii:u");
  ipc::Request open_rq;
  ipc::Response opened;
  // The database object is taken straight from the response and stays alive in opened.objects for
  // the calls below.
  ASSERT_EQ(direct->handle(open_rq, opened), 0u);
  ASSERT_EQ(opened.objects.size(), 1u);
  // One byte short of a record must still succeed, but with 88 zero bytes in place of a partial
  // copy; at exactly 88 the record is echoed.
  for (const size_t size : {size_t{87}, size_t{88}}) {
    ipc::Request rq;
    rq.cmd = 5;
    rq.data = record.data();
    rq.size = size;
    ipc::Response rs;
    EXPECT_EQ(opened.objects[0]->handle(rq, rs), 0u);
    EXPECT_EQ(rs.data, size == 88 ? record : kZeroCharInfo) << size;
  }
}

TEST_F(MinorPorts, IrCameraIsAbsentAndEachSharedMemoryCallGetsANewBlock) {
  const uint32_t irs = open("irs");
  std::vector<Row> rows = {
      {"GetImageTransferProcessorState", 309, {}, 0, kZeroWord},
      {"GetNpadIrCameraHandle", 311, {}, 0, kZeroWord},
  };
  for (uint32_t accepted : {302u, 303u, 305u, 306u, 307u, 308u, 310u, 314u, 318u, 319u})
    rows.push_back({"accepted", accepted, {}, 0, kNone});
  run(irs, rows);

  // Both blocks are held until the end. If the first were dropped, the second could be given the
  // same address and the comparisons below would prove nothing.
  std::shared_ptr<kernel::KSharedMemory> blocks[2];
  for (auto& block : blocks) {
    IpcReply r;
    ASSERT_EQ(client.send(irs, IpcRequest::cmif(304), &r), 0u);
    EXPECT_EQ(r.result, 0u);
    EXPECT_EQ(raw_reply(r), kNone);
    ASSERT_EQ(r.message.copy_handles.size(), 1u);
    // The lookup names the expected kind, so a handle to another sort of kernel object fails the
    // null check that follows.
    block = kernel::handle_get_as<kernel::KSharedMemory>(r.message.copy_handles[0], kernel::kKindSharedMemory);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->size, 4096u);
    EXPECT_EQ(block->name, "irs");
  }
  EXPECT_NE(blocks[0], blocks[1]);
  // Distinct objects are not enough: two of them could still describe the same memory, so the
  // addresses are compared too.
  EXPECT_NE(blocks[0]->address, blocks[1]->address);
}

TEST_F(MinorPorts, ErrorContextRegistrarCompletes) {
  const uint32_t writer = open("ectx:aw");
  // run() checks the interface of the returned object and then closes its session, so the next
  // line asks for another registrar to send commands to.
  run(writer, {{"CreateContextRegistrar", 0, {}, 0, kNone, Out::none, 0, false, "nn::err::context::IContextRegistrar"}});
  const uint32_t registrar = sub_interface(writer, 0);
  run(registrar, {{"Complete", 0, {}, 0, kZeroWord}, {"unregistered", 1, {}, kStub, kNone}});
}

TEST_F(MinorPorts, HostBridgePortsRefuseEveryCommand) {
  std::vector<Row> htc, tenv, htcs;
  for (uint32_t id = 0; id <= 29; ++id) htc.push_back({"htc", id, {}, 0x20B, kNone});
  tenv.push_back({"GetServiceInterface", 0, {}, 0x20B, kNone});
  // The htcs ids have gaps, unlike the unbroken 0 to 29 of htc. Id 14 lies in a gap and must get
  // the not-implemented answer instead of 0x20B.
  for (uint32_t id : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 100u, 101u, 130u, 131u})
    htcs.push_back({"htcs", id, {}, 0x20B, kNone});
  htcs.push_back({"unlisted", 14, {}, kStub, kNone});
  run(open("htc"), htc);
  run(open("htc:tenv"), tenv);
  run(open("htcs"), htcs);
  // The leading bracket ties the match to the start of the message, right after the log prefix.
  // All three ports log under the one name tma.
  EXPECT_EQ(log.count("] tma: Cmd130 (cmd 130) answered with 0x20B"), 1u);
  EXPECT_EQ(log.count("] tma: GetBridgeProgramVersion (cmd 29) answered with 0x20B"), 1u);
  EXPECT_EQ(log.count("] tma: GetServiceInterface (cmd 0) answered with 0x20B"), 1u);
}

TEST_F(MinorPorts, PcmAndBananaGetTheStubAnswer) {
  run(open("pcm"), {{"any", 3, {}, kStub, kNone}});
  EXPECT_EQ(log.count("ipc: pcm cmd 3 not implemented"), 1u);

  const uint32_t banana = open("banana");
  // The same command is sent twice because the two log lines differ in how often they repeat.
  run(banana, {{"first", 7, {}, kStub, kNone}, {"again", 7, {}, kStub, kNone}});
  const std::vector<std::string> lines = log.lines();
  // Matching lines are reduced to short tags in log order, so the comparison covers the sequence
  // as well as the counts.
  std::vector<std::string> banana_lines;
  for (const std::string& l : lines) {
    if (l.find("banana: command 7 (msg type 4) asked of banana; answering StubService") != std::string::npos)
      banana_lines.push_back("banana");
    if (l.find("STUB SERVICE banana cmd 7") != std::string::npos) banana_lines.push_back("stub");
  }
  // The banana line every time, the stub service's own line once.
  EXPECT_EQ(banana_lines, (std::vector<std::string>{"banana", "stub", "banana"}));
}

TEST_F(MinorPorts, ScreenshotPortIsTheAlbumsOwn) {
  const std::filesystem::path dir =
      std::filesystem::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "minor-album";
  zolt::config_set("album", "dir", dir.c_str());
  const uint32_t su = open("caps:su");
  // Four bytes per pixel: 1280 x 720 x 4 is 3,686,400 bytes, passed to the service as an input (A)
  // buffer.
  constexpr uint64_t k720 = 1280ull * 720 * 4;
  const uint64_t image = zolt::mem::alloc_kernel(k720, 4096);
  ASSERT_NE(image, 0u);
  std::vector<uint8_t> raw(72, 0);
  raw[0] = 2;
  const Exchange e = send(su, IpcRequest::cmif(203).bytes(raw.data(), raw.size()).a(image, k720));
  EXPECT_EQ(e.result, 0u);
  EXPECT_EQ(e.reply.size(), 32u) << "the album entry";
  std::vector<std::filesystem::path> photos;
  for (const auto& f : std::filesystem::directory_iterator(dir)) photos.push_back(f.path());
  ASSERT_EQ(photos.size(), 1u);
  std::ifstream png(photos[0], std::ios::binary);
  // 24 bytes reach just past the height in a PNG: an 8-byte signature, the first chunk's 4-byte
  // length and 4-byte type, then width at offset 16 and height at 20. The zero fill makes a
  // truncated file fail the checks below.
  uint8_t head[24] = {};
  png.read(reinterpret_cast<char*>(head), sizeof head);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(head) + 1, 3), "PNG");
  // PNG stores numbers with the high byte first: 1280 is 00 00 05 00, so 5 << 8. Widening each
  // byte before the shift keeps the top one out of the sign bit of an int.
  const uint32_t width = uint32_t{head[16]} << 24 | uint32_t{head[17]} << 16 | uint32_t{head[18]} << 8 | head[19];
  const uint32_t height = uint32_t{head[20]} << 24 | uint32_t{head[21]} << 16 | uint32_t{head[22]} << 8 | head[23];
  EXPECT_EQ(width, 1280u);
  EXPECT_EQ(height, 720u);
}

TEST(MinorShared, UserManagerMakesANewUserEachCall) {
  int made = 0;
  // The factory captures the counter by reference, so made has to outlive the manager; it does,
  // being declared first.
  const auto manager = minor::make_user_manager("nn::nfc::detail::IUserManager", [&made] {
    ++made;
    return zolt::services::make_iface("nn::nfc::detail::IUser", nullptr);
  });
  EXPECT_EQ(manager->name(), "nn::nfc::detail::IUserManager");
  std::shared_ptr<ipc::Service> users[2];
  for (auto& user : users) {
    ipc::Request rq;
    ipc::Response rs;
    EXPECT_EQ(manager->handle(rq, rs), 0u);
    EXPECT_TRUE(rs.data.empty());
    ASSERT_EQ(rs.objects.size(), 1u);
    user = rs.objects[0];
    EXPECT_EQ(user->name(), "nn::nfc::detail::IUser");
  }
  // Both users are still held, so equal pointers could only mean that one object was handed out
  // twice.
  EXPECT_NE(users[0], users[1]);
  EXPECT_EQ(made, 2);
}

TEST(MinorShared, MiscEventsAreUnsignalledAndApart) {
  std::vector<uint32_t> handles;
  for (uint32_t slot = 0; slot < minor::kMiscEventCount; ++slot) {
    const uint32_t a = minor::misc_event(static_cast<minor::MiscEvent>(slot)).new_handle();
    const uint32_t b = minor::misc_event(static_cast<minor::MiscEvent>(slot)).new_handle();
    ASSERT_NE(a, 0u);
    EXPECT_NE(a, b) << "a new handle per hand-out";
    // Two handles are stored per slot in slot order, so index / 2 gives the slot back: handles 6
    // and 7 belong to slot 3. The last loop relies on this.
    handles.push_back(a);
    handles.push_back(b);
  }
  // A timeout of 0 polls without blocking, so an event that is not signalled returns the timed-out
  // result at once. This has to run before the signal below.
  for (uint32_t h : handles) EXPECT_EQ(kernel::wait_synchronization(&h, 1, 0, nullptr), kernel::kResultTimedOut);
  // Each slot is an event of its own: signalling one wakes only its handles.
  minor::misc_event(minor::MiscEvent::nfc_activate).signal();
  for (size_t i = 0; i < handles.size(); ++i) {
    const bool own = i / 2 == static_cast<size_t>(minor::MiscEvent::nfc_activate);
    // Both handles of the signalled slot must succeed in turn, so the first wait may not use up
    // the signal. Every other handle must still fail.
    EXPECT_EQ(kernel::wait_synchronization(&handles[i], 1, 0, nullptr) == 0, own) << i;
  }
}

}  // namespace
