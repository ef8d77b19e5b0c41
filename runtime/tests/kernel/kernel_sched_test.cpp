// Host scheduling policy: the console core model built from host facts,
// processor slots between processes, priority levels and the process
// priority class.
#include <gtest/gtest.h>

#include "core/config.h"
#include "guest/guest_thread.h"
#include "guest/kit.h"
#include "kernel/sched.h"
#include "kernel/thread.h"
#include "kernel_util.h"
#include "win/object.h"
#include "win/sched.h"

namespace {

namespace kernel = zolt::kernel;
using kernel::detail::SchedHost;

// `n` physical cores of one processor each, all of one class.
SchedHost cores(int n, uint64_t process_mask) {
  SchedHost h;
  h.process_mask = process_mask;
  h.topology_read = true;
  // Core i owns processor bit i, so cores(12, 0xFFF) has the masks 0x1, 0x2, 0x4 up to 0x800. The
  // shift is 64 bits wide, so n may not exceed 64.
  for (int i = 0; i < n; ++i) h.cores.push_back({1, 1ull << i});
  return h;
}

// Lower guest numbers are more urgent, and the cases sit around the edges of the bands. With the
// model active, up to 32 gives 15 (time critical on Windows), 33 to 36 gives 2, 37 to 43 gives 1,
// then 44, 45 and 46 give 0, -1 and -2. Without the model the levels are compressed and 15 is not
// used, as guest threads then have no cores set aside. A negative guest priority is treated like
// 0.
TEST(KernelSched, HostPriorityLevels) {
  struct Case {
    int guest, active, inactive;
  };
  const Case cases[] = {{-5, 15, 2}, {0, 15, 2},  {32, 15, 2}, {33, 2, 1},  {36, 2, 1},  {37, 1, 1},  {40, 1, 1},
                        {43, 1, 1},  {44, 0, 0},  {45, -1, -1}, {46, -2, -1}, {55, -2, -1}, {56, -2, -2}, {63, -2, -2}};
  for (const Case& c : cases) {
    EXPECT_EQ(kernel::detail::host_priority(c.guest, true), c.active) << c.guest;
    EXPECT_EQ(kernel::detail::host_priority(c.guest, false), c.inactive) << c.guest;
  }
}

TEST(KernelSched, FastestCoresFirstOnePerCore) {
  SchedHost h;
  h.topology_read = true;
  // The pairs are speed class and processor mask; two processors in a mask share one physical
  // core. Each core contributes its lowest permitted processor, with class 1 ahead of class 0.
  h.cores = {{0, 0x3}, {1, 0xC}, {1, 0x30}, {0, 0xC0}};  // two fast cores among slow ones
  EXPECT_EQ(kernel::detail::cores_fastest_first(h, 0xFF), (std::vector<uint64_t>{0x4, 0x10, 0x1, 0x40}));
  // 0x2A permits processors 1, 3 and 5. The first three cores give 0x2, 0x8 and 0x20, and the last
  // one, 0xC0, has no permitted processor and drops out.
  EXPECT_EQ(kernel::detail::cores_fastest_first(h, 0x2A), (std::vector<uint64_t>{0x8, 0x20, 0x2}));
}

TEST(KernelSched, ProcessesTakeSlotsOfTheFastestCores) {
  zolt::test::LogCapture log;
  const SchedHost host = cores(12, 0xFFF);
  const kernel::detail::SchedModel first = kernel::detail::build_model(host, false);
  // Built while first is still in scope, so slot 0 is taken and this model moves on to slot 1.
  const kernel::detail::SchedModel second = kernel::detail::build_model(host, false);
  // Soft mode keeps processor 0's core free: the cores from processor 1 on.
  EXPECT_TRUE(first.info.active);
  EXPECT_TRUE(first.info.soft);
  EXPECT_EQ(first.info.pool, 0xFFEu);
  EXPECT_EQ(first.info.slot, 0);
  // Slot 0 covers processors 1 to 3 and console core 0 gets the highest of them: 8, 4, 2. Slot 1
  // continues with processors 4 to 6, giving 0x40, 0x20 and 0x10. The eleven processors of the
  // pool make three such slots.
  EXPECT_EQ(first.info.masks[0], 0x8u);
  EXPECT_EQ(first.info.masks[1], 0x4u);
  EXPECT_EQ(first.info.masks[2], 0x2u);
  EXPECT_EQ(second.info.slot, 1) << "slot 0's named mutex is held";
  EXPECT_EQ(second.info.masks[0], 0x40u);
  EXPECT_EQ(second.info.masks[2], 0x10u);
  EXPECT_EQ(log.count("console cores: slot 0 of 3, the 1-th to 3-th fastest physical cores (mask e)"), 1u);
  EXPECT_EQ(log.count("console cores: slot 1 of 3, the 4-th to 6-th fastest physical cores (mask 70)"), 1u);
  EXPECT_EQ(log.count("console core model ON, affinity soft: ideal processors (as masks) 8 4 2 for cores 0..2, "
                      "every guest thread may run on processors ffe (11 of them)"),
            1u);
}

TEST(KernelSched, HostCpusSetTheProcessorsWithoutSlots) {
  // The text is read as hexadecimal without a prefix. An explicit list replaces the search for a
  // slot, hence slot -1 and no mutex below.
  zolt::config_set("sched", "host_cpus", "ff00");
  const kernel::detail::SchedModel m = kernel::detail::build_model(cores(16, 0xFFFF), false);
  EXPECT_EQ(m.info.pool, 0xFF00u);
  EXPECT_EQ(m.info.slot, -1);
  EXPECT_EQ(m.slot_mutex, nullptr);
  EXPECT_TRUE(m.info.active);
  // The console cores take every second processor from the top of the list: 15, 13 and 11.
  EXPECT_EQ(m.info.masks[0], 1u << 15);
  EXPECT_EQ(m.info.masks[1], 1u << 13);
  EXPECT_EQ(m.info.masks[2], 1u << 11);
}

TEST(KernelSched, AffinityModeSettings) {
  struct Case {
    const char* text;
    bool soft;
    size_t warnings;
  };
  // The setting ignores case, and an unknown word falls back to soft with one warning.
  const Case cases[] = {{"SOFT", true, 0}, {"strict", false, 0}, {"hard", true, 1}};
  for (const Case& c : cases) {
    zolt::test::LogCapture log;
    zolt::config_set("sched", "affinity", c.text);
    // A fixed processor list keeps slots out of the test, so the models built in the loop do not
    // depend on which slots are held.
    zolt::config_set("sched", "host_cpus", "ff");
    const kernel::detail::SchedModel m = kernel::detail::build_model(cores(8, 0xFF), false);
    EXPECT_EQ(m.info.soft, c.soft) << c.text;
    EXPECT_EQ(log.count("is not soft or strict: soft"), c.warnings) << c.text;
  }
}

TEST(KernelSched, ModelOffOrImpossible) {
  {
    zolt::test::LogCapture log;
    zolt::config_set("sched", "console_cores", "0");
    const kernel::detail::SchedModel m = kernel::detail::build_model(cores(12, 0xFFF), true);
    EXPECT_FALSE(m.info.active);
    EXPECT_EQ(m.info.count, 6);
    EXPECT_EQ(log.count("console core model off ([sched] console_cores = 0)"), 1u);
  }
  // The switch is read for each model built, so turning it back on here takes effect and the
  // refusal below has the processor count as its cause.
  zolt::config_set("sched", "console_cores", "1");
  zolt::test::LogCapture log;
  const kernel::detail::SchedModel m = kernel::detail::build_model(cores(2, 0x3), false);
  EXPECT_FALSE(m.info.active);
  EXPECT_EQ(log.count("console core model NOT possible: fewer than 3 usable host processors"), 1u);
}

TEST(KernelSched, TopMethodSharesWhenEverySlotIsHeld) {
  zolt::config_set("sched", "pick", "top");
  zolt::test::LogCapture log;
  // Leaving out processor 0 gives processors 1 to 12, which is two slots of six; a third model
  // finds none free.
  const SchedHost host = cores(13, 0x1FFF);  // twelve processors left after processor 0's core
  const auto a = kernel::detail::build_model(host, false);
  const auto b = kernel::detail::build_model(host, false);
  // a and b are still in scope and hold both slots, so c has to share instead of failing.
  const auto c = kernel::detail::build_model(host, false);
  EXPECT_EQ(a.info.slot, 0);
  EXPECT_EQ(b.info.slot, 1);
  EXPECT_EQ(c.info.slot, -1);
  EXPECT_EQ(log.count("every processor slot is held by other processes: sharing the top of the affinity mask"), 1u);
  EXPECT_EQ(log.count("console cores in processor slot 0 of 2 (mask 1f80)"), 1u);
  // Slot 0 is the highest six processors of the pool, spread.
  EXPECT_EQ(a.info.masks[0], 1u << 12);
  // Within a slot the cores again take every second processor: 12, 10 and 8 here, and 6, 4 and 2
  // in slot 1.
  EXPECT_EQ(a.info.masks[1], 1u << 10);
  EXPECT_EQ(a.info.masks[2], 1u << 8);
  EXPECT_EQ(b.info.masks[0], 1u << 6);
  EXPECT_EQ(b.info.masks[2], 1u << 2);
}

TEST(KernelSched, PreferredCore) {
  // The ideal core wins if the mask has it; otherwise the lowest core in the mask is taken, so
  // ideal -1 with mask 0x4 gives 2. An empty mask gives core 0, which keeps the result usable as
  // an index.
  EXPECT_EQ(kernel::detail::preferred_core(1, 0x6), 1);
  EXPECT_EQ(kernel::detail::preferred_core(0, 0x6), 1) << "the ideal core is not in the mask";
  EXPECT_EQ(kernel::detail::preferred_core(-1, 0x4), 2);
  EXPECT_EQ(kernel::detail::preferred_core(2, 0), 0);
}

TEST(KernelSched, CurrentCoreOfAGuestThread) {
  // Starts at -1 so that the range check also fails if the guest body stops at its assertion,
  // which leaves the lambda but not the test.
  int core = -1;
  zolt::test::GuestThread t([&](Ctx&) {
    kernel::KThread* self = kernel::current_thread();
    ASSERT_TRUE(kernel::thread_set_core_mask(*self, 1, 0x6));
    core = kernel::sched_current_core();
  });
  ASSERT_TRUE(t.join());
  EXPECT_GE(core, 0);
  EXPECT_LE(core, 2);
  EXPECT_EQ(kernel::sched_current_core(), 0) << "a runtime thread";
}

TEST(KernelSched, ProcessPriorityClass) {
  struct Case {
    const char* setting;
    bool interactive;
    const char* line;  // null: nothing about the class
    DWORD cls;
  };
  // auto raises the class only for an interactive run, while an explicit name applies either way.
  // Names ignore case, and above is accepted for above normal. An unknown word is reported and
  // changes nothing.
  const Case cases[] = {
      {"auto", false, nullptr, NORMAL_PRIORITY_CLASS},
      {"auto", true, "process priority class: high", HIGH_PRIORITY_CLASS},
      {"above", false, "process priority class: above normal", ABOVE_NORMAL_PRIORITY_CLASS},
      {"Normal", true, "process priority class: normal", NORMAL_PRIORITY_CLASS},
      {"turbo", true, "[sched] priority_class = turbo is not auto, high, above_normal or normal: left alone",
       NORMAL_PRIORITY_CLASS},
  };
  for (const Case& c : cases) {
    // The class belongs to the process and would carry over: without this reset the high class of
    // the second case could still be there when turbo expects it to be left alone.
    SetPriorityClass(GetCurrentProcess(), NORMAL_PRIORITY_CLASS);
    zolt::test::LogCapture log;
    zolt::config_set("sched", "priority_class", c.setting);
    kernel::sched_set_process_priority(c.interactive);
    // The opt-out from power throttling does not depend on the priority setting, so it is expected
    // even for an unknown word.
    EXPECT_EQ(log.count("process power throttling opted out"), 1u);
    if (c.line) {
      EXPECT_EQ(log.count(c.line), 1u) << c.setting;
    } else {
      EXPECT_EQ(log.count("priority class") + log.count("priority_class"), 0u) << c.setting;
    }
    EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), c.cls) << c.setting;
  }
}

}  // namespace
