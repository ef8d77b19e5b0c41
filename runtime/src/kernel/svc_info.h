// The information calls: what the game asks about its process (memory
// figures, region layout, ids, entropy, CPU time, resource limits).
#pragma once

#include <cstdint>

#include "core/ctx.h"

namespace zolt {

// The modules' sizes + 64 MiB + the SVC heap size.
uint64_t svc_used_memory();
// A host thread's CPU time in guest counter ticks; 0 for null or on failure.
uint64_t thread_cpu_ticks(void* host_thread);
// GetInfo type 11's seed, fixed at first use.
uint64_t entropy_seed();

// What the information calls answer from the title's profile, which the
// services keep; installed at start. Until then both answer 0 ([process]
// system_resource_size still counts).
struct TitleAnswers {
  uint64_t (*system_resource_size)() = nullptr;
  uint64_t (*program_id)() = nullptr;
};
void svc_set_title_answers(const TitleAnswers& answers);

void svc_get_info(Ctx* ctx);
void svc_get_system_info(Ctx* ctx);
void svc_get_resource_limit_limit_value(Ctx* ctx);
void svc_get_resource_limit_current_value(Ctx* ctx);
void svc_get_resource_limit_peak_value(Ctx* ctx);
void svc_get_process_id(Ctx* ctx);
void svc_get_thread_id(Ctx* ctx);
void svc_get_process_info(Ctx* ctx);

}  // namespace zolt
