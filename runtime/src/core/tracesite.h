// Trace sites: guest addresses from [diag] trace_sites where each pass of a
// guest thread logs its registers and a few memory words, thinned so a hot
// site cannot flood the log. Sites only observe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

struct Ctx;

namespace zolt {

void trace_sites_install();

namespace detail {

// The mid-hook callback of one site; `user` is its hit counter.
int trace_site_hit(Ctx* ctx, uint64_t site, void* user);

// The word at a guest address as the trace line shows it: hexadecimal when
// it could be read, 0 outside the guest window or when not 8-aligned, and
// "unreadable" when nothing is mapped there.
std::string trace_word_text(uint64_t address);

}  // namespace detail

}  // namespace zolt
