// Texture images turned into files on lavapipe: snapshots of array layers
// stacked into one picture, depth pictures with their texel files, raw
// block-compressed snapshots, the picture converter's decode table and
// statistics, and the prepared-form dump written once per texture. PNG
// files are read back with libpng.
#include <png.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "guest/gpu_kit.h"
#include "nvn/texture/tex_dump.h"
#include "nvn/texture/tex_dump_detail.h"
#include "nvn/texture/readback_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace {

using namespace rbtest;
namespace fs = std::filesystem;

// A guest format number, not a Vulkan one. BC1 stores each 4x4 block in 8 bytes, which the sizes
// below rely on.
constexpr int kBC1 = 65;

// Pixels are 8-bit RGBA with no padding between rows, so pixel (x, y) starts at (y * width + x) *
// 4.
struct Png {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> rgba;
};

bool read_png(const std::string& path, Png* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  // Asking for RGBA makes libpng convert whatever the file holds, so grey pictures and colour ones
  // compare alike. It must be set before PNG_IMAGE_SIZE, which works out the buffer size from it.
  image.format = PNG_FORMAT_RGBA;
  out->width = image.width;
  out->height = image.height;
  out->rgba.assign(PNG_IMAGE_SIZE(image), 0);
  const bool ok = png_image_finish_read(&image, nullptr, out->rgba.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// A file that cannot be opened gives an empty vector, so a missing file shows up as a failed
// comparison rather than an exception.
std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class Dumps : public ReadbackTest {
 protected:
  void SetUp() override {
    ReadbackTest::SetUp();
    // The process id and the test name keep parallel runs apart. The folder is emptied first
    // because an id can come round again after a run that left files behind.
    dir_ = ::testing::TempDir() + "/tex_dumps_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    ReadbackTest::TearDown();
    fs::remove_all(dir_);
  }
  uint32_t snapshot(Texture* t, bool raw = false) {
    uint32_t index = texture::kNoSnapshot;
    // The snapshot is only recorded into the frame here. Its pixels are read later, when
    // snapshot_write is given the index.
    on_render([&](gpu::Frame& f) { index = raw ? texture::snapshot_record_raw(t, f) : texture::snapshot_record(t, f); });
    return index;
  }
  // Clears every level and layer of a depth image to `depth`.
  void clear_depth(Texture* t, float depth) {
    on_render([&](gpu::Frame& f) {
      // The clear command needs the image in the layout it is told about. Afterwards the image
      // goes to a read-only depth layout, going through tex_transition both times so that the
      // texture's own record of its layout can follow.
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
      const VkClearDepthStencilValue v{depth, 0};
      const VkImageSubresourceRange all{texture::tex_aspect(t), 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
      vkCmdClearDepthStencilImage(f.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &v, 1, &all);
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL);
    });
  }
  std::string dir_;
};

TEST_F(Dumps, ASnapshotOfAnArrayStacksItsLayersFromLayerZeroDown) {
  start();
  Tex x = make(info(64, 32, 1, 4));
  const auto pattern = random_bytes(x.l.layout.linear_size, 21);
  gpu_write(x, pattern);
  // The gauge can read below zero before the first snapshot, which counts as none: from -1 the
  // expected value is 1, not 0.
  const int64_t before = zolt::gputest::gauge("nvn.texture_snapshots");
  const uint32_t index = snapshot(x.t);
  ASSERT_NE(index, texture::kNoSnapshot);
  EXPECT_EQ(zolt::gputest::gauge("nvn.texture_snapshots"), std::max<int64_t>(before, 0) + 1);

  const std::string path = dir_ + "/array.png";
  std::string stats;
  ASSERT_TRUE(texture::snapshot_write(static_cast<int>(index), path, &stats));
  Png png;
  ASSERT_TRUE(read_png(path, &png));
  EXPECT_EQ(png.width, 64u);
  // Four layers of 32 rows make 128 rows, and 64 * 128 * 4 gives the 32768 bytes checked below.
  EXPECT_EQ(png.height, 128u);
  ASSERT_EQ(png.rgba.size(), 32768u);
  EXPECT_EQ(png.rgba, pattern) << "the linear arrangement holds the layers one after the other";
  EXPECT_NE(stats.find("nonzero"), std::string::npos);
  EXPECT_FALSE(fs::exists(path + ".bin")) << "a colour picture has no texel file";

  // A successful write uses the snapshot up. The index stays in range, yet a second write fails
  // and leaves no file.
  EXPECT_FALSE(texture::snapshot_write(static_cast<int>(index), dir_ + "/again.png", nullptr)) << "its buffer is gone";
  EXPECT_FALSE(fs::exists(dir_ + "/again.png"));
  // Both ends of the index range: a negative one, and one past the newest snapshot.
  EXPECT_FALSE(texture::snapshot_write(-1, path, nullptr));
  EXPECT_FALSE(texture::snapshot_write(static_cast<int>(index) + 1, path, nullptr));
}

TEST_F(Dumps, ADepthStencilTextureIsAGreyPictureAndItsSnapshotKeepsTheTexels) {
  start();
  Tex x = make(info(8, 4, 1, 1, textest::kDepth24S8));
  const VkFormat format = texture::tex_vk_format(x.t);
  // The device decides which of the two Vulkan formats backs the guest's depth-stencil format, and
  // the texel check further down depends on which it is.
  if (format != VK_FORMAT_D24_UNORM_S8_UINT && format != VK_FORMAT_D32_SFLOAT_S8_UINT)
    GTEST_SKIP() << "no depth-stencil image here";
  clear_depth(x.t, 0.25f);

  const std::string dumped = dir_ + "/depth.png";
  ASSERT_TRUE(texture::dump_texture(x.t, dumped, nullptr));
  Png png;
  ASSERT_TRUE(read_png(dumped, &png));
  ASSERT_EQ(png.rgba.size(), 8u * 4 * 4);
  for (size_t i = 0; i < png.rgba.size(); i += 4) {
    // 0.25 * 255 is 63.75, which rounds up to 64.
    EXPECT_EQ(png.rgba[i], 64) << i;  // 0.25 of 255, rounded
    EXPECT_EQ(png.rgba[i + 1], 64);
    EXPECT_EQ(png.rgba[i + 2], 64);
    EXPECT_EQ(png.rgba[i + 3], 255) << "opaque";
  }

  const uint32_t index = snapshot(x.t);
  ASSERT_NE(index, texture::kNoSnapshot);
  const std::string path = dir_ + "/snap.png";
  ASSERT_TRUE(texture::snapshot_write(static_cast<int>(index), path, nullptr));
  const auto texels = file_bytes(path + ".bin");
  // Only depth is kept, so the size is the same for both formats: 32 texels of 4 bytes, although
  // D32S8 also has a stencil part.
  ASSERT_EQ(texels.size(), 8u * 4 * 4) << "4 bytes a texel";
  for (size_t i = 0; i < texels.size(); i += 4) {
    uint32_t v = 0;
    std::memcpy(&v, &texels[i], 4);
    // D24 keeps depth in the low 24 bits, so the top byte is masked off before dividing by 2^24 -
    // 1. The other format stores a plain float.
    if (format == VK_FORMAT_D24_UNORM_S8_UINT)
      EXPECT_NEAR(static_cast<double>(v & 0xFFFFFF) / 16777215.0, 0.25, 1e-6) << i;
    else
      EXPECT_FLOAT_EQ(std::bit_cast<float>(v), 0.25f) << i;
  }
}

TEST_F(Dumps, ARawSnapshotHoldsEveryLevelsBlocks) {
  start();
  if (!dev().bc) GTEST_SKIP() << "no BC sampling";
  // Sizes round up to whole blocks: 10x10 takes 3x3 blocks, 72 bytes, and the 5x5 second level
  // takes 2x2, 32 bytes, for 104 in all.
  const auto linear = random_bytes(3 * 3 * 8 + 2 * 2 * 8, 22);
  auto i = info(10, 10, 2, 1, kBC1);
  Tex x = make(i, linear);
  ASSERT_EQ(x.l.layout.linear_size, 104u);
  EXPECT_EQ(snapshot(x.t, false), texture::kNoSnapshot) << "not a picture format";
  const uint32_t index = snapshot(x.t, true);
  ASSERT_NE(index, texture::kNoSnapshot);
  std::string description;
  const std::string path = dir_ + "/bc1.bin";
  ASSERT_TRUE(texture::snapshot_write(static_cast<int>(index), path, &description));
  EXPECT_EQ(description, "raw 104 bytes");
  EXPECT_EQ(file_bytes(path), linear);

  Tex rgba = make(info(8, 8, 1, 1));
  EXPECT_EQ(snapshot(rgba.t, true), texture::kNoSnapshot) << "not block-compressed";
  EXPECT_EQ(snapshot(nullptr, true), texture::kNoSnapshot);
}

// One texel for the converter: its raw bytes and the RGBA pixel that the PNG must hold.
struct Convert {
  const char* what;
  uint32_t format, bpp, aspect;
  std::vector<uint8_t> texel;
  std::array<uint8_t, 4> rgba;
};

std::vector<uint8_t> words16(std::initializer_list<uint16_t> v) {
  std::vector<uint8_t> out;
  for (uint16_t w : v) {
    // Low byte first, the order in which the converter reads a texel from memory.
    out.push_back(static_cast<uint8_t>(w));
    out.push_back(static_cast<uint8_t>(w >> 8));
  }
  return out;
}
std::vector<uint8_t> words32(std::initializer_list<uint32_t> v) {
  std::vector<uint8_t> out;
  for (uint32_t w : v)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

TEST_F(Dumps, TheConverterDecodesEachFormatAsItsTableSays) {
  // Floats are shown as x / (1 + x), so values above 1 stay visible: 2 gives 170, 0.5 gives 85, 1
  // gives 128 and 3 gives 191. Normalised channels scale directly, so 512 of 1023 gives 128 and a
  // 2-bit alpha of 1 gives 85. The 0xFF on top of the D24S8 word is stencil and must not affect
  // the grey. An unknown format comes out opaque black.
  const Convert cases[] = {
      {"RGBA16F (2, 0.5, 0, 1)", 97, 8, 1, words16({0x4000, 0x3800, 0x0000, 0x3C00}), {170, 85, 0, 128}},
      {"B10G11R11 (1, 0, 3)", 122, 4, 1, words32({0x3C0u | (0x210u << 22)}), {128, 0, 191, 128}},
      {"A2B10G10R10 (1023, 0, 512, 1)", 64, 4, 1, words32({1023u | (512u << 20) | (1u << 30)}), {255, 0, 128, 85}},
      {"R32G32_UINT low bytes", 101, 8, 1, words32({0x1234, 0xABCD}), {0x34, 0x12, 0xCD, 0xAB}},
      {"BGRA8 swapped back", 44, 4, 1, {10, 20, 30, 40}, {30, 20, 10, 40}},
      {"D24S8 half way, opaque", 129, 4, 2, words32({0xFF800000u}), {128, 128, 128, 255}},
      {"R32F above 1", 100, 4, 1, words32({0x40400000u}), {191, 191, 191, 128}},
      {"an unknown format", 1, 4, 1, {1, 2, 3, 4}, {0, 0, 0, 255}},
  };
  for (const Convert& c : cases) {
    const std::string path = dir_ + "/c.png";
    ASSERT_TRUE(texture::detail::convert_png_impl(c.texel.data(), c.format, 1, 1, 1, c.bpp, c.aspect, path, nullptr))
        << c.what;
    Png png;
    ASSERT_TRUE(read_png(path, &png)) << c.what;
    EXPECT_EQ((std::array<uint8_t, 4>{png.rgba[0], png.rgba[1], png.rgba[2], png.rgba[3]}), c.rgba) << c.what;
  }
}

TEST_F(Dumps, ANanChannelShowsFullAndStaysOutOfTheStatistics) {
  // Two RGBA16F texels: red NaN then 0.25; green 0 and 1.
  const auto texels = words16({0x7E00, 0x0000, 0x0000, 0x3C00, 0x3400, 0x3C00, 0x0000, 0x3C00});
  std::string stats;
  ASSERT_TRUE(texture::detail::convert_png_impl(texels.data(), 97, 2, 1, 1, 8, 1, "", &stats));
  // The NaN is skipped for the minimum and maximum, and adds nothing to the mean, which still
  // divides by both texels: 0.25 / 2 is 0.125.
  EXPECT_EQ(stats, "min 0.25 0 0 1 max 0.25 1 0 1 mean 0.125 0.5 0 1 nonzero 100.0%");
  EXPECT_TRUE(fs::is_empty(dir_)) << "an empty path writes nothing";

  const std::string path = dir_ + "/nan.png";
  ASSERT_TRUE(texture::detail::convert_png_impl(texels.data(), 97, 2, 1, 1, 8, 1, path, nullptr));
  Png png;
  ASSERT_TRUE(read_png(path, &png));
  EXPECT_EQ(png.rgba[0], 255);
  EXPECT_EQ(png.rgba[4], 51);  // 0.25 / 1.25 of 255

  // Sixteen bytes are 2x2 texels of 4 bytes each.
  const auto zeros = std::vector<uint8_t>(16, 0);
  ASSERT_TRUE(texture::detail::convert_png_impl(zeros.data(), 37, 2, 2, 1, 4, 1, "", &stats));
  EXPECT_EQ(stats, "min 0 0 0 0 max 0 0 0 0 mean 0 0 0 0 nonzero 0.0%");
}

TEST_F(Dumps, ThePreparedFormIsDumpedOncePerTexture) {
  start();
  const auto linear = random_bytes(16 * 8 * 4, 23);
  Tex x = make(info(16, 8, 1, 1), linear);
  // Neither of these two levels exists yet, so the dump has to create the whole path.
  const std::string folder = dir_ + "/trace/deeper";
  texture::trace_dump_prepared(x.t, folder);
  const std::string base = folder + "/t" + std::to_string(x.t->id);
  std::ifstream text(base + ".txt");
  std::string first, second;
  std::getline(text, first);
  std::getline(text, second);
  // The trailing space belongs to the line: the error text follows it and is empty here.
  EXPECT_EQ(first, "ok 1 format 37 levels 1 layers 1 block 1x1 bytes 4 transcoded 0 error ");
  // 16 * 8 texels of 4 bytes are 512, and with 1x1 blocks a row of 16 texels is 16 blocks.
  EXPECT_EQ(second, "level 16 8 1 offset 0 size 512 row_blocks 16");
  EXPECT_EQ(file_bytes(base + ".bin"), linear);

  // Both files are deleted so that a second dump of the same texture would show by bringing them
  // back.
  fs::remove(base + ".txt");
  fs::remove(base + ".bin");
  texture::trace_dump_prepared(x.t, folder);
  EXPECT_FALSE(fs::exists(base + ".txt")) << "once per texture id";
  texture::trace_dump_prepared(nullptr, folder);
}

TEST_F(Dumps, TexturesWithoutAnImageOrAPictureFormatAreRefused) {
  start();
  // Without storage this texture never gets an image, the first reason for refusal; BC1 below is
  // the second.
  Texture* bare = keep(textest::make_texture(info(8, 8, 1, 1), nullptr));
  EXPECT_EQ(snapshot(bare), texture::kNoSnapshot);
  EXPECT_FALSE(texture::dump_texture(bare, dir_ + "/bare.png", nullptr));
  EXPECT_FALSE(texture::dump_texture(nullptr, dir_ + "/null.png", nullptr));
  if (dev().bc) {
    Tex bc = make(info(8, 8, 1, 1, kBC1));
    EXPECT_FALSE(texture::dump_texture(bc.t, dir_ + "/bc.png", nullptr));
  }
  // A refusal must come before the file is opened, since even an empty picture would fail this.
  EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
