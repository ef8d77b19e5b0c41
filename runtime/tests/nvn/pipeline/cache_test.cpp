// The pipeline cache file: the round trip, files that never reach the
// driver, the big-file rule, the empty path, saves at once from eight
// threads, a failing rename, the saver switch and the MoltenVK rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "gfx/vk_gauges.h"
#include "guest/kit.h"
#include "nvn/pipeline/pipeline_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace pipeline = zolt::nvn::pipeline;
namespace shader_cache = zolt::nvn::shader_cache;

namespace nvnpipe {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// A file that is missing or can't be opened gives an empty vector, the same as an empty file, so
// callers that need contents check the size or compare the bytes.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Truncation matters because the tests write shorter contents over longer ones. The stream closes
// on return, so the bytes are in the file before the next bring-up reads it.
void write_bytes(const fs::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// What vkCreatePipelineCache was handed, call by call.
std::vector<size_t> g_initial_sizes;
// Borrowed from the fixture's create_ and usable only while that object lives. It is a global
// because a Vulkan entry point has no argument through which a test could pass its own state.
zolt::gputest::Intercept<PFN_vkCreatePipelineCache>* g_create = nullptr;
// Notes the size, then forwards to the real function, so the cache that comes back is a working
// one and the rest of the code runs as usual.
VKAPI_ATTR VkResult VKAPI_CALL recorded_create(VkDevice d, const VkPipelineCacheCreateInfo* info,
                                               const VkAllocationCallbacks* a, VkPipelineCache* out) {
  g_initial_sizes.push_back(info->initialDataSize);
  return g_create->real()(d, info, a, out);
}

class PipelineCacheFile : public PipelineTest {
 protected:
  // Sets the path and installs the intercept but leaves bring_up to each test, so a test can still
  // change the settings or plant a file before the cache is created.
  void SetUp() override {
    PipelineTest::SetUp();
    // The process id keeps test processes that run side by side out of each other's folder. An
    // earlier run may have had the same id, hence the remove_all before the folder is created.
    dir_ = fs::temp_directory_path() / ("nvn_pipe_cache_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = dir_ / "pipeline_cache.bin";
    zolt::config_set("nvn", "pipeline_cache", path_.c_str());
    g_initial_sizes.clear();
    create_ = std::make_unique<zolt::gputest::Intercept<PFN_vkCreatePipelineCache>>(&vkCreatePipelineCache,
                                                                                     recorded_create);
    g_create = create_.get();
  }
  // The GPU goes down first because shutdown can still save, which needs the folder. Tests that
  // have already torn down reach this call a second time.
  void TearDown() override {
    gpu::tear_down();
    create_.reset();
    fs::remove_all(dir_);
    PipelineTest::TearDown();
  }

  // A compute pipeline made through the cache and destroyed again, so the
  // cache holds something of the driver's.
  void make_pipeline() {
    // The record lives in the fixture and not on the stack, so the address passed to prog_layout
    // and shader_module stays valid after this function returns.
    ShaderInfo& s = shader_;
    s = record("00000000000000fc", shader_cache::ShaderStage::compute, {binding(0, 0, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER)}, 4);
    s.spirv = load_spv("fill.comp");
    // One slot for each shader stage, with compute in the last of the six.
    const pipeline::ProgLayout* layout = pipeline::prog_layout({nullptr, nullptr, nullptr, nullptr, nullptr, &s});
    ASSERT_TRUE(layout);
    VkComputePipelineCreateInfo info{VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO};
    info.stage = {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO};
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = pipeline::shader_module(&s);
    info.stage.pName = "main";
    info.layout = layout->pipeline_layout;
    ASSERT_TRUE(info.stage.module);
    VkPipeline pipeline = VK_NULL_HANDLE;
    ASSERT_EQ(vkCreateComputePipelines(dev().device, pipeline::pipeline_cache_handle(), 1, &info, nullptr, &pipeline),
              VK_SUCCESS);
    // Only the pipeline goes away; what the driver stored in the cache for it stays.
    vkDestroyPipeline(dev().device, pipeline, nullptr);
    // Counts as one slow pipeline, which tests that check the slow count have to add to their own
    // notes.
    pipeline::pipeline_cache_note_created(true);
  }

  // The bytes a save of the current cache writes.
  Bytes cache_data() {
    // The first call asks for the size and the second fills the buffer. The final resize covers a
    // second call that writes fewer bytes than were announced.
    size_t size = 0;
    EXPECT_EQ(vkGetPipelineCacheData(dev().device, pipeline::pipeline_cache_handle(), &size, nullptr), VK_SUCCESS);
    Bytes data(size);
    EXPECT_EQ(vkGetPipelineCacheData(dev().device, pipeline::pipeline_cache_handle(), &size, data.data()), VK_SUCCESS);
    data.resize(size);
    return data;
  }

  // A file this device accepts, made by a save.
  Bytes saved_file() {
    bring_up();
    make_pipeline();
    pipeline::pipeline_cache_save();
    gpu::tear_down();
    Bytes b = read_bytes(path_);
    // 32 bytes is the standard Vulkan cache header: four 4-byte fields for length, version, vendor
    // and device, then a 16-byte UUID.
    EXPECT_GE(b.size(), 32u);
    return b;
  }

  fs::path dir_, path_;
  ShaderInfo shader_;
  // Owns the hook that g_create points to.
  std::unique_ptr<zolt::gputest::Intercept<PFN_vkCreatePipelineCache>> create_;
};

TEST_F(PipelineCacheFile, ASavedCacheIsLoadedByTheNextRun) {
  bring_up();
  make_pipeline();
  EXPECT_TRUE(pipeline::pipeline_cache_dirty());
  // Taken before the save, so the file is compared with the driver's data and not with itself.
  const Bytes expected = cache_data();
  pipeline::pipeline_cache_save();
  EXPECT_FALSE(pipeline::pipeline_cache_dirty());
  EXPECT_EQ(read_bytes(path_), expected);
  EXPECT_FALSE(fs::exists(dir_ / "pipeline_cache.bin.tmp"));
  gpu::tear_down();

  zolt::test::LogCapture log;
  // Drops the size recorded by the first bring-up, so the check below sees exactly one creation.
  g_initial_sizes.clear();
  bring_up();
  ASSERT_TRUE(pipeline::pipeline_cache_handle());
  EXPECT_EQ(g_initial_sizes, std::vector<size_t>{expected.size()});
  EXPECT_EQ(log.count("pipeline cache loaded: " + std::to_string(expected.size()) + " bytes from " + path_.string()),
            1u);
  EXPECT_FALSE(pipeline::detail::cache_state().big);
  EXPECT_FALSE(pipeline::pipeline_cache_dirty());
}

TEST_F(PipelineCacheFile, FilesNotMadeForThisDeviceNeverReachTheDriver) {
  const Bytes good = saved_file();
  // XOR makes the byte differ from the good one whatever this device's value is; a fixed value
  // might happen to match.
  auto changed = [&](size_t at, uint8_t x) {
    Bytes b = good;
    b[at] ^= x;
    return b;
  };
  // Each row should fail on one header field, named by why. Fields are little-endian: flipping
  // 0x40 in byte 1 turns a length of 32 into 16416, and garbage reads as a length of 0xABABABAB in
  // a 200-byte file. Flipping 0x02 in byte 4 turns version 1 into 3. Byte 31 is the last of the
  // UUID, so a comparison that stops early is caught.
  const struct {
    const char* name;
    Bytes bytes;
    const char* why;
  } cases[] = {
      {"truncated inside the header", Bytes(good.begin(), good.begin() + 20), "shorter than its header"},
      {"garbage", Bytes(200, 0xAB), "header length"},
      {"header length past the end", changed(1, 0x40), "header length"},
      {"another header version", changed(4, 0x02), "header version"},
      {"another vendor", changed(8, 0x01), "vendor"},
      {"another device", changed(12, 0x01), "device"},
      {"another cache UUID", changed(16 + 15, 0x80), "cache UUID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path_, c.bytes);
    zolt::test::LogCapture log;
    g_initial_sizes.clear();
    bring_up();
    EXPECT_TRUE(pipeline::pipeline_cache_handle());
    // A refused file still leads to a cache, created with no initial data.
    EXPECT_EQ(g_initial_sizes, std::vector<size_t>{0});
    EXPECT_EQ(log.count("pipeline cache loaded"), 0u);
    EXPECT_EQ(log.count(std::string("is not for this device (") + c.why + ")"), 1u);
    gpu::tear_down();
    // Shutdown's save put this device's cache in its place.
    const Bytes after = read_bytes(path_);
    ASSERT_GE(after.size(), 32u);
    // Only the header is compared: this run made no pipelines, so the rest need not match the good
    // file.
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 32, good.begin()));
  }
}

TEST_F(PipelineCacheFile, A64MiBFileMakesSavesWaitForSlowPipelines) {
  const Bytes good = saved_file();
  // The driver's own header, then nothing it has to read.
  Bytes big(good.begin(), good.begin() + 32);
  // 67108864 is 64 * 1024 * 1024. The limit itself counts as big and one byte less does not.
  const struct {
    size_t size;
    bool big;
  } cases[] = {{67108864, true}, {67108863, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // The first pass pads the header with zeros, and the second cuts one byte off the end. The
    // header stays intact, so both files are accepted.
    big.resize(c.size, 0);
    write_bytes(path_, big);
    g_initial_sizes.clear();
    bring_up();
    ASSERT_TRUE(pipeline::pipeline_cache_handle());
    EXPECT_EQ(g_initial_sizes, std::vector<size_t>{c.size});
    EXPECT_EQ(pipeline::detail::cache_state().big, c.big);
    // A pipeline that was not slow makes a small cache dirty but leaves a big one alone.
    pipeline::pipeline_cache_note_created(false);
    EXPECT_EQ(pipeline::pipeline_cache_dirty(), !c.big);
    if (c.big) {
      // With 299 slow notes the flush is one short. The fast note above must not count, or this
      // would already be 300 and the file would be rewritten.
      for (int i = 0; i < 299; ++i) pipeline::pipeline_cache_note_created(true);
      pipeline::pipeline_cache_flush();
      EXPECT_EQ(fs::file_size(path_), c.size) << "a flush waits for 300 slow pipelines";
      pipeline::pipeline_cache_note_created(true);
      EXPECT_FALSE(pipeline::pipeline_cache_dirty()) << "the saver waits for 3000";
      // 299 + 1 + 2700 makes the 3000 at which a big cache becomes dirty.
      for (int i = 0; i < 2700; ++i) pipeline::pipeline_cache_note_created(true);
      EXPECT_TRUE(pipeline::pipeline_cache_dirty());
      pipeline::pipeline_cache_flush();
      // The zero padding is not part of what the driver returns, so a real write shows up as a
      // smaller file.
      EXPECT_LT(fs::file_size(path_), c.size);
      EXPECT_EQ(pipeline::detail::cache_state().slow, 0u);
    }
    gpu::tear_down();
  }
}

TEST_F(PipelineCacheFile, AnEmptyPathMakesACacheAndWritesNothing) {
  zolt::config_set("nvn", "pipeline_cache", "");
  bring_up();
  make_pipeline();
  EXPECT_TRUE(pipeline::pipeline_cache_handle());
  EXPECT_EQ(g_initial_sizes, std::vector<size_t>{0});
  pipeline::pipeline_cache_save();
  gpu::tear_down();
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(PipelineCacheFile, EightSavesAtOnceLeaveOneWholeFile) {
  bring_up();
  make_pipeline();
  const Bytes expected = cache_data();
  std::atomic<int> ready{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < 8; ++i)
    savers.emplace_back([&] {
      ready.fetch_add(1);
      // Holds each thread until all eight have started, so the saves overlap. The spin limit keeps
      // the test from hanging if one never arrives.
      for (int spin = 0; ready.load() < 8 && spin < 100000000; ++spin) std::this_thread::yield();
      for (int n = 0; n < 5; ++n) {
        // A note marks the cache as changed without adding to it, so all 40 saves should write the
        // same bytes and expected stays valid.
        pipeline::pipeline_cache_note_created(true);
        pipeline::pipeline_cache_save();
      }
    });
  for (std::thread& t : savers) t.join();
  EXPECT_EQ(read_bytes(path_), expected);
  EXPECT_FALSE(fs::exists(dir_ / "pipeline_cache.bin.tmp"));
}

// Fails the way rename does across file systems, with -1 and errno set.
int failing_rename(const char*, const char*) {
  errno = EXDEV;
  return -1;
}

TEST_F(PipelineCacheFile, AFailedRenameKeepsTheOldFileAndTheNextTickTriesAgain) {
  bring_up();
  make_pipeline();
  const Bytes old = {'o', 'l', 'd'};
  // Written after bring_up, so these three bytes are never offered as a cache to load.
  write_bytes(path_, old);
  for (int i = 0; i < 4; ++i) pipeline::pipeline_cache_note_created(true);
  pipeline::detail::set_cache_rename(failing_rename);
  pipeline::pipeline_cache_save();
  EXPECT_EQ(read_bytes(path_), old);
  EXPECT_FALSE(fs::exists(dir_ / "pipeline_cache.bin.tmp"));
  EXPECT_TRUE(pipeline::pipeline_cache_dirty());
  // One slow pipeline from make_pipeline plus the four notes. A failed save must not reset the
  // count.
  EXPECT_EQ(pipeline::detail::cache_state().slow, 5u);

  // Null puts the normal rename back.
  pipeline::detail::set_cache_rename(nullptr);
  pipeline::pipeline_cache_save();
  EXPECT_EQ(read_bytes(path_), cache_data());
  EXPECT_FALSE(pipeline::pipeline_cache_dirty());
  EXPECT_EQ(pipeline::detail::cache_state().slow, 0u);
}

TEST_F(PipelineCacheFile, AFolderThatCannotBeWrittenKeepsTheSaveOwed) {
  const fs::path missing = dir_ / "gone" / "pipeline_cache.bin";
  zolt::config_set("nvn", "pipeline_cache", missing.c_str());
  bring_up();
  make_pipeline();
  pipeline::pipeline_cache_save();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_TRUE(pipeline::pipeline_cache_dirty());
  EXPECT_EQ(pipeline::detail::cache_state().slow, 1u);
  // No pipeline is made between the two saves, so the second one writes only because the first
  // left the save owed.
  fs::create_directories(missing.parent_path());
  pipeline::pipeline_cache_save();
  EXPECT_EQ(read_bytes(missing), cache_data());
  EXPECT_FALSE(pipeline::pipeline_cache_dirty());
}

TEST(PipelineCacheSaver, SwitchByTextVendorAndWine) {
  constexpr const char* kIntel = ": Intel's Windows driver faults reading the cache back, #270";
  // "on", "1" and "true" switch saving on for any vendor. "auto" and empty text leave it on except
  // for vendor 0x8086 outside Wine. Other text means off, and matching is case-sensitive, so "ON"
  // is off. The suffix appears in the rows where 0x8086 ends up off.
  const struct {
    const char* text;
    uint32_t vendor;
    bool wine;
    bool on;
    bool suffix;
  } cases[] = {
      {"auto", 0x10DE, false, true, false}, {"auto", 0x8086, false, false, true}, {"", 0x8086, false, false, true},
      {"auto", 0x8086, true, true, false},  {"on", 0x8086, false, true, false},   {"1", 0x8086, false, true, false},
      {"true", 0, false, true, false},      {"ON", 0x10DE, false, false, false},  {"ON", 0x8086, false, false, true},
      {"off", 0x1002, false, false, false}, {"", 0x1002, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\" on " + std::to_string(c.vendor) + (c.wine ? " under Wine" : ""));
    const pipeline::detail::Decision d = pipeline::detail::decide_cache_save(c.text, c.vendor, c.wine);
    EXPECT_EQ(d.on, c.on);
    char line[200];
    std::snprintf(line, sizeof line, "pipeline_cache_save = %s (%s, vendor 0x%04x%s)", c.text, c.on ? "on" : "off",
                  c.vendor, c.suffix ? kIntel : "");
    EXPECT_EQ(d.line, line);
  }
}

TEST_F(PipelineCacheFile, SavingSwitchedOffWritesNothing) {
  // Upper-case "ON" is not an accepted spelling, so this switches saving off.
  zolt::config_set("nvn", "pipeline_cache_save", "ON");
  bring_up();
  make_pipeline();
  EXPECT_FALSE(pipeline::pipeline_cache_dirty());
  pipeline::pipeline_cache_save();
  gpu::tear_down();
  EXPECT_TRUE(fs::is_empty(dir_));
}

zolt::gputest::Intercept<PFN_vkGetPhysicalDeviceProperties2>* g_props2 = nullptr;
// The real call goes first, since it fills the whole chain and would overwrite the driver id set
// here. A chain without driver properties is left as it is.
VKAPI_ATTR void VKAPI_CALL moltenvk_props(VkPhysicalDevice gpu, VkPhysicalDeviceProperties2* props) {
  g_props2->real()(gpu, props);
  for (auto* s = static_cast<VkBaseOutStructure*>(props->pNext); s; s = s->pNext)
    if (s->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_DRIVER_PROPERTIES)
      reinterpret_cast<VkPhysicalDeviceDriverProperties*>(s)->driverID = VK_DRIVER_ID_MOLTENVK;
}

TEST_F(PipelineCacheFile, OnMoltenVkPipelinesGoWithoutACacheUnlessAsked) {
  zolt::gputest::Intercept<PFN_vkGetPhysicalDeviceProperties2> props(&vkGetPhysicalDeviceProperties2,
                                                                      moltenvk_props);
  g_props2 = &props;
  // The default has to come first: the pass with the setting on leaves a file behind, which would
  // break the check that none exists.
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "pipeline_cache_moltenvk on" : "default");
    zolt::config_set("nvn", "pipeline_cache_moltenvk", asked ? "1" : "0");
    // Both passes run in one process, so the first answer must be dropped before the second
    // bring-up.
    pipeline::detail::forget_cache_decisions();
    zolt::test::LogCapture log;
    g_initial_sizes.clear();
    bring_up();
    EXPECT_EQ(pipeline::pipeline_cache_handle() != VK_NULL_HANDLE, asked);
    EXPECT_EQ(g_initial_sizes.size(), asked ? 1u : 0u);
    EXPECT_EQ(log.count("MoltenVK: pipelines are made without a VkPipelineCache"), asked ? 0u : 1u);
    // Without a cache, the note and the save must be harmless and leave no file.
    pipeline::pipeline_cache_note_created(true);
    pipeline::pipeline_cache_save();
    EXPECT_EQ(fs::exists(path_), asked);
    gpu::tear_down();
  }
}

}  // namespace
}  // namespace nvnpipe
