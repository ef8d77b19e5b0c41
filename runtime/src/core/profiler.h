// Sampling profiler: stops each registered thread for a moment, records its
// host call stack and writes the counts of identical stacks as folded-stack
// lines (the input of flame-graph tools).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct CONTEXT;

namespace zolt {

// Starts from [prof] sample_hz / sample_out / sample_threads; off when the
// rate is not positive.
void prof_sampler_start();
// Joins the sampler and writes the last counts.
void prof_sampler_stop();
// Tags later samples; null or "" clears the label. Any thread.
void prof_sampler_label(const char* name);

namespace detail {

// Return addresses of a stopped or faulting thread, innermost first, from
// its program counter, link register and frame-pointer chain. Reads memory
// only through the fault-safe copy and allocates nothing.
size_t capture_stack(const CONTEXT& context, uint64_t* out, size_t max);

// Whether a thread stopped at `pc` sat in a system call.
bool pc_in_system_call(uint64_t pc);

// A frame of a folded line: "image!+0x<page>" or "unknown", with ';', ' '
// and '\n' turned into '_'.
std::string prof_frame_text(uint64_t address);

}  // namespace detail

}  // namespace zolt
