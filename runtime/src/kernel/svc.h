// Supervisor-call dispatch: every svc instruction of the game lands in
// guest_svc, which comes here. A table of 256 handlers filled once at
// start-up by the handler groups, per-number call counters, the hooks run
// before each call, optional wait-site statistics, and the answer and log
// for numbers without a handler.
//
// Handlers take the calling thread's context, read their arguments from
// x0 upward and leave the result code, zero-extended, in x0 and further
// outputs in x1 and x2.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace zolt {

using SvcHandler = void (*)(Ctx* ctx);

// What the first call of a number without a handler looked like.
struct SvcUnknownRecord {
  uint32_t number = 0;
  uint64_t count = 0;
  uint64_t x[8] = {};
  uint64_t lr = 0;
  uint64_t cur_fn = 0;
  uint64_t pc = 0;  // 0 from guest_svc
};

// Numbers above 255 are ignored.
void svc_register(uint32_t number, SvcHandler handler);
// Once per process: registers every group and installs the dispatcher
// behind guest_svc.
void svc_init();
// Runs before every supervisor call; null removes it.
void svc_set_busy_hook(void (*hook)());
// The whole runtime's end-of-run summary, installed at start; until then
// the summary is this layer's part.
void svc_set_run_summary(std::string (*summary)());
void svc_dispatch(Ctx* ctx, uint32_t number, uint64_t pc);
// The end-of-run line.
std::string svc_summary();

// The console's name of a supervisor call, or "?".
const char* svc_name(uint32_t number);
// Calls counted for a number (0 above 255).
uint64_t svc_call_count(uint32_t number);
std::vector<SvcUnknownRecord> svc_unknown_records();

// The handler groups.
void svc_register_memory_group();
void svc_register_info_group();
void svc_register_thread_group();
void svc_register_ipc_group();

// IPC.
void svc_connect_to_named_port(Ctx* ctx);
void svc_send_sync_request(Ctx* ctx);
void svc_send_sync_request_with_user_buffer(Ctx* ctx);

// Threads.
[[noreturn]] void svc_exit_process(Ctx* ctx);
// Ends the run as svcExitProcess does, with code 0: logs the calling thread,
// the guest caller chain from `ctx` (may be null) and the run summary, each
// line under `what`.
[[noreturn]] void exit_process(Ctx* ctx, const char* what);
void svc_create_thread(Ctx* ctx);
void svc_start_thread(Ctx* ctx);
[[noreturn]] void svc_exit_thread(Ctx* ctx);
void svc_sleep_thread(Ctx* ctx);
void svc_get_thread_priority(Ctx* ctx);
void svc_set_thread_priority(Ctx* ctx);
void svc_get_thread_core_mask(Ctx* ctx);
void svc_set_thread_core_mask(Ctx* ctx);
void svc_get_current_processor_number(Ctx* ctx);
void svc_get_system_tick(Ctx* ctx);
void svc_break(Ctx* ctx);
void svc_output_debug_string(Ctx* ctx);
[[noreturn]] void svc_return_from_exception(Ctx* ctx);
void svc_nop_ok(Ctx* ctx);
void svc_nop_void(Ctx* ctx);

// Events, handles, waits and arbitration.
void svc_signal_event(Ctx* ctx);
void svc_clear_event(Ctx* ctx);
void svc_close_handle(Ctx* ctx);
void svc_reset_signal(Ctx* ctx);
void svc_wait_synchronization(Ctx* ctx);
void svc_cancel_synchronization(Ctx* ctx);
void svc_arbitrate_lock(Ctx* ctx);
void svc_arbitrate_unlock(Ctx* ctx);
void svc_wait_pwk(Ctx* ctx);
void svc_signal_pwk(Ctx* ctx);
void svc_wait_for_address(Ctx* ctx);
void svc_signal_to_address(Ctx* ctx);
void svc_create_event(Ctx* ctx);

namespace detail {
// The installed run summary, else this layer's part.
std::string svc_run_summary();

// One entry of the current wait-site window ([diag] wait_sites).
struct SvcWaitSite {
  std::string thread;
  uint32_t number = 0;
  uint64_t site1 = 0, site2 = 0;
  uint64_t calls = 0, total_ns = 0, requested_ns = 0;
};
std::vector<SvcWaitSite> svc_wait_sites();
// The clock that times calls (null: the frame trace's), for tests.
void svc_set_call_clock(uint64_t (*now_ns)());
}  // namespace detail

}  // namespace zolt
