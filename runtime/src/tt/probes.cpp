/*
 * Puts the optional probe table of the running game behind plain functions. Each forwarder fetches
 * the table through game::info() and tests both the table and its slot before the call, so a game
 * with no table, or with few slots filled, still gives a defined answer: false, 0, the unchanged
 * context or an error text. The only state kept here is the atomic game base. Guest reads bypass
 * the table and let the operating system do the copy, so an unreadable page becomes a false return
 * instead of a fault.
 */
#include "tt/probes.h"

#include <atomic>

#include "core/game.h"
#include "core/log.h"
#include "kernel/ww.h"
#include "win/object.h"
#include "win/vm.h"

namespace zolt::tt {
namespace {

constexpr const char* kNoProbes = "the game has no probes for this step";

std::atomic<uint64_t> g_game_base{0x7100000000ull};

const game::GameProbes* probes() { return game::info().probes; }

// The constant false lets a forwarder return this call directly as its own result; the text is
// written only when the caller passed a string.
bool no_probes(std::string* error) {
  if (error) *error = kNoProbes;
  return false;
}

}  // namespace

// Zeroing clears the has_ flags, which marks those values as not read. The camera integers and
// extras get -1 afterwards, so an unset one differs from a real 0.
GameState fresh_game_state() {
  GameState s{};
  s.cam = s.cam_extra = s.orbit = -1;
  s.extra[0] = s.extra[1] = s.extra[2] = -1;
  return s;
}

void install_game_hooks() {
  const game::GameProbes* p = probes();
  if (p && p->install_hooks) {
    p->install_hooks();
    return;
  }
  const char* name = game::info().short_name;
  logf(LogLevel::warning, "tt", "frame source hook: the game (%s) has no probes, no game hooks are registered",
       name ? name : "");
}

bool read_state(GameState* state) {
  const game::GameProbes* p = probes();
  return p && p->read_state ? p->read_state(state) : false;
}

// With no probe the argument itself comes back, so the caller never gets a null it did not pass
// in.
Ctx* set_call_context(Ctx* ctx) {
  const game::GameProbes* p = probes();
  return p && p->set_call_context ? p->set_call_context(ctx) : ctx;
}

namespace detail {

int32_t loader_state(uint32_t* queued) {
  const game::GameProbes* p = probes();
  return p && p->loader_state ? p->loader_state(queued) : 0;
}

bool warp(Ctx* ctx, const uint8_t* world, const uint8_t* area) {
  const game::GameProbes* p = probes();
  return p && p->warp ? p->warp(ctx, world, area) : false;
}

bool grant(int64_t a, int32_t b, int32_t c) {
  const game::GameProbes* p = probes();
  return p && p->grant ? p->grant(a, b, c) : false;
}

bool give_item(int32_t item, int32_t count) {
  const game::GameProbes* p = probes();
  return p && p->give_item ? p->give_item(item, count) : false;
}

bool call_guest(Ctx* ctx, uint64_t address, const std::string& args, uint64_t* out, std::string* error) {
  const game::GameProbes* p = probes();
  return p && p->call_guest ? p->call_guest(ctx, address, args, out, error) : no_probes(error);
}

bool dump_objects(const std::string& a, const std::string& b, std::string* error) {
  const game::GameProbes* p = probes();
  return p && p->dump_objects ? p->dump_objects(a, b, error) : no_probes(error);
}

bool probe_positions(Ctx* ctx, const std::string& a, const std::string& b, std::string* error) {
  const game::GameProbes* p = probes();
  return p && p->probe_positions ? p->probe_positions(ctx, a, b, error) : no_probes(error);
}

bool cast_rays(Ctx* ctx, const std::string& a, const std::string& b, std::string* error) {
  const game::GameProbes* p = probes();
  return p && p->cast_rays ? p->cast_rays(ctx, a, b, error) : no_probes(error);
}

bool watch_start(Ctx* ctx, int32_t arg) {
  const game::GameProbes* p = probes();
  return p && p->watch_start ? p->watch_start(ctx, arg) : false;
}

void watch_stop() {
  const game::GameProbes* p = probes();
  if (p && p->watch_stop) p->watch_stop();
}

void watch_flush(uint64_t frame) {
  const game::GameProbes* p = probes();
  if (p && p->watch_flush) p->watch_flush(frame);
}

// Relaxed order is enough because the base is a single value and publishes no other data.
uint64_t game_base() { return g_game_base.load(std::memory_order_relaxed); }
void set_game_base(uint64_t base) { g_game_base.store(base, std::memory_order_relaxed); }

// A short copy counts as failure, so the contents of out may be used only after true. The scope
// object lives until the return and so spans the whole copy.
bool read_mem(uint64_t address, void* out, size_t n) {
  if (address < 0x10000) return false;
  mem::ww::OsReadScope scope(reinterpret_cast<const void*>(address), n);
  SIZE_T done = 0;
  return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, n, &done) && done == n;
}

}  // namespace detail
}  // namespace zolt::tt
