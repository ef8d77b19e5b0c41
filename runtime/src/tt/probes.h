// What the harness learns of a game and can do to it: the game state read
// once per harness frame, the descriptor's table of optional probes, the
// forwarders that answer for a missing probe, and guarded guest reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct Ctx;

namespace zolt::tt {

struct GameState {
  uint8_t has_region;
  uint8_t has_pos;
  uint8_t has_igt;
  uint8_t has_hp;
  uint8_t world[16];
  uint8_t area[16];
  float pos[3];
  float vel[3];  // derived by the harness when has_phys is 0
  float yaw;
  float hp;
  double igt;
  uint32_t state;
  uint8_t has_phys;
  float spd;
  uint8_t has_cam;
  float pitch;
  int32_t cam;
  int32_t cam_extra;
  int32_t orbit;
  uint8_t has_cam_angles;
  float camyaw;
  float campitch;
  uint8_t has_extra;
  int32_t extra[3];
  uint8_t has_tod;
  float tod;  // hours
  uint8_t has_prog;
  int32_t prog;
};

// All zero but the camera integers and the extras, which read -1.
GameState fresh_game_state();

}  // namespace zolt::tt

namespace zolt::game {

// Every slot may be null; the reserved ones keep the later slots in place.
struct GameProbes {
  void (*install_hooks)() = nullptr;
  bool (*read_state)(tt::GameState* state) = nullptr;
  void* reserved2 = nullptr;
  void* reserved3 = nullptr;
  Ctx* (*set_call_context)(Ctx* ctx) = nullptr;
  void* reserved5 = nullptr;
  int32_t (*loader_state)(uint32_t* queued) = nullptr;
  bool (*warp)(Ctx* ctx, const uint8_t* world, const uint8_t* area) = nullptr;
  bool (*grant)(int64_t a, int32_t b, int32_t c) = nullptr;
  bool (*give_item)(int32_t item, int32_t count) = nullptr;
  bool (*call_guest)(Ctx* ctx, uint64_t address, const std::string& args, uint64_t* out, std::string* error) = nullptr;
  bool (*dump_objects)(const std::string& a, const std::string& b, std::string* error) = nullptr;
  bool (*probe_positions)(Ctx* ctx, const std::string& a, const std::string& b, std::string* error) = nullptr;
  bool (*cast_rays)(Ctx* ctx, const std::string& a, const std::string& b, std::string* error) = nullptr;
  bool (*watch_start)(Ctx* ctx, int32_t arg) = nullptr;
  void (*watch_stop)() = nullptr;
  void (*watch_flush)(uint64_t frame) = nullptr;
};

}  // namespace zolt::game

namespace zolt::tt {

// Forwarders to the registered game's probes.
void install_game_hooks();
bool read_state(GameState* state);
Ctx* set_call_context(Ctx* ctx);

namespace detail {

int32_t loader_state(uint32_t* queued);
bool warp(Ctx* ctx, const uint8_t* world, const uint8_t* area);
bool grant(int64_t a, int32_t b, int32_t c);
bool give_item(int32_t item, int32_t count);
bool call_guest(Ctx* ctx, uint64_t address, const std::string& args, uint64_t* out, std::string* error);
bool dump_objects(const std::string& a, const std::string& b, std::string* error);
bool probe_positions(Ctx* ctx, const std::string& a, const std::string& b, std::string* error);
bool cast_rays(Ctx* ctx, const std::string& a, const std::string& b, std::string* error);
bool watch_start(Ctx* ctx, int32_t arg);
void watch_stop();
void watch_flush(uint64_t frame);

// The base the probes add their offsets to; 0x7100000000 until set.
uint64_t game_base();
void set_game_base(uint64_t base);

// Copies n guest bytes without faulting; false below 0x10000 or when not
// every byte came back.
bool read_mem(uint64_t address, void* out, size_t n);

}  // namespace detail

namespace brv {
// This game's probes: read_state only.
const game::GameProbes* brv_game_probes();
}  // namespace brv

}  // namespace zolt::tt
