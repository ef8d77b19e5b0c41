// The device-lost report against fake checkpoint data and fake driver fault
// records (no driver here offers either), the once-only report across
// threads, and what a device leaves behind when it goes. Each test makes
// its own devices.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config.h"
#include "gfx/vk_device.h"
#include "gfx/vk_gauges.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"

namespace {

using zolt::gfx::Device;
using zolt::gputest::CreationRecorder;
using zolt::gputest::DeviceExtensionFake;
using zolt::gputest::gauge;
using zolt::gputest::headless_desc;
using zolt::gputest::Intercept;

constexpr const char* kNvCheckpoints = "VK_NV_device_diagnostic_checkpoints";

// What the fake driver hands out at the next report. It is shared by the tests below, which set it
// before a report and clear it when they are done.
std::vector<VkCheckpointData2NV> g_data;
int g_set_calls = 0;

// The command buffer is ignored, which is why the tests can record checkpoints with
// VK_NULL_HANDLE.
VKAPI_ATTR void VKAPI_CALL fake_set_checkpoint(VkCommandBuffer, const void*) { ++g_set_calls; }
// Follows Vulkan's two-call pattern: without an array it gives the number of records, and with one
// it fills no more than the caller has room for. Room for 1 with 2 records held gives 1.
VKAPI_ATTR void VKAPI_CALL fake_checkpoint_data(VkQueue, uint32_t* n, VkCheckpointData2NV* out) {
  if (!out) {
    *n = static_cast<uint32_t>(g_data.size());
    return;
  }
  *n = std::min<uint32_t>(*n, static_cast<uint32_t>(g_data.size()));
  for (uint32_t i = 0; i < *n; ++i) out[i] = g_data[i];
}

VkCheckpointData2NV at(uint64_t stage, uint64_t marker) {
  VkCheckpointData2NV d{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_2_NV};
  d.stage = stage;
  // The marker pointer is never an address here: it carries the checkpoint's number, so at(kTop,
  // 150) comes out as #150 in the report.
  d.pCheckpointMarker = reinterpret_cast<void*>(static_cast<uintptr_t>(marker));
  return d;
}

// The report reads the stages differently: top of pipe means the GPU had reached a marker, bottom
// of pipe that all work before it had finished, and another stage, such as compute, that this
// stage had reached it.
constexpr uint64_t kTop = VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT;
constexpr uint64_t kBottom = VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT;
constexpr uint64_t kCompute = VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT;

// A device whose driver seems to offer checkpoints: the extension is
// listed, both entry points answer from the fakes above.
struct CheckpointDevice {
  // The device comes last among the members, so it is destroyed first, while the fakes and
  // intercepts it was made with are still in place.
  DeviceExtensionFake extensions;
  CreationRecorder rec;
  Intercept<PFN_vkCmdSetCheckpointNV> set{&vkCmdSetCheckpointNV, fake_set_checkpoint};
  Intercept<PFN_vkGetQueueCheckpointData2NV> data{&vkGetQueueCheckpointData2NV, fake_checkpoint_data};
  std::unique_ptr<Device> d;

  // The setting, the extension list and the recorder are prepared before Device::create, as the
  // checkpoint level is settled during creation. Creation can fail, so each test asserts d before
  // using it.
  explicit CheckpointDevice(const char* level) {
    zolt::config_set("gfx", "gpu_checkpoints", level);
    extensions.add = {kNvCheckpoints};
    rec.for_driver = {{kNvCheckpoints, ""}};
    d = Device::create(headless_desc(false), nullptr);
  }
  // The configuration is shared by the process, so the default is put back for the tests that
  // follow.
  ~CheckpointDevice() { zolt::config_set("gfx", "gpu_checkpoints", "dispatch"); }
};

TEST(DeviceLostReport, InFlightLinesRunFromTheLastFinishedToTheLastReached) {
  CheckpointDevice cd("all");
  ASSERT_TRUE(cd.d);
  Device& d = *cd.d;
  ASSERT_EQ(d.checkpoints, 2);
  // Markers are numbered from 1 in recording order, and the first size equals the number, so a
  // report line can be traced back: #151 is odd, hence a dispatch of 151x2x3, and #100 is even,
  // hence a draw of 100 vertices. The vertex shader name has 20 characters, of which the report
  // prints the first 16.
  for (uint32_t i = 1; i <= 200; ++i)
    d.record_checkpoint(VK_NULL_HANDLE, i % 2 ? Device::Checkpoint::Dispatch : Device::Checkpoint::Draw,
                        i % 2 ? "cs0123456789abcd" : "vs0123456789abcdefgh", i % 2 ? nullptr : "fs1", i, 2, 3, false);
  // One marker command is recorded for each call, whether dispatch or draw.
  EXPECT_EQ(g_set_calls, 200);

  const struct {
    const char* name;
    std::vector<VkCheckpointData2NV> data;
    std::vector<std::string> logged;
    // The range runs from the last marker known finished up to, to the last one reached, both
    // included. For 100 and 112 eight markers are listed, #100 to #107, then one line "... up to
    // #112", which makes 9. For 40 and 40 there is one line, and for 60 and 59 none.
    size_t in_flight;  // "in flight:" lines
  } cases[] = {
      {"only top of pipe", {at(kTop, 150), at(kTop, 151)},
       {"  checkpoint (stage 0x1): the GPU had reached #151 dispatch cs cs0123456789abcd, 151x2x3 groups"}, 0},
      {"F 100, R 112", {at(kBottom, 100), at(kCompute, 112)},
       {"  checkpoint (stage 0x2000): everything had finished before #100 draw vs vs0123456789abcd fs fs1, 100 "
        "vertices x 2 instances",
        "  checkpoint (stage 0x800): this stage had reached #112 draw",
        "  in flight: #100 draw", "  in flight: #107 dispatch", "  in flight: ... up to #112"},
       9},
      {"F equals R", {at(kBottom, 40), at(kTop, 40)}, {"  in flight: #40 draw"}, 1},
      {"R below F", {at(kBottom, 60), at(kTop, 59)}, {}, 0},
      {"nothing reached", {},
       {"  no checkpoint was reached (the lost work came before the first marker, or is not the replay's)"}, 0},
      {"a marker never made", {at(kTop, 0), at(kTop, 5000)},
       {"the GPU had reached #0 (no longer kept)", "the GPU had reached #5000 (no longer kept)"}, 0},
  };
  for (const auto& c : cases) {
    g_data = c.data;
    zolt::test::LogCapture log;
    // report_lost writes a full report at each call, which lets one device serve all the cases.
    // The once-only rule is kept in note_result.
    d.report_lost("vkQueueSubmit2");
    EXPECT_EQ(log.count("graphics device lost in vkQueueSubmit2 (VK_ERROR_DEVICE_LOST)"), 1u) << c.name;
    for (const std::string& line : c.logged) EXPECT_EQ(log.count(line), 1u) << c.name << ": " << line;
    EXPECT_EQ(log.count("in flight:"), c.in_flight) << c.name;
    EXPECT_EQ(log.count("  no driver fault report (VK_EXT_device_fault not offered)"), 1u) << c.name;
    // #108 would be the ninth marker of the longest case, so its absence shows that the list stops
    // after eight.
    EXPECT_EQ(log.count("#108"), 0u) << c.name;
  }

  // Sixteen thousand and more later the early markers are gone.
  for (uint32_t i = 0; i < 16384; ++i) d.record_checkpoint(VK_NULL_HANDLE, Device::Checkpoint::Dispatch, "", "", 1, 1, 1, false);
  // The 200 earlier markers and the 16384 just made put the last number at 16584. Number 100 has
  // been dropped by then, so the report can give its number but not its work.
  g_data = {at(kBottom, 100), at(kTop, 16584)};
  zolt::test::LogCapture log;
  // Without the name of a call the report says "Vulkan" in its place.
  d.report_lost(nullptr);
  EXPECT_EQ(log.count("graphics device lost in Vulkan (VK_ERROR_DEVICE_LOST)"), 1u);
  EXPECT_EQ(log.count("everything had finished before #100 (no longer kept)"), 1u);
  EXPECT_EQ(log.count("the GPU had reached #16584 dispatch cs -, 1x1x1 groups"), 1u);
  EXPECT_EQ(log.count("  in flight: #100 (no longer kept)"), 1u);
  EXPECT_EQ(log.count("  in flight: ... up to #16584"), 1u);
  g_data.clear();
}

// For indirect work the first two sizes are the low and high half of the argument address: 0x5000
// and 0x12 give 0x12 << 32 | 0x5000 = 0x1200005000. For a draw the third value is the largest
// number of draws, 7 here.
TEST(DeviceLostReport, IndirectWorkShowsItsArgumentAddress) {
  CheckpointDevice cd("all");
  ASSERT_TRUE(cd.d);
  Device& d = *cd.d;
  d.record_checkpoint(VK_NULL_HANDLE, Device::Checkpoint::Dispatch, "cs", nullptr, 0x5000, 0x12, 0, true);
  // A null shader name is allowed and is printed as "-".
  d.record_checkpoint(VK_NULL_HANDLE, Device::Checkpoint::Draw, nullptr, "fs", 0x100, 0x1, 7, true);
  g_data = {at(kTop, 1), at(kTop, 2)};
  zolt::test::LogCapture log;
  d.report_lost("x");
  EXPECT_EQ(log.count("#1 dispatch cs cs, indirect (arguments at guest 0x1200005000)"), 1u);
  EXPECT_EQ(log.count("#2 draw vs - fs fs, indirect (arguments at guest 0x100000100, up to 7 draws)"), 1u);
  g_data.clear();
}

// The reason depends on the setting: "off" blames the configuration, while "dispatch" on this
// driver blames the extension that is not offered.
TEST(DeviceLostReport, WithoutCheckpointsItSaysWhy) {
  const struct {
    const char* level;
    const char* why;
  } cases[] = {{"off", "  no GPU checkpoints ([gfx] gpu_checkpoints = off)"},
               {"dispatch", "  no GPU checkpoints (they need NVIDIA's VK_NV_device_diagnostic_checkpoints)"}};
  for (const auto& c : cases) {
    zolt::config_set("gfx", "gpu_checkpoints", c.level);
    std::unique_ptr<Device> d = Device::create(headless_desc(false), nullptr);
    ASSERT_TRUE(d);
    zolt::test::LogCapture log;
    // Goes through note_result, as a real loss would. The device is made anew in each round, since
    // a second loss on the same one would write nothing.
    d->note_result(VK_ERROR_DEVICE_LOST, "vkQueuePresentKHR");
    EXPECT_EQ(log.count(c.why), 1u) << c.level;
    EXPECT_EQ(log.count("checkpoint (stage"), 0u) << c.level;
  }
  zolt::config_set("gfx", "gpu_checkpoints", "dispatch");
}

// Fault records: first the counts, then the records.
VkResult g_count_result = VK_SUCCESS, g_info_result = VK_SUCCESS;
int g_fault_calls = 0;
// The first call, without info, gives the counts; the second fills arrays that the caller has
// sized from them. The fake writes two addresses and one vendor record without checking, so it
// relies on the caller having made that room.
VKAPI_ATTR VkResult VKAPI_CALL fake_fault(VkDevice, VkDeviceFaultCountsEXT* counts, VkDeviceFaultInfoEXT* info) {
  ++g_fault_calls;
  if (!info) {
    counts->addressInfoCount = 2;
    counts->vendorInfoCount = 1;
    // A vendor binary is offered so that the second call can show that Device turns it down: by
    // then the size must be 0 and the pointer null.
    counts->vendorBinarySize = 4096;
    return g_count_result;
  }
  EXPECT_EQ(counts->vendorBinarySize, 0u);
  EXPECT_EQ(info->pVendorBinaryData, nullptr);
  std::strcpy(info->description, "page fault in shader");
  info->pAddressInfos[0] = {VK_DEVICE_FAULT_ADDRESS_TYPE_WRITE_INVALID_EXT, 0xdead000, 0xfff};
  // A type outside the enumerators the report knows, which must come out as "?" and not stop the
  // rest.
  info->pAddressInfos[1] = {static_cast<VkDeviceFaultAddressTypeEXT>(42), 0x10, 0};
  std::strcpy(info->pVendorInfos[0].description, "mmu");
  info->pVendorInfos[0].vendorFaultCode = 0x77;
  info->pVendorInfos[0].vendorFaultData = 0x88;
  // The records are filled in even when this is an error, so the report has to go by the result
  // and not by what it finds in the arrays.
  return g_info_result;
}

TEST(DeviceLostReport, DriverFaultReportIsPrintedEvenWhenIncomplete) {
  Intercept<PFN_vkGetDeviceFaultInfoEXT> fault(&vkGetDeviceFaultInfoEXT, fake_fault);
  zolt::config_set("gfx", "gpu_checkpoints", "off");
  std::unique_ptr<Device> d = Device::create(headless_desc(false), nullptr);
  ASSERT_TRUE(d);
  // Set by hand after creation, which makes the report take the fault path and call the
  // intercepted function.
  d->device_fault = true;  // no driver here offers it
  const struct {
    const char* name;
    VkResult counts, info;
    // VK_INCOMPLETE still counts as printed, since the records that did arrive are of use. A real
    // error at either call prints the error line and no records.
    bool printed;
    const char* error;
  } cases[] = {
      {"complete", VK_SUCCESS, VK_SUCCESS, true, nullptr},
      {"incomplete", VK_SUCCESS, VK_INCOMPLETE, true, nullptr},
      {"counts fail", VK_ERROR_OUT_OF_HOST_MEMORY, VK_SUCCESS, false,
       "  the driver's fault report could not be read (-1)"},
      {"records fail", VK_SUCCESS, VK_ERROR_DEVICE_LOST, false, "  the driver's fault report could not be read (-4)"},
  };
  for (const auto& c : cases) {
    g_count_result = c.counts, g_info_result = c.info;
    zolt::test::LogCapture log;
    d->report_lost("vkWaitForFences");
    EXPECT_EQ(log.count("  driver fault report: page fault in shader (2 addresses, 1 vendor records)"),
              c.printed ? 1u : 0u)
        << c.name;
    EXPECT_EQ(log.count("  fault address: invalid write at 0xdead000 (precision 0xfff)"), c.printed ? 1u : 0u)
        << c.name;
    EXPECT_EQ(log.count("  fault address: ? at 0x10 (precision 0)"), c.printed ? 1u : 0u) << c.name;
    EXPECT_EQ(log.count("  vendor fault: mmu (code 0x77, data 0x88)"), c.printed ? 1u : 0u) << c.name;
    if (c.error) {
      // The number in brackets is the VkResult itself: -1 is VK_ERROR_OUT_OF_HOST_MEMORY and -4 is
      // VK_ERROR_DEVICE_LOST.
      EXPECT_EQ(log.count(c.error), 1u) << c.name;
    }
  }
  // With the flag off again the same device must fall back to the line saying that the extension
  // is not offered.
  d->device_fault = false;
  zolt::test::LogCapture log;
  d->report_lost("x");
  EXPECT_EQ(log.count("  no driver fault report (VK_EXT_device_fault not offered)"), 1u);
  zolt::config_set("gfx", "gpu_checkpoints", "dispatch");
}

TEST(DeviceLostReport, ASecondLossOnAnotherThreadWritesNothing) {
  CheckpointDevice cd("dispatch");
  ASSERT_TRUE(cd.d);
  Device& d = *cd.d;
  d.record_checkpoint(VK_NULL_HANDLE, Device::Checkpoint::Dispatch, "cs", nullptr, 1, 1, 1, false);
  g_data = {at(kTop, 1)};
  zolt::test::LogCapture log;
  std::thread first([&] { d.note_result(VK_ERROR_DEVICE_LOST, "vkQueueSubmit2"); });
  // Joined before the second thread starts, so this checks a later loss and not a race: the first
  // report is complete when its lines are counted.
  first.join();
  const size_t lines = log.lines().size();
  std::thread second([&] { d.note_result(VK_ERROR_DEVICE_LOST, "vkQueuePresentKHR"); });
  second.join();
  // Comparing the total catches any extra line, including one that does not mention the loss.
  EXPECT_EQ(log.lines().size(), lines);
  EXPECT_EQ(log.count("graphics device lost"), 1u);
  EXPECT_EQ(log.count("the GPU had reached #1 dispatch cs cs, 1x1x1 groups"), 1u);
  g_data.clear();
}

TEST(DeviceTeardown, TheAllocatorGaugesAndTheGuardDiscountGoWithTheDevice) {
  std::unique_ptr<Device> d = Device::create(headless_desc(true), nullptr);
  ASSERT_TRUE(d);
  // A live gauge reads 0 or more and one that has been removed reads -1, so this shows that the
  // names exist before their removal is checked.
  for (const char* name : {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count", "vma.alloc_mb",
                           "vma.block_count", "vk.vma_blocks", "vma.block_mb"})
    EXPECT_GE(gauge(name), 0) << name;
  zolt::gfx::Buffer b;
  ASSERT_EQ(d->create_buffer(1 << 20, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, zolt::gfx::MemoryUse::DeviceLocal, &b),
            VK_SUCCESS);
  // Memory asked for as DeviceLocal is not mapped, even on a driver whose memory the CPU can see.
  EXPECT_EQ(b.mapped, nullptr);
  EXPECT_EQ(gauge("vk.buffers"), 1);
  d->destroy_buffer(b);
  EXPECT_EQ(gauge("vk.buffers"), 0);
  // Read before the reset, because the statistics belong to the device and go with it.
  EXPECT_EQ(d->validation_stats().errors, 0u) << d->validation_stats().first_error;
  d.reset();
  for (const char* name : {"vma.device_usage_mb", "vma.device_budget_mb", "vma.alloc_count", "vma.alloc_mb",
                           "vma.block_count", "vk.vma_blocks", "vma.block_mb"})
    EXPECT_EQ(gauge(name), -1) << name;
  // The bytes the memory guard leaves out must fall back to zero, or they would still be
  // discounted after the device is gone.
  EXPECT_EQ(zolt::gfx::gpu_bytes_for_guard(), 0u);
}

// The heap the memory guard leaves out, for memory layouts of each kind.
TEST(GuardHeap, OnlyMemoryTheCpuCannotSeeIsLeftOut) {
  // Builds a memory layout from pairs: a heap is its size and whether it is device-local, a type
  // is its heap index and its flags. Vulkan's VkMemoryType has the flags first, hence the swapped
  // order below.
  auto layout = [](std::vector<std::pair<VkDeviceSize, bool>> heaps,
                   std::vector<std::pair<uint32_t, VkMemoryPropertyFlags>> types) {
    // Zeroed at the start, so the entries past the two counts hold nothing stray.
    VkPhysicalDeviceMemoryProperties m{};
    m.memoryHeapCount = static_cast<uint32_t>(heaps.size());
    for (size_t i = 0; i < heaps.size(); ++i)
      m.memoryHeaps[i] = {heaps[i].first, heaps[i].second ? VkMemoryHeapFlags{VK_MEMORY_HEAP_DEVICE_LOCAL_BIT} : 0u};
    m.memoryTypeCount = static_cast<uint32_t>(types.size());
    for (size_t i = 0; i < types.size(); ++i) m.memoryTypes[i] = {types[i].second, types[i].first};
    return m;
  };
  constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  const VkPhysicalDeviceMemoryProperties unified = layout({{2ull << 30, true}}, {{0, kLocal | kHost}});
  const VkPhysicalDeviceMemoryProperties discrete =
      layout({{256ull << 20, true}, {16ull << 30, false}, {8ull << 30, true}},
             {{0, kLocal | kHost}, {1, kHost}, {2, kLocal}});
  const VkPhysicalDeviceMemoryProperties no_types = layout({{1ull << 30, false}, {4ull << 30, true}}, {});
  const struct {
    const char* name;
    VkPhysicalDeviceMemoryProperties mem;
    VkPhysicalDeviceType type;
    // The heap that guard_heap picks, or -1 when no heap may be left out; usage_heap has no such
    // value and gives 0 then.
    int heap;
    uint32_t usage_heap;
  } cases[] = {
      {"unified (lavapipe)", unified, VK_PHYSICAL_DEVICE_TYPE_CPU, -1, 0},
      {"unified integrated", unified, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, -1, 0},
      {"discrete", discrete, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, 2, 2},
      {"discrete layout on an integrated GPU", discrete, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 2, 2},
      {"no memory types", no_types, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU, 1, 1},
      {"no heaps", layout({}, {}), VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, -1, 0},
      {"no device-local heap", layout({{1ull << 30, false}}, {{0, kHost}}), VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, -1,
       0},
  };
  for (const auto& c : cases) {
    // In the discrete layout heap 0 is device-local but has a host-visible type, heap 1 is not
    // device-local, and heap 2 is device-local with no host-visible type, so the answer is 2. The
    // integrated GPU gets the same answer: the layout decides, not the device type. The unified
    // heap is visible to the CPU and gives -1.
    EXPECT_EQ(zolt::gfx::detail::guard_heap(c.mem, c.type), c.heap) << c.name;
    EXPECT_EQ(zolt::gfx::detail::usage_heap(c.mem), c.usage_heap) << c.name;
  }
}

}  // namespace
