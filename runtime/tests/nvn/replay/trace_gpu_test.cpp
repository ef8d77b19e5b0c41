// Whole frames on lavapipe. A traced present: two submissions clear one
// target to two colours and draw into it; after the present the snapshot
// of each submission's first draw and the dump of the target are PNG files
// that the test decodes with libpng and compares with the pictures it
// paints itself, and the log has the frame and file lines. A tone-map draw
// with temporal upscaling wanted: it samples what the upscaler returned.
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "nvn/gpu/texture_pool.h"
#include "nvn/gpu/format_table.h"
#include "nvn/replay/replay.h"
#include "nvn/replay/upscale_seams.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"
#include "nvn/replay/pool_fixture.h"
#include "nvn/replay/replay_kit.h"
#include "nvn/replay/log_since.h"
#include "tex_fixture.h"

namespace gpu = zolt::nvn::gpu;
namespace replay = zolt::nvn::replay;
namespace texture = zolt::nvn::texture;

namespace replaytest {
namespace {

using zolt::nvn::shader_cache::ShaderInfo;
using zolt::test::CmdListBuilder;
using zolt::test::TargetBytes;

constexpr int kSize = 32;
// A vertex is 12 bytes: two floats of position, then four bytes of colour.
constexpr uint32_t kQuads = 7, kStride = 12;
constexpr uint64_t kTraced = 7;
using Rgba = std::array<uint8_t, 4>;
constexpr Rgba kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kGreen{0, 255, 0, 255};

// The present source is a lambda without captures that reads this counter, so a test moves the
// replay to another present just by assigning to it.
uint64_t g_presents = 0;

ShaderInfo shader(const std::string& name, const char* key) {
  return fixture_shader(BRV_REPLAY_FIXTURES, name, key);
}

// Decoded by libpng's own reader, as RGBA8; empty when it cannot be read.
std::vector<Rgba> decode(const std::string& path, uint32_t* width, uint32_t* height) {
  // libpng's simplified reader requires a zeroed structure with its version set before the first
  // call; it refuses the image otherwise.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  // On failure the caller's width and height stay as they were. The caller starts them at 0, so an
  // absent or broken file shows up as a wrong size before any pixel is compared.
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  // Choosing the format between the two read calls makes libpng convert whatever the file holds to
  // four bytes a pixel. The row stride of 0 passed below means tightly packed rows, which is how
  // the vector is sized.
  image.format = PNG_FORMAT_RGBA;
  std::vector<Rgba> px(size_t{image.width} * image.height);
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    png_image_free(&image);
    return {};
  }
  *width = image.width;
  *height = image.height;
  return px;
}

struct Quadrant {
  int x0, y0;  // of a kSize / 2 square
};

// The ranges are half open: a quadrant at 16,16 covers pixels 16 to 31 both ways and leaves the
// other three quarters in the background colour.
std::vector<Rgba> picture(Rgba background, Quadrant q, Rgba colour) {
  std::vector<Rgba> px(kSize * kSize, background);
  for (int y = q.y0; y < q.y0 + kSize / 2; ++y)
    for (int x = q.x0; x < q.x0 + kSize / 2; ++x) px[y * kSize + x] = colour;
  return px;
}

class ReplayFramePictures : public textest::TexTest {
 protected:
  void SetUp() override {
    // Both settings are made before the base class and the replay are brought up, so anything that
    // reads them during start-up already sees these values.
    zolt::config_set("nvn", "async_whole", "false");
    zolt::config_set("nvn", "gpl", "0");
    TexTest::SetUp();
    reset_replay();
    bring_up();
    replay::detail::set_present_source([] { return g_presents; });
    vs = shader("draw.vert", "00000000000000d1");
    fs = shader("draw.frag", "ab12000000000003");
    target = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
    pool = std::make_unique<BufferPool>(dev(), 1 << 16,
                                        VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                                            VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                                            VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    dir = ::testing::TempDir() + "/replay_trace_frame";
    // The directory is emptied first because the trace test counts every PNG in it; a picture left
    // by an earlier run would break that count.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    old_dir = std::filesystem::current_path();
    // The trace's files are looked for in this directory although no path is configured, so the
    // working directory has to be changed before any present is traced.
    std::filesystem::current_path(dir);
  }
  void TearDown() override {
    // The order matters: the working directory is put back first, then the GPU finishes its work,
    // then the replay is reset on the render thread. Only after that is the buffer released that
    // the recorded draws read their vertices from.
    std::filesystem::current_path(old_dir);
    gpu::finish();
    gpu::run_on_render_thread([] { reset_replay(); });
    replay::detail::set_present_source(nullptr);
    pool.reset();
    zolt::config_clear();
    TexTest::TearDown();
  }
  // A quad over quadrant `q` at vertex `first`, in one colour.
  void quad(uint32_t first, Quadrant q, Rgba c) {
    // Pixel corners become clip coordinates from -1 to 1. With a size of 32, a corner at 16 gives
    // -1 + 2 * 16 / 32 = 0 and the far edge is 1, so each quad is one unit wide and ends exactly
    // on a pixel boundary.
    const float x0 = -1.0f + 2.0f * q.x0 / kSize, x1 = x0 + 1.0f;
    const float y0 = -1.0f + 2.0f * q.y0 / kSize, y1 = y0 + 1.0f;
    const float corners[4][2] = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    for (uint32_t i = 0; i < 4; ++i) {
      uint8_t* p = pool->bytes() + (first + i) * kStride;
      std::memcpy(p, corners[i], 8);
      std::memcpy(p + 8, c.data(), 4);
    }
  }
  // One submission of the present: clear the target, draw the quad at
  // `first`, then a second draw over the same pixels that is not snapped.
  // As the game's submissions, recorded without waiting for the GPU.
  void submission(std::array<float, 4> clear, uint32_t first) {
    replay::RenderContext& rc = replay::render_context();
    // The guest state is set inside the recording, after the submission has begun, so each
    // submission draws with its own complete state and relies on nothing left by the one before.
    gpu::queue_record([&](gpu::Frame& f) {
      replay::replay_begin_submit(f);
      quad_state(rc.guest, &vs, &fs, kStride, pool->address(), pool->size(), kSize);
      CmdListBuilder b;
      b.render_targets(1, {TargetBytes{target}}).clear_color(0, clear);
      const auto draw = [&](uint32_t at) {
        // The draw takes four vertices starting at `at`; that start is what lets two submissions
        // pick different quads from one buffer.
        b.record(35, zolt::test::Payload(24).u32(0, kQuads).u32(4, at).u32(8, 4).u32(12, 0).u32(16, 1));
      };
      draw(first);
      draw(first);
      replay::replay_lists(f, {make_list(b)});
      replay::replay_end_submit(f);
    });
  }

  ShaderInfo vs, fs;
  Texture* target = nullptr;
  std::unique_ptr<BufferPool> pool;
  std::string dir;
  std::filesystem::path old_dir;
};

TEST_F(ReplayFramePictures, ATracedPresentLeavesEachSubmissionsSnapshotAndTheTargetAsPictures) {
  zolt::config_set("nvn", "trace_frame", std::to_string(kTraced).c_str());
  zolt::config_set("nvn", "trace_snap", "1");
  quad(0, {0, 0}, kGreen);
  quad(4, {kSize / 2, kSize / 2}, kGreen);
  LogSince log;
  // The present before the traced one runs first, complete with its end-of-present dump. Anything
  // it wrote or logged would show in the picture count and the frame-line count at the end.
  g_presents = kTraced - 1;
  submission({0, 0, 0, 1}, 0);  // not traced
  gpu::run_on_render_thread([] { replay::trace_dump_targets(); });
  g_presents = kTraced;
  submission({1, 0, 0, 1}, 0);
  submission({0, 0, 1, 1}, 4);
  // The present that closes the traced frame.
  g_presents = kTraced + 1;
  gpu::run_on_render_thread([] { replay::trace_dump_targets(); });

  // File names and log lines contain the texture's id and format name, which are known only at run
  // time.
  const std::string id = std::to_string(target->id), format = target->format->name;
  struct File {
    std::string name;
    // The second submission clears the target again, so its snapshot shows blue with the lower
    // right quad and no trace of the first quad. The final dump must equal that second picture,
    // while the first snapshot must still be red: it was taken before the later clear.
    std::vector<Rgba> want;
  } files[] = {
      {"snap_s1_d1_t" + id + "_" + format + ".png", picture(kRed, {0, 0}, kGreen)},
      {"snap_s2_d1_t" + id + "_" + format + ".png", picture(kBlue, {kSize / 2, kSize / 2}, kGreen)},
      {"trace_t" + id + "_" + format + ".png", picture(kBlue, {kSize / 2, kSize / 2}, kGreen)},
  };
  for (const File& file : files) {
    SCOPED_TRACE(file.name);
    uint32_t width = 0, height = 0;
    const std::vector<Rgba> got = decode(dir + "/" + file.name, &width, &height);
    // This also catches a file that could not be decoded, and it stops the test before the pixel
    // loop, which would find nothing to compare in an empty vector.
    ASSERT_EQ(width, uint32_t{kSize});
    ASSERT_EQ(height, uint32_t{kSize});
    int wrong = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      if (got[i] == file.want[i]) continue;
      // Only the first four wrong pixels are printed, but all are counted, so a wholly wrong
      // picture does not flood the output.
      if (wrong++ < 4)
        ADD_FAILURE() << "pixel " << i % kSize << "," << i / kSize << ": " << int(got[i][0]) << " " << int(got[i][1])
                      << " " << int(got[i][2]) << " " << int(got[i][3]);
    }
    EXPECT_EQ(wrong, 0);
  }
  size_t pictures = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) pictures += e.path().extension() == ".png";
  EXPECT_EQ(pictures, 3u) << "nothing of the untraced present";
  EXPECT_EQ(log.count("---- frame"), 2u) << "one line per traced submission";
  EXPECT_EQ(log.count("---- frame 7 ----"), 2u);
  EXPECT_EQ(log.count("snapshot after draw 1: t" + id + ":"), 2u);
  EXPECT_EQ(log.count("target t" + id + ":" + format), 1u);
  EXPECT_EQ(log.count("(not written)") + log.count("(not dumped)"), 0u);
}

// Globals, because the evaluate hook below is a lambda without captures and has to reach the view
// it returns and the counter it raises.
VkImageView g_upscaled = VK_NULL_HANDLE;
int g_evaluations = 0;

TEST_F(ReplayFramePictures, AToneMapDrawSamplesTheTemporalUpscalersImageInPlaceOfTheScene) {
  replay::RenderContext& rc = replay::render_context();
  ShaderInfo fs_tex = shader("tex.frag", "00000000000000f7");
  // The bindings are given their meaning by hand: binding 0 is uniform buffer 0 and any other is
  // texture 0. These match slot 0 of the guest's uniform buffers and texture handles, which are
  // filled in before the draw.
  for (auto& b : fs_tex.reflection.bindings) {
    b.used = true;
    b.meaning = b.binding == 0 ? zolt::nvn::shader_cache::BindingMeaning::uniform_buffer : zolt::nvn::shader_cache::BindingMeaning::texture;
    b.meaning_index = 0;
  }
  Texture* scene = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
  Texture* upscaled = keep(textest::make_texture(textest::info2d(kSize, kSize), nullptr));
  Texture* depth = keep(textest::make_texture(textest::info2d(kSize, kSize, textest::kDepth32), nullptr));
  // The pool object is adopted, so the Ref takes over its first reference. Two entries are made
  // because the scene is filed under index 1, the same number the guest's texture handle carries
  // later.
  auto textures = Ref<zolt::nvn::gpu::TexturePool>::adopt(new zolt::nvn::gpu::TexturePool);
  textures->count = 2;
  textures->entries.resize(2);
  file_texture(*textures, 1, Ref<Texture>::share(scene));
  quad(0, {0, 0}, {255, 255, 255, 255});
  // One quad over the whole target.
  const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  // Only the eight position bytes of each vertex are rewritten; the white written by quad() just
  // before stays in the last four.
  for (uint32_t i = 0; i < 4; ++i) std::memcpy(pool->bytes() + i * kStride, corners[i], 8);
  const float tint[4] = {1, 1, 1, 1};
  // Offset 4096 is well clear of the 48 bytes of vertices at the start of the buffer, and is the
  // address bound as the 16-byte uniform buffer below.
  std::memcpy(pool->bytes() + 4096, tint, sizeof tint);

  // The scene is red and the upscaler's picture green; the upscaler's is
  // left in the general layout, as the upscalers leave theirs.
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{scene}}).clear_color(0, {1, 0, 0, 1});
    b.render_targets(1, {TargetBytes{upscaled}}).clear_color(0, {0, 1, 0, 1});
    replay::replay_lists(f, {make_list(b)});
    replay::replay_end_submit(f);
    ASSERT_NE(texture::tex_gpu(depth), nullptr);
    texture::tex_transition(upscaled, f, VK_IMAGE_LAYOUT_GENERAL);
    g_upscaled = texture::tex_sampled_view(upscaled, texture::ViewRequest{});
  });
  // An assertion that fails inside the lambda returns from the lambda only. The view is then still
  // null, and this check is what ends the test.
  ASSERT_NE(g_upscaled, VK_NULL_HANDLE);

  // The real hooks are the starting point and only the ones the test must control are replaced.
  // The structure is installed by address, so it has to be taken out again before it goes out of
  // scope.
  replay::UpscaleExtras extras = replay::real_upscale_extras();
  extras.temporal_wanted = [] { return true; };
  extras.camera_ready = [] { return true; };
  extras.is_tonemap = [](const std::vector<uint32_t>&, const char* key) {
    return std::string(key) == "00000000000000f7";
  };
  extras.scene_fraction = [](float* x, float* y) { *x = *y = 1; };
  extras.evaluate = [](void*, VkCommandBuffer, VkImageView colour, VkImageView depth_view, VkImageLayout, VkExtent2D,
                       VkExtent2D, bool, VkExtent2D) {
    // A call counts only when it brings both a colour and a depth view, so the expected count of 1
    // also proves that the scene's depth reached the upscaler.
    g_evaluations += colour && depth_view;
    return g_upscaled;
  };
  replay::detail::set_upscale_extras(&extras);
  g_evaluations = 0;
  CmdShim shim(true);
  gpu::run_frame_sync([&](gpu::Frame& f) {
    replay::replay_begin_submit(f);
    // The depth is put in place after the submission begins and before the lists are replayed,
    // since the tone-map draw looks for it while it is being replayed.
    rc.replay.scene_depth = Ref<Texture>::share(depth);
    quad_state(rc.guest, &vs, &fs_tex, kStride, pool->address(), pool->size(), kSize);
    rc.guest.uniform_buffers[1][0] = {pool->address(4096), 16};
    rc.guest.texture_pool = textures;
    rc.guest.texture_handles[1][0] = 1;
    CmdListBuilder b;
    b.render_targets(1, {TargetBytes{target}}).clear_color(0, {0, 0, 0, 1});
    b.record(35, zolt::test::Payload(24).u32(0, kQuads).u32(4, 0).u32(8, 4).u32(12, 0).u32(16, 1));
    replay::replay_lists(f, {make_list(b)});
    replay::replay_end_submit(f);
    // Clearing the guest state drops its references to the texture pool and its pointers to the
    // shaders, some of which are locals of this test.
    replay::render_context().guest = replay::GState{};
  });
  replay::detail::set_upscale_extras(nullptr);
  EXPECT_EQ(g_evaluations, 1);
  EXPECT_EQ(rc.replay.tonemap_draws, 1u);

  textest::Readback back(dev(), kSize * kSize * 4);
  gpu::run_frame_sync([&](gpu::Frame& f) {
    texture::tex_transition(target, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    back.record(f.cmd, texture::tex_image(target), VK_IMAGE_ASPECT_COLOR_BIT, 0, {kSize, kSize, 1}, 1);
  });
  std::vector<Rgba> got(kSize * kSize);
  std::memcpy(got.data(), back.bytes(), got.size() * 4);
  int wrong = 0;
  // The colour tells where a failure lies: red means the draw sampled the scene itself, and the
  // clear's black means that it did not cover the pixel.
  for (const Rgba& px : got) wrong += px != kGreen;
  EXPECT_EQ(wrong, 0) << "first pixel " << int(got[0][0]) << " " << int(got[0][1]) << " " << int(got[0][2]);
}

}  // namespace
}  // namespace replaytest
