/*
 * Rewrites SPIR-V fragment shaders that tone-map, so that their colour output can rise above 1.0
 * on an HDR display. One rewrite recognises a curve shader by its two 3D lookups and scales the
 * stored result; the other recognises a shader by its three lookup-scaling Fma and scales the
 * output at the entry function's returns. Both match the instruction pattern first, then copy the
 * module with new instructions spliced in, and answer false when the pattern is absent.
 * hdr_tonemap_variant makes the module for the current HDR state, while hdr_is_tonemap only asks
 * whether one could be made and remembers the answer by key.
 */
#include "gfx/tonemap_variant.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/log.h"
#include "gfx/extras_state.h"

namespace zolt::gfx {
namespace {

constexpr const char* kTonemapVariantTag = "hdr";
// The first word of a SPIR-V module in host byte order; a byte-swapped module does not match and
// is refused.
constexpr uint32_t kMagic = 0x07230203;
constexpr size_t kCurveLimitBytes = 65536;

// Opcodes and operands these rewrites read or write.
enum : uint32_t {
  OpExtInstImport = 11,
  OpExtInst = 12,
  OpEntryPoint = 15,
  OpTypeInt = 21,
  OpTypeFloat = 22,
  OpTypeVector = 23,
  OpTypeImage = 25,
  OpTypeSampledImage = 27,
  OpTypePointer = 32,
  OpConstant = 43,
  OpFunction = 54,
  OpFunctionEnd = 56,
  OpVariable = 59,
  OpLoad = 61,
  OpStore = 62,
  OpAccessChain = 65,
  OpDecorate = 71,
  OpVectorShuffle = 79,
  OpCompositeConstruct = 80,
  OpImageSampleImplicitLod = 87,
  OpFSub = 131,
  OpFMul = 133,
  OpReturn = 253,
};
constexpr uint32_t kFragment = 4;
constexpr uint32_t kDim3D = 2;
constexpr uint32_t kOutput = 3;
constexpr uint32_t kPrivate = 6;
constexpr uint32_t kLocation = 30;
constexpr uint32_t kGlslFMax = 40;
constexpr uint32_t kGlslExp = 27;
constexpr uint32_t kGlslSmoothStep = 49;
constexpr uint32_t kGlslFma = 50;
// This and the offset are compared as bit patterns, so a constant differing in its last bit is not
// recognised.
constexpr uint32_t kLutScale = 0x40b1c71d;   // 5.5555558
constexpr uint32_t kLutOffset = 0x3d449774;  // 0.047996

using Words = std::vector<uint32_t>;

// `pos` is a word index into the module, and `count` includes the opcode word, so operands lie at
// pos + 1 up to pos + count - 1.
struct Inst {
  size_t pos;
  uint32_t op;
  uint32_t count;
};

// Every instruction from word 5; false for a word count of 0 or one that
// runs past the end.
bool list_instructions(const Words& w, std::vector<Inst>* out) {
  // Starts past the five header words. An instruction's first word holds its length in the high
  // half and its opcode in the low: 0x0004002b is a four-word OpConstant. Once this succeeds,
  // reads within an instruction's count stay inside the module, which is why later code checks
  // `count` before touching an operand.
  out->clear();
  for (size_t at = 5; at < w.size();) {
    const uint32_t count = w[at] >> 16;
    if (count == 0 || count > w.size() - at) return false;
    out->push_back({at, w[at] & 0xffffu, count});
    at += count;
  }
  return true;
}

bool names_glsl(const Words& w, const Inst& in) {
  if (in.count < 3) return false;
  static const char kName[] = "GLSL.std.450";
  const size_t bytes = (in.count - 2) * 4;
  // The name is 12 characters and a closing zero, so it needs 13 bytes; four words are the least
  // that hold it.
  if (bytes < sizeof kName) return false;
  return std::memcmp(&w[in.pos + 2], kName, sizeof kName) == 0;
}

uint32_t op_word(uint32_t count, uint32_t op) { return count << 16 | op; }

uint32_t float_bits(float f) { return std::bit_cast<uint32_t>(f); }

// The first value is the opcode and the length is worked out from the list: {OpStore, a, b} starts
// with 0x0003003e.
void emit(Words& out, std::initializer_list<uint32_t> words) {
  out.push_back(op_word(static_cast<uint32_t>(words.size()), *words.begin()));
  out.insert(out.end(), words.begin() + 1, words.end());
}

void copy_inst(Words& out, const Words& w, const Inst& in) {
  out.insert(out.end(), w.begin() + static_cast<std::ptrdiff_t>(in.pos),
             w.begin() + static_cast<std::ptrdiff_t>(in.pos + in.count));
}

// When set, it answers hdr_tonemap_variant before the HDR state is read; hdr_is_tonemap does not
// consult it.
std::atomic<bool (*)(const Words&, const char*, Words&)> g_tonemap_for_test{nullptr};

std::mutex g_logged_mutex;
std::unordered_set<std::string>* g_logged = nullptr;
// Looked up by the key as given, without making a string per lookup.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
std::mutex g_answers_mutex;
// Guarded by g_answers_mutex, made at the first question and not freed, so it outlives threads
// still asking at exit.
std::unordered_map<std::string, bool, KeyHash, std::equal_to<>>* g_answers = nullptr;

// The choice of variant for a module of this size; `lut` tells which one
// was made.
bool make_variant(const Words& words, float ratio, Words& out, bool* lut) {
  // The curve rewrite goes first and needs no ratio. A module above 64 KiB skips it and is tried
  // for the lookup-table rewrite alone.
  if (words.size() * 4 <= kCurveLimitBytes && spirv_hdr_tonemap(words, out)) {
    *lut = false;
    return true;
  }
  *lut = true;
  return spirv_hdr_tonemap_lut(words, ratio, out);
}

}  // namespace

bool spirv_hdr_tonemap(const Words& w, Words& out) {
  if (w.size() < 8 || w[0] != kMagic) return false;
  std::vector<Inst> insts;
  if (!list_instructions(w, &insts)) return false;

  // Filled only for the opcodes the matching below follows. Type and import instructions carry
  // their result id in word 1, the others in word 2 after the result type.
  std::unordered_map<uint32_t, size_t> by_id;  // result id -> index into insts
  uint32_t glsl = 0, f32 = 0, vec3 = 0, one = 0;
  bool fragment = false;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    const uint32_t* p = &w[in.pos];
    switch (in.op) {
      case OpExtInstImport:
      case OpTypeFloat:
      case OpTypeVector:
      case OpTypeImage:
      case OpTypeSampledImage:
        if (in.count >= 2) by_id[p[1]] = i;
        break;
      case OpExtInst:
      case OpConstant:
      case OpLoad:
      case OpVectorShuffle:
      case OpCompositeConstruct:
      case OpImageSampleImplicitLod:
      case OpFMul:
        if (in.count >= 3) by_id[p[2]] = i;
        break;
      default:
        break;
    }
    if (in.op == OpExtInstImport && glsl == 0 && names_glsl(w, in)) glsl = p[1];
    if (in.op == OpEntryPoint && in.count >= 3 && p[1] == kFragment) fragment = true;
    if (in.op == OpTypeFloat && in.count >= 3 && p[2] == 32 && f32 == 0) f32 = p[1];
  }
  if (glsl == 0 || !fragment || f32 == 0) return false;
  // A second pass, because the vector and the constant can be recognised only once the float
  // type's id is known.
  for (const Inst& in : insts) {
    const uint32_t* p = &w[in.pos];
    if (in.op == OpTypeVector && in.count >= 4 && p[2] == f32 && p[3] == 3 && vec3 == 0) vec3 = p[1];
    if (in.op == OpConstant && in.count >= 4 && p[1] == f32 && p[3] == float_bits(1.0f) && one == 0) one = p[2];
  }
  if (vec3 == 0) return false;

  // Answers null when the id is unknown or was made by another opcode, so each step of a chain
  // checks what it expects to find.
  auto find = [&](uint32_t id, uint32_t op) -> const Inst* {
    auto it = by_id.find(id);
    if (it == by_id.end() || insts[it->second].op != op) return nullptr;
    return &insts[it->second];
  };

  // The two 3D lookups, in order: {result, coordinate}.
  struct Sample {
    uint32_t result, coord;
  };
  std::vector<Sample> samples;
  for (const Inst& in : insts) {
    if (in.op != OpImageSampleImplicitLod || in.count < 5) continue;
    const uint32_t* p = &w[in.pos];
    // Follows the sampled image back through its load to the load's type, then to the image type,
    // whose word 3 is the dimension. A lookup that breaks the chain is passed over rather than
    // refusing the module.
    const Inst* load = find(p[3], OpLoad);
    if (!load || load->count < 4) continue;
    const Inst* sampled = find(w[load->pos + 1], OpTypeSampledImage);
    if (!sampled || sampled->count < 3) continue;
    const Inst* image = find(w[sampled->pos + 2], OpTypeImage);
    if (!image || image->count < 4 || w[image->pos + 3] != kDim3D) continue;
    samples.push_back({p[2], p[4]});
  }
  // Anything but exactly two 3D lookups means another kind of shader.
  if (samples.size() != 2) return false;

  // Six words mean three components. Each must be Fma(a, b, c), and `a` is the scene colour before
  // it was scaled into lookup coordinates.
  const Inst* coord = find(samples[0].coord, OpCompositeConstruct);
  if (!coord || coord->count != 6) return false;
  uint32_t scene[3];
  for (int c = 0; c < 3; ++c) {
    const Inst* fma = find(w[coord->pos + 3 + c], OpExtInst);
    if (!fma || fma->count != 8 || w[fma->pos + 3] != glsl || w[fma->pos + 4] != kGlslFma) return false;
    scene[c] = w[fma->pos + 5];
  }

  size_t shuffle_at = 0;
  uint32_t shuffled = 0;
  // Looks for the second lookup's result cut down to xyz; with several such shuffles the last one
  // counts.
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    if (in.op != OpVectorShuffle || in.count != 8) continue;
    const uint32_t* p = &w[in.pos];
    if (p[1] == vec3 && p[3] == samples[1].result && p[4] == samples[1].result && p[5] == 0 && p[6] == 1 &&
        p[7] == 2) {
      shuffle_at = i;
      shuffled = p[2];
    }
  }
  if (shuffled == 0) return false;
  size_t store_at = 0;
  // Takes the first store of the shuffled colour. Index 0 can mean "none" because the search
  // starts past the shuffle.
  for (size_t i = shuffle_at + 1; i < insts.size(); ++i) {
    if (insts[i].op == OpStore && insts[i].count >= 3 && w[insts[i].pos + 2] == shuffled) {
      store_at = i;
      break;
    }
  }
  if (store_at == 0) return false;

  // Word 3 is the id bound, above every id in use, so new ids start there. With a bound of 500 and
  // no 1.0 constant, `one` is 500, `mx` 501 to 503, `vec` 504, `product` 505, and the new bound is
  // 506.
  const uint32_t bound = w[3];
  uint32_t next = bound;
  const bool add_one = one == 0;
  if (add_one) one = next++;
  const uint32_t mx[3] = {next, next + 1, next + 2};
  const uint32_t vec = next + 3, product = next + 4;
  next += 5;

  out.clear();
  out.reserve(w.size() + 32);
  out.insert(out.end(), w.begin(), w.begin() + 5);
  out[3] = next;
  bool one_emitted = !add_one;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    // Constants must stand before the first function, so this is the last place a new one may go.
    if (!one_emitted && in.op == OpFunction) {
      emit(out, {OpConstant, f32, one, float_bits(1.0f)});
      one_emitted = true;
    }
    if (i == store_at) {
      // Multiplies the stored colour by max(scene, 1) per channel: a scene value of 3.0 turns 0.9
      // into 2.7, while one of 0.25 leaves its channel unchanged.
      for (int c = 0; c < 3; ++c) emit(out, {OpExtInst, f32, mx[c], glsl, kGlslFMax, scene[c], one});
      emit(out, {OpCompositeConstruct, vec3, vec, mx[0], mx[1], mx[2]});
      emit(out, {OpFMul, vec3, product, shuffled, vec});
      // Rebuilds the store with only the value replaced; the pointer and optional memory operands
      // carry over, so the length word stays right.
      const uint32_t* p = &w[in.pos];
      out.push_back(p[0]);
      out.push_back(p[1]);
      out.push_back(product);
      out.insert(out.end(), p + 3, p + in.count);
      continue;
    }
    copy_inst(out, w, in);
  }
  return one_emitted;
}

bool spirv_hdr_tonemap_lut(const Words& w, float ratio, Words& out) {
  // Written as a negated comparison so that NaN is refused too. The margin above 1 keeps
  // `headroom`, a divisor below, away from zero.
  if (!(ratio > 1.001f)) return false;
  if (w.size() < 8 || w[0] != kMagic) return false;
  std::vector<Inst> insts;
  if (!list_instructions(w, &insts)) return false;

  uint32_t glsl = 0, entry = 0, f32 = 0;
  size_t entry_at = 0;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    const uint32_t* p = &w[in.pos];
    if (in.op == OpExtInstImport && in.count >= 5 && glsl == 0 && names_glsl(w, in)) glsl = p[1];
    // Takes the first fragment entry point; its instruction index is kept because the interface
    // list may have to grow.
    if (in.op == OpEntryPoint && in.count > 2 && p[1] == kFragment && entry == 0) {
      entry = p[2];
      entry_at = i;
    }
    if (in.op == OpTypeFloat && in.count == 3 && p[2] == 32 && f32 == 0) f32 = p[1];
  }
  if (glsl == 0 || entry == 0 || f32 == 0) return false;

  uint32_t vec4 = 0, i32 = 0, scale = 0, offset = 0;
  for (const Inst& in : insts) {
    const uint32_t* p = &w[in.pos];
    if (in.op == OpTypeVector && in.count >= 4 && p[2] == f32 && p[3] == 4 && vec4 == 0) vec4 = p[1];
    if (in.op == OpTypeInt && in.count >= 4 && p[2] == 32 && p[3] == 1 && i32 == 0) i32 = p[1];
    if (in.op == OpConstant && in.count >= 4 && p[1] == f32) {
      if (p[3] == kLutScale && scale == 0) scale = p[2];
      if (p[3] == kLutOffset && offset == 0) offset = p[2];
    }
  }
  if (vec4 == 0 || i32 == 0 || scale == 0 || offset == 0) return false;

  // Collects what identifies the colour output: Location decorations, signed 32-bit constants, and
  // pointer types to Output vec4 and float.
  std::unordered_map<uint32_t, uint32_t> location, int_value;
  std::unordered_set<uint32_t> out_vec4_ptr, out_float_ptr;
  uint32_t out_float_type = 0;
  for (const Inst& in : insts) {
    const uint32_t* p = &w[in.pos];
    if (in.op == OpDecorate && in.count == 4 && p[2] == kLocation) location[p[1]] = p[3];
    if (in.op == OpConstant && in.count >= 4 && p[1] == i32) int_value[p[2]] = p[3];
    if (in.op == OpTypePointer && in.count == 4 && p[2] == kOutput) {
      if (p[3] == vec4) out_vec4_ptr.insert(p[1]);
      if (p[3] == f32) {
        out_float_ptr.insert(p[1]);
        if (out_float_type == 0) out_float_type = p[1];
      }
    }
  }
  uint32_t var = 0;
  // The colour target is the vec4 output decorated with location 0.
  for (const Inst& in : insts) {
    const uint32_t* p = &w[in.pos];
    if (in.op != OpVariable || in.count <= 3 || p[3] != kOutput || !out_vec4_ptr.count(p[1])) continue;
    auto loc = location.find(p[2]);
    if (loc != location.end() && loc->second == 0) var = p[2];
  }
  if (var == 0) return false;

  // Finds the ids of the constants 0, 1 and 2 through the shader's own per-channel accesses, so
  // they can be reused. A shader that does not address x, y and z this way is refused; alpha is
  // left alone.
  uint32_t index[3] = {0, 0, 0};
  for (const Inst& in : insts) {
    const uint32_t* p = &w[in.pos];
    if (in.op != OpAccessChain || in.count != 5 || !out_float_ptr.count(p[1]) || p[3] != var) continue;
    auto value = int_value.find(p[4]);
    if (value != int_value.end() && value->second < 3) index[value->second] = p[4];
  }
  if (index[0] == 0 || index[1] == 0 || index[2] == 0) return false;

  // The entry function's extent and its three shaper Fma.
  size_t fn_begin = 0, fn_end = 0;
  for (size_t i = 0; i < insts.size(); ++i) {
    if (insts[i].op == OpFunction && insts[i].count >= 3 && w[insts[i].pos + 2] == entry) {
      fn_begin = i;
      for (size_t j = i + 1; j < insts.size(); ++j)
        if (insts[j].op == OpFunctionEnd) {
          fn_end = j;
          break;
        }
      break;
    }
  }
  if (fn_end == 0) return false;
  std::vector<size_t> fmas;
  std::vector<uint32_t> scene;
  // Collects each Fma(x, scale, offset) and its x, the scene value. One outside the entry function
  // refuses the module, as does any total other than three.
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    const uint32_t* p = &w[in.pos];
    if (in.op != OpExtInst || in.count != 8 || p[1] != f32 || p[3] != glsl || p[4] != kGlslFma ||
        p[6] != scale || p[7] != offset)
      continue;
    if (i <= fn_begin || i >= fn_end) return false;
    fmas.push_back(i);
    scene.push_back(p[5]);
  }
  if (fmas.size() != 3) return false;

  // New ids follow the old bound: nine for the globals, then 24 for each return. With a bound of
  // 1000 and one return, the globals take 1000 to 1008, the return 1009 to 1032, and the new bound
  // is 1033.
  const uint32_t k = w[3];
  const uint32_t ptr = k, saved[3] = {k + 1, k + 2, k + 3};
  const uint32_t zero = k + 4, one = k + 5, knee = k + 6, gain = k + 7, rate = k + 8;
  uint32_t m = k + 9;
  // True from SPIR-V 1.4, where the entry point must list every global variable it uses, Private
  // ones included: 0x10400 >> 10 is 65, while 1.3 gives 64.
  const bool interface = (w[1] >> 10) > 64;
  const float headroom = ratio - 1.0f;

  out.clear();
  out.reserve(w.size() + 256);
  out.insert(out.end(), w.begin(), w.begin() + 5);
  bool globals = false;
  for (size_t i = 0; i < insts.size(); ++i) {
    const Inst& in = insts[i];
    const uint32_t* p = &w[in.pos];
    // The pointer type, constants and variables must precede the first function, and the type and
    // zero must precede the variables using them. The variables start at zero, so a return reached
    // before the Fma gives a factor of 1.
    if (!globals && in.op == OpFunction) {
      emit(out, {OpTypePointer, ptr, kPrivate, f32});
      emit(out, {OpConstant, f32, zero, float_bits(0.0f)});
      emit(out, {OpConstant, f32, one, float_bits(1.0f)});
      emit(out, {OpConstant, f32, knee, float_bits(0.9f)});
      emit(out, {OpConstant, f32, gain, float_bits(headroom)});
      emit(out, {OpConstant, f32, rate, float_bits(-1.0f / headroom)});
      for (uint32_t v : saved) emit(out, {OpVariable, ptr, v, kPrivate, zero});
      globals = true;
    }
    if (i == entry_at && interface) {
      out.push_back(op_word(in.count + 3, OpEntryPoint));
      out.insert(out.end(), p + 1, p + in.count);
      out.insert(out.end(), saved, saved + 3);
      continue;
    }
    // Scales the colour by 1 + g * t. Here g = headroom * (1 - exp(-d / headroom)), d is how far
    // the brightest scene channel exceeds 1, and t is a smoothstep from 0.9 to 1 over the
    // brightest output channel. With ratio 2, scene 2.0 and output 1.0, g is about 0.632 and t is
    // 1, giving 1.632; an output maximum of 0.95 halves t and gives about 1.316. The factor
    // approaches but does not pass the ratio.
    if (in.op == OpReturn && i > fn_begin && i < fn_end) {
      const uint32_t s0 = m, s1 = m + 1, s2 = m + 2, m01 = m + 3, mm = m + 4, d0 = m + 5, d = m + 6;
      const uint32_t x = m + 7, e = m + 8, ne = m + 9, g = m + 10;
      const uint32_t ac[3] = {m + 11, m + 13, m + 15}, c[3] = {m + 12, m + 14, m + 16};
      const uint32_t w01 = m + 17, wm = m + 18, t = m + 19, f = m + 20;
      const uint32_t scaled[3] = {m + 21, m + 22, m + 23};
      for (int j = 0; j < 3; ++j) emit(out, {OpLoad, f32, s0 + static_cast<uint32_t>(j), saved[j]});
      emit(out, {OpExtInst, f32, m01, glsl, kGlslFMax, s0, s1});
      emit(out, {OpExtInst, f32, mm, glsl, kGlslFMax, m01, s2});
      emit(out, {OpFSub, f32, d0, mm, one});
      emit(out, {OpExtInst, f32, d, glsl, kGlslFMax, d0, zero});
      emit(out, {OpFMul, f32, x, d, rate});
      emit(out, {OpExtInst, f32, e, glsl, kGlslExp, x});
      emit(out, {OpFSub, f32, ne, one, e});
      emit(out, {OpFMul, f32, g, ne, gain});
      for (int j = 0; j < 3; ++j) {
        emit(out, {OpAccessChain, out_float_type, ac[j], var, index[j]});
        emit(out, {OpLoad, f32, c[j], ac[j]});
      }
      emit(out, {OpExtInst, f32, w01, glsl, kGlslFMax, c[0], c[1]});
      emit(out, {OpExtInst, f32, wm, glsl, kGlslFMax, w01, c[2]});
      emit(out, {OpExtInst, f32, t, glsl, kGlslSmoothStep, knee, one, wm});
      emit(out, {OpExtInst, f32, f, glsl, kGlslFma, g, t, one});
      // All three channels share one factor, which keeps their proportions and so the hue.
      for (int j = 0; j < 3; ++j) {
        emit(out, {OpFMul, f32, scaled[j], c[j], f});
        emit(out, {OpStore, ac[j], scaled[j]});
      }
      // Each return needs fresh ids, since a SPIR-V id may be defined only once.
      m += 24;
    }
    // The original instruction goes first, then the store of its scene value. Which channel lands
    // in which variable does not matter, because only their maximum is used.
    copy_inst(out, w, in);
    for (int j = 0; j < 3; ++j)
      if (i == fmas[static_cast<size_t>(j)]) emit(out, {OpStore, saved[j], scene[static_cast<size_t>(j)]});
  }
  // Set last, as the bound depends on how many returns were met.
  out[3] = m;
  return globals;
}

bool hdr_tonemap_variant(const Words& words, const char* key, Words& out) {
  if (auto fn = g_tonemap_for_test.load()) return fn(words, key, out);
  // One copy serves the test, the rewrite and the log, so all three use the same ratio.
  const HdrState state = hdr_state();
  if (!state.active) return false;
  bool lut = false;
  if (!make_variant(words, state.peak_ratio, out, &lut)) return false;
  const std::string name = key ? key : "";
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(g_logged_mutex);
    if (!g_logged) g_logged = new std::unordered_set<std::string>();
    // Only the first variant per key is logged, so a later one made for another peak ratio leaves
    // no line. The log call itself runs outside the lock.
    fresh = g_logged->insert(name).second;
  }
  if (fresh)
    logf(LogLevel::info, kTonemapVariantTag, "tone-map shader %s: HDR variant made (%s, peak ratio %.2f)", name.c_str(),
         lut ? "LUT highlights extended" : "curve", static_cast<double>(state.peak_ratio));
  return true;
}

namespace {
bool answer_for(const Words& words, std::string_view name);
}  // namespace

// Answers by key, and reads the words only when the key is new, so one key must stand for one
// module.
bool hdr_is_tonemap(const Words& words, const char* key) {
  const std::string_view name = key ? key : "";
  // Answers never change once stored, so each thread keeps its own copy of
  // those it has seen and asks per draw without the lock; the shaders asked
  // for lately are also kept by where their code lies, so a draw compares a
  // key rather than hashing it.
  struct Recent {
    // Compared as an address and not read through, so it may outlast the code it pointed to.
    const uint32_t* code = nullptr;
    std::string key;
    bool answer = false;
  };
  thread_local std::array<Recent, 64> recent;
  // The multiply spreads the address bits, and the shift keeps the top six, an index from 0 to 63.
  Recent* r = key ? &recent[(reinterpret_cast<uintptr_t>(words.data()) * 0x9e3779b97f4a7c15ull) >> 58] : nullptr;
  // The key is compared as well, since another shader's code may come to lie at the same address.
  if (r && r->code == words.data() && r->key == name) return r->answer;
  const bool answer = answer_for(words, name);
  if (r) {
    r->code = words.data();
    r->key = name;
    r->answer = answer;
  }
  return answer;
}

namespace {
// Asks this thread's map, then the shared one under the lock, and works the answer out only when
// both miss.
bool answer_for(const Words& words, std::string_view name) {
  thread_local std::unordered_map<std::string, bool, KeyHash, std::equal_to<>> seen;
  if (auto it = seen.find(name); it != seen.end()) return it->second;
  {
    std::lock_guard<std::mutex> lock(g_answers_mutex);
    if (!g_answers) g_answers = new std::unordered_map<std::string, bool, KeyHash, std::equal_to<>>();
    if (auto it = g_answers->find(name); it != g_answers->end()) {
      seen.emplace(it->first, it->second);
      return it->second;
    }
  }
  // Outside the lock: two threads may both recognise the same key, and agree.
  Words scratch;
  bool lut = false;
  const bool answer = make_variant(words, 2.0f, scratch, &lut);
  std::lock_guard<std::mutex> lock(g_answers_mutex);
  // The first stored answer stands; both threads agree on it anyway.
  const bool stored = g_answers->emplace(std::string(name), answer).first->second;
  seen.emplace(std::string(name), stored);
  return stored;
}
}  // namespace

void detail::set_hdr_tonemap_for_test(bool (*fn)(const Words&, const char*, Words&)) {
  // A null `fn` brings the real rewrites back.
  g_tonemap_for_test.store(fn);
}

}  // namespace zolt::gfx
