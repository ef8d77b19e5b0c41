// The HID state record, its shared memory and the sampler thread.
#include "services/hid/hid.h"

#include <chrono>
#include <cmath>

#include "core/diag_threads.h"
#include "core/log.h"
#include "kernel/mem.h"
#include "kernel/shmem.h"
#include "services/hid/hid_state.h"
#include "services/profile.h"

namespace zolt::services {
namespace {

constexpr const char* kHidTag = "hid";
constexpr auto kSamplePeriod = std::chrono::nanoseconds(5'000'000);

// The loop has no exit and the thread is detached by start_sampler, so `state` must outlive it;
// hid_state() gives a record that is never deleted.
void sampler_main(HidState* state) {
  diag_register_thread("hid sampler", nullptr, 0);
  for (;;) {
    // This acquire load pairs with the count raised in AppletResource's constructor. At zero the
    // thread keeps waking but samples nothing, so the rings stand still.
    if (state->applet_resources.load(std::memory_order_acquire) >= 1) hid_sample_once();
    // The sleep comes on top of the time the sample took, so steps lie at least 5 ms apart, not
    // exactly 5 ms.
    std::this_thread::sleep_for(kSamplePeriod);
  }
}

// A game-owned block the game may have released: dropped, with one warning.
bool block_usable(uint64_t& block, uint64_t& size, uint64_t needed, const char* what) {
  if (block == 0) return false;
  if (mem::is_mapped(block, needed)) return true;
  logf(LogLevel::warning, kHidTag, "%s block %llx is no longer mapped: no longer written", what,
       static_cast<unsigned long long>(block));
  // Clearing the caller's fields is what keeps the warning to one: the next call leaves at the
  // zero test. The fields belong to HidState, so its mutex must be held.
  block = 0;
  size = 0;
  return false;
}

// One notch is 120 units, rounded to the nearest integer: 1.0 gives 120, -0.25 gives -30.
int32_t wheel_units(float notches) { return static_cast<int32_t>(std::lround(static_cast<double>(notches) * 120.0)); }

// Step of the Joy-Con 2 mouse, with the state's mutex held.
void sample_jc2_mouse(HidState& st) {
  const bool active = hid::jc2_mouse_active();
  // Kept before last_x and last_y are overwritten below, because the test for movement compares
  // against them.
  const int32_t prev_x = st.last_x;
  const int32_t prev_y = st.last_y;
  const hid::detail::FeedSample feed = hid::detail::feed_read(active);
  hid_layout::NmouseEntry e;
  e.range_width = st.range_width;
  e.range_height = st.range_height;
  bool transition = false;
  if (active) {
    // The order of the two calls matters for NaN: fmax returns the other operand, so a NaN becomes
    // 0 before the upper bound is applied.
    const float fx = std::fmin(std::fmax(feed.latest.x, 0.0f), 1.0f);
    const float fy = std::fmin(std::fmax(feed.latest.y, 0.0f), 1.0f);
    int w = 0;
    int h = 0;
    hid::detail::pointer_space(&w, &h);
    // With no pointer space to scale to, the range the game asked for is used; nm_initialize keeps
    // it positive.
    if (w == 0 || h == 0) {
      w = st.range_width;
      h = st.range_height;
    }
    // The product can equal the width: 1.0 of 1920 gives 1920, which is cut to 1919, the last
    // column. 0.5 gives 960.
    e.x = std::min(w - 1, static_cast<int32_t>(fx * static_cast<float>(w)));
    e.y = std::min(h - 1, static_cast<int32_t>(fy * static_cast<float>(h)));
    st.last_x = e.x;
    st.last_y = e.y;
    e.buttons = feed.latest.buttons;
    e.wheel_x = wheel_units(feed.wheel_x);
    e.wheel_y = wheel_units(feed.wheel_y);
    e.attribute = 2;
    transition = !hid::detail::exchange_reported_active(true);
  } else {
    // While off, the last position is held and buttons, wheel and attribute stay 0. A value of -1,
    // set by nm_initialize, means no position yet and is sent as 0.
    e.x = st.last_x < 0 ? 0 : st.last_x;
    e.y = st.last_y < 0 ? 0 : st.last_y;
    transition = hid::detail::exchange_reported_active(false);
  }
  const char* mode = hid::jc2_mouse_mode_name(hid::jc2_mouse_mode());
  if (transition && st.transitions_logged < 200) {
    ++st.transitions_logged;
    logf(LogLevel::info, kHidTag, "Joy-Con 2 mouse %s (mode %s)", active ? "ON: the game sees the PC mouse" : "off", mode);
  }
  hid_layout::write_nmouse(reinterpret_cast<uint8_t*>(st.nmouse_block), st.nmouse_cursors, e);
  const bool moved = e.x != prev_x || e.y != prev_y || e.buttons != 0 || e.wheel_x != 0 || e.wheel_y != 0;
  if (active && st.samples_logged < 3 && moved) {
    ++st.samples_logged;
    logf(LogLevel::info, kHidTag,
         "Joy-Con 2 mouse sample %u: pos %d,%d range %dx%d buttons %x wheel %d,%d attr %x (block %llx)",
         st.samples_logged, e.x, e.y, e.range_width, e.range_height, e.buttons, e.wheel_x, e.wheel_y, e.attribute,
         static_cast<unsigned long long>(st.nmouse_block));
  }
}

}  // namespace

HidState& hid_state() {
  // Never deleted, so the detached sampler can still use it while the process shuts down.
  static auto* state = new HidState;
  return *state;
}

bool shm_ready(HidState& st) {
  // The caller holds the state's mutex. An existing block is kept while its address is still
  // mapped; otherwise a new one is built below, and false means that failed.
  if (st.shm && *st.shm) {
    const kernel::KSharedMemory::Writer w = st.shm->object()->writer();
    if (mem::is_mapped(w.address(), hid_layout::kShmBytes)) return true;
  }
  st.shm.reset();
  st.shm.emplace(hid_layout::kShmBytes, "hid");
  if (!*st.shm) {
    st.shm.reset();
    return false;
  }
  {
    const kernel::KSharedMemory::Writer w = st.shm->object()->writer();
    hid_layout::init_shm(w.data());
  }
  // A fresh block: every ring starts again, and no slot is connected in it.
  st.cursors = hid_layout::ShmCursors{};
  // With the styles back at 0, the next npad pass sees a connected slot as changed, so its header
  // is written into the new block and its event signalled.
  st.slots = hid_layout::SlotState{};
  return true;
}

void read_input(hid::InputSnapshot& snapshot) {
  snapshot = hid::InputSnapshot{};
  // The local shared_ptr keeps the source alive through the poll, even if another is installed
  // meanwhile.
  const std::shared_ptr<hid::InputSource> source = hid::input_source();
  if (source) {
    source->poll(snapshot);
    uint64_t buttons = 0;
    for (const hid::NpadInput& pad : snapshot.pads) {
      if (pad.connected) buttons |= pad.buttons;
    }
    hid::set_sampled_buttons(buttons);
    return;
  }
  hid::set_sampled_buttons(0);
  // Without a source the game still finds a controller: pad 0, and when undocked also pad 9, which
  // snapshot_pad_of_slot puts in slot 8.
  snapshot.pads[0].connected = true;
  snapshot.pads[0].kind = 1;
  if (!profile().docked) {
    snapshot.pads[9].connected = true;
    snapshot.pads[9].kind = 2;
  }
}

void start_sampler(HidState& st) {
  // The member stays set after the detach, so a second call starts nothing. The caller's lock
  // keeps two calls from both passing this test.
  if (st.sampler) return;
  st.sampler.emplace(sampler_main, &st);
  st.sampler->detach();
}

void hid_sample_once() {
  HidState& st = hid_state();
  // Thread-local so that a sample allocates nothing and no stack frame
  // carries the whole snapshot.
  thread_local hid::InputSnapshot snapshot;
  // Polled before the mutex is taken, so a slow source does not hold up the service handlers.
  read_input(snapshot);
  const bool docked = profile().docked;

  std::lock_guard hold(st.mu);
  if (!shm_ready(st)) return;
  uint32_t changed = 0;
  {
    const kernel::KSharedMemory::Writer w = st.shm->object()->writer();
    uint8_t* shm = w.data();
    if (st.npad_active) {
      const hid_layout::NpadSettings settings{docked, st.style_set, st.id_mask};
      changed = hid_layout::write_npads(shm, st.cursors, snapshot, settings, st.slots);
    }
    if (st.debug_pad_active) hid_layout::write_debug_pad(shm, st.cursors);
    if (st.touch_active) hid_layout::write_touch(shm, st.cursors, snapshot);
    if (st.mouse_active) hid_layout::write_mouse(shm, st.cursors, snapshot);
    if (st.keyboard_active) hid_layout::write_keyboard(shm, st.cursors, snapshot);
  }
  // Signalled after write_npads has stored the new styles, so a game woken by the event reads the
  // new header.
  for (uint32_t i = 0; i < hid_layout::kNpadSlots; ++i) {
    if (changed & (1u << i)) st.style_events[i].signal();
  }

  // The order of the tests matters: the block is not checked, nor dropped with a warning, before
  // the game has initialised the mouse. The Jcms rings advance only along with the Nmouse ones.
  if (hid::detail::game_initialised() &&
      block_usable(st.nmouse_block, st.nmouse_size, hid_layout::kNmouseBytes, "Nmouse")) {
    sample_jc2_mouse(st);
    if (block_usable(st.jcms_block, st.jcms_size, hid_layout::kJcmsBytes, "Jcms")) {
      hid_layout::write_jcms(reinterpret_cast<uint8_t*>(st.jcms_block), st.jcms_cursors);
    }
  }
}

uint64_t hid_shared_memory_address() {
  HidState& st = hid_state();
  std::lock_guard hold(st.mu);
  // Unlike shm_ready, this never creates the block.
  if (!st.shm || !*st.shm) return 0;
  return st.shm->object()->address.load(std::memory_order_acquire);
}

}  // namespace zolt::services
