// The one way the state and work entry points put a record into the list a
// command buffer records: under the buffer's mutex, only while it records,
// with a reference to every object the record names.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "nvn/front/objects.h"
#include "nvn/gpu/cmd_list.h"
#include "nvn/front/command_buffer.h"
#include "nvn/gpu/nvn_objects.h"

namespace zolt::nvn::front {

struct NoSideEffect {
  void operator()(CommandBuffer&, CmdList&) const {}
};

// `after` runs under the lock once the record is in. False when nothing
// was recorded.
template <class After = NoSideEffect>
inline bool emit(CommandBuffer* b, Op op, const void* a, uint32_t a_len, const void* payload_b = nullptr,
                 uint64_t b_len = 0, std::initializer_list<Obj*> objects = {}, After after = {}) {
  std::lock_guard lock(b->mutex);
  if (!b->recording || !b->current_list) return false;
  CmdList& list = *b->current_list;
  if (!list.append(op, a, a_len, payload_b, b_len)) return false;
  for (Obj* o : objects) {
    if (o) list.refs.push_back(Ref<Obj>::share(o));
  }
  after(*b, list);
  return true;
}

template <class Payload, class After = NoSideEffect>
inline bool emit_a(CommandBuffer* b, Op op, const Payload& a, std::initializer_list<Obj*> objects = {},
                   After after = {}) {
  return emit(b, op, &a, sizeof a, nullptr, 0, objects, after);
}

}  // namespace zolt::nvn::front

namespace zolt::nvn::front {

// Runs `fn(buffer, list)` under the buffer's mutex while it records: for
// records whose payload reads the buffer's own state.
template <class Fn>
inline void with_list(CommandBuffer* b, Fn fn) {
  std::lock_guard lock(b->mutex);
  if (!b->recording || !b->current_list) return;
  fn(*b, *b->current_list);
}

}  // namespace zolt::nvn::front
