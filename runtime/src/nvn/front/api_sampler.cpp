// Sampler builders and samplers: the 48 state bytes live in the game's
// objects (at offset 8 of a builder, 0 of a sampler); the only host state is
// the set of initialised sampler addresses behind "nvn.samplers".
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "core/gauge.h"
#include "nvn/front/families.h"
#include "nvn/front/nvn_types.h"
#include "nvn/front/objects.h"
#include "nvn/gpu/sampler.h"
#include "nvn/front/thunk.h"

namespace zolt::nvn::front {
namespace {

namespace s = sampler_state;

// Tracks initialised samplers by address alone; it neither owns nor reads the game's objects.
struct LiveSamplers {
  std::mutex mutex;
  std::unordered_set<uint64_t> addresses;
  uint64_t gauge_id = 0;
  LiveSamplers() {
    addresses.max_load_factor(1.0f);
    // The callback captures this and takes the mutex itself, so the gauge must not be read by a
    // thread that already holds it. The object is a global and never moves, which keeps the
    // captured pointer valid.
    gauge_id = gauge_register("nvn.samplers", [this] {
      std::lock_guard hold(mutex);
      return static_cast<int64_t>(addresses.size());
    });
  }
  // Runs before the members are destroyed, so the gauge is unregistered while the mutex and set
  // its callback uses still exist.
  ~LiveSamplers() { gauge_unregister("nvn.samplers", gauge_id); }
} g_live;

// The state bytes of a builder or a sampler.
uint8_t* state(NVNsamplerBuilder* b) { return b ? b->bytes + s::kInBuilder : nullptr; }
// A null object gives a null state rather than a null pointer plus an offset; the helpers below
// test for that, so most entry points need no check of their own.
const uint8_t* state(const NVNsamplerBuilder* b) { return b ? b->bytes + s::kInBuilder : nullptr; }
const uint8_t* state(const NVNsampler* x) { return x ? x->bytes : nullptr; }

// Copies with memcpy because the state is a plain byte array, which mustn't be read through a
// pointer to float. Null state reads as zero.
template <class T>
T get(const uint8_t* st, size_t offset) {
  T v{};
  if (st) std::memcpy(&v, st + offset, sizeof v);
  return v;
}
// T decides how many bytes are written. Codes name uint8_t explicitly, since a deduced int32_t
// would write four bytes and overwrite the three codes after it.
template <class T>
void set(uint8_t* st, size_t offset, T v) {
  if (st) std::memcpy(st + offset, &v, sizeof v);
}
// Lets the game pass null for a result it doesn't want.
template <class T>
void out(T* p, T v) {
  if (p) *p = v;
}

// Null state decodes to an all-zero SamplerInfo, which is not the same as the builder defaults.
SamplerInfo decode_state(const uint8_t* st) {
  SamplerInfo i{};
  if (!st) return i;
  i.min_filter = st[s::kMinFilter];
  i.mag_filter = st[s::kMagFilter];
  i.wrap_s = st[s::kWrapS];
  i.wrap_t = st[s::kWrapT];
  i.wrap_r = st[s::kWrapR];
  i.min_lod = get<float>(st, s::kMinLod);
  i.max_lod = get<float>(st, s::kMaxLod);
  i.lod_bias = get<float>(st, s::kLodBias);
  i.lod_snap = get<float>(st, s::kLodSnap);
  i.compare_mode = st[s::kCompareMode];
  i.compare_func = st[s::kCompareFunc];
  // The 16 bytes are copied as raw bits; border_kind says whether they are floats, signed or
  // unsigned integers.
  std::memcpy(i.border, st + s::kBorder, 16);
  i.border_kind = st[s::kBorderKind];
  i.max_anisotropy = get<float>(st, s::kMaxAniso);
  i.reduction = st[s::kReduction];
  return i;
}

// --- builder ---------------------------------------------------------------

void nvnSamplerBuilderSetDevice(NVNsamplerBuilder* b, NVNdevice* device) {
  // The device pointer fills the 8 bytes in front of the state, so it is outside what SetDefaults
  // clears and what a sampler copies.
  if (b) std::memcpy(b->bytes, &device, 8);
}
NVNdevice* nvnSamplerBuilderGetDevice(const NVNsamplerBuilder* b) {
  NVNdevice* d = nullptr;
  if (b) std::memcpy(&d, b->bytes, 8);
  return d;
}

void nvnSamplerBuilderSetDefaults(NVNsamplerBuilder* b) {
  uint8_t* st = state(b);
  if (!st) return;
  // Clears first, so whatever isn't set below is zero: minimum LOD, bias, snap, compare mode,
  // border colour and kind, and reduction.
  std::memset(st, 0, s::kSize);
  st[s::kMinFilter] = 1;
  st[s::kMagFilter] = 1;
  st[s::kWrapS] = st[s::kWrapT] = st[s::kWrapR] = 7;
  st[s::kCompareFunc] = 2;
  // The explicit float keeps the stored width at four bytes whatever literal is written here.
  set<float>(st, s::kMaxLod, 1000.0f);
  set<float>(st, s::kMaxAniso, 1.0f);
}

// Codes are kept as single bytes without a range check: 1 reads back as 1, but 257 would also read
// back as 1 and -1 as 255.
void nvnSamplerBuilderSetMinMagFilter(NVNsamplerBuilder* b, int32_t min, int32_t mag) {
  set<uint8_t>(state(b), s::kMinFilter, static_cast<uint8_t>(min));
  set<uint8_t>(state(b), s::kMagFilter, static_cast<uint8_t>(mag));
}
void nvnSamplerBuilderSetWrapMode(NVNsamplerBuilder* b, int32_t ws, int32_t wt, int32_t wr) {
  set<uint8_t>(state(b), s::kWrapS, static_cast<uint8_t>(ws));
  set<uint8_t>(state(b), s::kWrapT, static_cast<uint8_t>(wt));
  set<uint8_t>(state(b), s::kWrapR, static_cast<uint8_t>(wr));
}
void nvnSamplerBuilderSetLodClamp(NVNsamplerBuilder* b, float min, float max) {
  set(state(b), s::kMinLod, min);
  set(state(b), s::kMaxLod, max);
}
// Here T is deduced from the float argument, so four bytes are written; changing the parameter's
// type would change the stored layout.
void nvnSamplerBuilderSetLodBias(NVNsamplerBuilder* b, float bias) { set(state(b), s::kLodBias, bias); }
void nvnSamplerBuilderSetCompare(NVNsamplerBuilder* b, int32_t mode, int32_t func) {
  set<uint8_t>(state(b), s::kCompareMode, static_cast<uint8_t>(mode));
  set<uint8_t>(state(b), s::kCompareFunc, static_cast<uint8_t>(func));
}
// Colour and kind change together or not at all; a null colour leaves the earlier border in place.
// Kind is 0 for float, 1 for signed and 2 for unsigned components.
void set_border(NVNsamplerBuilder* b, const void* color, uint8_t kind) {
  uint8_t* st = state(b);
  if (!st || !color) return;
  std::memcpy(st + s::kBorder, color, 16);
  st[s::kBorderKind] = kind;
}
void nvnSamplerBuilderSetBorderColor(NVNsamplerBuilder* b, const float* c) { set_border(b, c, 0); }
void nvnSamplerBuilderSetBorderColori(NVNsamplerBuilder* b, const int32_t* c) { set_border(b, c, 1); }
void nvnSamplerBuilderSetBorderColorui(NVNsamplerBuilder* b, const uint32_t* c) { set_border(b, c, 2); }
void nvnSamplerBuilderSetMaxAnisotropy(NVNsamplerBuilder* b, float a) { set(state(b), s::kMaxAniso, a); }
void nvnSamplerBuilderSetReductionFilter(NVNsamplerBuilder* b, int32_t f) {
  set<uint8_t>(state(b), s::kReduction, static_cast<uint8_t>(f));
}
void nvnSamplerBuilderSetLodSnap(NVNsamplerBuilder* b, float snap) { set(state(b), s::kLodSnap, snap); }

// Getters shared by builders and samplers, on the state bytes.
void min_mag(const uint8_t* st, int32_t* min, int32_t* mag) {
  // The braces widen the byte to int32_t so that both arguments of out deduce the same T. With
  // null state the results are written as 0.
  out(min, int32_t{get<uint8_t>(st, s::kMinFilter)});
  out(mag, int32_t{get<uint8_t>(st, s::kMagFilter)});
}
void wrap(const uint8_t* st, int32_t* ws, int32_t* wt, int32_t* wr) {
  out(ws, int32_t{get<uint8_t>(st, s::kWrapS)});
  out(wt, int32_t{get<uint8_t>(st, s::kWrapT)});
  out(wr, int32_t{get<uint8_t>(st, s::kWrapR)});
}
void lod_clamp(const uint8_t* st, float* min, float* max) {
  out(min, get<float>(st, s::kMinLod));
  out(max, get<float>(st, s::kMaxLod));
}
void compare(const uint8_t* st, int32_t* mode, int32_t* func) {
  out(mode, int32_t{get<uint8_t>(st, s::kCompareMode)});
  out(func, int32_t{get<uint8_t>(st, s::kCompareFunc)});
}
// Copies raw bits without looking at the kind: a component set as 1.0f reads back as 1065353216
// through an integer getter. Unlike the other getters, null state leaves the caller's colour
// untouched.
void border(const uint8_t* st, void* color) {
  if (st && color) std::memcpy(color, st + s::kBorder, 16);
}

void nvnSamplerBuilderGetMinMagFilter(const NVNsamplerBuilder* b, int32_t* min, int32_t* mag) {
  min_mag(state(b), min, mag);
}
void nvnSamplerBuilderGetWrapMode(const NVNsamplerBuilder* b, int32_t* ws, int32_t* wt, int32_t* wr) {
  wrap(state(b), ws, wt, wr);
}
void nvnSamplerBuilderGetLodClamp(const NVNsamplerBuilder* b, float* min, float* max) {
  lod_clamp(state(b), min, max);
}
// A null builder gives 0, as in the other getters that return their value directly.
float nvnSamplerBuilderGetLodBias(const NVNsamplerBuilder* b) { return get<float>(state(b), s::kLodBias); }
void nvnSamplerBuilderGetCompare(const NVNsamplerBuilder* b, int32_t* mode, int32_t* func) {
  compare(state(b), mode, func);
}
void nvnSamplerBuilderGetBorderColor(const NVNsamplerBuilder* b, float* c) { border(state(b), c); }
void nvnSamplerBuilderGetBorderColori(const NVNsamplerBuilder* b, int32_t* c) { border(state(b), c); }
void nvnSamplerBuilderGetBorderColorui(const NVNsamplerBuilder* b, uint32_t* c) { border(state(b), c); }
float nvnSamplerBuilderGetMaxAnisotropy(const NVNsamplerBuilder* b) { return get<float>(state(b), s::kMaxAniso); }
int32_t nvnSamplerBuilderGetReductionFilter(const NVNsamplerBuilder* b) {
  return get<uint8_t>(state(b), s::kReduction);
}
float nvnSamplerBuilderGetLodSnap(const NVNsamplerBuilder* b) { return get<float>(state(b), s::kLodSnap); }

// --- sampler ---------------------------------------------------------------

int32_t nvnSamplerInitialize(NVNsampler* x, const NVNsamplerBuilder* b) {
  if (!x || !b) return 0;
  // Takes a copy of the state, without the builder's device pointer, so later changes to the
  // builder don't reach this sampler.
  std::memcpy(x->bytes, state(b), s::kSize);
  std::lock_guard hold(g_live.mutex);
  // A set, so initialising the same address again counts once, and one finalize takes it off
  // again.
  g_live.addresses.insert(reinterpret_cast<uint64_t>(x));
  return 1;
}

// Erasing an address that isn't in the set does nothing, so null or a repeated finalize leaves the
// count alone. The sampler's bytes stay as they are.
void nvnSamplerFinalize(NVNsampler* x) {
  std::lock_guard hold(g_live.mutex);
  g_live.addresses.erase(reinterpret_cast<uint64_t>(x));
}

// The label is dropped; samplers have no host object to hold it.
void nvnSamplerSetDebugLabel(NVNsampler*, const char*) {}

void nvnSamplerGetMinMagFilter(const NVNsampler* x, int32_t* min, int32_t* mag) { min_mag(state(x), min, mag); }
void nvnSamplerGetWrapMode(const NVNsampler* x, int32_t* ws, int32_t* wt, int32_t* wr) {
  wrap(state(x), ws, wt, wr);
}
void nvnSamplerGetLodClamp(const NVNsampler* x, float* min, float* max) { lod_clamp(state(x), min, max); }
float nvnSamplerGetLodBias(const NVNsampler* x) { return get<float>(state(x), s::kLodBias); }
void nvnSamplerGetCompare(const NVNsampler* x, int32_t* mode, int32_t* func) { compare(state(x), mode, func); }
void nvnSamplerGetBorderColor(const NVNsampler* x, float* c) { border(state(x), c); }
void nvnSamplerGetBorderColori(const NVNsampler* x, int32_t* c) { border(state(x), c); }
void nvnSamplerGetBorderColorui(const NVNsampler* x, uint32_t* c) { border(state(x), c); }
float nvnSamplerGetMaxAnisotropy(const NVNsampler* x) { return get<float>(state(x), s::kMaxAniso); }
int32_t nvnSamplerGetReductionFilter(const NVNsampler* x) { return get<uint8_t>(state(x), s::kReduction); }

// Compares bits, not values: 0.0f and -0.0f in a float field count as different, and so do equal
// colour bits stored with different kinds. A null on either side gives 0, even when both are null.
int32_t nvnSamplerCompare(const NVNsampler* a, const NVNsampler* b) {
  if (!a || !b) return 0;
  // Bytes 0-7 (codes), then the words up to the kind, the kind, the snap;
  // the three zero bytes after the kind are not part of the state.
  return std::memcmp(a->bytes, b->bytes, s::kBorderKind + 1) == 0 &&
                 std::memcmp(a->bytes + s::kLodSnap, b->bytes + s::kLodSnap, 4) == 0
             ? 1
             : 0;
}

// The same 0 for each sampler, so the result can't tell two of them apart.
uint64_t nvnSamplerGetDebugID(const NVNsampler*) { return 0; }

}  // namespace

// Both overloads give the same SamplerInfo for the same settings; only the place of the state
// differs, offset 8 in a builder and 0 in a sampler.
SamplerInfo decode(const NVNsamplerBuilder* builder) { return decode_state(state(builder)); }
SamplerInfo decode(const NVNsampler* sampler) { return decode_state(state(sampler)); }

// The entry points sit in an unnamed namespace and can't be named from another source file, so a
// new one has to be listed here to be reached.
void register_api_sampler() {
  NVN_REGISTER(nvnSamplerBuilderSetDevice);
  NVN_REGISTER(nvnSamplerBuilderGetDevice);
  NVN_REGISTER(nvnSamplerBuilderSetDefaults);
  NVN_REGISTER(nvnSamplerBuilderSetMinMagFilter);
  NVN_REGISTER(nvnSamplerBuilderSetWrapMode);
  NVN_REGISTER(nvnSamplerBuilderSetLodClamp);
  NVN_REGISTER(nvnSamplerBuilderSetLodBias);
  NVN_REGISTER(nvnSamplerBuilderSetCompare);
  NVN_REGISTER(nvnSamplerBuilderSetBorderColor);
  NVN_REGISTER(nvnSamplerBuilderSetBorderColori);
  NVN_REGISTER(nvnSamplerBuilderSetBorderColorui);
  NVN_REGISTER(nvnSamplerBuilderSetMaxAnisotropy);
  NVN_REGISTER(nvnSamplerBuilderSetReductionFilter);
  NVN_REGISTER(nvnSamplerBuilderSetLodSnap);
  NVN_REGISTER(nvnSamplerBuilderGetMinMagFilter);
  NVN_REGISTER(nvnSamplerBuilderGetWrapMode);
  NVN_REGISTER(nvnSamplerBuilderGetLodClamp);
  NVN_REGISTER(nvnSamplerBuilderGetLodBias);
  NVN_REGISTER(nvnSamplerBuilderGetCompare);
  NVN_REGISTER(nvnSamplerBuilderGetBorderColor);
  NVN_REGISTER(nvnSamplerBuilderGetBorderColori);
  NVN_REGISTER(nvnSamplerBuilderGetBorderColorui);
  NVN_REGISTER(nvnSamplerBuilderGetMaxAnisotropy);
  NVN_REGISTER(nvnSamplerBuilderGetReductionFilter);
  NVN_REGISTER(nvnSamplerBuilderGetLodSnap);
  NVN_REGISTER(nvnSamplerInitialize);
  NVN_REGISTER(nvnSamplerFinalize);
  NVN_REGISTER(nvnSamplerSetDebugLabel);
  NVN_REGISTER(nvnSamplerGetMinMagFilter);
  NVN_REGISTER(nvnSamplerGetWrapMode);
  NVN_REGISTER(nvnSamplerGetLodClamp);
  NVN_REGISTER(nvnSamplerGetLodBias);
  NVN_REGISTER(nvnSamplerGetCompare);
  NVN_REGISTER(nvnSamplerGetBorderColor);
  NVN_REGISTER(nvnSamplerGetBorderColori);
  NVN_REGISTER(nvnSamplerGetBorderColorui);
  NVN_REGISTER(nvnSamplerGetMaxAnisotropy);
  NVN_REGISTER(nvnSamplerGetReductionFilter);
  NVN_REGISTER(nvnSamplerCompare);
  NVN_REGISTER(nvnSamplerGetDebugID);
}

}  // namespace zolt::nvn::front
