// Draws that sample one of their own colour targets. Where the device has
// attachment feedback loops the target is attached in the loop layout;
// otherwise the draw samples a clone, refreshed per level from the
// texture's write generations and swept once unused for long.
#include "nvn/replay/feedback.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/config.h"
#include "core/log.h"
#include "nvn/gpu/format_table.h"
#include "nvn/pipeline/nvn_pipeline.h"
#include "nvn/replay/keys.h"
#include "nvn/replay/replay_state.h"
#include "nvn/replay/resolve.h"
#include "nvn/shader_cache/record.h"
#include "nvn/texture/texture.h"

namespace zolt::nvn::replay {
namespace {

constexpr int kSplitCauseFeedback = 19;
constexpr uint32_t kGenLevels = 16;
constexpr uint64_t kSweepAge = 600;

// A clone and the state of its content: level_gen holds, per level, the source's write generation
// at the last copy, and 0 means never copied.
struct FbClone {
  gpu::Ref<gpu::Texture> clone;
  uint64_t last_used = 0;
  uint64_t level_gen[kGenLevels] = {};
};

std::unordered_map<gpu::Texture*, FbClone>& clones() {
  static std::unordered_map<gpu::Texture*, FbClone> map = [] {
    std::unordered_map<gpu::Texture*, FbClone> m;
    m.max_load_factor(1.0f);
    return m;
  }();
  return map;
}

// Settings read once per process; -1 until read.
int g_loop_setting = -1;
int g_levels_setting = -1;

// Only these exact spellings turn a setting off; any other text, such as "Off", counts as on.
bool setting_off(const std::string& v) { return v == "off" || v == "0" || v == "false"; }

void feedback_epoch() {
  render_context().replay.set_epoch += 1;
  split_count(kSplitEpoch);
  split_count(kSplitCauseFeedback);
}

bool sampled_texture_binding(const pipeline::BindingDesc& b) {
  if (b.type != VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) return false;
  const shader_cache::DescriptorBinding* d = reflected(b);
  return d && (d->meaning == shader_cache::BindingMeaning::texture || d->meaning == shader_cache::BindingMeaning::texture_in_buffer);
}


// A pass whose targets had already changed was due to end anyway, so its end is counted as
// NewTargets and not put down to the copy.
PassEnd end_reason() {
  return !render_context().replay.pass.open || targets_match() ? replay::PassEnd::FeedbackCopy
                                                               : replay::PassEnd::NewTargets;
}

bool same_description(gpu::Texture* a, gpu::Texture* b) {
  if (a->info.width != b->info.width || a->info.height != b->info.height || a->info.depth != b->info.depth ||
      a->format != b->format || a->levels != b->levels || a->layers != b->layers)
    return false;
  return !(a->gpu && b->gpu && texture::tex_scale(a) != texture::tex_scale(b));
}

gpu::Ref<gpu::Texture> make_clone(gpu::Texture* t) {
  gpu::Ref<gpu::Texture> c = gpu::make_ref<gpu::Texture>();
  c->info = t->info;
  c->format = t->format;
  c->levels = t->levels;
  c->layers = t->layers;
  c->block_height = t->block_height;
  c->block_linear = t->block_linear;
  c->flag0 = t->flag0;
  // No storage of its own: its content only ever comes from copies.
  c->cpu_written.store(0);
  c->id = render_context().replay.fb_clone_next_id++;
  return c;
}

// Serves the loop by a copy; false when the clone has no image.
bool copy_into_clone(const TexResolved& tr) {
  RenderContext& rc = render_context();
  gpu::Texture* t = tr.texture;
  gpu::Frame& frame = *rc.replay.cur_frame;
  FbClone& e = clones()[t];
  e.last_used = frame.serial;
  rc.replay.fb_clone_count = static_cast<int64_t>(clones().size());
  if (e.clone && !same_description(e.clone.get(), t)) e.clone.reset();
  if (!e.clone) {
    e.clone = make_clone(t);
    // A new image holds nothing, so zeroed generations make each level count as stale.
    std::memset(e.level_gen, 0, sizeof e.level_gen);
  }
  gpu::Texture* c = e.clone.get();
  // The clone must match the source's scale, since one extent per region serves both images in the
  // copy.
  if (!texture::tex_gpu_scaled(c, texture::tex_scale(t))) return false;
  // The source is brought up to date before its generations are read, with the open pass ended
  // first.
  if (!texture::tex_current_on_gpu(t)) {
    end_pass(false, end_reason());
    texture::tex_ensure_current(t, frame);
  }

  const uint32_t levels = texture::tex_levels(t);
  uint32_t begin = 0, end = levels;
  if (tr.has_view && tr.view.levels_set) {
    // The view's range is clamped to the levels that exist: of 10 levels, base 2 and count 3 give
    // levels 2 to 4, a count below 1 runs to the last level, and base 12 gives an empty range.
    begin = std::min<uint32_t>(static_cast<uint32_t>(std::max(tr.view.base_level, 0)), levels);
    end = tr.view.level_count < 1 ? levels
                                  : std::min<uint32_t>(begin + static_cast<uint32_t>(tr.view.level_count), levels);
  }
  // Textures with more than 16 levels have no room in level_gen and are copied whole each time.
  const bool selective = fb_levels_on() && levels <= kGenLevels;
  std::vector<VkImageCopy> regions;
  std::vector<uint32_t> copied;
  for (uint32_t level = selective ? begin : 0; level < (selective ? end : levels); ++level) {
    if (selective) {
      // Generation 0 never counts as up to date, so such a level is copied each time.
      const uint64_t gen = texture::tex_write_gen(t, level);
      if (gen != 0 && gen == e.level_gen[level]) continue;
    }
    VkImageCopy r{};
    r.srcSubresource = {texture::tex_aspect(t), level, 0, texture::tex_layers(t)};
    r.dstSubresource = {texture::tex_aspect(c), level, 0, texture::tex_layers(c)};
    r.extent = texture::tex_image_extent(t, level);
    regions.push_back(r);
    copied.push_back(level);
  }
  // Set even when nothing is copied, since the draw must still sample the clone.
  rc.replay.fb_subst[t] = c;
  feedback_epoch();
  if (regions.empty()) return true;

  // Vulkan allows no image copy inside a render pass; with nothing stale the function has already
  // returned and needs no pass ended for the copy.
  end_pass(false, end_reason());
  texture::tex_transition(t, frame, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
  texture::tex_transition(c, frame, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  vkCmdCopyImage(frame.cmd, texture::tex_image(t), VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, texture::tex_image(c),
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, static_cast<uint32_t>(regions.size()), regions.data());
  texture::tex_mark_gpu_written(c, -1);
  texture::tex_transition(c, frame, texture::tex_sampled_layout(c));
  // Only copied levels are stamped, so a level outside this view stays stale until a view reads
  // it.
  if (selective)
    for (uint32_t level : copied) e.level_gen[level] = texture::tex_write_gen(t, level);
  feedback_epoch();
  if (gpu::Counters* k = gpu::counters_if()) k->copies.fetch_add(1, std::memory_order_relaxed);
  if (gpu::gpass_on()) {
    const size_t looked = selective ? end - begin : levels;
    if (copied.size() == looked)
      feedback_label(tr, "copy");
    else
      feedback_label(tr, strf("copy %zul", copied.size()).c_str());
  }
  return true;
}

}  // namespace

bool fb_loop_on() {
  // The first call fixes the answer until feedback_shutdown, so it must come after the device is
  // installed; before that the loop layout counts as not offered.
  if (g_loop_setting < 0) {
    const std::string v = setting(keys::kNvnFeedbackLoop);
    const bool offered = gpu::installed() && gpu::device()->feedback_loop_layout;
    g_loop_setting = !setting_off(v) && offered ? 1 : 0;
    logf(LogLevel::info, "nvn.replay",
         "feedback draws: %s ([nvn] feedback_loop = %s, VK_EXT_attachment_feedback_loop_layout %s)",
         g_loop_setting ? "feedback loop layout" : "copy", v.c_str(), offered ? "yes" : "no");
  }
  return g_loop_setting != 0;
}

bool fb_levels_on() {
  if (g_levels_setting < 0) g_levels_setting = setting_off(setting(keys::kNvnFeedbackCopyLevels)) ? 0 : 1;
  return g_levels_setting != 0;
}

// Handles each sampled texture that is also a colour target in one of two ways: its slots join the
// returned mask, or copy_into_clone takes it and the mask stays as it was.
uint8_t feedback_scan(const pipeline::ProgLayout& layout) {
  RenderContext& rc = render_context();
  // Substitutions last for one draw; the epoch moves only if there were any.
  if (!rc.replay.fb_subst.empty()) {
    rc.replay.fb_subst.clear();
    feedback_epoch();
  }
  uint8_t mask_all = 0;
  bool recheck = false;
  if (!rc.replay.cur_frame) {
    rc.replay.feedback_recheck = false;
    return 0;
  }
  gpu::Frame& frame = *rc.replay.cur_frame;
  // Targets get their GPU record first, because is_slot can tell that two textures share one image
  // only by that record.
  for (uint32_t i = 0; i < rc.guest.color_count && i < 8; ++i)
    if (rc.guest.color_textures[i] && !rc.guest.color_textures[i]->gpu)
      texture::tex_gpu_attachment(rc.guest.color_textures[i].get());
  // Its binding alone: a copy of the resolution would be made every draw.
  const pipeline::BindingDesc* loop_label = nullptr;
  for (const pipeline::BindingDesc& b : layout.bindings) {
    if (!sampled_texture_binding(b)) continue;
    const TexResolved& tr = resolve_texture(b);
    gpu::Texture* t = tr.texture;
    if (!t || !texture::tex_gpu(t)) continue;
    const uint8_t mask = slots_of(t);
    if (mask == 0) continue;
    // A texture already in fb_subst was served by an earlier binding of this draw. Multisampled
    // ones are left alone.
    if (t->info.samples > 1 || rc.replay.fb_subst.count(t)) continue;
    if (!fb_loop_on()) {
      copy_into_clone(tr);
      recheck = true;
      continue;
    }
    // True when earlier bindings covered every slot of this texture: slots 0b010 against a mask of
    // 0b011 need no further work.
    if ((mask & mask_all) == mask) {
      recheck = true;
      continue;
    }
    if (!texture::tex_has_feedback_loop(t)) {
      end_pass(false, end_reason());
      texture::tex_enable_feedback_loop(t, frame);
    }
    // Enabling may not have taken effect, so it is asked again and the copy serves as fallback.
    if (!texture::tex_has_feedback_loop(t)) {
      copy_into_clone(tr);
      recheck = true;
      continue;
    }
    if (!texture::tex_current_on_gpu(t)) {
      end_pass(false, end_reason());
      texture::tex_ensure_current(t, frame);
    }
    mask_all = static_cast<uint8_t>(mask_all | mask);
    if (gpu::gpass_on() && !loop_label) loop_label = &b;
    recheck = true;
  }
  // An open pass keeps its targets in the layout it began with, so it ends here and the next one
  // can attach these slots in the loop layout.
  if (mask_all != 0) {
    end_pass(false, replay::PassEnd::ModeChange);
    if (loop_label) feedback_label(TexResolved(resolve_texture(*loop_label)), "loop");
  }
  rc.replay.feedback_recheck = recheck;
  return mask_all;
}

void feedback_label(const TexResolved& r, const char* text) {
  RenderContext& rc = render_context();
  if (!rc.replay.cur_frame || !r.texture) return;
  gpu::Texture* t = r.texture;
  uint32_t w = 0;
  // The first slot holding the texture gives the written level; it stays 0 when none does.
  for (uint32_t i = 0; i < rc.guest.color_count && i < 8; ++i) {
    if (is_slot(i, t)) {
      w = rc.guest.color_levels[i];
      break;
    }
  }
  const bool range = r.has_view && r.view.levels_set;
  const std::string label = strf("feedback %s %ux%u %s lv%u w%u s%d+%d", text, static_cast<unsigned>(t->info.width),
                                 static_cast<unsigned>(t->info.height), t->format ? t->format->name : "?",
                                 texture::tex_levels(t), w, range ? r.view.base_level : 0,
                                 range ? r.view.level_count : static_cast<int>(texture::tex_levels(t)));
  gpu::gpass_stamp(*rc.replay.cur_frame, label.c_str(), 0);
}

void fb_sweep(uint64_t serial) {
  RenderContext& rc = render_context();
  // Emptied first, as its entries name clones the loop may release.
  rc.replay.fb_subst.clear();
  auto& map = clones();
  for (auto it = map.begin(); it != map.end();) {
    // A clone last used at serial 100 is kept at 700 and dropped at 701.
    if (it->second.last_used + kSweepAge < serial)
      it = map.erase(it);
    else
      ++it;
  }
  rc.replay.fb_clone_count = static_cast<int64_t>(map.size());
}

void feedback_shutdown() {
  clones().clear();
  render_context().replay.fb_clone_count = 0;
  g_loop_setting = -1;
  g_levels_setting = -1;
}

gpu::Texture* detail::fb_clone_of(gpu::Texture* texture) {
  // Uses find and not operator[], which would add an empty entry for an unknown texture.
  const auto it = clones().find(texture);
  return it == clones().end() ? nullptr : it->second.clone.get();
}

void detail::fb_clone_used(gpu::Texture* texture, uint64_t serial) {
  const auto it = clones().find(texture);
  if (it != clones().end()) it->second.last_used = serial;
}

}  // namespace zolt::nvn::replay
