// Samplers made from guest descriptions, and texel-buffer views over
// guest memory with their cache.
#include <cstring>
#include <string>

#include "gfx/frame_limiter.h"
#include "nvn/gpu/sampler.h"
#include "nvn/gpu/nvn_gpu.h"
#include "views_kit.h"

namespace gpu = zolt::nvn::gpu;
namespace texture = zolt::nvn::texture;

namespace viewtest {
namespace {

using zolt::nvn::gpu::SamplerInfo;

// A base that tests vary by a field or two. The fields left at zero matter as well: no comparison,
// no bias, no reduction and border kind 0.
SamplerInfo linear_mipmapped() {
  SamplerInfo s{};
  s.min_filter = 5;  // linear within and between levels
  s.mag_filter = 1;
  s.max_lod = 8.0f;
  s.max_anisotropy = 1.0f;
  return s;
}

// Four border words, floats or integers as the kind reads them.
void set_border(SamplerInfo& s, uint32_t kind, const void* words) {
  s.border_kind = kind;
  // The bits are copied unconverted, so words must point to four 4-byte values of the type that
  // kind stands for.
  std::memcpy(s.border, words, 16);
}

// Every sampler made while it lives, with its create info.
class SamplerRecorder {
 public:
  // The replacement for vkCreateSampler is a plain function with no user pointer, so it finds its
  // recorder through current(). One recorder can therefore be active at a time.
  SamplerRecorder() : hook_(&vkCreateSampler, &SamplerRecorder::fake) { current() = this; }
  ~SamplerRecorder() { current() = nullptr; }
  std::vector<VkSamplerCreateInfo> made;

 private:
  static SamplerRecorder*& current() {
    static SamplerRecorder* r = nullptr;
    return r;
  }
  static VkResult VKAPI_CALL fake(VkDevice d, const VkSamplerCreateInfo* info, const VkAllocationCallbacks* a,
                                  VkSampler* out) {
    // The copy is shallow: pNext may point to something that is gone once the call returns, so
    // tests may compare it with null but not follow it.
    current()->made.push_back(*info);
    return current()->hook_.real()(d, info, a, out);
  }
  Intercept<PFN_vkCreateSampler> hook_;
};

struct SamplersTest : ViewsTest {
  // The facts, the hash and the tuning values are set outside the fixture and would carry over
  // into the next test. The facts were handed over as a pointer to a member, so they are withdrawn
  // while that member still exists.
  void TearDown() override {
    texture::tex::detail::set_sampler_facts(nullptr);
    texture::tex::detail::set_sampler_hash(nullptr);
    zolt::gfx::tuning()->anisotropy.store(0);
    zolt::gfx::tuning()->lod_bias.store(0);
    ViewsTest::TearDown();
  }
  // The tests below take these defaults as a device with LOD bias but without custom border
  // colours or mirror clamp. A test that needs something else changes a field before handing the
  // address over.
  texture::tex::detail::SamplerFacts facts{false, false, true, 16.0f};
};

TEST_F(SamplersTest, DescriptionsThatHashAlikeGetSamplersOfTheirOwn) {
  // With every description hashing to 42, the cache can tell a from b only by comparing the
  // descriptions themselves. They differ in wrap_s alone.
  texture::tex::detail::set_sampler_hash([](const uint32_t*) { return uint64_t{42}; });
  gpu::run_on_render_thread([&] {
    SamplerInfo a = linear_mipmapped(), b = linear_mipmapped();
    b.wrap_s = 1;
    const VkSampler sa = texture::sampler_for(a), sb = texture::sampler_for(b);
    ASSERT_NE(sa, VK_NULL_HANDLE);
    ASSERT_NE(sb, VK_NULL_HANDLE);
    EXPECT_NE(sa, sb);
    // Asking again after both are stored shows that the second entry did not push out the first,
    // and the count of 2 that no duplicate was added.
    EXPECT_EQ(texture::sampler_for(a), sa);
    EXPECT_EQ(texture::sampler_for(b), sb);
    EXPECT_EQ(texture::tex::detail::sampler_count(), 2u);
  });
}

TEST_F(SamplersTest, TuningAppliesOnlyWithoutComparison) {
  texture::tex::detail::set_sampler_facts(&facts);
  zolt::gfx::tuning()->anisotropy.store(8);
  zolt::gfx::tuning()->lod_bias.store(0.5f);
  gpu::run_on_render_thread([&] {
    SamplerRecorder rec;
    // The description asks for anisotropy 1 and no bias, so the 8 and 0.5 recorded for it can only
    // come from the tuning values stored above.
    SamplerInfo plain = linear_mipmapped();
    SamplerInfo compared = plain;
    compared.compare_mode = 1;
    compared.compare_func = 2;
    ASSERT_NE(texture::sampler_for(plain), VK_NULL_HANDLE);
    ASSERT_NE(texture::sampler_for(compared), VK_NULL_HANDLE);
    // This has to hold before made[0] and made[1] are read. It also shows that plain and compared,
    // alike but for the comparison fields, did not share one sampler.
    ASSERT_EQ(rec.made.size(), 2u);
    EXPECT_TRUE(rec.made[0].anisotropyEnable);
    EXPECT_EQ(rec.made[0].maxAnisotropy, 8.0f);
    EXPECT_EQ(rec.made[0].mipLodBias, 0.5f);
    EXPECT_FALSE(rec.made[0].compareEnable);
    EXPECT_FALSE(rec.made[1].anisotropyEnable);
    EXPECT_EQ(rec.made[1].mipLodBias, 0.0f);
    EXPECT_TRUE(rec.made[1].compareEnable);
  });
}

TEST_F(SamplersTest, ADeviceThatCannotBiasGetsUnbiasedSamplersAndOneLine) {
  facts.lod_bias = false;
  texture::tex::detail::set_sampler_facts(&facts);
  zolt::test::LogCapture log;
  gpu::run_on_render_thread([&] {
    SamplerRecorder rec;
    // The two biases give two descriptions, so two samplers are made even though both end up with
    // a bias of 0.
    SamplerInfo sharp = linear_mipmapped(), blurred = linear_mipmapped();
    sharp.lod_bias = -1.5f;
    blurred.lod_bias = 2.0f;
    ASSERT_NE(texture::sampler_for(sharp), VK_NULL_HANDLE);
    ASSERT_NE(texture::sampler_for(blurred), VK_NULL_HANDLE);
    ASSERT_EQ(rec.made.size(), 2u);
    EXPECT_EQ(rec.made[0].mipLodBias, 0.0f);
    EXPECT_EQ(rec.made[1].mipLodBias, 0.0f);
  });
  EXPECT_EQ(log.count("sampler LOD bias -1.50: the device cannot bias samplers; sampled without it"), 1u);
  // The shorter text matches a line for either bias. One match in total means that the second
  // sampler, with bias 2.0, added no line of its own.
  EXPECT_EQ(log.count("the device cannot bias samplers"), 1u);
}

// The tap lambda captures nothing, so the text it looks for and its counter live at namespace
// scope.
const char* g_noted = "sampler reduction (min/max filtering): not enabled on the device, ignored";
int g_notes = 0;

TEST_F(SamplersTest, AReductionModeIsNotedOnceAndLeftOut) {
  g_notes = 0;
  gpu::detail::set_unsupported_tap([](const char* name) {
    if (std::string(name) == g_noted) ++g_notes;
  });
  gpu::run_on_render_thread([&] {
    SamplerInfo a = linear_mipmapped(), b = linear_mipmapped();
    a.reduction = 1;
    b.reduction = 1;
    // A different max_lod makes b a description of its own. Were it equal to a, the cache could
    // answer the second call and the single note would prove nothing.
    b.max_lod = 4.0f;
    EXPECT_NE(texture::sampler_for(a), VK_NULL_HANDLE);
    EXPECT_NE(texture::sampler_for(b), VK_NULL_HANDLE);
  });
  gpu::detail::set_unsupported_tap(nullptr);
  EXPECT_EQ(g_notes, 1);
}

TEST_F(SamplersTest, WithoutCustomBordersTheNearestStandardOneIsTaken) {
  texture::tex::detail::set_sampler_facts(&facts);
  struct Case {
    const char* name;
    SamplerInfo info;
    VkBorderColor want;
  };
  std::vector<Case> cases;
  // Clamping to the border on one axis is what brings the border colour into play; the other axes
  // keep wrap mode 0.
  auto add = [&](const char* name, const void* border, uint32_t kind, VkBorderColor want) {
    SamplerInfo s = linear_mipmapped();
    s.wrap_s = 5;  // clamp to border
    set_border(s, kind, border);
    cases.push_back({name, s, want});
  };
  // Faint black has alpha 0.4, nearer to 0 than to 1, so transparent black wins. Dark has alpha
  // 0.9 and a red of only 0.1, so opaque black does. Light is 0.1 away from white in three
  // channels.
  const float light[4] = {0.9f, 0.9f, 0.9f, 1.0f}, faint[4] = {0, 0, 0, 0.4f}, dark[4] = {0.1f, 0, 0, 0.9f};
  // Integer white is 1 in each channel, not the largest value. Four zero words have the same bits
  // as floats and as integers, so only the kind selects the INT colour over the FLOAT one.
  const int32_t white[4] = {1, 1, 1, 1}, zero[4] = {0, 0, 0, 0};
  add("light grey floats", light, 0, VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE);
  add("faint black floats", faint, 0, VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK);
  add("dark floats", dark, 0, VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK);
  add("signed white", white, 1, VK_BORDER_COLOR_INT_OPAQUE_WHITE);
  add("unsigned zero", zero, 2, VK_BORDER_COLOR_INT_TRANSPARENT_BLACK);
  gpu::run_on_render_thread([&] {
    SamplerRecorder rec;
    for (const Case& c : cases) {
      ASSERT_NE(texture::sampler_for(c.info), VK_NULL_HANDLE) << c.name;
      // The last record belongs to this case only because the five descriptions differ. One
      // answered from the cache would leave an earlier case's record at the back.
      EXPECT_EQ(rec.made.back().borderColor, c.want) << c.name;
      // A custom border colour would be passed to Vulkan in a structure chained on pNext, so null
      // shows that the standard colour alone is used.
      EXPECT_EQ(rec.made.back().pNext, nullptr) << c.name;
    }
  });
}

TEST_F(SamplersTest, MirrorClampWithoutTheFeatureMirrorsAndRepeats) {
  texture::tex::detail::set_sampler_facts(&facts);
  gpu::run_on_render_thread([&] {
    SamplerRecorder rec;
    SamplerInfo s = linear_mipmapped();
    // Two different modes on U and V show that the axes are translated separately, and that the
    // fallback for mode 2 leaves mode 1 as plain repeat.
    s.wrap_s = 2;
    s.wrap_t = 1;
    ASSERT_NE(texture::sampler_for(s), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.back().addressModeU, VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT);
    EXPECT_EQ(rec.made.back().addressModeV, VK_SAMPLER_ADDRESS_MODE_REPEAT);
    // No mipmaps: both LOD bounds are 0.
    s.min_filter = 1;
    // The changed filter makes this a new description and so a new record. max_lod is still 8 in
    // it, which means the 0 below follows from the filter.
    ASSERT_NE(texture::sampler_for(s), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.back().maxLod, 0.0f);
    EXPECT_EQ(rec.made.back().mipmapMode, VK_SAMPLER_MIPMAP_MODE_NEAREST);
  });
}

// Texel-buffer views.

class BufferViewRecorder {
 public:
  // Works like SamplerRecorder, through a static pointer to the one live recorder, but can also
  // make the creation fail.
  BufferViewRecorder() : hook_(&vkCreateBufferView, &BufferViewRecorder::fake) { current() = this; }
  ~BufferViewRecorder() { current() = nullptr; }
  std::vector<VkBufferViewCreateInfo> made;
  // While this is set the real function is not called and the output handle is left untouched. The
  // attempt is recorded first, so made counts attempts, not views.
  bool fail = false;

 private:
  static BufferViewRecorder*& current() {
    static BufferViewRecorder* r = nullptr;
    return r;
  }
  static VkResult VKAPI_CALL fake(VkDevice d, const VkBufferViewCreateInfo* info, const VkAllocationCallbacks* a,
                                  VkBufferView* out) {
    BufferViewRecorder* r = current();
    r->made.push_back(*info);
    if (r->fail) return VK_ERROR_OUT_OF_HOST_MEMORY;
    return r->hook_.real()(d, info, a, out);
  }
  Intercept<PFN_vkCreateBufferView> hook_;
};

struct TexelBuffersTest : ViewsTest {
  void SetUp() override {
    ViewsTest::SetUp();
    ASSERT_EQ(dev().create_buffer(4096, VK_BUFFER_USAGE_UNIFORM_TEXEL_BUFFER_BIT, zolt::gfx::MemoryUse::Upload,
                                  &buffer, "test texels"),
              VK_SUCCESS);
    const VkBuffer b = buffer.buffer;
    // The resolver answers 256 bytes whatever size is asked for. The buffer handle is copied,
    // while offset and seen go through this, so a test can move the offset between two calls.
    texture::tex::detail::set_resolver([this, b](uint64_t address, uint64_t) {
      seen = address;
      return gpu::BufRef{b, offset, 256, false};
    });
  }
  void TearDown() override {
    // The resolver captures this and must go before the fixture does. The views are then forgotten
    // while their buffer still exists, and the buffer is destroyed last.
    texture::tex::detail::set_resolver(nullptr);
    gpu::finish();
    gpu::run_on_render_thread([b = buffer.buffer] { texture::buffer_views_forget(b); });
    dev().destroy_buffer(buffer);
    ViewsTest::TearDown();
  }
  // A buffer texture of `count` R32F elements over `storage`.
  Texture* buffer_texture(int count, uint8_t* storage) {
    auto* t = new Texture;
    t->info = textest::info2d(count, 1, kR32F, 10);
    t->format = zolt::nvn::gpu::format_info(kR32F);
    t->storage = storage;
    // An R32F element takes 4 bytes. Storage may be null, which is how a test gets a texture that
    // must be refused.
    t->storage_size = static_cast<uint64_t>(count) * 4;
    t->levels = t->layers = 1;
    t->id = textest::g_next_id++;
    return keep(Ref<Texture>::adopt(t));
  }
  zolt::gfx::Buffer buffer{};
  uint64_t offset = 0;
  uint64_t seen = 0;
};

TEST_F(TexelBuffersTest, ABufferTextureViewCoversTheResolvedRangeInWholeTexels) {
  textest::Memory mem(4096);
  gpu::run_on_render_thread([&] {
    BufferViewRecorder rec;
    Texture* t = buffer_texture(100, mem.data());
    uint64_t address = 0, size = 0;
    VkFormat format = VK_FORMAT_UNDEFINED;
    const VkBufferView v = texture::tex_buffer_view(t, nullptr, 0, VK_FORMAT_UNDEFINED, false, &address, &size, &format);
    ASSERT_NE(v, VK_NULL_HANDLE);
    EXPECT_EQ(address, reinterpret_cast<uint64_t>(mem.data()));
    EXPECT_EQ(seen, address);
    // The texture has 100 elements, or 400 bytes, but the resolver vouches for 256, so the view
    // stops there and holds 64 whole texels.
    EXPECT_EQ(size, 256u);
    EXPECT_EQ(format, VK_FORMAT_R32_SFLOAT);
    ASSERT_EQ(rec.made.size(), 1u);
    EXPECT_EQ(rec.made[0].range, 256u);
    // Read as unsigned integers: the family partner.
    ASSERT_NE(texture::tex_buffer_view(t, nullptr, 3, VK_FORMAT_UNDEFINED, false, nullptr, nullptr, &format),
              VK_NULL_HANDLE);
    EXPECT_EQ(format, VK_FORMAT_R32_UINT);
    // Asked again: the cache answers.
    EXPECT_EQ(texture::tex_buffer_view(t, nullptr, 0, VK_FORMAT_UNDEFINED, false, nullptr, nullptr, nullptr), v);
    // Three requests made two views: one for float, one for unsigned, and none for the repeated
    // float request.
    EXPECT_EQ(rec.made.size(), 2u);

    const uint64_t align = dev().props.limits.minTexelBufferOffsetAlignment;
    // Vulkan wants the offset to be a multiple of this limit. With 16, an offset of 8 must be
    // refused; with 1 no offset is misaligned and there is nothing to test.
    if (align > 1) {
      offset = align / 2;
      EXPECT_EQ(texture::tex_buffer_view(t, nullptr, 0, VK_FORMAT_UNDEFINED, false, nullptr, nullptr, nullptr),
                VK_NULL_HANDLE);
      // Back to an aligned offset, so that the next refusal can only be due to the missing
      // storage.
      offset = 0;
    }
    Texture* no_storage = buffer_texture(100, nullptr);
    EXPECT_EQ(texture::tex_buffer_view(no_storage, nullptr, 0, VK_FORMAT_UNDEFINED, false, nullptr, nullptr, nullptr),
              VK_NULL_HANDLE);
  });
}

TEST_F(TexelBuffersTest, AFormatThatServesOnlyOneTexelBufferUseIsRefused) {
  // Pool buffers carry both uses, so such a view would be invalid there.
  int nvn = 0;
  // The search ends at the first format that the device offers for uniform but not storage texel
  // buffers. Formats without a Vulkan counterpart, compressed ones and those that are not plain
  // colour are passed over.
  for (int id = 1; id <= zolt::nvn::gpu::kFormatCount && !nvn; ++id) {
    const zolt::nvn::gpu::FormatInfo* f = zolt::nvn::gpu::format_info(id);
    if (!f->vk || f->compressed || f->aspect != zolt::nvn::gpu::kAspectColor) continue;
    VkFormatProperties p{};
    vkGetPhysicalDeviceFormatProperties(dev().physical, static_cast<VkFormat>(f->vk), &p);
    const bool uniform = p.bufferFeatures & VK_FORMAT_FEATURE_UNIFORM_TEXEL_BUFFER_BIT;
    const bool storage = p.bufferFeatures & VK_FORMAT_FEATURE_STORAGE_TEXEL_BUFFER_BIT;
    if (uniform && !storage) nvn = id;
  }
  if (!nvn) GTEST_SKIP() << "every uniform texel format here is a storage one too";
  textest::Memory mem(4096);
  gpu::run_on_render_thread([&] {
    Texture* t = buffer_texture(16, mem.data());
    // The format is held twice, as a table entry and as a number in info, and both are replaced so
    // that they agree.
    t->format = zolt::nvn::gpu::format_info(nvn);
    t->info.format = static_cast<uint32_t>(nvn);
    EXPECT_EQ(texture::tex_buffer_view(t, nullptr, 0, VK_FORMAT_UNDEFINED, false, nullptr, nullptr, nullptr),
              VK_NULL_HANDLE);
    // The same format does get a view over the dummy buffer, so the refusal above is not because
    // the format is unusable for texel views.
    EXPECT_NE(texture::dummy_buffer_view(static_cast<VkFormat>(t->format->vk), false), VK_NULL_HANDLE);
  });
}

TEST_F(TexelBuffersTest, ForgettingABufferMakesItsViewsAgainAndRetriesFailures) {
  gpu::run_on_render_thread([&] {
    BufferViewRecorder rec;
    const VkBuffer b = buffer.buffer;
    ASSERT_NE(texture::make_buffer_view(b, 0, 256, VK_FORMAT_R32_SFLOAT), VK_NULL_HANDLE);
    // The arguments before and after are identical, so the second creation can only come from the
    // entry having been dropped.
    texture::forget_buffer_views(b);
    ASSERT_NE(texture::make_buffer_view(b, 0, 256, VK_FORMAT_R32_SFLOAT), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.size(), 2u);

    rec.fail = true;
    EXPECT_EQ(texture::make_buffer_view(b, 256, 256, VK_FORMAT_R32_SFLOAT), VK_NULL_HANDLE);
    rec.fail = false;
    EXPECT_EQ(texture::make_buffer_view(b, 256, 256, VK_FORMAT_R32_SFLOAT), VK_NULL_HANDLE);
    // The attempts add up to two at offset 0 and one failure at 256. The retry returned null
    // without reaching Vulkan, although creation would have worked by then; forgetting the buffer
    // is what allows attempt four.
    EXPECT_EQ(rec.made.size(), 3u);  // the failure is remembered
    texture::buffer_views_forget(b);
    EXPECT_NE(texture::make_buffer_view(b, 256, 256, VK_FORMAT_R32_SFLOAT), VK_NULL_HANDLE);
    EXPECT_EQ(rec.made.size(), 4u);
  });
}

TEST_F(TexelBuffersTest, TheDummyViewIsFloatOverTheDummyBuffer) {
  gpu::run_on_render_thread([&] {
    BufferViewRecorder rec;
    ASSERT_NE(texture::dummy_buffer_view(VK_FORMAT_UNDEFINED, false), VK_NULL_HANDLE);
    ASSERT_EQ(rec.made.size(), 1u);
    EXPECT_EQ(rec.made[0].buffer, gpu::dummy_buffer());
    EXPECT_EQ(rec.made[0].format, VK_FORMAT_R32_SFLOAT);
    EXPECT_EQ(rec.made[0].offset, 0u);
    // 0xffe0 is 65504 bytes, a whole number of 4-byte texels: 16376.
    EXPECT_EQ(rec.made[0].range, 0xffe0u);
    // An undefined format and an explicit R32F share one view, and the last argument makes no
    // difference to which view comes back here.
    EXPECT_EQ(texture::dummy_buffer_view(VK_FORMAT_UNDEFINED, true), texture::dummy_buffer_view(VK_FORMAT_R32_SFLOAT, false));
  });
}

}  // namespace
}  // namespace viewtest
