// The temporal front on lavapipe with a back end of the test's own that
// copies the prepared colour into the result: motion vectors against a
// reprojection computed here from the geometry, depth conventions and
// planes, phase counts, the history-reset rules, the result's first clear,
// jitter handling, and the fall-back to FSR 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "camera_kit.h"
#include "core/watchdog.h"
#include "gfx/extras_state.h"
#include "gfx/picture_kit.h"
#include "gfx/temporal.h"
#include "gfx/temporal_metalfx.h"
#include "guest/gpu_kit.h"
#include "guest/kit.h"

namespace temporaltest {
namespace {

namespace gfx = zolt::gfx;

// Records each TemporalFrame it is handed and then copies colour to output, so a test can check
// both the numbers the front worked out and the pixels it prepared. The fixture builds it together
// with the front, which reaches it through the_backend and g_backend. With makes true it also
// creates images for the front and keeps their handles in mine_ for free_image and the destructor.
class CopyBackend final : public ex::TemporalBackend {
 public:
  CopyBackend(gfx::Device& dev, bool makes) : dev_(dev), makes_(makes) {}
  ~CopyBackend() override {
    for (gfx::Image& i : mine_)
      if (i.image) dev_.destroy_image(i);
  }
  const char* name() const override { return "copy"; }
  // Copies the render rectangle from the top left corner without scaling, so in a larger output
  // the texels outside it keep what they had. Both images are in GENERAL, which Vulkan accepts as
  // a copy's source and destination alike, so no transition is recorded here.
  bool evaluate(VkCommandBuffer& cmd, const ex::TemporalFrame& f) override {
    frames.push_back(f);
    VkImageCopy region{};
    region.srcSubresource = region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.extent = {f.render_width, f.render_height, 1};
    vkCmdCopyImage(cmd, f.colour.image, VK_IMAGE_LAYOUT_GENERAL, f.output.image, VK_IMAGE_LAYOUT_GENERAL, 1, &region);
    return evaluate_ok;
  }
  bool makes_images() const override { return makes_; }
  // A failed creation returns false with nothing counted or kept. On success mine_ holds a second
  // copy of the handles, so the caller and the back end name the same image.
  bool make_image(VkFormat format, VkExtent2D extent, uint32_t usage, const char* name, gfx::Image* out) override {
    gfx::ImageDesc d;
    d.format = format;
    d.width = extent.width;
    d.height = extent.height;
    d.usage = usage;
    d.make_view = true;
    d.name = name;
    std::string error;
    if (dev_.create_image(d, out, &error) != VK_SUCCESS) return false;
    ++made;
    mine_.push_back(*out);
    return true;
  }
  // Finds the image by its handle and destroys the entry in mine_, then empties the caller's
  // struct so that no stale handle stays there. The count goes up even when no entry matches.
  void free_image(gfx::Image& image) override {
    for (gfx::Image& i : mine_)
      if (i.image == image.image) dev_.destroy_image(i);
    ++freed;
    image = gfx::Image{};
  }
  void wait_idle() override {}
  bool broken() const override { return false; }

  std::vector<ex::TemporalFrame> frames;
  bool evaluate_ok = true;
  int made = 0, freed = 0;

 private:
  gfx::Device& dev_;
  bool makes_;
  std::vector<gfx::Image> mine_;
};

// The front takes a plain function pointer, so the current back end has to be reachable without a
// capture. Setting this to null makes the_backend answer that there is none.
CopyBackend* g_backend = nullptr;
ex::TemporalBackend* the_backend(void*, ex::UpscaleMode) { return g_backend; }

// Reads the settings, changes the mode and writes them back whole, so the other settings keep
// their values.
void set_mode(ex::UpscaleMode mode) {
  ex::Settings s = ex::settings();
  s.upscale.mode = static_cast<uint8_t>(mode);
  ex::set_settings(s);
}

class FrontTest : public zolt::gputest::GpuTest {
 protected:
  // The fall-back tests leave the mode changed, so each test sets it again before it makes a
  // front.
  void SetUp() override {
    GpuTest::SetUp();
    set_mode(ex::UpscaleMode::metalfx);
  }
  // Takes the front down while its back end still exists, and destroys the scene images before the
  // base class's TearDown, as they need the device.
  void TearDown() override {
    front_.reset();
    backend_.reset();
    g_backend = nullptr;
    for (gfx::Image* i : {&colour_, &depth_})
      if (i->image) dev().destroy_image(*i);
    GpuTest::TearDown();
  }

  // Each call gives a new back end and a new front, so recorded frames, image counts and camera
  // history start empty. Tests that loop over cases call it once per case for that reason. The
  // reference is valid until the next call.
  ex::TemporalFront& front(bool makes = false, ex::TemporalOptions options = {}) {
    backend_ = std::make_unique<CopyBackend>(dev(), makes);
    g_backend = backend_.get();
    front_ = std::make_unique<ex::TemporalFront>(the_backend, options);
    return *front_;
  }

  // The game's scene and depth (RGBA32F, depth in red), sampled by the pass.
  void scene(VkExtent2D e, float depth, float red = 0.25f) {
    // The image check lets the first call through, when there is nothing to destroy yet. Later
    // calls replace both images, so a test can change the scene's size or colour halfway.
    for (gfx::Image* i : {&colour_, &depth_})
      if (i->image) dev().destroy_image(*i);
    colour_ = pictest::make_image(dev(), VK_FORMAT_R32G32B32A32_SFLOAT, e.width, e.height, VK_IMAGE_USAGE_SAMPLED_BIT);
    depth_ = pictest::make_image(dev(), VK_FORMAT_R32G32B32A32_SFLOAT, e.width, e.height, VK_IMAGE_USAGE_SAMPLED_BIT);
    std::vector<float> c(size_t{e.width} * e.height * 4), d(c.size());
    for (size_t i = 0; i < c.size(); i += 4) {
      // Green is negative and alpha is not 1 on purpose: the prepared colour must come out with 0
      // and 1 there, which a plain copy of the scene would not give.
      c[i] = red, c[i + 1] = -1, c[i + 2] = 0.5f, c[i + 3] = 0.3f;
      d[i] = depth;
    }
    pictest::upload_rgba32f(dev(), colour_, c, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    pictest::upload_rgba32f(dev(), depth_, d, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }

  // One frame: the camera noted, then the tone-map draw.
  VkImageView frame(const ex::M4& projection, const ex::M4& view, VkExtent2D render, VkExtent2D target,
                    bool minus_one_to_one = true, VkExtent2D image_extent = {0, 0}) {
    const std::vector<uint32_t> block = camera_block(projection, view);
    // The camera has to be noted before evaluate, which returns false when it has none. The block
    // goes in as raw words, the way a G-buffer draw's constants would.
    front_->note_gbuffer(block.data(), block.size());
    VkImageView out = VK_NULL_HANDLE;
    EXPECT_TRUE(dev().submit_once([&](VkCommandBuffer cmd) {
      // The returned view is null when the front declines the frame, and tests use that as the
      // failure sign. The layout given here must match the one scene() leaves the images in.
      out = front_->evaluate(&dev(), cmd, colour_.view, depth_.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, render,
                             target, minus_one_to_one, image_extent);
    }));
    return out;
  }

  // Borrows the handles so that read_back can take them. The result owns nothing and must not be
  // destroyed.
  gfx::Image as_image(const ex::TemporalImage& t) {
    gfx::Image i;
    i.image = t.image;
    i.view = t.view;
    i.format = static_cast<VkFormat>(t.format);
    i.extent = {t.width, t.height, 1};
    return i;
  }

  std::unique_ptr<CopyBackend> backend_;
  std::unique_ptr<ex::TemporalFront> front_;
  gfx::Image colour_, depth_;
};

// Where the previous camera saw the point that pixel (x, y) of the current
// jittered camera shows on the plane `distance` in front of it; both
// cameras look down -z from positions that differ by `move`.
void expected_motion(uint32_t x, uint32_t y, VkExtent2D e, double fy, double aspect, double distance,
                     const double jitter_ndc[2], const double move[3], double out[2]) {
  // Pixel centres go to -1..1 with y pointing up, then the jitter is taken off, because motion is
  // wanted between unjittered positions. Column 0 of 48 gives 0.5 / 48 * 2 - 1, about -0.979,
  // before the jitter.
  const double ndc_x = (x + 0.5) / e.width * 2 - 1 - jitter_ndc[0];
  const double ndc_y = 1 - (y + 0.5) / e.height * 2 - jitter_ndc[1];
  // The point in the current view, then in the previous one.
  const double vx = ndc_x * distance * aspect / fy + move[0], vy = ndc_y * distance / fy + move[1];
  // The previous camera stands at the origin, so a point in its view is the current view's point
  // plus the move. A camera that went 0.4 along +z backed away from the plane, which was therefore
  // 10 - 0.4 = 9.6 in front of it before.
  const double vz = distance - move[2];
  const double prev_x = fy / aspect * vx / vz, prev_y = fy * vy / vz;
  // Half an NDC unit is one unit of picture width, and y changes sign because rows run downwards.
  // At the centre without jitter, a move of 0.5 at 9.6 gives prev_x = 1.2 / 2 * 0.5 / 9.6 =
  // 0.03125, so 0.015625 of the width, or 0.75 px of 48.
  out[0] = (prev_x - ndc_x) * 0.5;
  out[1] = (prev_y - ndc_y) * -0.5;
}

TEST_F(FrontTest, MotionFromDepthAndACameraMoveMatchesTheReprojectionInBothDepthConventions) {
  struct Case {
    const char* name;
    bool reversed;
    bool makes;
  };
  // The two cases pair a depth convention with an owner of the images, so both values of each are
  // covered in two runs.
  const Case cases[] = {{"depth -1..1, device images", false, false}, {"reversed 0..1, back-end images", true, true}};
  const VkExtent2D e{48, 24};
  const double fy = 1.2, aspect = 2.0, distance = 10, near = 0.5, far = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    front(c.makes);
    const ex::M4 p0 = c.reversed ? reversed_infinite(fy, aspect, near) : perspective(fy, aspect, near, far);
    // Projects the plane at z = -distance by hand; w is the distance because P(3,2) is -1. The
    // -1..1 result, about 0.91 for the first case, is stored as (z + 1) / 2, about 0.955, while
    // the reversed one is stored as it is.
    const double ndc_z = (p0.at(2, 2) * -distance + p0.at(2, 3)) / distance;
    scene(e, static_cast<float>(c.reversed ? ndc_z : (ndc_z + 1) / 2));
    // The first frame only gives the front a previous camera; motion is checked on the second.
    ASSERT_TRUE(frame(p0, view_at(0, 0, 0), e, e, !c.reversed));
    // The second frame jitters (0.3 px right, 0.2 px down) and moves.
    ex::M4 p1 = p0;
    const double jitter_ndc[2] = {0.3 * 2 / e.width, -0.2 * 2 / e.height};
    // Clip x gains P(0,2) * z with z = -distance, and the division by w = distance turns that into
    // -P(0,2). Hence the minus: 0.3 px is 0.3 * 2 / 48 = 0.0125 in NDC, written as -0.0125.
    p1.at(0, 2) = -jitter_ndc[0];  // P(3,2) is -1
    p1.at(1, 2) = -jitter_ndc[1];
    const double move[3] = {0.5, -0.3, 0.4};
    const VkImageView out = frame(p1, view_at(move[0], move[1], move[2]), e, e, !c.reversed);
    ASSERT_TRUE(out);
    ASSERT_EQ(backend_->frames.size(), 2u);
    const ex::TemporalFrame& f = backend_->frames[1];
    EXPECT_EQ(f.reset, 0);
    EXPECT_EQ(f.depth_reversed, c.reversed ? 1 : 0);
    EXPECT_NEAR(f.near_plane, near, 1e-4);
    // An infinite projection has no far plane to recover, so the front must report exactly 1e9,
    // with no tolerance.
    EXPECT_NEAR(f.far_plane, c.reversed ? 1e9 : far, c.reversed ? 0 : 0.05);
    EXPECT_NEAR(f.jitter_x, 0.3, 1e-4);
    EXPECT_NEAR(f.jitter_y, 0.2, 1e-4);
    // Four images after two frames also shows that the second frame used the first one's again.
    EXPECT_EQ(backend_->made, c.makes ? 4 : 0);

    // A motion texel is 4 bytes, two half floats with the low byte first: x in bytes 0 and 1, y in
    // 2 and 3.
    const std::vector<uint8_t> bytes = pictest::read_back(dev(), as_image(f.motion), VK_IMAGE_LAYOUT_GENERAL, 4);
    double worst = 0;
    for (uint32_t y = 0; y < e.height; ++y)
      for (uint32_t x = 0; x < e.width; ++x) {
        double want[2];
        expected_motion(x, y, e, fy, aspect, distance, jitter_ndc, move, want);
        const size_t i = (size_t{y} * e.width + x) * 4;
        const double got[2] = {pictest::half_to_float(static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8)),
                               pictest::half_to_float(static_cast<uint16_t>(bytes[i + 2] | bytes[i + 3] << 8))};
        // Keeps the largest error of the whole picture, so a mistake gives one failure and not one
        // per pixel. The limit of 2e-4 of the picture is about 0.01 px across 48 columns.
        worst = std::max({worst, std::fabs(got[0] - want[0]), std::fabs(got[1] - want[1])});
      }
    EXPECT_LT(worst, 2e-4);

    // Colour loses its negative values and gets alpha 1; the copy made it the result.
    const std::vector<float> result =
        pictest::to_rgba(pictest::read_back(dev(), as_image(f.output), VK_IMAGE_LAYOUT_GENERAL, 8),
                         VK_FORMAT_R16G16B16A16_SFLOAT);
    EXPECT_FLOAT_EQ(result[0], 0.25f);
    EXPECT_FLOAT_EQ(result[1], 0);
    EXPECT_FLOAT_EQ(result[2], 0.5f);
    EXPECT_FLOAT_EQ(result[3], 1);
  }
}

// The pass's sets keep naming the front's own images between frames; once
// a resize makes them again, every set of the ring must name the new ones.
TEST_F(FrontTest, AfterAResizeEveryFrameWritesTheImagesMadeForIt) {
  front();
  const ex::M4 p = perspective(1, 2, 0.1, 100);
  // Red differs between the two scenes, 0.25 and then 0.75, so a set that still names an old image
  // shows up in the pixels.
  scene({32, 16}, 0.5f, 0.25f);
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(frame(p, view_at(0, 0, 0), {32, 16}, {64, 32}));
  scene({48, 24}, 0.5f, 0.75f);
  // One frame would not do: a stale set does harm only when its turn in the ring comes, so the
  // pixels are checked after each of the nine.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(frame(p, view_at(0, 0, 0), {48, 24}, {64, 32}));
    const ex::TemporalFrame& f = backend_->frames.back();
    ASSERT_EQ(f.colour.width, 48u);
    const std::vector<float> result =
        pictest::to_rgba(pictest::read_back(dev(), as_image(f.output), VK_IMAGE_LAYOUT_GENERAL, 8),
                         VK_FORMAT_R16G16B16A16_SFLOAT);
    int wrong = 0;
    for (uint32_t y = 0; y < 24; ++y)
      for (uint32_t x = 0; x < 48; ++x) {
        // Rows are stepped by the output's width, 64, while the copy filled just 48 x 24 of it.
        const float* px = &result[(size_t{y} * f.output.width + x) * 4];
        // Exact comparison is fine because 0, 0.5, 0.75 and 1 have exact half floats.
        wrong += px[0] != 0.75f || px[1] != 0 || px[2] != 0.5f || px[3] != 1;
      }
    EXPECT_EQ(wrong, 0) << "pixels of the copied colour that are not the new scene's";
  }
}

TEST_F(FrontTest, JitterPhaseCountFollowsTheUpscaleRatio) {
  struct Case {
    uint32_t target_width;
    uint32_t phases;
  };
  // The counts fit 8 times the squared width ratio with a limit of 64: 160 / 64 = 2.5 gives 8 *
  // 6.25 = 50, and 256 / 64 = 4 would give 128 but stops at 64.
  const Case cases[] = {{64, 8}, {160, 50}, {256, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_width);
    front();
    scene({64, 32}, 0.5f);
    ASSERT_TRUE(frame(perspective(1, 2, 0.1, 100), view_at(0, 0, 0), {64, 32}, {c.target_width, 32}));
    EXPECT_EQ(ex::temporal_jitter_phases(), c.phases);
  }
}

TEST_F(FrontTest, HistoryResetsOnSizeGapsTurnsAndJumps) {
  struct Case {
    const char* name;
    uint64_t frames_between;
    float facing;  // cos of the turn, as the game's float view holds it
    double moved;
    VkExtent2D render2;
    bool reset;
    const char* reason;
  };
  // The closest floats on either side of 0.9, so the limit is pinned to a single float step.
  const float above = std::nextafter(0.9f, 1.0f), below = std::nextafter(0.9f, 0.0f);
  // The cases come in pairs around each limit and change one thing at a time, so a reset has one
  // possible reason. Size counts only when it grows past the largest so far: 65 wide resets, 32 x
  // 16 does not.
  const Case cases[] = {
      {"4 frames since", 4, 1, 0, {64, 32}, false, nullptr},
      {"5 frames since", 5, 1, 0, {64, 32}, true, "the scene was not drawn for a while"},
      {"facing just above 0.9", 1, above, 0, {64, 32}, false, nullptr},
      {"facing just below 0.9", 1, below, 0, {64, 32}, true, "camera turned"},
      {"a move of exactly cut_distance", 1, 1, 600, {64, 32}, false, nullptr},
      {"a move beyond cut_distance", 1, 1, 600.5, {64, 32}, true, "camera jumped"},
      {"a new maximum width", 1, 1, 0, {65, 32}, true, "size or mode change"},
      {"a smaller size", 1, 1, 0, {32, 16}, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zolt::test::LogCapture log;
    front();
    scene({64, 32}, 0.5f);
    const ex::M4 p = perspective(1, 2, 0.1, 1000);
    ASSERT_TRUE(frame(p, view_at(0, 0, 0), {64, 32}, {128, 64}));
    EXPECT_EQ(backend_->frames.back().reset, 1);  // the first frame
    // The ticks stand for frames in which the scene was not drawn; without them the front would
    // see no gap.
    for (uint64_t i = 0; i < c.frames_between; ++i) zolt::diag_frame_tick_nolisten();
    ex::M4 v = view_at(c.moved, 0, 0);
    const float sine = std::sqrt(1 - c.facing * c.facing);
    // Turns the view about the y axis, with the cosine as the facing.
    v.at(0, 0) = v.at(2, 2) = c.facing;
    v.at(0, 2) = -sine;
    v.at(2, 0) = sine;
    // A view matrix holds minus the rotated position, so the translation has to follow the turn.
    // With facing 1 and a move of 600 it is (-600, 0, 0), from which the front gets back a
    // distance of exactly 600.
    v.at(0, 3) = -c.facing * c.moved;
    v.at(2, 3) = -sine * c.moved;
    ASSERT_TRUE(frame(p, v, c.render2, {128, 64}));
    EXPECT_EQ(backend_->frames.back().reset, c.reset ? 1 : 0);
    // The first frame's reset counts as well, so a second one makes 2. The log numbers its lines
    // by the same count, hence "history reset 2".
    EXPECT_EQ(front_->counters().resets, c.reset ? 2u : 1u);
    if (c.reason) {
      EXPECT_EQ(log.count(std::string("history reset 2: ") + c.reason), 1u);
    }
    EXPECT_EQ(log.count("history reset 1:"), 0u);  // no previous camera: not logged
  }
}

TEST_F(FrontTest, ALargerImageThanTheTargetIsClearedOnceAfterItIsMade) {
  front();
  scene({32, 16}, 0.5f);
  const ex::M4 p = perspective(1, 2, 0.1, 100);
  for (int i = 0; i < 2; ++i) {
    pictest::RecordedCommands rec;
    // The image is 80 x 40 but the target only 64 x 32, so the border is never drawn and needs a
    // clear before it is shown. The second pass finds the image already made and records none.
    ASSERT_TRUE(frame(p, view_at(0, 0, 0), {32, 16}, {64, 32}, true, {80, 40}));
    EXPECT_EQ(rec.clears, i == 0 ? 1 : 0);
    EXPECT_EQ(backend_->frames.back().output.width, 80u);
    EXPECT_EQ(backend_->frames.back().output.height, 40u);
  }
  // A new front makes its image again, so no clears here comes from the matching size and not from
  // an earlier clear.
  front();
  pictest::RecordedCommands rec;
  ASSERT_TRUE(frame(p, view_at(0, 0, 0), {32, 16}, {64, 32}, true, {64, 32}));
  EXPECT_EQ(rec.clears, 0);
}

TEST_F(FrontTest, BusyClearsComeOnEveryPeriodAfterTheFirstEvaluation) {
  zolt::test::LogCapture log;
  ex::TemporalOptions busy;
  busy.test_busy_clears = 3;
  busy.test_busy_every = 2;
  front(false, busy);
  scene({32, 16}, 0.5f);
  const ex::M4 p = perspective(1, 2, 0.1, 100);
  std::vector<int> clears;
  for (int i = 0; i < 5; ++i) {
    pictest::RecordedCommands rec;
    // Render, target and image share one size, so no first-time clear mixes with the busy ones.
    ASSERT_TRUE(frame(p, view_at(0, 0, 0), {32, 16}, {32, 16}));
    clears.push_back(rec.clears);
  }
  // Evaluations 0..4 have been counted before each call: 2 and 4 clear.
  EXPECT_EQ(clears, (std::vector<int>{0, 0, 3, 0, 3}));
  EXPECT_EQ(log.count("evaluation 2: 3 clears of the result image before the backend ([upscale] test_busy_clears)"), 1u);
}

TEST_F(FrontTest, JitterBeyondAPixelIsTreatedAsNoneAndTheSignSettingFlipsOnlyTheBackEndsCopy) {
  zolt::test::LogCapture log;
  const VkExtent2D e{64, 32};
  ex::TemporalOptions flip;
  // With 3 both axes are flipped in what the back end receives, while the pass and the log keep
  // the projection's own sign.
  flip.jitter_sign = 3;
  front(false, flip);
  scene(e, 0.5f);
  struct Case {
    double px_x, px_y;
    float want_x, want_y, push_x;
  };
  // 0.25 px right and 0.5 px down; then 1.5 px right.
  const Case cases[] = {{0.25, 0.5, -0.25f, -0.5f, static_cast<float>(0.25 * 2 / 64)}, {1.5, 0, 0, 0, 0}, {1.5, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    ex::M4 p = perspective(1, 2, 0.1, 100);
    // The signs differ because NDC y points up: a positive P(1,2) moves the picture down, a
    // negative P(0,2) moves it right.
    p.at(0, 2) = -c.px_x * 2 / e.width;
    p.at(1, 2) = c.px_y * 2 / e.height;
    pictest::RecordedCommands rec;
    ASSERT_TRUE(frame(p, view_at(0, 0, 0), e, e));
    EXPECT_NEAR(backend_->frames.back().jitter_x, c.want_x, 1e-5);
    EXPECT_NEAR(backend_->frames.back().jitter_y, c.want_y, 1e-5);
    ASSERT_EQ(rec.compute_pushes.size(), 1u);
    ASSERT_EQ(rec.compute_pushes[0].size(), 96u);
    float push_jitter[2];
    // The pass's push constants hold the jitter at byte 64 in NDC units, so 0.25 px of 64 reads
    // 0.0078125, unflipped.
    std::memcpy(push_jitter, rec.compute_pushes[0].data() + 64, 8);
    EXPECT_NEAR(push_jitter[0], c.push_x, 1e-6);
  }
  EXPECT_EQ(log.count("projection offset 1.500 0.000 px is not a sub-pixel jitter: treated as none"), 1u);
  EXPECT_EQ(log.count("jitter seen in the projection: +0.2500 +0.5000 px (render 64x32)"), 1u);
}

TEST_F(FrontTest, DrawsWithoutACameraWarnOnceAtTheHundredAndTwentieth) {
  zolt::test::LogCapture log;
  front();
  for (int i = 1; i <= 240; ++i) {
    // With no camera noted, evaluate must return false before it touches the device, the command
    // buffer or the views, which are all null here.
    EXPECT_FALSE(front_->evaluate(nullptr, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED,
                                  {0, 0}, {0, 0}, false, {0, 0}));
    if (i == 119) {
      EXPECT_EQ(log.count("120 tone-map draws without a camera"), 0u);
    }
  }
  EXPECT_EQ(log.count("120 tone-map draws without a camera: no G-buffer draw held a valid view-projection + view "
                      "block (0 blocks seen, 0 rejected)"),
            1u);
  // Counting goes on after the warning, which came once and not again at 240.
  EXPECT_EQ(front_->counters().draws_without_camera, 240u);
}

TEST_F(FrontTest, WithoutABackEndMetalFxModesFallBackToFsr1Once) {
  zolt::test::LogCapture log;
  front();
  // Taken away after the front is made, so the first evaluation is where the front learns that
  // there is no back end.
  g_backend = nullptr;
  scene({32, 16}, 0.5f);
  const ex::M4 p = perspective(1, 2, 0.1, 100);
  EXPECT_FALSE(frame(p, view_at(0, 0, 0), {32, 16}, {64, 32}));
  EXPECT_EQ(ex::upscale_mode(), ex::UpscaleMode::fsr1);
  EXPECT_FALSE(ex::temporal_wanted());
  // Asking for the other MetalFX mode must fail again without a second message. The shorter text
  // below matches whatever name stands before it, so one match covers both modes.
  set_mode(ex::UpscaleMode::metalfx_aa);
  EXPECT_FALSE(frame(p, view_at(0, 0, 0), {32, 16}, {64, 32}));
  EXPECT_EQ(log.count("cannot run (see the lines above): FSR 1 upscales instead"), 1u);
  EXPECT_EQ(log.count("MetalFX cannot run (see the lines above): FSR 1 upscales instead"), 1u);
}

TEST_F(FrontTest, TheProductHasNoMetalSoMetalFxIsOffAndFsr1Upscales) {
  zolt::test::LogCapture log;
  // A null function in place of the_backend makes the front turn to MetalFX itself, which gives
  // its reason for being off in the log and through temporal_metalfx_why.
  front_ = std::make_unique<ex::TemporalFront>(nullptr, ex::TemporalOptions{});
  scene({32, 16}, 0.5f);
  EXPECT_FALSE(frame(perspective(1, 2, 0.1, 100), view_at(0, 0, 0), {32, 16}, {64, 32}));
  EXPECT_EQ(ex::upscale_mode(), ex::UpscaleMode::fsr1);
  EXPECT_FALSE(ex::temporal_metalfx_available());
  ASSERT_NE(ex::temporal_metalfx_why(), nullptr);
  EXPECT_STREQ(ex::temporal_metalfx_why(), "no Metal device (this platform has no Metal)");
  EXPECT_EQ(log.count("MetalFX off: no Metal device (this platform has no Metal)"), 1u);
  EXPECT_EQ(ex::temporal_metalfx_report(), "");
}

}  // namespace
}  // namespace temporaltest
