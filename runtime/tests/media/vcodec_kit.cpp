/*
 * Plays the part of the game for the video-codec tests and makes the data they compare against.
 * call() fills a fresh context and dispatches to a routed import, and Session chains such calls
 * into the life of one decoder. FakeOs loads a small ELF module and binds its symbols to host
 * functions that write to one locked log, which the whole process shares and get() wipes. encode()
 * makes packets with libvpx, and reference_decode() turns the same packets into the expected NV12
 * without going through the routed imports.
 */
#include "vcodec_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include "core/dispatch.h"
#include "core/game.h"
#include "core/replace.h"
#include "fixtures/elf_writer.h"
#include "guest/kit.h"
#include "kernel/loader.h"
#include "media/movies.h"
#include "media/video_codec/install.h"

namespace vtest {
namespace {

namespace fe = fixtures::elf;

constexpr uint64_t kOsBase = 0x7600000000ull;

struct FnRow {
  const char* symbol;
  const char* fn;
  LiftedFn lifted;
};

// The lifted functions receive only a Ctx, so they find the recorder through this pointer.
// FakeOs::get() sets it before it registers them.
FakeOs* g_os = nullptr;

template <int I>
void lifted_event_fn(Ctx* ctx);

// The row index is also the template argument of lifted_event_fn, the index into kLifted and the
// symbol's slot in the module. The function body tests literal indices, so moving a row means
// changing those tests too.
const char* const kOsSymbols[9][2] = {
    {"_ZN2nn2os15InitializeEventEPNS0_9EventTypeEbNS0_14EventClearModeE", "Initialize"},
    {"_ZN2nn2os11SignalEventEPNS0_9EventTypeE", "Signal"},
    {"_ZN2nn2os10ClearEventEPNS0_9EventTypeE", "Clear"},
    {"_ZN2nn2os13FinalizeEventEPNS0_9EventTypeE", "Finalize"},
    {"_ZN2nn2os12TryWaitEventEPNS0_9EventTypeE", "TryWait"},
    {"_ZN2nn2os25InitializeMultiWaitHolderEPNS0_19MultiWaitHolderTypeEPNS0_9EventTypeE", "Holder"},
    {"_ZN2nn2os17CreateSystemEventEPNS0_15SystemEventTypeENS0_14EventClearModeEb", "CreateSystem"},
    {"_ZN2nn2os17SignalSystemEventEPNS0_15SystemEventTypeE", "SignalSystem"},
    {"_ZN2nn2os18DestroySystemEventEPNS0_15SystemEventTypeE", "DestroySystem"},
};

template <int I>
void lifted_event_fn(Ctx* ctx) {
  // The holder call has the holder in x0 and the event in x1. It is logged under the event, so a
  // test can ask which event was wrapped.
  const uint64_t object = I == 5 ? ctx->x[1] : ctx->x[0];
  // The hook runs before the record, so whatever it causes to be logged stands ahead of
  // "CreateSystem" in the log.
  if (I == 6 && g_os->on_create_system) g_os->on_create_system(object);
  g_os->record(kOsSymbols[I][1], object);
  // The flag is set before on_signal runs, so the hook already sees the event as signalled. Only
  // Signal sets it: a system event's signals show up in the log alone.
  if (I == 1) g_os->set_signalled(object, true);
  // record() and set_signalled() have dropped lock_ by now, so the hook may call back into this
  // object.
  if ((I == 1 || I == 7) && g_os->on_signal) g_os->on_signal(object);
  if (I == 0 || I == 2) g_os->set_signalled(object, false);
  // TryWait reports the flag and leaves it set. The other functions answer 0, which a caller of
  // CreateSystemEvent reads as success.
  ctx->x[0] = I == 4 ? (g_os->signalled(object) ? 1 : 0) : 0;
}

constexpr LiftedFn kLifted[9] = {lifted_event_fn<0>, lifted_event_fn<1>, lifted_event_fn<2>,
                                 lifted_event_fn<3>, lifted_event_fn<4>, lifted_event_fn<5>,
                                 lifted_event_fn<6>, lifted_event_fn<7>, lifted_event_fn<8>};

const zolt::game::GameDescriptor* descriptor(const char* short_name) {
  // One static descriptor serves each call, so the returned pointer stays valid, and a later call
  // rewrites the same object.
  static zolt::game::GameDescriptor d{};
  d.short_name = short_name;
  d.title = "test";
  d.guest_base = zolt::test::kMainBase;
  d.newer_console = 1;
  return &d;
}

}  // namespace

// Rows count from 1 and the table from 0, so row must be at least 1.
const char* row_name(int row) { return zolt::media::vcodec::routing_table()[size_t(row - 1)].name; }

bool install(const char* short_name) {
  zolt::game::set_current(descriptor(short_name));
  return zolt::media::install_video_codec_hle();
}

uint64_t call(int row, std::initializer_list<uint64_t> args, std::initializer_list<uint64_t> stack, uint64_t x8) {
  // A local static is initialised once even when several threads make their first call together.
  // The default install is skipped when a test has already enabled the replacement.
  static const bool installed = zolt::media::video_codec_enabled() || install();
  EXPECT_TRUE(installed);
  // sp must be 16-aligned on AArch64. There is room for 32 stack words, and the ones not given
  // read as zero.
  alignas(16) uint64_t words[32] = {};
  Ctx c = zolt::test::make_ctx();
  int i = 0;
  for (uint64_t v : args) c.x[i++] = v;
  i = 0;
  for (uint64_t v : stack) words[i++] = v;
  c.x[8] = x8;
  c.sp = reinterpret_cast<uint64_t>(words);
  c.cur_import = row_name(row);
  zolt::dispatch_call(&c, zolt::hle_address(row_name(row)));
  return c.x[0];
}

FakeOs& FakeOs::get() {
  // The object is never deleted, so g_os and the registered functions stay usable until the
  // process ends.
  static FakeOs* os = [] {
    auto* o = new FakeOs;
    g_os = o;
    fe::Module m;
    // Symbols lie 0x10 apart: Signal, index 1, is at offset 0x10 and Clear at 0x20. The
    // registration below must use the same spacing.
    for (int i = 0; i < 9; ++i) m.symbols.push_back(fe::Sym{kOsSymbols[i][0], uint64_t(0x10 * i), 0x10});
    const fixtures::Bytes elf = fe::write(m);
    std::string error;
    zolt::Module* module = zolt::module_load_memory(elf.data(), elf.size(), {"nnSdk", kOsBase, 0x40000000}, &error);
    EXPECT_NE(module, nullptr) << error;
    for (int i = 0; i < 9; ++i) zolt::fn_register(kOsBase + 0x10 * i, kLifted[i]);
    return o;
  }();
  // Log, flags and hooks all start afresh here, so a test sets its hooks after get(), and another
  // get() drops them.
  os->clear();
  os->on_signal = nullptr;
  os->on_create_system = nullptr;
  return *os;
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on
// recording.
std::vector<OsCall> FakeOs::calls() const {
  std::lock_guard hold(lock_);
  return calls_;
}

size_t FakeOs::count(const std::string& fn, uint64_t object) const {
  std::lock_guard hold(lock_);
  size_t n = 0;
  for (const OsCall& c : calls_) n += c.fn == fn && c.object == object;
  return n;
}

bool FakeOs::signalled(uint64_t event) const {
  std::lock_guard hold(lock_);
  const auto it = signalled_.find(event);
  // An event that was never set or cleared counts as not signalled.
  return it != signalled_.end() && it->second;
}

void FakeOs::clear() {
  std::lock_guard hold(lock_);
  calls_.clear();
  signalled_.clear();
}

void FakeOs::record(const char* fn, uint64_t object) {
  std::lock_guard hold(lock_);
  calls_.push_back({fn, object});
}

void FakeOs::set_signalled(uint64_t event, bool on) {
  std::lock_guard hold(lock_);
  signalled_[event] = on;
}

Clip encode(int codec, uint32_t width, uint32_t height, int frames, int first) {
  Clip clip;
  clip.codec = codec;
  clip.width = width;
  clip.height = height;
  // 8 selects VP8 and any other value VP9.
  vpx_codec_iface_t* iface = codec == 8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
  vpx_codec_enc_cfg_t cfg;
  EXPECT_EQ(vpx_codec_enc_config_default(iface, &cfg, 0), VPX_CODEC_OK);
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = 800;
  // With no lag the encoder holds no frame back, so each encode call gives its packet at once and
  // the count at the end can be exact.
  cfg.g_lag_in_frames = 0;
  cfg.g_threads = 1;
  cfg.kf_max_dist = 1000;
  vpx_codec_ctx_t enc;
  EXPECT_EQ(vpx_codec_enc_init(&enc, iface, &cfg, 0), VPX_CODEC_OK);
  vpx_codec_control(&enc, VP8E_SET_CPUUSED, 8);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, width, height, 1);
  // Collects what the encoder has ready. The bytes are copied because libvpx owns the buffer and
  // may reuse it on the next call, and packets of other kinds are skipped.
  auto drain = [&] {
    vpx_codec_iter_t it = nullptr;
    while (const vpx_codec_cx_pkt_t* p = vpx_codec_get_cx_data(&enc, &it))
      if (p->kind == VPX_CODEC_CX_FRAME_PKT) {
        const auto* b = static_cast<const uint8_t*>(p->data.frame.buf);
        clip.packets.emplace_back(b, b + p->data.frame.sz);
      }
  };
  for (int f = first; f < first + frames; ++f) {
    // Luma stays within 16 to 215. The top left pixel is 16 in frame 0 and 20 in frame 1, so a
    // picture delivered out of turn differs from the expected one. Planes are indexed by stride,
    // which may exceed the width.
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x)
        img.planes[0][y * img.stride[0] + x] = static_cast<uint8_t>(16 + ((x * 3 + y * 2 + f * 4) % 200));
    // Chroma sizes round up, so an odd width or height still has its last sample filled.
    for (uint32_t y = 0; y < (height + 1) / 2; ++y)
      for (uint32_t x = 0; x < (width + 1) / 2; ++x) {
        img.planes[1][y * img.stride[1] + x] = static_cast<uint8_t>(64 + ((x * 4 + f * 2) % 128));
        img.planes[2][y * img.stride[2] + x] = static_cast<uint8_t>(64 + ((y * 4 + f * 3) % 128));
      }
    EXPECT_EQ(vpx_codec_encode(&enc, &img, f, 1, 0, VPX_DL_REALTIME), VPX_CODEC_OK);
    drain();
  }
  // A null image tells the encoder to flush. Anything it still held would be collected by the last
  // drain.
  vpx_codec_encode(&enc, nullptr, 0, 1, 0, VPX_DL_REALTIME);
  drain();
  vpx_img_free(&img);
  vpx_codec_destroy(&enc);
  EXPECT_EQ(clip.packets.size(), size_t(frames)) << "one packet per frame";
  return clip;
}

std::vector<Nv12> reference_decode(int codec, const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<Nv12> out;
  vpx_codec_ctx_t dec;
  vpx_codec_dec_cfg_t cfg{};
  cfg.threads = 1;
  EXPECT_EQ(vpx_codec_dec_init(&dec, codec == 8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx(), &cfg, 0), VPX_CODEC_OK);
  for (const auto& p : packets) {
    EXPECT_EQ(vpx_codec_decode(&dec, p.data(), unsigned(p.size()), nullptr, 0), VPX_CODEC_OK);
    vpx_codec_iter_t it = nullptr;
    while (const vpx_image_t* img = vpx_codec_get_frame(&dec, &it)) {
      Nv12 n;
      // Rounds up to even: a width of 5 becomes 6, and the sixth column keeps the zero from
      // assign().
      n.width = (img->d_w + 1) & ~1u;
      n.height = (img->d_h + 1) & ~1u;
      n.bytes.assign(size_t(n.width) * n.height * 3 / 2, 0);
      for (uint32_t y = 0; y < img->d_h; ++y)
        for (uint32_t x = 0; x < img->d_w; ++x) n.bytes[y * n.width + x] = img->planes[0][y * img->stride[0] + x];
      for (uint32_t y = 0; y < (img->d_h + 1) / 2; ++y)
        for (uint32_t x = 0; x < (img->d_w + 1) / 2; ++x) {
          // U goes to the even and V to the odd byte of each pair, after width * height bytes of
          // luma.
          n.bytes[n.width * n.height + y * n.width + 2 * x] = img->planes[1][y * img->stride[1] + x];
          n.bytes[n.width * n.height + y * n.width + 2 * x + 1] = img->planes[2][y * img->stride[2] + x];
        }
      out.push_back(std::move(n));
    }
  }
  vpx_codec_destroy(&dec);
  return out;
}

void bt709(int y, int u, int v, uint8_t rgb[3]) {
  // Y 16 to 235 is stretched to 0 to 255, and chroma is centred on 128: Y 235 gives 255/219 * 219
  // = 255.
  const double l = 255.0 / 219.0 * (y - 16), cb = (u - 128) * 255.0 / 224.0, cr = (v - 128) * 255.0 / 224.0;
  const double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
  const double r = l + 2 * (1 - kr) * cr;
  const double b = l + 2 * (1 - kb) * cb;
  // Green is what remains of luma once red and blue are taken out. It needs r and b before
  // clamping, so the clamp comes last.
  const double g = (l - kr * r - kb * b) / kg;
  for (int i = 0; i < 3; ++i) {
    const double c = i == 0 ? r : i == 1 ? g : b;
    rgb[i] = static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, c))));
  }
}

// pools gets its full size here and must not grow later, since the addresses of its records are
// handed to the calls below.
Session::Session(int codec_, uint16_t pw, uint16_t ph, int buffers) : codec(codec_), pools(size_t(buffers)) {
  call(kMakePref, {pw, ph, 0, 0}, {}, a(pref.bytes));
  call(row(kInitVp9Tm), {a(decoder.bytes), 0, 0, 0, 1920, 1088});
  for (int i = 0; i < buffers; ++i) {
    call(kInitPool, {a(pools[size_t(i)].bytes), 0, 0, a(pref.bytes), 1, 0});
    call(row(kRegister9), {a(decoder.bytes), uint64_t(i), a(pools[size_t(i)].bytes), 0});
  }
  // Start comes before the event is asked for, so a new session has already had one SignalSystem
  // on its event.
  call(row(kStart9), {a(decoder.bytes)});
  call(row(kSubmissionEvent9), {a(&event), a(decoder.bytes)});
}

Session::~Session() {
  // The decoder is finalized before the pools registered with it. A test may have called
  // finalize() itself, in which case this is a second call on the same record.
  finalize();
  for (Record& p : pools) call(kFiniPool, {a(p.bytes)});
}

int Session::row(int vp9_row) const {
  if (codec != 8) return vp9_row;
  // The VP8 rows repeat the VP9 ones 15 places on: kSubmit9 is 19 and kSubmit8 is 34. Only rows
  // from kCalcWork9 to kPropsCs9 may be passed, as shared ones such as kInitPool have no twin.
  return vp9_row == kCalcWork9 ? kCalcWork8 : vp9_row + (kInitVp8Tm - kInitVp9Tm);
}

void Session::submit(const std::vector<uint8_t>* packet, int64_t pts, bool eos) {
  // Starts nonzero, so the check for 0 also proves that the call wrote it.
  uint64_t out = 7;
  call(row(kSubmit9), {a(&out), a(decoder.bytes), packet ? a(packet->data()) : 0, packet ? packet->size() : 0,
                       uint64_t(pts), eos ? 1u : 0u});
  EXPECT_EQ(out, 0u);
}

uint32_t Session::acquire(uint64_t handle[2]) {
  // Stays 0xFFFF if the call writes no index.
  uint32_t index = 0xFFFF;
  call(row(kAcquire9), {a(&index), a(handle), a(decoder.bytes)});
  return index;
}

void Session::release(uint32_t index) { call(row(kRelease9), {a(decoder.bytes), index, 0, 0}); }

Session::Props Session::props(uint32_t index, bool with_colour_space) {
  Props p{};
  if (with_colour_space) {
    uint32_t cs = 9;
    // The extra colour-space pointer fills the eighth register, so the index moves from x7 to the
    // first stack word.
    call(row(kPropsCs9), {a(&p.w[0]), a(&p.w[1]), a(&p.w[2]), a(&p.w[3]), a(&cs), a(&p.pts), a(&p.eos),
                          a(decoder.bytes)},
         {index});
    EXPECT_EQ(cs, 0u);
  } else {
    call(row(kProps9), {a(&p.w[0]), a(&p.w[1]), a(&p.w[2]), a(&p.w[3]), a(&p.pts), a(&p.eos), a(decoder.bytes),
                        index});
  }
  return p;
}

std::vector<uint8_t> Session::read(uint32_t index, uint32_t w, uint32_t h) {
  // Bytes the read does not write keep 0xEE. For 64 x 48 the buffer is 3072 bytes of luma followed
  // by 1536 of chroma.
  std::vector<uint8_t> out(size_t(w) * h * 3 / 2, 0xEE);
  uint8_t* chroma = out.data() + size_t(w) * h;
  call(kReadNv12, {a(pools[index].bytes), index, 0, 0, w, h, a(out.data()), w},
       {uint64_t(w) * h, a(chroma), w, uint64_t(w) * h / 2});
  return out;
}

void Session::finalize() { call(row(kFinalize9), {a(decoder.bytes)}); }

}  // namespace vtest
