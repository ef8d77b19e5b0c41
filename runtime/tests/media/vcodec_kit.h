// What the video-codec tests share: a newer-console game that calls the
// routed imports through their thunks with the argument layouts of their
// mangled signatures, a fake nn::os module whose exported lifted event
// functions record every call per object, clips made by libvpx's encoder,
// and the tests' own reference conversions.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/ctx.h"

namespace vtest {

// Rows of the routing table (1-based, as registered).
enum Row : int {
  kMakePref = 1, kMakePrefCompat, kCalcPool, kInitPool, kFiniPool, kReadNv12, kReadRgba, kNativeHandle,
  kCalcWork9, kInitVp9Tm, kInitVp9Rm, kInitVp9Rm2, kFinalize9, kRegister9, kStart9, kStop9, kFlush9,
  kSubmissionEvent9, kSubmit9, kAcquire9, kRelease9, kProps9, kPropsCs9, kCalcWork8, kInitVp8Tm, kInitVp8Rm,
  kInitVp8Rm2, kFinalize8, kRegister8, kStart8, kStop8, kFlush8, kSubmissionEvent8, kSubmit8, kAcquire8,
  kRelease8, kProps8, kPropsCs8, kInitH264a, kInitH264b, kInitAv1a, kInitAv1b, kSpCreate, kSpDestroy,
  kSpCancel, kSpRequest, kSpHolder, kSpTryWait, kGsTryWait
};

const char* row_name(int row);

// Registers a newer-console descriptor named `short_name` (once) and
// installs the replacement with the settings already in the config.
bool install(const char* short_name = "brv");

// Calls the routed import of `row` through its thunk on a fresh context:
// `args` in x0.., `stack` as the stack words, `x8` as the indirect result
// address. Answers x0. Any thread.
uint64_t call(int row, std::initializer_list<uint64_t> args, std::initializer_list<uint64_t> stack = {},
              uint64_t x8 = 0);

template <typename T>
uint64_t a(T* p) {
  return reinterpret_cast<uint64_t>(p);
}

// The game's nn::os event functions as a loaded module of lifted code.
// Every call is recorded as (function, object).
struct OsCall {
  std::string fn;  // "Initialize", "Signal", "Clear", "Finalize", "TryWait", "Holder",
                   // "CreateSystem", "SignalSystem", "DestroySystem"
  uint64_t object;
};
class FakeOs {
 public:
  // Loads the module once per process; later calls clear the record.
  static FakeOs& get();
  std::vector<OsCall> calls() const;
  size_t count(const std::string& fn, uint64_t object) const;
  bool signalled(uint64_t event) const;
  void clear();
  void record(const char* fn, uint64_t object);
  void set_signalled(uint64_t event, bool on);
  // Runs inside every Signal and SignalSystem call, as a game thread woken
  // at once would; null for none.
  void (*on_signal)(uint64_t object) = nullptr;
  // Runs inside CreateSystemEvent before it makes the event, as another
  // game thread would meanwhile; null for none.
  void (*on_create_system)(uint64_t object) = nullptr;

 private:
  mutable std::mutex lock_;
  std::vector<OsCall> calls_;
  std::map<uint64_t, bool> signalled_;
};

// A guest record of the game (decoder, pool, event): zeroed, 16-aligned.
struct alignas(16) Record {
  uint8_t bytes[256] = {};
};

// A clip made by libvpx's encoder: one packet per frame.
struct Clip {
  int codec = 9;
  uint32_t width = 0, height = 0;
  std::vector<std::vector<uint8_t>> packets;
};
// `frames` frames of a gradient that moves by one step per frame.
Clip encode(int codec, uint32_t width, uint32_t height, int frames, int first = 0);

// NV12 as the tests expect it: libvpx's own decode of the packets (one
// thread), each picture's planar output interleaved by the test, at
// (w+1)&~1 x (h+1)&~1 with the extra column and row zero.
struct Nv12 {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> bytes;
};
std::vector<Nv12> reference_decode(int codec, const std::vector<std::vector<uint8_t>>& packets);

// Limited-range BT.709 in double precision, rounded.
void bt709(int y, int u, int v, uint8_t rgb[3]);

// A decoder with `buffers` output buffers, each with a pool made from a
// preference of pw x ph; started and with its submission-ready event made.
struct Session {
  int codec;
  Record decoder;
  std::vector<Record> pools;
  Record pref;
  uint64_t event = 0;

  Session(int codec, uint16_t pw, uint16_t ph, int buffers);
  ~Session();
  // Submits one packet (null: none) with `pts`; answers the out word.
  void submit(const std::vector<uint8_t>* packet, int64_t pts, bool eos = false);
  // Acquires a buffer: its index and handle words.
  uint32_t acquire(uint64_t handle[2]);
  void release(uint32_t index);
  struct Props {
    uint16_t w[4];
    int64_t pts;
    uint8_t eos;
  };
  Props props(uint32_t index, bool with_colour_space = false);
  // The whole picture of buffer `index` as NV12 of w x h.
  std::vector<uint8_t> read(uint32_t index, uint32_t w, uint32_t h);
  void finalize();

  int row(int vp9_row) const;
};

}  // namespace vtest
