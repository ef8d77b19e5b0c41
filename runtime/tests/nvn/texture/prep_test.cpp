// Texture preparation on the CPU: which output a texture becomes under the
// caps and settings, what the BC7 cache is asked and given, when an upgrade
// is handed on, and the conversions' results.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <string>
#include <thread>
#include <vector>

#include "astc_blocks.h"
#include "bc7_reference.h"
#include "core/config.h"
#include "guest/kit.h"
#include "nvn/texture/a2b.h"
#include "nvn/texture/tex_stages.h"
#include "nvn/texture/tex_cache.h"
#include "nvn/texture/tex_hash.h"
#include "nvn/texture/texprep.h"
#include "nvn/texture/texprep_detail.h"
#include "nvn/texture/texup.h"
#include "prep_kit.h"
#include "win/exception.h"

namespace {

namespace texture = zolt::nvn::texture;
namespace fs = std::filesystem;
using prepkit::GuestTexture;

// The upgrade queue as a recorder.
struct Recorded {
  // The cache key the better file is to be written under, not the key of the result that caused
  // the request: with bc7_quality 3 the upgrade test finds the key of quality 5 here.
  uint64_t key;
  texture::texup::Job job;
};
// At namespace scope because the submit callable installed in SetUp captures nothing. Jobs stay
// here unrun until a test calls them, so an upgrade happens on the test's own thread at a moment
// it chooses.
std::vector<Recorded> g_submitted;

// Gives each test an empty cache folder, a cleared configuration and a recording upgrade queue, so
// files and submitted jobs can be counted from zero.
class Prep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the cache folder is set, since clearing afterwards would drop that setting.
    zolt::config_clear();
    zolt::config_set("nvn", "bc7_cache", dir_.path.string().c_str());
    g_submitted.clear();
    // The first callable answers true for whatever key it is asked about. The second keeps the key
    // and the job and ignores the middle argument.
    texture::texup::detail::set_queue({[](uint64_t) { return true; },
                                  [](uint64_t key, uint64_t, texture::texup::Job job) {
                                    g_submitted.push_back({key, std::move(job)});
                                  }});
  }
  void TearDown() override {
    // The recorder is taken out before its list is emptied. The folder goes later still, in the
    // destructor of dir_, which runs after TearDown.
    texture::texup::detail::set_queue({});
    g_submitted.clear();
    zolt::config_clear();
  }
  // A GPU that samples BCn and accepts BC7 output. Fields not set here keep their defaults; tests
  // that need astc, cache_only, provisional or image_format change them in their own copy.
  static texture::TexCaps no_astc() {
    texture::TexCaps c;
    c.bcn = true;
    c.bc7_ok = true;
    c.upgrade_ok = true;
    c.encode_threads = 2;
    return c;
  }
  // Computes the key from the tiled storage, not from the linear blocks, together with the shape
  // and the quality. One texture therefore has a separate key, and a separate file, for each
  // quality.
  uint64_t key_of(const GuestTexture& g, int quality) {
    const texture::TexLayout l = texture::compute_texture_layout(g.texture->info);
    return texture::texprep::cache_key(g.storage.data(), g.storage.size(), l,
                                  texture::texprep::level_geometry(g.texture->info, l), g.texture->info.format, quality);
  }
  std::string path_of(uint64_t key) { return texture::texcache::cache_path_in(dir_.path.string(), key); }
  // A cache file of `format` under `key`, holding `fill` bytes, shaped as
  // preparation expects for `mode`.
  void plant(const GuestTexture& g, uint64_t key, uint32_t format, int mode, uint8_t fill) {
    // The level table has to be built before the data is sized, because the end of the last level
    // gives the total. An 8x8 texture of 4x4 blocks takes 4 * 16 = 64 bytes in mode 3 and 8 * 8 *
    // 4 = 256 in mode 2. The assertion at the end leaves only this helper when it fails, not the
    // calling test.
    const texture::TexLayout l = texture::compute_texture_layout(g.texture->info);
    texture::PreparedTexture t;
    t.format = format;
    t.layers = l.layers;
    texture::texprep::build_level_table(mode, texture::texprep::level_geometry(g.texture->info, l), l.layers, t);
    t.data.assign(t.levels.back().offset + t.levels.back().size, fill);
    ASSERT_TRUE(texture::texcache::cache_write(path_of(key), key, t));
  }
  // The expected RGBA8 image, decoded directly from the linear blocks. It does not pass through
  // tiling or preparation, so a mistake in either shows up as a difference.
  std::vector<uint8_t> decoded(const GuestTexture& g, bool srgb = false) {
    const auto& i = g.texture->info;
    const a2b_image_desc d{srgb ? 2u : 1u, static_cast<uint32_t>(i.width), static_cast<uint32_t>(i.height),
                           g.texture->format->block_w, g.texture->format->block_h};
    std::vector<uint8_t> out(static_cast<size_t>(i.width * i.height * 4));
    EXPECT_EQ(a2b_decode_astc_rgba8(&d, g.linear.data(), g.linear.size(), 1, out.data(), nullptr), 0);
    return out;
  }
  // Constructed before SetUp runs, which needs its path. The process id in the folder name keeps
  // test processes running side by side apart.
  prepkit::TempDir dir_{"prep_test_cache"};
};

// Storage the game unmapped while it is prepared: the preparation fails as
// a fault its caller is told of, and frees what it held. Many such faults
// leave the heap as it was (an AddressSanitizer build leaves this to its
// leak check at exit). Cases: the plain copy's untile, and an ASTC texture's
// cache key, the first read of a cache-consulting preparation.
TEST_F(Prep, AFaultInTheStorageIsReportedAndFreesWhatThePreparationHeld) {
  struct Case {
    const char* name;
    int format;
  };
  for (const Case& c : {Case{"copied", 37}, Case{"ASTC through the cache", prepkit::kAstc4x4}}) {
    SCOPED_TRACE(c.name);
    const auto info = prepkit::info2d(256, 256, c.format);
    const texture::TexLayout l = texture::compute_texture_layout(info);
    ASSERT_TRUE(l.valid);
    // PROT_NONE reserves the address range but makes any read of it fault, so the texture has a
    // valid-looking pointer and size and fails only when its bytes are touched.
    void* p = mmap(nullptr, l.storage_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const auto ref = gpu::Ref<gpu::Texture>::adopt(new gpu::Texture);
    gpu::Texture& t = *ref;
    t.info = info;
    t.format = l.format;
    t.levels = l.levels;
    t.layers = l.layers;
    t.storage_size = l.storage_size;
    t.block_linear = 1;
    t.storage = static_cast<uint8_t*>(p);
    t.id = 77;
    // Each on a thread set up as the ones that prepare textures are: under
    // ThreadSanitizer a thread recovers from one fault only, and the test's
    // main thread from none.
    const auto prepare = [&] {
      std::thread([&] {
        zwin::seh_init_thread();
        texture::PreparedTexture out;
        // Starts false so that the two expectations together tell a fault from an ordinary
        // refusal, which also returns false.
        bool faulted = false;
        EXPECT_FALSE(texture::prepare_guarded(t, no_astc(), out, faulted));
        EXPECT_TRUE(faulted);
      }).join();
    };
    for (int i = 0; i < 4; ++i) prepare();  // once-made state settles
    // Adds the mmapped blocks (hblkhd) to the bytes in use in the arenas (uordblks), because glibc
    // serves large allocations by mmap and a leaked image buffer could otherwise go unseen.
    const auto in_use = [] {
      const struct mallinfo2 m = mallinfo2();
      return m.uordblks + m.hblkhd;
    };
    const size_t before = in_use();
    for (int i = 0; i < 256; ++i) prepare();
    const size_t after = in_use();
    // The margin of 16384 bytes over 256 runs is 64 bytes a run, so a steady leak of that size
    // already fails. Adding it to the earlier figure avoids unsigned wraparound when less is in
    // use afterwards.
    EXPECT_LT(after, before + 16384) << before << " -> " << after << " bytes in use";
    // Cleared before the range is unmapped, while ref still holds the texture, so that the texture
    // does not outlive its storage with a dangling pointer.
    t.storage = nullptr;
    munmap(p, l.storage_size);
  }
}

TEST_F(Prep, AstcOnAGpuWithAstcIsCopiedAndTheCacheUntouched) {
  const auto g = prepkit::make(32, 16, prepkit::kAstc4x4);
  texture::TexCaps caps = no_astc();
  caps.astc = true;
  texture::PreparedTexture out;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, caps, out)) << out.error;
  EXPECT_EQ(out.format, static_cast<uint32_t>(VK_FORMAT_ASTC_4x4_UNORM_BLOCK));
  EXPECT_FALSE(out.converted);
  EXPECT_EQ(out.block_width, 4u);
  EXPECT_EQ(out.bytes_per_block, 16u);
  ASSERT_EQ(out.levels.size(), 1u);
  // 32 texels across in blocks of 4 make 8 blocks a row.
  EXPECT_EQ(out.levels[0].row_blocks, 8u);
  // Compares only as many bytes as level 0 has, since the prepared data may be longer than that.
  EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + g.linear.size()), g.linear);
  EXPECT_EQ(dir_.files(), 0u);
  EXPECT_TRUE(g_submitted.empty());
}

TEST_F(Prep, UncompressedSettingDecodesToRgba8WithoutTheCache) {
  struct Case {
    const char* setting;
    int format;
    uint32_t want;
  } cases[] = {{"uncompressed", prepkit::kAstc4x4, 37}, {"RGBA8", prepkit::kAstc4x4, 37},
               {"Rgba8", prepkit::kAstc4x4Srgb, 43}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    zolt::config_set("gfx", "astc_quality", c.setting);
    const auto g = prepkit::make(20, 12, c.format);
    texture::PreparedTexture out;
    ASSERT_TRUE(texture::prepare_texture(*g.texture, no_astc(), out)) << out.error;
    EXPECT_EQ(out.format, c.want);
    EXPECT_TRUE(out.converted);
    // Once decoded, a block is a single texel, so the row counts 20 and not the 20 / 4 = 5 blocks
    // of the ASTC source.
    EXPECT_EQ(out.levels[0].row_blocks, 20u);
    EXPECT_EQ(out.data, decoded(g, c.want == 43));
    // The reported format follows from the setting alone here, as no cache file exists.
    EXPECT_EQ(texture::cache_entry_format(g.texture.get()), c.want);
    EXPECT_EQ(dir_.files(), 0u);
  }
}

TEST_F(Prep, AnUnknownAstcQualityWarnsOnceAndMeansHigh) {
  zolt::test::LogCapture log;
  // Written with a capital, yet the warning quotes 'medium': the value is lowered before it is
  // compared and logged. The second call returns the same quality without a second message.
  zolt::config_set("gfx", "astc_quality", "Medium");
  EXPECT_EQ(texture::astc_quality(), texture::kAstcHigh);
  EXPECT_EQ(texture::astc_quality(), texture::kAstcHigh);
  EXPECT_EQ(log.count("[gfx] astc_quality 'medium' is not fast, high or uncompressed: using high"), 1u);
}

TEST_F(Prep, ALowerQualityIsCachedAndItsUpgradeHandedOnUntilTheBetterFileExists) {
  zolt::config_set("nvn", "bc7_quality", "3");
  const auto g = prepkit::make(16, 16, prepkit::kAstc4x4, {}, 4);
  texture::PreparedTexture out;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, no_astc(), out)) << out.error;
  EXPECT_EQ(out.format, 145u);
  EXPECT_FALSE(out.from_cache);
  // The file written at once is the one of the configured quality, 3; quality 5 is left to the
  // submitted job.
  EXPECT_EQ(texture::texcache::cache_peek_format(path_of(key_of(g, 3)), key_of(g, 3)), 145u);
  ASSERT_EQ(g_submitted.size(), 1u);
  EXPECT_EQ(g_submitted[0].key, key_of(g, 5));

  // The upgrade writes the quality-5 file; after it, that file is found first.
  std::atomic<bool> cancel{false};
  EXPECT_TRUE(g_submitted[0].job(cancel));
  EXPECT_EQ(texture::texcache::cache_peek_format(path_of(key_of(g, 5)), key_of(g, 5)), 145u);
  EXPECT_TRUE(g_submitted[0].job(cancel));  // already there: done at once
  g_submitted.clear();
  zolt::test::LogCapture log;
  texture::PreparedTexture again;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, no_astc(), again)) << again.error;
  EXPECT_TRUE(again.from_cache);
  // Both files exist by now, so the path in the log is what shows that the quality-5 one was
  // served.
  EXPECT_EQ(log.count("BC7 data from cache " + path_of(key_of(g, 5))), 1u);
  EXPECT_TRUE(g_submitted.empty());
  std::vector<uint8_t> back, src = decoded(g);
  ASSERT_TRUE(bc7ref::decode_image(again.data.data(), 16, 16, back));
  // BC7 is lossy, so the result is held to at least 20 dB against the direct decode instead of to
  // equal bytes.
  EXPECT_GE(bc7ref::psnr(src, back), 20.0);

  // A cancelled upgrade writes nothing.
  const auto h = prepkit::make(16, 16, prepkit::kAstc4x4, {}, 9);
  ASSERT_TRUE(texture::prepare_texture(*h.texture, no_astc(), out));
  ASSERT_EQ(g_submitted.size(), 1u);
  // Set before the job starts, so it has to notice the flag itself, return false and leave no
  // file. A peek at a missing file gives 0.
  cancel = true;
  EXPECT_FALSE(g_submitted[0].job(cancel));
  EXPECT_EQ(texture::texcache::cache_peek_format(path_of(key_of(h, 5)), key_of(h, 5)), 0u);
}

TEST_F(Prep, BestQualitiesAndFastLookUpOneKeyAndNeverUpgrade) {
  struct Case {
    const char* bc7_quality;
    const char* astc_quality;
    int key_quality;
  } cases[] = {{"5", "high", 5}, {"6", "high", 6}, {"3", "fast", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bc7_quality) + " " + c.astc_quality);
    zolt::config_set("nvn", "bc7_quality", c.bc7_quality);
    zolt::config_set("gfx", "astc_quality", c.astc_quality);
    // The seed is the same in each case and the folder is not emptied between them. In the last
    // case a lookup that also tried quality 5 would find the first case's file, write nothing
    // under quality 3 and fail the peek below.
    const auto g = prepkit::make(8, 8, prepkit::kAstc4x4, {}, 21);
    texture::PreparedTexture out;
    ASSERT_TRUE(texture::prepare_texture(*g.texture, no_astc(), out)) << out.error;
    EXPECT_EQ(texture::texcache::cache_peek_format(path_of(key_of(g, c.key_quality)), key_of(g, c.key_quality)), 145u);
    EXPECT_TRUE(g_submitted.empty());
  }
}

TEST_F(Prep, CacheEntriesOfOtherFormatsAreUsedWhereTheyFit) {
  zolt::config_set("nvn", "bc7_quality", "5");
  // BC5 under a linear texture's key is used as it stands.
  const auto lin = prepkit::make(8, 8, prepkit::kAstc4x4, {}, 31);
  // The recognisable fill byte proves where the data came from: a fresh transcode would not give
  // 64 bytes of 0x5a.
  plant(lin, key_of(lin, 5), 141, 3, 0x5a);
  EXPECT_EQ(texture::cache_entry_format(lin.texture.get()), 141u);
  texture::PreparedTexture out;
  ASSERT_TRUE(texture::prepare_texture(*lin.texture, no_astc(), out)) << out.error;
  EXPECT_EQ(out.format, 141u);
  EXPECT_TRUE(out.from_cache);
  EXPECT_EQ(out.data, std::vector<uint8_t>(4 * 16, 0x5a));

  // Under an sRGB texture's key it is ignored and the texture transcoded.
  const auto srgb = prepkit::make(8, 8, prepkit::kAstc4x4Srgb, {}, 32);
  plant(srgb, key_of(srgb, 5), 141, 3, 0x5a);
  // BC5 has no sRGB variant in Vulkan, so the entry counts as absent (0) and the texture becomes
  // BC7 sRGB, 146.
  EXPECT_EQ(texture::cache_entry_format(srgb.texture.get()), 0u);
  ASSERT_TRUE(texture::prepare_texture(*srgb.texture, no_astc(), out)) << out.error;
  EXPECT_EQ(out.format, 146u);
  EXPECT_FALSE(out.from_cache);

  // An RGBA8 entry is read for a texture whose image is RGBA8.
  const auto rgba = prepkit::make(8, 8, prepkit::kAstc4x4, {}, 33);
  plant(rgba, key_of(rgba, 5), 37, 2, 0x77);
  texture::TexCaps caps = no_astc();
  // Tells preparation which format the image already has; the data must match it, since an image's
  // format is fixed once it is created.
  caps.image_format = 37;
  ASSERT_TRUE(texture::prepare_texture(*rgba.texture, caps, out)) << out.error;
  EXPECT_EQ(out.format, 37u);
  EXPECT_EQ(out.data, std::vector<uint8_t>(8 * 8 * 4, 0x77));

  // An image made BC5 whose file has gone cannot be filled.
  fs::remove(path_of(key_of(lin, 5)));
  caps.image_format = 141;
  zolt::test::LogCapture log;
  // Falling back to a BC7 transcode would give data the BC5 image cannot take, so the call fails
  // and logs the reason.
  EXPECT_FALSE(texture::prepare_texture(*lin.texture, caps, out));
  EXPECT_EQ(out.error, "the image is BC5 but its cache entry is gone");
  EXPECT_EQ(log.count("the image is BC5 but its cache entry is gone"), 1u);
}

TEST_F(Prep, CacheOnlyRefusesTranscodingQuietlyButStillCopies) {
  const auto g = prepkit::make(8, 8, prepkit::kAstc4x4);
  texture::TexCaps caps = no_astc();
  caps.cache_only = true;
  zolt::test::LogCapture log;
  texture::PreparedTexture out;
  EXPECT_FALSE(texture::prepare_texture(*g.texture, caps, out));
  EXPECT_EQ(out.error, "no cache entry");
  // The reason is returned in out.error but not logged, unlike the other failures tested here.
  EXPECT_EQ(log.count("no cache entry"), 0u);
  EXPECT_EQ(dir_.files(), 0u);

  std::vector<uint8_t> blocks(4 * 16, 0x21);
  const auto bc = prepkit::make(8, 8, prepkit::kBc7, blocks);
  // Uses the same cache_only caps: BC7 blocks are copied as they are and need neither a transcode
  // nor a cache entry.
  ASSERT_TRUE(texture::prepare_texture(*bc.texture, caps, out)) << out.error;
  EXPECT_EQ(out.format, 145u);
  EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + 64), blocks);
}

TEST_F(Prep, AProvisionalRequestIsAQuickUncachedStandIn) {
  zolt::config_set("nvn", "bc7_quality", "4");
  const auto g = prepkit::make(12, 12, prepkit::kAstc4x4, {}, 41);
  texture::TexCaps caps = no_astc();
  caps.provisional = true;
  texture::PreparedTexture out;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, caps, out)) << out.error;
  EXPECT_TRUE(out.provisional);
  EXPECT_EQ(dir_.files(), 0u);
  EXPECT_TRUE(g_submitted.empty());
  // Quality 0 is what provisional asks anyway: a normal, cached result.
  zolt::config_set("nvn", "bc7_quality", "0");
  // With "fast" only the configured quality is looked up and no upgrade follows, so the file
  // belongs under the key of quality 0. caps.provisional is still true here.
  zolt::config_set("gfx", "astc_quality", "fast");
  ASSERT_TRUE(texture::prepare_texture(*g.texture, caps, out)) << out.error;
  EXPECT_FALSE(out.provisional);
  EXPECT_EQ(texture::texcache::cache_peek_format(path_of(key_of(g, 0)), key_of(g, 0)), 145u);
}

// A damaged quality-5 file is transcoded again and replaced by one of its
// own quality, also when the configured quality is lower (its key is then
// looked up first, and must not come to hold a lesser encoding).
TEST_F(Prep, ABadCacheFileIsTranscodedAgainAndReplacedAtItsOwnQuality) {
  for (const char* configured : {"5", "3"}) {
    SCOPED_TRACE(std::string("bc7_quality ") + configured);
    zolt::config_set("nvn", "bc7_quality", configured);
    const auto g = prepkit::make(16, 16, prepkit::kAstc4x4, {}, 51);
    const std::string path = path_of(key_of(g, 5));
    plant(g, key_of(g, 5), 145, 1, 0);
    // One byte short: the start of the file stays intact and only the size check can reject it.
    fs::resize_file(path, fs::file_size(path) - 1);
    zolt::test::LogCapture log;
    texture::PreparedTexture out;
    ASSERT_TRUE(texture::prepare_texture(*g.texture, no_astc(), out)) << out.error;
    EXPECT_FALSE(out.from_cache);
    EXPECT_EQ(log.count("has the wrong size (truncated?): ignored"), 1u);
    texture::PreparedTexture back = out;
    // The copy supplies the format and level table; emptying its data means the equality below can
    // only come from bytes read from the file.
    back.data.clear();
    ASSERT_TRUE(texture::texcache::cache_read(path, key_of(g, 5), back));
    EXPECT_EQ(back.data, out.data);
    // What the file holds is the quality-5 encoding, which differs from the
    // quality-3 one for this texture.
    const a2b_image_desc d{1, 16, 16, 4, 4};
    std::vector<uint8_t> at5(back.data.size()), at3(back.data.size());
    const a2b_options o5{5, 1, 0, 0}, o3{3, 1, 0, 0};
    ASSERT_EQ(a2b_transcode(&d, g.linear.data(), g.linear.size(), &o5, nullptr, at5.data(), at5.size(), nullptr), 0);
    ASSERT_EQ(a2b_transcode(&d, g.linear.data(), g.linear.size(), &o3, nullptr, at3.data(), at3.size(), nullptr), 0);
    // A guard on the test itself: if both qualities encoded this texture alike, the next check
    // could not tell which one was stored.
    ASSERT_NE(at5, at3);
    EXPECT_EQ(back.data, at5);
    // The next case uses the same seed and so the same keys, and would otherwise start with the
    // repaired file. The folder itself goes too, so plant then depends on cache_write to create it
    // again.
    fs::remove_all(dir_.path);
    g_submitted.clear();
  }
}

TEST_F(Prep, ACacheFileThatCannotBeWrittenIsNamedAndTheResultStands) {
  // The cache folder lies under a regular file, so no folder can be made.
  const fs::path blocker = dir_.path / "blocker";
  // The temporary stream is closed at the end of this statement, so the file exists before the
  // cache is used.
  std::ofstream(blocker) << "x";
  const std::string folder = (blocker / "cache").string();
  zolt::config_set("nvn", "bc7_cache", folder.c_str());
  zolt::config_set("nvn", "bc7_quality", "5");
  const auto g = prepkit::make(8, 8, prepkit::kAstc4x4, {}, 57);
  zolt::test::LogCapture log;
  texture::PreparedTexture out;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, no_astc(), out)) << out.error;
  EXPECT_EQ(out.format, 145u);
  // path_of would point into dir_ itself, while this test has moved the cache to another folder.
  const std::string path = texture::texcache::cache_path_in(folder, key_of(g, 5));
  EXPECT_EQ(log.count("texture " + std::to_string(g.texture->id) + ": could not write cache file " + path), 1u);
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(Prep, Rgb10a2SnormWidensToRgba16Snorm) {
  // Masking keeps the low bits of the two's complement value: -1 becomes 0x3ff in a 10-bit channel
  // and -2 becomes 2 in the alpha bits.
  auto pack = [](int r, int g, int b, int a) {
    return (static_cast<uint32_t>(r) & 0x3ff) | ((static_cast<uint32_t>(g) & 0x3ff) << 10) |
           ((static_cast<uint32_t>(b) & 0x3ff) << 20) | ((static_cast<uint32_t>(a) & 3) << 30);
  };
  struct Case {
    int in[4];
    // Colour is v / 511 and alpha v / 1, clamped at -1, times 32767 and rounded. So 1 gives 64.12,
    // stored as 64, and 256 gives 16415.6, stored as 16416. The lowest codes, -512 and alpha -2,
    // clamp to -32767, the same as -511 and -1.
    int16_t want[4];
  } cases[] = {
      {{-1, -512, 511, -2}, {-64, -32767, 32767, -32767}},
      {{0, 1, -511, 1}, {0, 64, -32767, 32767}},
      {{256, -256, 100, 0}, {16416, -16416, 6412, 0}},
      {{0, 0, 0, -1}, {0, 0, 0, -32767}},
  };
  std::vector<uint8_t> texels(4 * 4 * 4, 0);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const uint32_t v = pack(cases[i].in[0], cases[i].in[1], cases[i].in[2], cases[i].in[3]);
    std::memcpy(&texels[i * 4], &v, 4);
  }
  const auto g = prepkit::make(4, 4, prepkit::kRgb10a2Snorm, texels);
  texture::TexCaps caps = no_astc();
  caps.image_format = 92;
  texture::PreparedTexture out;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, caps, out)) << out.error;
  EXPECT_EQ(out.format, 92u);
  // Widening the channels does not count as a conversion in this flag, although each texel grows
  // from 4 to 8 bytes.
  EXPECT_FALSE(out.converted);
  ASSERT_EQ(out.data.size(), 4u * 4u * 8u);
  for (size_t i = 0; i < std::size(cases); ++i) {
    int16_t got[4];
    std::memcpy(got, &out.data[i * 8], 8);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(got[c], cases[i].want[c]) << "texel " << i << " channel " << c;
  }
  // Without an RGBA16 image it is copied as stored.
  caps.image_format = 0;
  ASSERT_TRUE(texture::prepare_texture(*g.texture, caps, out));
  EXPECT_EQ(out.format, static_cast<uint32_t>(VK_FORMAT_A2B10G10R10_SNORM_PACK32));
}

TEST_F(Prep, TheCacheKeyIsXxh64OfTheStorageSeededWithTheShapeRecord) {
  // Changing this record throws away every user's cache.
  void* lib = dlopen("libxxhash.so.0", RTLD_NOW);
  if (!lib) GTEST_SKIP() << "libxxhash is not installed";
  using Xxh64 = unsigned long long (*)(const void*, size_t, unsigned long long);
  auto xxh64 = reinterpret_cast<Xxh64>(dlsym(lib, "XXH64"));
  ASSERT_NE(xxh64, nullptr);
  const auto g = prepkit::make(24, 16, prepkit::kAstc8x8, {}, 61);
  const texture::TexLayout l = texture::compute_texture_layout(g.texture->info);
  // The order is part of the key. It includes the format, the width and height, the GOB height of
  // level 0 and, last, the quality, where -1 becomes 64 one bits.
  uint64_t words[10] = {1, static_cast<uint64_t>(prepkit::kAstc8x8), 24, 16, 1, 1, 1, l.layout.levels[0].gob_height, 0,
                        uint64_t(-1)};
  uint8_t record[80];
  for (int i = 0; i < 10; ++i)
    for (int b = 0; b < 8; ++b) record[i * 8 + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  // The record is hashed first with seed 0, and that hash seeds the one over the storage, so equal
  // bytes of different shapes get different keys.
  const uint64_t want = xxh64(g.storage.data(), g.storage.size(), xxh64(record, 80, 0));
  EXPECT_EQ(key_of(g, -1), want);
  words[9] = 3;
  // Only the quality changes, which is word 9 and so starts at byte 9 * 8 = 72.
  for (int b = 0; b < 8; ++b) record[72 + b] = static_cast<uint8_t>(words[9] >> (8 * b));
  EXPECT_EQ(key_of(g, 3), xxh64(g.storage.data(), g.storage.size(), xxh64(record, 80, 0)));
  // XXH64 consumes 32-byte stripes and then a tail. These lengths cover no input, tails alone (5
  // and 31), exactly one stripe, and three stripes with 4 bytes left over.
  for (size_t n : {0u, 5u, 31u, 32u, 100u})
    EXPECT_EQ(texture::hash_seeded(g.storage.data(), n, 0x9e3779b97f4a7c15ull),
              xxh64(g.storage.data(), n, 0x9e3779b97f4a7c15ull))
        << n;
  dlclose(lib);
}

TEST_F(Prep, FailuresNameTheirReason) {
  zolt::test::LogCapture log;
  texture::PreparedTexture out;
  auto g = prepkit::make(8, 8, prepkit::kAstc4x4);
  // Only the texture's pointer is cleared; the bytes remain in g.storage.
  g.texture->storage = nullptr;
  EXPECT_FALSE(texture::prepare_texture(*g.texture, no_astc(), out));
  EXPECT_EQ(out.error, "no storage (mem is null)");
  auto h = prepkit::make(8, 8, prepkit::kAstc4x4);
  // The buffer keeps its full length, so the refusal comes from comparing the stated size with the
  // layout, before anything is read.
  h.texture->storage_size -= 1;
  EXPECT_FALSE(texture::prepare_texture(*h.texture, no_astc(), out));
  EXPECT_EQ(out.error, "storage_size is smaller than the layout needs");
  auto bc = prepkit::make(8, 8, prepkit::kBc7, std::vector<uint8_t>(64, 0));
  texture::TexCaps caps = no_astc();
  // BC7 blocks are normally copied, which is no use to a GPU that cannot sample them, so the call
  // fails and names the format. The log line also carries the texture's id.
  caps.bcn = false;
  EXPECT_FALSE(texture::prepare_texture(*bc.texture, caps, out));
  EXPECT_EQ(out.error, "BCn format BPTC_UNORM, and the GPU does not sample BCn");
  EXPECT_EQ(log.count("texture " + std::to_string(bc.texture->id) + ": BCn format BPTC_UNORM"), 1u);
}

}  // namespace
