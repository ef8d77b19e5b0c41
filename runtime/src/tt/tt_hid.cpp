/*
 * Puts the harness's pad and mouse between the host's input and the game. install_input wraps the
 * current input source in a TtSource, publish_pad stores the pad to show, and each poll of the
 * wrapper merges that pad into the host's snapshot. sample_live asks the wrapped source directly,
 * so it reads the player's input without the published pad. One lock guards both the pad and the
 * wrapped source.
 */
#include "tt/tt_hid.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>

#include "services/hid/input_source.h"

namespace zolt::tt::detail {
namespace {

struct Published {
  std::mutex mu;
  PadFrame pad;
  bool active = false;
  bool overlay = false;
};

// Allocated once and not freed, so a thread that still polls while the process exits finds the
// lock and pad intact.
Published& published() {
  static auto* p = new Published;
  return *p;
}

class TtSource final : public hid::InputSource {
 public:
  void poll(hid::InputSnapshot& snapshot) override;

  // Guarded by the published-pad lock, so a poll takes one lock for both.
  void set_inner(std::shared_ptr<hid::InputSource> source) {
    std::lock_guard hold(published().mu);
    inner_ = std::move(source);
  }
  std::shared_ptr<hid::InputSource> inner() const {
    std::lock_guard hold(published().mu);
    return inner_;
  }

 private:
  // Shared with the sampler, which keeps its copy alive through a poll.
  std::shared_ptr<hid::InputSource> inner_;
};

std::mutex g_source_mu;
std::shared_ptr<TtSource>& source() {
  static auto* s = new std::shared_ptr<TtSource>;
  return *s;
}

std::shared_ptr<TtSource> current_tt_source() {
  std::lock_guard hold(g_source_mu);
  return source();
}

// SDL's -32768 would not read back from a recording.
int16_t narrow_stick(int32_t v) { return static_cast<int16_t>(std::clamp(v, -32767, 32767)); }

// Truncated toward zero. A recording may hold inf or nan, whose plain
// conversion is undefined: they saturate, and nan is no motion.
int32_t mouse_motion(float v) {
  // Tested first because every comparison with nan is false, so it would reach the cast below.
  if (std::isnan(v)) return 0;
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int32_t>(v);
}

void TtSource::poll(hid::InputSnapshot& snapshot) {
  std::shared_ptr<hid::InputSource> wrapped;
  PadFrame pad;
  bool active, overlay;
  {
    Published& p = published();
    std::lock_guard hold(p.mu);
    wrapped = inner_;
    pad = p.pad;
    active = p.active;
    overlay = p.overlay;
  }
  // Polled after the lock is released, so a slow host source doesn't block publish_pad. The local
  // shared_ptr keeps it alive.
  if (wrapped) wrapped->poll(snapshot);
  if (!active) return;
  hid::NpadInput& slot = snapshot.pads[0];
  slot.connected = true;
  slot.kind = 1;
  if (overlay) {
    slot.buttons |= pad.buttons;
    // A stick is replaced as a whole when either axis is off centre: (0, 500) overrides both host
    // axes, while (0, 0) leaves the host's stick.
    if (pad.lx != 0 || pad.ly != 0) slot.left_stick = {pad.lx, pad.ly};
    if (pad.rx != 0 || pad.ry != 0) slot.right_stick = {pad.rx, pad.ry};
  } else {
    slot.buttons = pad.buttons;
    slot.left_stick = {pad.lx, pad.ly};
    slot.right_stick = {pad.rx, pad.ry};
  }
  // Mouse motion replaces the host's in both modes.
  snapshot.mouse_dx = mouse_motion(pad.mouse_dx);
  snapshot.mouse_dy = mouse_motion(pad.mouse_dy);
}

}  // namespace

void install_input() {
  std::shared_ptr<TtSource> self;
  {
    std::lock_guard hold(g_source_mu);
    if (!source()) source() = std::make_shared<TtSource>();
    self = source();
  }
  std::shared_ptr<hid::InputSource> current = hid::input_source();
  // Already installed: wrapping the source in itself would make poll call itself without end.
  if (current.get() == self.get()) return;
  self->set_inner(std::move(current));
  hid::set_input_source(self);
}

bool sample_live(PadFrame* out) {
  const std::shared_ptr<TtSource> self = current_tt_source();
  const std::shared_ptr<hid::InputSource> wrapped = self ? self->inner() : nullptr;
  if (!wrapped) return false;
  hid::InputSnapshot snapshot;
  wrapped->poll(snapshot);
  const hid::NpadInput& slot = snapshot.pads[0];
  out->buttons = slot.buttons;
  out->lx = narrow_stick(slot.left_stick.x);
  out->ly = narrow_stick(slot.left_stick.y);
  out->rx = narrow_stick(slot.right_stick.x);
  out->ry = narrow_stick(slot.right_stick.y);
  out->mouse_dx = static_cast<float>(snapshot.mouse_dx);
  out->mouse_dy = static_cast<float>(snapshot.mouse_dy);
  return true;
}

void publish_pad(const PadFrame& pad, bool active, bool overlay) {
  Published& p = published();
  std::lock_guard hold(p.mu);
  p.pad = pad;
  p.active = active;
  // Cleared with active, so an inactive pad holds no overlay flag.
  p.overlay = active && overlay;
}

}  // namespace zolt::tt::detail
