// The newer console's platform calls answered on the host: which titles get
// them, the graphics-boot patch on small lifted modules, the display blocks,
// the vsync event and the fixed answers. Every case runs in its own process.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/game.h"
#include "core/replace.h"
#include "entry/hle_switch2.h"
#include "fixtures/elf_writer.h"
#include "gfx/hdr.h"
#include "guest/kit.h"
#include "kernel/kobject.h"
#include "kernel/loader.h"
#include "kernel/mem.h"

namespace {

namespace fe = fixtures::elf;
using fixtures::Bytes;

// Both the descriptor in use_console and the test modules use this base, so an offset such as
// 0x100 in a module is guest address 0x7100000100.
constexpr uint64_t kBase = 0x7100000000ull;
constexpr const char* kInitGraphics = "_ZN2nv18InitializeGraphicsEPvm";
constexpr const char* kVsync = "_ZN2nn2vi20GetDisplayVsyncEventEPNS_2os15SystemEventTypeEPNS0_7DisplayE";
constexpr const char* kAttach =
    "_ZN2nn2os33AttachReadableHandleToSystemEventEPNS0_15SystemEventTypeEjbNS0_14EventClearModeE";
constexpr const char* kMovie = "_ZN2nn5movie10InitializeEv";

// Must run before install_switch2_hle, since the tests expect the flag set here to decide whether
// anything is registered. The descriptor is static because set_current gets its address and the
// object has to outlive this call.
void use_console(bool newer) {
  static zolt::game::GameDescriptor d{};
  d.guest_base = kBase;
  d.newer_console = newer ? 1 : 0;
  zolt::game::set_current(&d);
}

// Runs an answer the way lifted code would: arguments are already in ctx, the result comes back in
// x0. EXPECT does not stop the test, hence the second null check; an unknown name then returns x0
// unchanged.
uint64_t call(const char* name, Ctx& ctx) {
  const LiftedFn fn = zolt::hle_lookup(name);
  EXPECT_NE(fn, nullptr) << name;
  if (fn) fn(&ctx);
  return ctx.x[0];
}

// AArch64 encodings the boot patch looks for.
uint32_t adrp(uint64_t pc, uint64_t target, uint32_t rd) {
  // ADRP counts in 4 KiB pages between the two page addresses, with the low two bits of the count
  // at bit 29 and the other nineteen at bit 5. From 0x7100000000 to 0x7100020010 is 0x20 pages:
  // low bits 0, high part 8, so with rd 8 the word is 0x90000108.
  const int64_t pages = (int64_t(target & ~0xFFFull) - int64_t(pc & ~0xFFFull)) >> 12;
  return 0x90000000u | uint32_t(pages & 3) << 29 | uint32_t((pages >> 2) & 0x7FFFF) << 5 | rd;
}
uint32_t add(uint32_t rd, uint32_t rn, uint32_t imm) { return 0x91000000u | imm << 10 | rn << 5 | rd; }
// The 64-bit load stores its offset divided by 8, so off must be a multiple of 8: 0x18 is encoded
// as 3.
uint32_t ldr(uint32_t rt, uint32_t rn, uint32_t off) { return 0xF9400000u | (off / 8) << 10 | rn << 5 | rt; }
// The branch distance is fixed at two instructions, 8 bytes ahead; only the tested register varies
// between cases.
uint32_t cbz(uint32_t rt) { return 0xB4000000u | 2u << 5 | rt; }
constexpr uint32_t kNop = 0xD503201F;

TEST(Switch2Hle, AnOlderConsoleTitleGetsNone) {
  zolt::test::LogCapture log;
  use_console(false);
  zolt::install_switch2_hle();
  EXPECT_EQ(zolt::hle_lookup(kInitGraphics), nullptr);
  EXPECT_EQ(zolt::hle_lookup(kMovie), nullptr);
  EXPECT_FALSE(zolt::module_symbol_overridden(kVsync));
  EXPECT_EQ(log.count("Switch 2 platform"), 0u);
}

TEST(Switch2Hle, TheNewerConsoleGetsTheWholeSetOverridden) {
  zolt::test::LogCapture log;
  use_console(true);
  zolt::install_switch2_hle();
  const char* names[] = {kInitGraphics,
                         "_ZN2nv18InitializeGraphicsEv",
                         "_ZN2nv26InitializeGraphicsDevtoolsEPvm",
                         "_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE",
                         "_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv",
                         "_ZN2nn10streamplay21GetNativeWindowHandleENS0_7GuestIdE",
                         kVsync,
                         "_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt",
                         kMovie};  // no host video decoder: the movie call is answered too
  for (const char* name : names) {
    EXPECT_NE(zolt::hle_lookup(name), nullptr) << name;
    EXPECT_TRUE(zolt::module_symbol_overridden(name)) << name;
  }
  // An exact total, so adding or removing an answer in the install means changing this number too.
  EXPECT_EQ(zolt::hle_count(), 22u);
  EXPECT_EQ(log.count("Switch 2 platform: graphics system boot answered on the host"), 1u);
}

// The log member is constructed before SetUp runs, so it also captures what the install prints.
// One ctx serves the whole test, so registers keep their values from one call to the next unless a
// test sets them.
struct Switch2 : ::testing::Test {
  zolt::test::LogCapture log;
  Ctx ctx = zolt::test::make_ctx();
  void SetUp() override {
    use_console(true);
    zolt::install_switch2_hle();
  }
};

TEST_F(Switch2, FixedAnswers) {
  struct Case {
    const char* name;
    uint64_t x0;
  } const cases[] = {
      {"_ZN2nn5codec5video10InitializeEv", 0},
      {"_ZN2nn5codec5video8FinalizeEv", 0},
      {"_ZN2nn10streamplay24CreateIndividualDisplaysEi", 0},
      {"_ZN2nn2vi10InitializeEv", 0},
      {"_ZN2nn2vi12CloseDisplayEPNS0_7DisplayE", 0},
      {"_ZN2nn2vi23SetDisplayVrrCapabilityEPNS0_7DisplayEb", 0},
      {"_ZN2nn4nifm31HandleNetworkRequestErrorResultEv", 0x1A906E},
      {"_ZN2nn4nifm17NetworkConnection31HandleNetworkRequestErrorResultEv", 0x1A906E},
      {kMovie, 107723},
      {kMovie, 107723},
      {"_ZN2nn10streamplay21GetNativeWindowHandleENS0_7GuestIdE", zolt::detail::hle_window_block()},
  };
  for (const Case& c : cases) {
    // A nonzero filler, so an expected 0 has to be written by the answer and cannot be left over
    // from the previous case.
    ctx.x[0] = 0x99;
    EXPECT_EQ(call(c.name, ctx), c.x0) << c.name;
  }
  EXPECT_EQ(log.count("HandleNetworkRequestErrorResult -> not resolved (no network applet): the game stays offline"), 2u);
  // The table calls the movie entry twice, yet one line is expected: the message must not repeat
  // while the result stays the same.
  EXPECT_EQ(log.count("nn::movie::Initialize -> unavailable (no host video decoder): movies are left out"), 1u);
}

TEST_F(Switch2, DisplayCallsHandOutHostBlocksThroughMappedPointersOnly) {
  struct Case {
    const char* name;
    uint64_t block;
    const char* line;
  } const cases[] = {
      {"_ZN2nn2vi18OpenDefaultDisplayEPPNS0_7DisplayE", zolt::detail::hle_display_block(),
       "nn::vi::OpenDefaultDisplay -> host display"},
      {"_ZN2nn2vi11CreateLayerEPPNS0_5LayerEPNS0_7DisplayE", zolt::detail::hle_layer_block(),
       "nn::vi::CreateLayer -> host layer"},
      {"_ZN2nn2vi15GetNativeWindowEPPvPNS0_5LayerE", zolt::detail::hle_window_block(),
       "nn::vi::GetNativeWindow -> host window handle"},
  };
  // The answers go to the heap: qemu-user's process map with 16 KiB pages
  // leaves the main thread's stack out, so a pointer there reads as
  // unmapped under the emulator.
  std::vector<uint64_t> out(1);
  for (const Case& c : cases) {
    out[0] = 0;
    ctx.x[0] = reinterpret_cast<uint64_t>(out.data());
    EXPECT_EQ(call(c.name, ctx), 0u) << c.name;
    EXPECT_EQ(out[0], c.block) << c.name;
    // Null and a nonzero address that is not usable as an output both have to return 0 without a
    // crash. Neither may add another copy of the success line, which is counted after all three
    // calls.
    for (uint64_t bad : {uint64_t(0), zolt::mem::kInfoRegionBase + 0x1000}) {
      ctx.x[0] = bad;
      EXPECT_EQ(call(c.name, ctx), 0u) << c.name;
    }
    EXPECT_EQ(log.count(c.line), 1u) << c.name;
  }
  // Reading the first byte shows that each block is real readable memory that starts out zero, not
  // just a unique number.
  for (uint64_t block : {zolt::detail::hle_display_block(), zolt::detail::hle_layer_block(),
                         zolt::detail::hle_window_block(), zolt::detail::hle_nv_driver_block()})
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(block)[0], 0);

  // The buffer is 16 bytes longer than the 64 that get cleared. The 0xFF tail reveals a write past
  // the end, and the null call afterwards must simply return.
  std::vector<uint8_t> info(80, 0xFF);
  ctx.x[0] = reinterpret_cast<uint64_t>(info.data());
  call("_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE", ctx);
  for (int i = 0; i < 80; ++i) EXPECT_EQ(info[i], i < 64 ? 0 : 0xFF) << i;
  ctx.x[0] = 0;
  call("_ZN2nv21GetGraphicsMemoryInfoEPNS_10MemoryInfoE", ctx);
}

TEST_F(Switch2, LayerLuminanceGoesToTheHdrOutput) {
  // The arguments are 16-bit, so upper register bits are noise: 0x203E8 becomes 0x3E8, which is
  // 1000. The standard call then passes 0x190, or 400, and must leave the extended value at 1000.
  ctx.x[1] = 0x10064;  // only the low 16 bits count
  ctx.x[2] = 0x203E8;
  EXPECT_EQ(call("_ZN2nn2vi52SetLayerNextHdrExtendedContentLuminanceRangeMetadataEPNS0_5LayerEtt", ctx), 0u);
  ctx.x[2] = 0x190;
  EXPECT_EQ(call("_ZN2nn2vi52SetLayerNextHdrStandardContentLuminanceRangeMetadataEPNS0_5LayerEtt", ctx), 0u);
  const zolt::gfx::LayerLuminance l = zolt::gfx::hdr_layer_luminance();
  EXPECT_EQ(l.extended_nits, 1000u);
  EXPECT_EQ(l.standard_nits, 400u);
}

TEST_F(Switch2, VsyncWithoutAnEventPointerIsRefused) {
  ctx.x[0] = 0;
  EXPECT_EQ(call(kVsync, ctx), 626u);
  EXPECT_EQ(log.count("nn::vi::GetDisplayVsyncEvent: no event (handle "), 1u);
  EXPECT_EQ(zolt::kernel::handle_count(), 0u);  // the unused handle is not left open
}

// The guest's AttachReadableHandleToSystemEvent, as lifted code.
struct Attached {
  uint64_t x[4] = {};
  int calls = 0;
} g_attached;

void lifted_attach(Ctx* c) {
  // The arguments are copied first because x0 is overwritten with the result below.
  for (int i = 0; i < 4; ++i) g_attached.x[i] = c->x[i];
  ++g_attached.calls;
  c->x[30] = 0;  // lifted code clobbers both
  c->cur_fn = 0;
  c->x[0] = 0;
}

TEST_F(Switch2, VsyncAttachesAHostSixtyHertzEventToTheGuestsEvent) {
  fe::Module m;
  m.text = Bytes(0x200, 0);
  m.symbols = {{kAttach, 0x100}};
  std::string error;
  const Bytes elf = fe::write(m);
  ASSERT_NE(zolt::module_load_memory(elf.data(), elf.size(), {"main", kBase, 0x40000000}, &error), nullptr) << error;
  // The symbol's offset and this registration must give the same address, 0x7100000100, or the
  // call made on the vsync path would not end up in lifted_attach.
  zolt::fn_register(kBase + 0x100, lifted_attach);

  uint8_t event[64] = {};
  ctx.x[0] = reinterpret_cast<uint64_t>(event);
  // Recognisable values for the two fields that lifted_attach zeroes. Finding them intact
  // afterwards proves that the vsync answer saves and restores them around its nested guest call.
  ctx.x[30] = 0x7100001234ull;
  ctx.cur_fn = 0x7100001000ull;
  EXPECT_EQ(call(kVsync, ctx), 0u);
  ASSERT_EQ(g_attached.calls, 1);
  EXPECT_EQ(g_attached.x[0], reinterpret_cast<uint64_t>(event));
  EXPECT_EQ(g_attached.x[2], 1u);
  EXPECT_EQ(g_attached.x[3], 1u);
  EXPECT_EQ(ctx.x[30], 0x7100001234ull);
  EXPECT_EQ(ctx.cur_fn, 0x7100001000ull);
  // The second argument of the attach call is the readable handle. It has to be live in the kernel
  // table, and the object behind it is what gets polled below.
  const uint32_t handle = uint32_t(g_attached.x[1]);
  const auto object = zolt::kernel::handle_get(handle);
  ASSERT_NE(object, nullptr);
  // At 60 Hz a signal is due about every 17 ms, so two seconds leaves ample room for a slow host
  // while still ending the wait if no signal comes.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!object->signaled() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(object->signaled());
  EXPECT_EQ(log.count("display vsync: 60 Hz event started"), 1u);
  char line[96];
  std::snprintf(line, sizeof line, "nn::vi::GetDisplayVsyncEvent -> host 60 Hz vsync (handle %x)", handle);
  EXPECT_EQ(log.count(line), 1u);
}

// ---- The graphics-boot patch ----------------------------------------------

constexpr uint64_t kGsFn = 0x0, kInitCheck = 0x40;
// Offsets from kBase. The data section starts at 0x20000, so the slot lies 0x18 bytes into it;
// kReadOnlyFlag falls in the read-only section instead.
constexpr uint64_t kFlag = 0x20010, kSlot = 0x20018, kReadOnlyFlag = 0x10010;

// The defaults describe a sequence that decodes completely, and each row of kBoots spoils one
// thing. Flag and slot have separate expectations because failing to find one must not stop the
// other from being patched.
struct Boot {
  const char* name;
  uint32_t add_rn = 8;  // the ADRP sets x8 (flag) and x9 (slot)
  uint32_t ldr_rn = 9;
  uint32_t cbz_rt = 9;
  bool pattern = true;
  bool symbols = true;
  uint64_t flag = kFlag;
  uint64_t slot_holds = 0;
  // What the patch should do.
  bool flag_written = true;
  bool slot_written = true;
};

// Lets GoogleTest print a failing parameter by name instead of as raw bytes.
std::ostream& operator<<(std::ostream& o, const Boot& b) { return o << b.name; }

// Rows are filled by position, so a field inserted in the middle of Boot shifts every value after
// it. In the second row the ADD reads x9 while the ADRP set x8: the flag address is not trusted,
// but the slot is still filled.
const Boot kBoots[] = {
    {"Patterns"},
    {"AddFromAnotherRegister", 9, 9, 9, true, true, kFlag, 0, false, true},
    {"LoadFromAnotherRegister", 8, 10, 9, true, true, kFlag, 0, true, false},
    {"BranchOnAnotherRegister", 8, 9, 11, true, true, kFlag, 0, true, false},
    {"NoPatternInInitCheck", 8, 9, 9, false, true, kFlag, 0, true, false},
    {"SlotAlreadySet", 8, 9, 9, true, true, kFlag, 0xABC, true, false},
    {"FlagInReadOnlyData", 8, 9, 9, true, true, kReadOnlyFlag, 0, false, true},
    {"NoSymbols", 8, 9, 9, true, false, kFlag, 0, false, false},
};

struct GraphicsBoot : Switch2, ::testing::WithParamInterface<Boot> {};

TEST_P(GraphicsBoot, PatchesOnlyWhatTheDecodedSequenceNames) {
  const Boot& b = GetParam();
  fe::Module m;
  m.text = Bytes(0x100, 0);
  auto put = [&m](uint64_t at, uint32_t insn) { fixtures::put_u32(m.text, at, insn); };
  put(kGsFn, adrp(kBase + kGsFn, kBase + b.flag, 8));
  put(kGsFn + 4, add(8, b.add_rn, uint32_t(b.flag & 0xFFF)));
  // The three pattern instructions later replace the fourth to sixth of these NOPs, so the search
  // has to look beyond the function's first instruction.
  for (int k = 0; k < 26; ++k) put(kInitCheck + 4 * k, kNop);
  if (b.pattern) {
    const uint64_t at = kInitCheck + 12;
    put(at, adrp(kBase + at, kBase + kSlot, 9));
    put(at + 4, ldr(9, b.ldr_rn, uint32_t(kSlot & 0xFFF)));
    put(at + 8, cbz(b.cbz_rt));
  }
  m.ro = Bytes(0x100, 0);
  m.data = Bytes(0x100, 0);
  fixtures::put_u64(m.data, kSlot - 0x20000, b.slot_holds);
  if (b.symbols)
    m.symbols = {{"_ZN2nn2gs3sdk30CheckGraphicsSystemInitializedEPKcm", kGsFn}, {"_ZN2nv9InitCheckEv", kInitCheck}};
  else
    m.symbols = {{"unrelated", kGsFn}};
  std::string error;
  const Bytes elf = fe::write(m);
  ASSERT_NE(zolt::module_load_memory(elf.data(), elf.size(), {"main", kBase, 0x40000000}, &error), nullptr) << error;
  // Protection is applied after loading and before the boot call, so that the FlagInReadOnlyData
  // row meets memory that refuses writes.
  ASSERT_TRUE(zolt::module_protect_all());

  ctx.x[0] = 0x1111;
  ctx.x[1] = 0x2222;
  EXPECT_EQ(call(kInitGraphics, ctx), 0x1111u);  // x0 is left as it was
  // Guest addresses are read directly as host pointers, which requires the module to be mapped at
  // kBase.
  const uint32_t flag = *reinterpret_cast<const uint32_t*>(kBase + b.flag);
  const uint64_t slot = *reinterpret_cast<const uint64_t*>(kBase + kSlot);
  EXPECT_EQ(flag, b.flag_written ? 1u : 0u);
  EXPECT_EQ(slot, b.slot_written ? zolt::detail::hle_nv_driver_block() : b.slot_holds);

  char line[160];
  // An address of 0 in the log means that target was not patched; otherwise the slot prints as
  // 7100020018. The same convention holds for the flag in the next message.
  std::snprintf(line, sizeof line, "nv driver pointer at %llx set to a host stand-in",
                b.slot_written ? (unsigned long long)(kBase + kSlot) : 0ull);
  EXPECT_EQ(log.count(line), 1u) << line;
  std::snprintf(line, sizeof line,
                "nv::InitializeGraphics(1111, 2222): GPU driver boot skipped (NVN runs on the host); gs initialized "
                "flag at %llx",
                b.flag_written ? (unsigned long long)(kBase + b.flag) : 0ull);
  EXPECT_EQ(log.count(line), 1u) << line;
  if (b.flag == kReadOnlyFlag) {
    EXPECT_EQ(log.count("is not writable guest memory: left alone"), 1u);
  }
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Variants, GraphicsBoot, ::testing::ValuesIn(kBoots),
                         [](const ::testing::TestParamInfo<Boot>& i) { return std::string(i.param.name); });

}  // namespace
