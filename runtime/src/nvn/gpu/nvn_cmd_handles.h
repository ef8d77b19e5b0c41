// Command handles: the 64-bit values the game gets from EndRecording and
// submits, each naming a recorded list and the span of the game's command
// memory it stands for. Recording a new list over command memory drops the
// older handles whose spans it overlaps, as reusing that memory does on the
// console.
#pragma once

#include <cstdint>

#include "nvn/gpu/nvn_objects.h"

namespace zolt::nvn::gpu {

class CmdList;
class MemoryPool;

// Spans at or above this are substitutes for lists with no guest memory.
constexpr uint64_t kSubstituteBase = 0xFF00000000000000ull;

// Takes a reference to the list, stores the new handle in it and returns
// the handle (0x1000, 0x1008, ...).
uint64_t handle_register(Ref<CmdList> list);
// A new reference to the handle's list, or null (counted as missing).
Ref<CmdList> handle_lookup(uint64_t handle);
void handle_release(uint64_t handle);
// Drops the handle only when its span is empty or a substitute.
void handle_release_unbacked(uint64_t handle);
// Drops every handle whose span starts inside the pool's GPU range.
void handles_release_pool(const MemoryPool* pool);
// Failed lookups so far.
uint64_t handles_missing();

}  // namespace zolt::nvn::gpu
