/*
 * Holds three process-wide stores for input: a ring of events, a running sum of relative mouse
 * motion and a list of connected gamepads. Producers push events under the queue's lock and a
 * consumer drains them oldest first; a full ring gives up one event for each new one. Motion is
 * summed apart from the queue, so a dropped event does not lose movement already added there. Each
 * store has its own mutex, and no function here holds two of them at once.
 */
#include "window/input.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace zolt::input {
namespace {

// The waiting events are the `count` slots from `head`, wrapping at the capacity. pushed equals
// dropped plus drained, cleared and still waiting events.
struct Queue {
  std::mutex lock;
  Event ring[kQueueCapacity];
  size_t head = 0;  // oldest
  size_t count = 0;
  uint64_t dropped = 0;
  uint64_t pushed = 0;
};

Queue& queue() {
  // Built on first use, which C++ makes safe between threads and independent of the order of
  // static initialisation.
  static Queue q;
  return q;
}

bool is_release(uint8_t type) { return type == kKeyUp || type == kMouseUp || type == kPadButtonUp; }
bool is_stream(uint8_t type) { return type == kMouseMotion || type == kPadAxis; }

// Caller holds the lock and the ring is full: the queue position to give up.
size_t victim(const Queue& q) {
  // Positions count from the oldest event, so the first match is the oldest of its kind.
  for (size_t i = 0; i < q.count; ++i)
    if (is_stream(q.ring[(q.head + i) % kQueueCapacity].type)) return i;
  for (size_t i = 0; i < q.count; ++i)
    if (!is_release(q.ring[(q.head + i) % kQueueCapacity].type)) return i;
  // Only releases are waiting, so the oldest of them has to go.
  return 0;
}

void remove_at(Queue& q, size_t pos) {
  // Moves the older events one slot towards the gap and then advances head, which keeps the order.
  // Removing position 2 of A B C D leaves A B D; removing position 0 moves nothing.
  for (size_t i = pos; i > 0; --i)
    q.ring[(q.head + i) % kQueueCapacity] = q.ring[(q.head + i - 1) % kQueueCapacity];
  q.head = (q.head + 1) % kQueueCapacity;
  --q.count;
}

struct Motion {
  std::mutex lock;
  MouseDelta sum;
};

Motion& motion() {
  static Motion m;
  return m;
}

struct Pads {
  std::mutex lock;
  std::vector<GamepadInfo> list;
};

Pads& pads() {
  static Pads p;
  return p;
}

void push_locked(Queue& q, const Event& e) {
  if (q.count == kQueueCapacity) {
    remove_at(q, victim(q));
    ++q.dropped;
  }
  q.ring[(q.head + q.count) % kQueueCapacity] = e;
  ++q.count;
  ++q.pushed;
}

}  // namespace

void queue_push(const Event& e) {
  Queue& q = queue();
  std::lock_guard<std::mutex> hold(q.lock);
  push_locked(q, e);
}

void queue_push(const Event* events, size_t n) {
  if (!events || n == 0) return;
  Queue& q = queue();
  std::lock_guard<std::mutex> hold(q.lock);
  // What fits goes in as at most two copies; past a full ring each event
  // takes the drop rule in turn.
  const size_t bulk = std::min(n, kQueueCapacity - q.count);
  const size_t tail = (q.head + q.count) % kQueueCapacity;
  const size_t first = std::min(bulk, kQueueCapacity - tail);
  std::copy_n(events, first, q.ring + tail);
  std::copy_n(events + first, bulk - first, q.ring);
  q.count += bulk;
  q.pushed += bulk;
  for (size_t i = bulk; i < n; ++i) push_locked(q, events[i]);
}

size_t queue_drain(Event* out, size_t capacity) {
  if (!out || capacity == 0) return 0;
  Queue& q = queue();
  std::lock_guard<std::mutex> hold(q.lock);
  const size_t n = std::min(capacity, q.count);
  // The same split for reading: from head 4090, 10 events come out as 6 and then 4.
  const size_t first = std::min(n, kQueueCapacity - q.head);
  std::copy_n(q.ring + q.head, first, out);
  std::copy_n(q.ring, n - first, out + first);
  q.head = (q.head + n) % kQueueCapacity;
  q.count -= n;
  return n;
}

uint64_t queue_dropped() {
  std::lock_guard<std::mutex> hold(queue().lock);
  return queue().dropped;
}

uint64_t queue_pushed() {
  std::lock_guard<std::mutex> hold(queue().lock);
  return queue().pushed;
}

void queue_clear() {
  std::lock_guard<std::mutex> hold(queue().lock);
  queue().head = 0;
  queue().count = 0;
}

void mouse_delta_add(double dx, double dy) {
  Motion& m = motion();
  std::lock_guard<std::mutex> hold(m.lock);
  m.sum.dx += dx;
  m.sum.dy += dy;
  ++m.sum.count;
}

MouseDelta mouse_delta_take() {
  Motion& m = motion();
  std::lock_guard<std::mutex> hold(m.lock);
  // Read and reset under one lock, so a motion added meanwhile lands in exactly one result.
  const MouseDelta d = m.sum;
  m.sum = MouseDelta{};
  return d;
}

uint8_t gamepad_kind_from_type(int type, uint16_t vendor) {
  // Takes the numbering of platform::detail::gamepad_type_number: 5 gives kind 2, 8 gives kind 3.
  // The vendor decides only for types outside these ranges.
  if (type == 2 || type == 3) return 1;
  if (type >= 4 && type <= 6) return 2;
  if (type >= 7 && type <= 10) return 3;
  if (type == 12) return 4;
  return vendor == 0x28DE ? 4 : 0;
}

const char* gamepad_kind_name(uint8_t kind) {
  static const char* const kNames[] = {"other", "Xbox", "PlayStation", "Switch", "Steam"};
  return kind < 5 ? kNames[kind] : "other";
}

size_t gamepad_count() {
  std::lock_guard<std::mutex> hold(pads().lock);
  return pads().list.size();
}

size_t gamepad_list(GamepadInfo* out, size_t capacity) {
  if (!out) return 0;
  std::lock_guard<std::mutex> hold(pads().lock);
  // The list may have changed since gamepad_count, so the returned count is the one to use.
  const size_t n = std::min(capacity, pads().list.size());
  std::copy_n(pads().list.begin(), n, out);
  return n;
}

uint8_t gamepad_kind_of(uint32_t id) {
  std::lock_guard<std::mutex> hold(pads().lock);
  for (const GamepadInfo& g : pads().list)
    if (g.id == id) return g.kind;
  // An unknown id looks the same as a pad of kind "other".
  return 0;
}

void gamepad_set_info(const GamepadInfo& info) {
  std::lock_guard<std::mutex> hold(pads().lock);
  for (GamepadInfo& g : pads().list)
    if (g.id == info.id) {
      g = info;
      return;
    }
  pads().list.push_back(info);
}

void gamepad_remove_info(uint32_t id) {
  std::lock_guard<std::mutex> hold(pads().lock);
  std::erase_if(pads().list, [id](const GamepadInfo& g) { return g.id == id; });
}

}  // namespace zolt::input
