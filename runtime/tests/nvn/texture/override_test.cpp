// The host's texture override: what it answers without a callback or when
// the callback declines, the replacement the next use of a candidate shows
// on lavapipe (decoded by the tests' own BC7 decoder), the textures it
// leaves alone, and a replacement that waits for the calls still inside the
// callback it replaces.
#include <atomic>
#include <chrono>
#include <thread>

#include "nvn/texture/tex_override.h"
#include "nvn/gpu/gpu_fixture.h"
#include "nvn/texture/bc7_reference.h"
#include "nvn/texture/readback_kit.h"

namespace front = zolt::nvn::front;
namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace {

using namespace rbtest;
using Bytes = std::vector<uint8_t>;
constexpr int kBC7Srgb = 78;

Bytes marked_blocks(size_t bytes, uint8_t seed) {
  Bytes b(bytes);
  // With seed 3 the bytes run 3, 32, 61 and so on, modulo 256. As 29 is odd, 256 bytes in a row
  // are all different, so a misplaced block shows in a comparison. The blocks are only compared,
  // never decoded.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(seed + i * 29);
  return b;
}

// The count is atomic because the callback may run on another thread than the one that reads it;
// answer is set by the test before the call that uses it.
struct Calls {
  std::atomic<int> asked{0};
  bool answer = true;
};

// Paints the whole picture even when it is about to decline. A declined call that still leaves the
// old data in place therefore proves that the painted pixels were dropped.
bool paint_green(const zolt::gfx::TexOverrideReq& req, uint8_t* rgba, void* user) {
  auto* calls = static_cast<Calls*>(user);
  calls->asked.fetch_add(1);
  for (size_t i = 0; i < size_t{req.width} * req.height; ++i) {
    const uint8_t c[4] = {20, 220, 40, 255};
    std::memcpy(rgba + i * 4, c, 4);
  }
  return calls->answer;
}

class Override : public ReadbackTest {
 protected:
  void TearDown() override {
    // The user pointer may lead to a Calls object local to the test body, which is gone by now, so
    // the callback has to be removed before the base fixture tears down.
    zolt::gfx::set_texture_override(nullptr, nullptr);
    ReadbackTest::TearDown();
  }
  // Level 0's blocks as the image holds them.
  Bytes image_blocks(Texture* t) {
    const VkExtent3D e = texture::tex_image_extent(t, 0);
    // Partial blocks at the edges count as whole ones: 129x64 gives 33 x 16 blocks of 16 bytes,
    // 8448 bytes in all.
    const uint64_t bytes = uint64_t{(e.width + 3) / 4} * ((e.height + 3) / 4) * 16;
    textest::Readback rb(dev(), bytes);
    on_render([&](gpu::Frame& f) {
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
      rb.record(f.cmd, texture::tex_image(t), VK_IMAGE_ASPECT_COLOR_BIT, 0, e, 1);
      // Puts the image back into the layout for sampling, so that reading it here does not leave
      // it in the transfer layout for its next use.
      texture::tex_transition(t, f, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    });
    return Bytes(rb.bytes(), rb.bytes() + bytes);
  }
  void use(Texture* t) {
    on_render([&](gpu::Frame& f) { texture::tex_ensure_current(t, f); });
  }
  // BC7 is lossy, so each colour channel may be off by 3, while alpha has to be exactly 255. A
  // block the reference decoder rejects fails the whole check.
  static bool all_green(const Bytes& blocks) {
    for (size_t b = 0; b < blocks.size(); b += 16) {
      uint8_t texels[64];
      if (!bc7ref::decode(&blocks[b], texels)) return false;
      for (int i = 0; i < 16; ++i)
        if (std::abs(texels[i * 4] - 20) > 3 || std::abs(texels[i * 4 + 1] - 220) > 3 ||
            std::abs(texels[i * 4 + 2] - 40) > 3 || texels[i * 4 + 3] != 255)
          return false;
    }
    return true;
  }
};

TEST_F(Override, WithoutACallbackOrWhenItDeclinesTheDataStays) {
  Bytes storage(64, 1);
  auto t = gpu::Ref<Texture>::adopt(new Texture);
  t->storage = storage.data();
  t->storage_size = storage.size();
  // 8x8 texels are 4 blocks, 64 bytes. The filler value 7 shows whether a call that answers false
  // has touched the output.
  Bytes out(64, 7);
  EXPECT_FALSE(texture::texture_override_active());
  EXPECT_FALSE(texture::texture_override_apply(*t, 8, 8, out));
  EXPECT_EQ(out, Bytes(64, 7));

  Calls calls;
  calls.answer = false;
  zolt::gfx::set_texture_override(&paint_green, &calls);
  EXPECT_TRUE(texture::texture_override_active());
  EXPECT_FALSE(texture::texture_override_apply(*t, 8, 8, out));
  EXPECT_EQ(calls.asked.load(), 1);
  EXPECT_EQ(out, Bytes(64, 7)) << "declined";

  calls.answer = true;
  EXPECT_TRUE(texture::texture_override_apply(*t, 8, 8, out));
  EXPECT_TRUE(all_green(out));

  // A texture in a virtual pool has no host bytes to offer.
  t->storage = nullptr;
  EXPECT_FALSE(texture::texture_override_apply(*t, 8, 8, out));
  // Still 2: without storage the texture is turned away before the callback is asked.
  EXPECT_EQ(calls.asked.load(), 2);

  // A null function removes the callback even though a user pointer is passed with it.
  zolt::gfx::set_texture_override(nullptr, &calls);
  EXPECT_FALSE(texture::texture_override_active()) << "null removes";
}

TEST_F(Override, InstallingACallbackReplacesCandidatesAtTheirNextUseAndNothingElse) {
  start();
  if (!dev().bc) GTEST_SKIP() << "no BC sampling";
  const Bytes original = marked_blocks(32 * 32 * 16, 3);
  // Only this texture is a candidate. The next is 129 texels wide and the third has a second level
  // of 16 x 16 blocks; neither may be offered to the callback.
  Tex icon = make(info(128, 128, 1, 1, kBC7Srgb), original);
  const Bytes wide_blocks = marked_blocks(33 * 16 * 16, 5);
  Tex wide = make(info(129, 64, 1, 1, kBC7Srgb), wide_blocks);
  const Bytes two_blocks = marked_blocks(32 * 32 * 16 + 16 * 16 * 16, 7);
  Tex two = make(info(128, 128, 2, 1, kBC7Srgb), two_blocks);
  ASSERT_EQ(texture::tex_vk_format(icon.t), VK_FORMAT_BC7_SRGB_BLOCK);
  ASSERT_EQ(image_blocks(icon.t), original);

  Calls declined;
  declined.answer = false;
  zolt::gfx::set_texture_override(&paint_green, &declined);
  // The icon has not been marked dirty. Installing the callback is enough to have it prepared
  // again at this use, and after the refusal its own blocks must be there.
  use(icon.t);
  EXPECT_EQ(declined.asked.load(), 1) << "the candidate was prepared again";
  EXPECT_EQ(image_blocks(icon.t), original);

  Calls calls;
  zolt::gfx::set_texture_override(&paint_green, &calls);
  // Whatever else makes them prepared again, the others are never offered.
  texture::mark_texture_cpu_dirty(wide.t);
  // Without these marks the two might not be prepared at all, and a count of 1 would not show that
  // they were passed over.
  texture::mark_texture_cpu_dirty(two.t);
  for (Texture* t : {icon.t, wide.t, two.t}) use(t);
  EXPECT_EQ(calls.asked.load(), 1);
  EXPECT_TRUE(all_green(image_blocks(icon.t)));
  EXPECT_EQ(image_blocks(wide.t), Bytes(wide_blocks.begin(), wide_blocks.begin() + 33 * 16 * 16));
  EXPECT_EQ(image_blocks(two.t), Bytes(two_blocks.begin(), two_blocks.begin() + 32 * 32 * 16));

  // Removing it brings the game's own content back.
  zolt::gfx::set_texture_override(nullptr, nullptr);
  // Here too no dirty mark is set: removing the callback must itself make the replaced icon stale.
  use(icon.t);
  EXPECT_EQ(image_blocks(icon.t), original);
}

struct Held {
  nvngpu::Gate gate;
  std::atomic<int> inside{0};
  std::atomic<int> left{0};
};

bool hold_inside(const zolt::gfx::TexOverrideReq&, uint8_t*, void* user) {
  auto* h = static_cast<Held*>(user);
  h->inside.fetch_add(1);
  h->gate.wait();
  // The user data is touched on the way out: freed early, this is a use
  // after free.
  h->left.fetch_add(1);
  return false;
}

bool decline(const zolt::gfx::TexOverrideReq&, uint8_t*, void*) { return false; }

TEST_F(Override, AReplacementReturnsOnlyOnceTheCallsInsideTheOldCallbackHaveLeft) {
  Bytes storage(64, 1);
  auto t = gpu::Ref<Texture>::adopt(new Texture);
  t->storage = storage.data();
  t->storage_size = storage.size();
  // Held lives on the heap so that it can be deleted the moment the replacement has returned, as a
  // host would free its user data.
  auto* held = new Held;
  zolt::gfx::set_texture_override(&hold_inside, held);
  std::vector<std::thread> preparers;
  for (int i = 0; i < 4; ++i)
    preparers.emplace_back([&] {
      Bytes out(64);
      texture::texture_override_apply(*t, 8, 8, out);
    });
  // Waits up to about a second for all four threads to be inside the old callback. The check after
  // it does not end the test, so the threads are still released and joined.
  for (int i = 0; i < 500 && held->inside.load() < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(held->inside.load(), 4);

  std::atomic<bool> replaced{false};
  // The replacement runs on its own thread because it blocks until the gate opens, and the gate is
  // opened by this one.
  std::thread host([&] {
    zolt::gfx::set_texture_override(&decline, nullptr);
    replaced.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(replaced.load()) << "four calls are still inside the old callback";
  // New calls already see the new callback and do not hold the host up.
  Bytes out(64);
  // If this call still reached hold_inside, it would wait for a gate that only the next line
  // opens, and the test would hang.
  EXPECT_FALSE(texture::texture_override_apply(*t, 8, 8, out));
  held->gate.open();
  host.join();
  EXPECT_EQ(held->left.load(), 4) << "every call had left when the replacement returned";
  // Deleted before the preparers are joined: they may still be on their way back from
  // texture_override_apply, but none may touch the user data any more.
  delete held;
  for (std::thread& p : preparers) p.join();
}

}  // namespace
