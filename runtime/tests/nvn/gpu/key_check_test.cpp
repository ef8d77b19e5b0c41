// The shader key check: which draws it checks, and the one report of a
// program whose guest code changed under its key.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/config.h"
#include "guest/kit.h"
#include "nvn/gpu/key_checker.h"
#include "nvn/gpu/program.h"
#include "nvn/shader_cache/control.h"

namespace zolt::nvn::gpu {
namespace {

// Guest code with a control section that sizes it.
struct Block {
  alignas(16) uint8_t code[128] = {};
  alignas(16) uint8_t control[256] = {};
  explicit Block(uint8_t seed) {
    // The seed shifts every byte, so blocks with different seeds hold different code and get
    // different keys; values past 255 wrap.
    for (size_t i = 0; i < sizeof code; ++i) code[i] = static_cast<uint8_t>(seed + 7 * i);
    // The checker finds the code's length through the control section: magic at byte 0, layout at
    // 4 and code size, here 128, at 68.
    const uint32_t magic = shader_cache::kControlMagic, layout = shader_cache::kControlLayout201, size = sizeof code;
    std::memcpy(control, &magic, 4);
    std::memcpy(control + 4, &layout, 4);
    std::memcpy(control + 68, &size, 4);
  }
  // Hashes the bytes as they are now, so calling it before and after a rewrite gives the old and
  // the new key.
  uint64_t key() const { return gpu::key_value(shader_cache::shader_hash(code, sizeof code)); }
  // The stage holds the addresses of the block but a copy of the key. A later change to the code
  // is therefore seen through the address while the key stays old, which is the mismatch the
  // checker looks for. The block must outlive the stage.
  KeyStage stage() const { return {reinterpret_cast<uint64_t>(code), reinterpret_cast<uint64_t>(control), key()}; }
};

int g_rehashes = 0;
// Wraps the real rehash so that a test can count how often guest code is hashed.
int counting_rehash(const uint8_t* code, const uint8_t* control, uint64_t* key) {
  ++g_rehashes;
  return rehash_block(code, control, key);
}

// Draw 1 is checked, then one draw each period: with 100, draws 1, 101 and 201 of 250. Period 1 is
// the exception and checks the first draw only, not every draw.
TEST(NvnKeyCheck, ThePeriodChoosesTheCheckedDraws) {
  Block a(1);
  const struct {
    uint32_t period;
    uint32_t draws;
    uint64_t checks;
  } cases[] = {
      {1, 250, 1},    // only the first draw
      {100, 250, 3},  // draws 1, 101 and 201
      {100, 100, 1},
      {2, 5, 3},  // draws 1, 3 and 5
  };
  for (const auto& c : cases) {
    KeyChecker k;
    k.period = c.period;
    k.rehash = counting_rehash;
    g_rehashes = 0;
    KeySnapshot s{0x1000, {a.stage()}};
    for (uint32_t d = 0; d < c.draws; ++d) EXPECT_EQ(k.on_draw(s, 1, nullptr), 0u);
    EXPECT_EQ(k.checks, c.checks) << "period " << c.period;
    EXPECT_EQ(g_rehashes, static_cast<int>(c.checks)) << "one non-empty stage per check";
    EXPECT_EQ(k.programs_seen, 1u);
  }
}

TEST(NvnKeyCheck, TheSettingTurnsTheCheckOnAndSetsThePeriod) {
  const struct {
    const char* value;
    bool on;
    uint32_t period;
  } cases[] = {{"0", false, 1}, {"-3", false, 1}, {"1", true, 1}, {"100", true, 100}};
  for (const auto& c : cases) {
    config_set("nvn", "shader_key_check", c.value);
    // The setting is read again only after this reset, so it has to follow each config_set.
    detail::key_check_reset_for_test();
    EXPECT_EQ(key_check_on(), c.on) << c.value;
    EXPECT_EQ(detail::key_checker_for_test().period, c.period) << c.value;
  }
}

TEST(NvnKeyCheck, ARewrittenStageIsReportedOnceWithItsOldAndNewKeys) {
  test::LogCapture log;
  config_set("nvn", "shader_key_check", "100");
  detail::key_check_reset_for_test();
  Block vertex(3), fragment(4), broken(5);
  // Flipping one bit of the magic makes the block unusable for sizing the code, so this stage must
  // be skipped, not reported as changed.
  broken.control[0] ^= 1;  // not a control section: never compared
  const KeyStage stages[6] = {vertex.stage(), fragment.stage(), broken.stage()};
  // A draw with no program bound is not counted, which is why the report below still names draw 1
  // and frame 7.
  key_check_draw(1);  // nothing bound yet
  EXPECT_EQ(detail::key_checker_for_test().checks, 0u);

  key_check_bind(0xabc0, stages);
  const uint64_t old_key = vertex.key();
  // The key taken at bind time is now stale, and the first check after it must notice.
  vertex.code[5] ^= 0xff;  // the game rewrites stage 0 after binding
  const uint64_t new_key = vertex.key();
  // With a period of 100, 201 draws reach exactly three checks, at draws 1, 101 and 201.
  for (int d = 0; d < 201; ++d) key_check_draw(7);

  const KeyChecker& k = detail::key_checker_for_test();
  EXPECT_EQ(k.checks, 3u);
  EXPECT_EQ(k.programs_changed, 1u);
  // The changed stage is counted at each of the three checks, while the program counts once and is
  // logged once.
  EXPECT_EQ(k.stages_changed, 3u) << "later checks still count";
  char detail[64];
  std::snprintf(detail, sizeof detail, "stage 0 key %016llx -> %016llx", static_cast<unsigned long long>(old_key),
                static_cast<unsigned long long>(new_key));
  EXPECT_EQ(log.count(detail), 1u);
  EXPECT_EQ(log.count("shader_key_check: program 0xabc0, first draw frame 7 (draw 1): stage 0 key"), 1u);
  EXPECT_EQ(log.count("stage 1 key"), 0u);
  EXPECT_EQ(log.count("stage 2 key"), 0u);
  EXPECT_EQ(log.count("shader_key_check: 1 of 1 programs changed so far (1 stages)"), 1u);
  // The two lines are the stage report and the running total; the checks at draws 101 and 201 add
  // none.
  EXPECT_EQ(log.count("shader_key_check:"), 2u);
}

TEST(NvnKeyCheck, AProgramsStagesComeFromItsFilledSlots) {
  gpu::Program p;
  Block b(6);
  p.code[1] = reinterpret_cast<uint64_t>(b.code);
  p.control[1] = reinterpret_cast<uint64_t>(b.control);
  p.hashes[1] = b.key();
  // Only the code address is set here, with no stage info, so key_stages must leave the slot empty
  // instead of passing on an address that cannot be read.
  p.code[2] = 0x1234;  // a slot never filled
  // The block is not a ShaderInfo: the pointer serves only to mark slot 1 as filled and must not
  // be read through.
  p.stages[1] = reinterpret_cast<const shader_cache::ShaderInfo*>(&b);
  KeyStage out[6];
  key_stages(&p, out);
  EXPECT_EQ(out[1].key, b.key());
  EXPECT_EQ(out[2].code, 0u);
  EXPECT_NE(key_identity(&p), 0u);
  EXPECT_EQ(key_identity(nullptr), 0u);
  // Cleared so that the program is not destroyed while it holds a pointer to something that is no
  // ShaderInfo.
  p.stages[1] = nullptr;
}

}  // namespace
}  // namespace zolt::nvn::gpu
