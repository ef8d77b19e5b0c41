// Completion of the host decoders reaches the game through the game's own
// nn::os events: the submission-ready system event in each decoder and the
// sync-point events armed with the handles of acquired output buffers.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ctx.h"

namespace zolt::media::vcodec {

struct Decoder;

// The high word of a sync handle's first word when this replacement made it.
inline constexpr uint32_t kDecoderMarker = 0x5A56534Eu;

// After every decoder change: statistics, the sync points reached (with
// `progress`) and the submission-ready signal owed. Takes no lock on entry.
void after_change(Ctx* ctx, Decoder& d, bool progress);
// Removes and answers the armed events of decoder `id` whose serial is at
// most `reached`.
std::vector<uint64_t> take_reached(uint32_t id, uint64_t reached);
// Game event calls on the calling thread's context.
void signal_event(Ctx* ctx, uint64_t event);
void destroy_system_event(Ctx* ctx, uint64_t event);

// Handlers.
void sp_create(Ctx* ctx);
void sp_destroy(Ctx* ctx);
void sp_cancel(Ctx* ctx);
void sp_request(Ctx* ctx);
void sp_holder(Ctx* ctx);
void sp_trywait(Ctx* ctx);
void gs_trywait(Ctx* ctx);
void submission_event(Ctx* ctx);

namespace detail {
// Tests: look the game's event functions up again on the next use.
void reset_event_functions_for_test();
size_t armed_count_for_test();
}  // namespace detail

}  // namespace zolt::media::vcodec
