// The co-op rule patches: what peers are told after each arming outcome,
// and the two hooks on a main module loaded with a build id, reached through
// their sites as lifted code reaches them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/config.h"
#include "core/dispatch.h"
#include "fixtures/elf_writer.h"
#include "games/brv/linkplay.h"
#include "guest/fake_main.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "services/ldn/ldn.h"

namespace {

namespace brv = zolt::games::brv;
namespace fe = fixtures::elf;
namespace ldnapi = zolt::services::ldnapi;

// Checks a patch that works in two stages: install places the hooks, and a later arming step
// compares the build id, the lifted site and the instruction word before a hook may change the
// game or peers are told. The first cases call linkplay_arm and story_arm directly with chosen
// values. The LinkplayMain cases load a small module, let linkplay_frame do the check and then
// dispatch to the sites. Story co-op rests on Interact everywhere, so the mask hook is armed first
// and its refusal also refuses the talk hook.
constexpr uint64_t kBase = zolt::test::kMainBase;
// The module's build id is 32 bytes, 64 digits; the record names the first 32.
const std::string kBuild = "00112233445566778899aabbccddeeff0123456789abcdef0123456789abcdef";
// Built from kBuild, which has to stay above it: globals of one source file are initialised in the
// order they are written.
const std::string kRecord = kBuild.substr(0, 32);

// Stores the setting first and resets the LDN state after it, so nothing from the protocol of the
// case before is kept.
void use_protocol(const char* protocol) {
  zolt::config_set("net", "protocol", protocol);
  zolt::services::ldn_detail::reset_for_tests();
}

// The number peers are told: 1 while Interact everywhere is armed and 0 otherwise. Story co-op is
// reported separately through story_mod().
uint8_t variant() { return zolt::services::own_variant(nullptr); }

// One row holds the two switches and the protocol given to install, then the build, lifted flag
// and word given to the arming calls, then the expected outcome. Result 0 means armed, 1 an
// unsupported build, 2 a site that is not lifted and 3 a wrong word.
struct ArmCase {
  const char* name;
  bool interact, story;
  const char* protocol;
  std::string build;
  bool mask_lifted;
  uint32_t mask_word;
  bool talk_lifted;
  uint32_t talk_word;
  int mask_result;  // -1: no mask hook placed, nothing to check
  int story_result;  // -1: no talk hook
  uint8_t variant;
  bool story_mod;
  const char* warning;
};

TEST(LinkplayArm, WhatPeersAreToldFollowsEveryOutcome) {
  brv::detail::set_supported_build_for_test(kRecord.c_str());
  // Differs from the supported build in the first 32 digits and keeps the rest.
  const std::string other = "ffffffffffffffffffffffffffffffff" + kBuild.substr(32);
  // When the mask hook is refused, the story result repeats its code even though the talk site
  // itself is fine: a mask word of 0 gives 3 and 3, another build gives 1 and 1. A refused talk
  // hook does not work the other way: Interact everywhere stays armed and the variant stays 1. The
  // talk word 2a000329 differs from the expected 2a000328 in a single bit, so the whole word has
  // to match.
  const ArmCase cases[] = {
      {"armed", true, false, "native", kBuild, true, brv::kMaskWord, false, 0, 0, -1, 1, false,
       "Interact everywhere: armed at main+0xb1030 (build "},
      {"another build", true, false, "native", other, true, brv::kMaskWord, false, 0, 1, -1, 0, false,
       "Interact everywhere: not applied: main is not a supported build (2.0.1 only) (build ffff"},
      {"a build id shorter than 32", true, false, "native", kRecord.substr(0, 31), true, brv::kMaskWord, false, 0, 1,
       -1, 0, false, "not applied: main is not a supported build"},
      {"no build id", true, false, "native", "", true, brv::kMaskWord, false, 0, 1, -1, 0, false,
       "(build unknown): Zaza Duze keeps the game's rules"},
      {"site not lifted", true, false, "native", kBuild, false, brv::kMaskWord, false, 0, 2, -1, 0, false,
       "the lifted game libraries lack the hook site (rebuild them)"},
      {"wrong word", true, false, "native", kBuild, true, 0xD503201F, false, 0, 3, -1, 0, false,
       "the word at main+0xb1030 is d503201f, expected f2c0002d"},
      {"story without interact, native", false, true, "native", kBuild, true, brv::kMaskWord, true, brv::kTalkWord, 0,
       0, 1, true, "Story co-op turns Interact everywhere on with it"},
      {"story on the relay protocol", false, true, "linkplay", kBuild, true, brv::kMaskWord, true, brv::kTalkWord, -1,
       -1, 0, false, "Story co-op ([brv] link_story_coop): ignored, it needs [net] protocol = native"},
      {"story on the relay protocol with interact", true, true, "linkplay", kBuild, true, brv::kMaskWord, true,
       brv::kTalkWord, 0, -1, 1, false, "ignored, it needs [net] protocol = native"},
      {"story with a wrong talk word", true, true, "native", kBuild, true, brv::kMaskWord, true, 0x2A000329, 0, 3, 1,
       false, "Story co-op: not applied: the word at main+0x4c06d8 is 2a000329, expected 2a000328"},
      {"story with its site not lifted", true, true, "native", kBuild, true, brv::kMaskWord, false, brv::kTalkWord, 0,
       2, 1, false, "Story co-op: not applied: the lifted game libraries lack the hook site"},
      {"story when interact is refused", true, true, "native", kBuild, true, 0, true, brv::kTalkWord, 3, 3, 0, false,
       "Story co-op: not applied: Interact everywhere is not armed"},
      {"story on another build", true, true, "native", other, true, brv::kMaskWord, true, brv::kTalkWord, 1, 1, 0,
       false, "Story co-op: not applied: Interact everywhere is not armed (build ffff"},
      {"both off", false, false, "native", kBuild, true, brv::kMaskWord, true, brv::kTalkWord, -1, -1, 0, false,
       "Interact everywhere ([brv] link_interact_everywhere): off, Zaza Duze outside Tarrow Town keeps"},
  };
  for (const ArmCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal is remembered for the whole process, so without this reset one refused row would
    // keep the hooks of later rows from being placed.
    brv::detail::linkplay_reset_for_test();
    use_protocol(c.protocol);
    // The capture starts before install, because rows that place no hook expect their message from
    // install itself.
    zolt::test::LogCapture log;
    brv::linkplay_install(kBase, c.interact, c.story);
    EXPECT_EQ(variant(), 0) << "nothing is advertised before the check";
    EXPECT_FALSE(ldnapi::story_mod());
    const auto placed = brv::detail::linkplay_state();
    // Install places the hooks before the build is known, so rows that will be refused have one at
    // this point too.
    EXPECT_EQ(placed.mask_hooked, c.mask_result >= 0);
    EXPECT_EQ(placed.talk_hooked, c.story_result >= 0);
    if (c.mask_result >= 0) {
      EXPECT_EQ(brv::linkplay_arm(c.build, c.mask_lifted, c.mask_word), c.mask_result);
    }
    // Comes after linkplay_arm, since story_arm looks at whether Interact everywhere is armed.
    if (c.story_result >= 0) {
      EXPECT_EQ(brv::story_arm(c.build, c.talk_lifted, c.talk_word), c.story_result);
    }
    EXPECT_EQ(variant(), c.variant);
    EXPECT_EQ(ldnapi::story_mod(), c.story_mod);
    const auto after = brv::detail::linkplay_state();
    // The flags must agree with the returned code: armed and still hooked for 0, neither for a
    // refusal or a hook that was not placed.
    EXPECT_EQ(after.interact_armed, c.mask_result == 0);
    EXPECT_EQ(after.story_armed, c.story_result == 0);
    EXPECT_EQ(after.mask_hooked, c.mask_result == 0) << "a refused hook is removed";
    EXPECT_EQ(after.talk_hooked, c.story_result == 0);
    // Exactly one match is wanted, so a message that is missing and one that is logged twice both
    // fail.
    EXPECT_EQ(log.count(c.warning), 1u) << c.warning;

    // Removal is neutral whatever came before.
    brv::linkplay_remove();
    EXPECT_EQ(variant(), 0);
    EXPECT_FALSE(ldnapi::story_mod());
    const auto removed = brv::detail::linkplay_state();
    EXPECT_FALSE(removed.mask_hooked || removed.talk_hooked || removed.interact_armed || removed.story_armed);
  }
}

TEST(LinkplayArm, ARefusedPatchIsNeverPlacedAgainInTheProcess) {
  brv::detail::set_supported_build_for_test(kRecord.c_str());
  brv::detail::linkplay_reset_for_test();
  use_protocol("native");
  brv::linkplay_install(kBase, true, true);
  // The word 0 is not the expected one, so the mask hook is refused, and the talk hook falls with
  // it in the next call.
  EXPECT_EQ(brv::linkplay_arm(kBuild, true, 0), brv::kWrongWord);
  brv::story_arm(kBuild, true, brv::kTalkWord);
  brv::linkplay_remove();
  // Both switches are on again, yet neither hook may come back: the refusals outlive
  // linkplay_remove.
  brv::linkplay_install(kBase, true, true);
  const auto s = brv::detail::linkplay_state();
  EXPECT_FALSE(s.mask_hooked);
  EXPECT_FALSE(s.talk_hooked);
}

TEST(LinkplayArm, WithoutTheSupportedBuildInTheGameDataBothRefuse) {
  brv::detail::set_supported_build_for_test("");
  use_protocol("native");
  brv::linkplay_install(kBase, true, true);
  EXPECT_EQ(brv::linkplay_arm(kBuild, true, brv::kMaskWord), brv::kUnsupportedBuild);
  // The story patch gives the same code as the refusal before it.
  EXPECT_EQ(brv::story_arm(kBuild, true, brv::kTalkWord), brv::kUnsupportedBuild);
  EXPECT_EQ(variant(), 0);
  EXPECT_FALSE(ldnapi::story_mod());
}

// The main module with the expected words at both sites and lifted
// functions that reach them.
class LinkplayMain : public ::testing::Test {
 protected:
  void SetUp() override {
    fe::Module m;
    // The text has to reach past the talk site at 0x4c06d8, where the four bytes of the word end
    // at 0x4c06dc. The read-only data and data addresses below lie beyond its end at 0x4C1000, so
    // the parts do not overlap.
    m.text = fixtures::Bytes(0x4C1000, 0);
    std::memcpy(m.text.data() + brv::kMaskSite, &brv::kMaskWord, 4);
    std::memcpy(m.text.data() + brv::kTalkSite, &brv::kTalkWord, 4);
    m.ro_vaddr = 0x4D0000;
    m.data_vaddr = 0x4E0000;
    const fixtures::Bytes elf = fe::write(m);
    std::string error;
    zolt::Module* main = zolt::module_load_memory(elf.data(), elf.size(), {"main", kBase, 0x40000000}, &error);
    ASSERT_NE(main, nullptr) << error;
    uint8_t id[32];
    // Two hex digits make one byte: i = 1 reads the digits at 2 and 3, which are 11, and stores
    // 0x11.
    for (int i = 0; i < 32; ++i) id[i] = static_cast<uint8_t>(std::stoi(kBuild.substr(2 * i, 2), nullptr, 16));
    main->set_build_id(id);
    // With a function registered at each site the arming check finds the sites lifted, and run()
    // has something to dispatch to.
    zolt::fn_register(kBase + brv::kMaskSite, zolt::test::lifted_mid_site<brv::kMaskSite>);
    zolt::fn_register(kBase + brv::kTalkSite, zolt::test::lifted_mid_site<brv::kTalkSite>);
    brv::detail::set_supported_build_for_test(kRecord.c_str());
    use_protocol("native");
  }

  // Enters a site with the registers its hook looks at and returns the context afterwards. The
  // context is new for each call, so no value is left over from the call before.
  Ctx run(uint64_t site, uint64_t x0, uint64_t x13, uint64_t x22) {
    Ctx c = zolt::test::make_ctx();
    c.x[0] = x0;
    c.x[13] = x13;
    c.x[22] = x22;
    zolt::dispatch_call(&c, kBase + site);
    EXPECT_TRUE(zolt::test::FakeMain::ran_on(c)) << "the hooks answer 0";
    return c;
  }
};

TEST_F(LinkplayMain, TheFirstFrameArmsBothAndTheHooksChangeTheGame) {
  zolt::test::LogCapture log;
  // Interact everywhere is off here and is turned on by Story co-op, so both hooks are expected.
  brv::linkplay_install(kBase, false, true);
  EXPECT_EQ(run(brv::kMaskSite, 0, 0x1234, 0).x[13], 0x1234u) << "nothing changes before the check";
  // Two frames, but the counts below want one message each: the check is done on the first frame
  // and not repeated.
  brv::linkplay_frame();
  brv::linkplay_frame();
  EXPECT_EQ(log.count("Interact everywhere: armed at main+0xb1030 (build " + kBuild + ")"), 1u);
  EXPECT_EQ(log.count("Story co-op: armed at main+0x4c06d8 (build " + kBuild + ")"), 1u);
  EXPECT_EQ(variant(), 1);
  EXPECT_TRUE(ldnapi::story_mod());

  struct Mask {
    uint64_t x13, x22, want;
    bool counted;
  };
  // The mask is replaced when bit 0 of x22 is clear and x13 does not hold the town's mask yet.
  // 0x100 and 0xFE both have bit 0 clear, so the other bits do not matter.
  const Mask masks[] = {
      {0x1234, 0x100, brv::kTownMask, true},   // bit 0 of the low byte clear
      {0x1234, 0x1, 0x1234, false},            // the town's own session
      {brv::kTownMask, 0, brv::kTownMask, false},  // already the town's
      {0, 0xFE, brv::kTownMask, true},
  };
  uint64_t counted = 0;
  for (const Mask& m : masks) {
    EXPECT_EQ(run(brv::kMaskSite, 0, m.x13, m.x22).x[13], m.want) << std::hex << m.x13 << " " << m.x22;
    // A bool adds 0 or 1, so the expected total runs 1, 1, 1, 2 over the four rows. It starts at 0
    // because the call made before arming was not counted.
    counted += m.counted;
    EXPECT_EQ(brv::detail::linkplay_state().applied, counted);
  }
  // Logged once, although the mask was replaced twice.
  EXPECT_EQ(log.count("this story area's Zaza Duze session has Tarrow Town's permissions"), 1u);
  EXPECT_EQ(run(brv::kTalkSite, 0, 0, 0).x[0], 1u);
  // The hook sets x0 to 1 whatever it held, both for 0 and for 6.
  EXPECT_EQ(run(brv::kTalkSite, 6, 0, 0).x[0], 1u);
  EXPECT_EQ(log.count("Story co-op: a visitor's talk takes the host's path"), 1u);

  brv::linkplay_remove();
  // The same inputs as before now pass through both sites unchanged, which shows that removal
  // takes the hooks away along with their flags.
  EXPECT_EQ(run(brv::kMaskSite, 0, 0x1234, 0).x[13], 0x1234u);
  EXPECT_EQ(run(brv::kTalkSite, 0, 0, 0).x[0], 0u);
  EXPECT_EQ(variant(), 0);
  EXPECT_FALSE(ldnapi::story_mod());
}

TEST_F(LinkplayMain, AModuleOfAnotherVersionRefusesBoth) {
  zolt::test::LogCapture log;
  // Shares its first 16 digits with the module's build id, so a match on part of the id must not
  // be enough.
  const std::string other = "0011223344556677ffffffffffffffff";
  brv::detail::set_supported_build_for_test(other.c_str());
  brv::linkplay_install(kBase, true, true);
  brv::linkplay_frame();
  EXPECT_EQ(log.count("Interact everywhere: not applied: main is not a supported build (2.0.1 only) (build " + kBuild),
            1u);
  // The story message names the missing Interact everywhere as its reason, not the build.
  EXPECT_EQ(log.count("Story co-op: not applied: Interact everywhere is not armed"), 1u);
  EXPECT_EQ(variant(), 0);
  EXPECT_FALSE(ldnapi::story_mod());
  // The refused hooks must leave no trace, so the registers come out of both sites as they went
  // in.
  EXPECT_EQ(run(brv::kMaskSite, 0, 0x1234, 0).x[13], 0x1234u);
  EXPECT_EQ(run(brv::kTalkSite, 0, 0, 0).x[0], 0u);
}

}  // namespace
