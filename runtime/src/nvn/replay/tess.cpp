/*
 * Generates a SPIR-V tessellation control shader for a vertex and evaluation shader pair that has
 * none of its own to run between them. The reflected vertex outputs are matched to the evaluation
 * inputs, and the resulting copy list is turned into instruction words that forward each vertex,
 * zero what has no source and take the tessellation levels from push constants. The words are then
 * reflected like those of another shader, and the result is kept in the render context by shader
 * pair and patch size. Failures are kept there as null, so a pair that cannot be served is tried
 * once per patch size until the cache is reset.
 */
#include "nvn/replay/tess.h"

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <tuple>

#include "core/log.h"
#include "nvn/replay/replay_state.h"
#include "nvn/shader_cache/record.h"
#include "nvn/shader_cache/reflect.h"

namespace zolt::nvn::replay::tessgen {

namespace {

// SPIR-V numbers this generator uses.
enum : uint32_t {
  kOpMemoryModel = 14, kOpEntryPoint = 15, kOpExecutionMode = 16, kOpCapability = 17, kOpTypeVoid = 19,
  kOpTypeInt = 21, kOpTypeFloat = 22, kOpTypeVector = 23, kOpTypeArray = 28, kOpTypeStruct = 30,
  kOpTypePointer = 32, kOpTypeFunction = 33, kOpConstant = 43, kOpConstantNull = 46, kOpFunction = 54,
  kOpFunctionEnd = 56, kOpVariable = 59, kOpLoad = 61, kOpStore = 62, kOpAccessChain = 65, kOpDecorate = 71,
  kOpMemberDecorate = 72, kOpCompositeConstruct = 80, kOpCompositeExtract = 81, kOpBitcast = 124, kOpLabel = 248,
  kOpReturn = 253,
};
// Storage classes, then decorations, then built-ins. The values overlap (11 is both kBuiltIn and
// kTessLevelOuter), so a number's meaning depends on the operand position it is used in.
enum : uint32_t { kInput = 1, kOutput = 3, kPushConstant = 9 };
enum : uint32_t { kBlock = 2, kBuiltIn = 11, kPatch = 15, kLocation = 30, kComponent = 31, kOffset = 35 };
enum : uint32_t {
  kPosition = 0, kPointSize = 1, kClipDistance = 3, kCullDistance = 4, kInvocationId = 8, kTessLevelOuter = 11,
  kTessLevelInner = 12,
};

// Collects a SPIR-V module in separate streams, since the format wants annotations before types
// and types before functions. This lets the body generator ask for a new type or constant halfway
// through a function: it goes to `types_`, and finish() joins the streams in the required order.
class Module {
 public:
  uint32_t id() { return next_++; }

  // A type or constant, made once per distinct declaration.
  uint32_t decl(uint32_t op, std::vector<uint32_t> operands) {
    // SPIR-V forbids declaring the same non-aggregate type twice, so opcode plus operands is
    // looked up first. Equal requests return the same id, which lets callers compare types by id.
    std::vector<uint32_t> key = operands;
    key.insert(key.begin(), op);
    const auto it = decls_.find(key);
    if (it != decls_.end()) return it->second;
    const uint32_t r = id();
    decls_.emplace(std::move(key), r);
    // The result id comes first for a type but second, after the type id, for a constant:
    // uconst(32) turns {uint, 32} into {uint, r, 32}.
    operands.insert(operands.begin() + (op == kOpConstant || op == kOpConstantNull ? 1 : 0), r);
    emit(types_, op, operands);
    return r;
  }
  // A declaration that must stay distinct (the per-vertex blocks).
  uint32_t fresh(uint32_t op, std::vector<uint32_t> operands) {
    const uint32_t r = id();
    operands.insert(operands.begin(), r);
    emit(types_, op, operands);
    return r;
  }

  uint32_t void_t() { return decl(kOpTypeVoid, {}); }
  uint32_t float_t() { return decl(kOpTypeFloat, {32}); }
  uint32_t int_t() { return decl(kOpTypeInt, {32, 1}); }
  uint32_t uint_t() { return decl(kOpTypeInt, {32, 0}); }
  uint32_t scalar(uint8_t kind) { return kind == 0 ? float_t() : kind == 1 ? int_t() : uint_t(); }
  uint32_t vec(uint32_t scalar_type, uint32_t n) { return decl(kOpTypeVector, {scalar_type, n}); }
  uint32_t type_of(const Io& io) {
    // A single component must be a plain scalar, because a SPIR-V vector has at least two.
    const uint32_t n = std::clamp(io.components, 1u, 4u);
    return n == 1 ? scalar(io.kind) : vec(scalar(io.kind), n);
  }
  uint32_t uconst(uint32_t v) { return decl(kOpConstant, {uint_t(), v}); }
  uint32_t iconst(int32_t v) { return decl(kOpConstant, {int_t(), static_cast<uint32_t>(v)}); }
  // The length operand is the id of a constant, not the number itself, so that constant is
  // declared first.
  uint32_t array(uint32_t element, uint32_t length) { return decl(kOpTypeArray, {element, uconst(length)}); }
  uint32_t pointer(uint32_t storage, uint32_t type) { return decl(kOpTypePointer, {storage, type}); }
  uint32_t null(uint32_t type) { return decl(kOpConstantNull, {type}); }

  // Input and output variables are also remembered for the entry point's interface list, which has
  // to name them; the push-constant block is left out of it.
  uint32_t variable(uint32_t storage, uint32_t type) {
    const uint32_t ptr = pointer(storage, type);
    const uint32_t r = id();
    emit(types_, kOpVariable, {ptr, r, storage});
    if (storage == kInput || storage == kOutput) interface_.push_back(r);
    return r;
  }
  void decorate(uint32_t target, uint32_t decoration, std::initializer_list<uint32_t> args = {}) {
    std::vector<uint32_t> o{target, decoration};
    o.insert(o.end(), args);
    emit(annotations_, kOpDecorate, o);
  }
  void member(uint32_t type, uint32_t index, uint32_t decoration, uint32_t value) {
    emit(annotations_, kOpMemberDecorate, {type, index, decoration, value});
  }
  void location(uint32_t var, const Io& io) {
    decorate(var, kLocation, {io.location});
    // Component 0 is the default and needs no decoration.
    if (io.component != 0) decorate(var, kComponent, {io.component});
  }

  // Function body instructions.
  uint32_t op(uint32_t opcode, uint32_t type, std::vector<uint32_t> operands) {
    const uint32_t r = id();
    operands.insert(operands.begin(), {type, r});
    emit(function_, opcode, operands);
    return r;
  }
  void store(uint32_t ptr, uint32_t value) { emit(function_, kOpStore, {ptr, value}); }
  void body(uint32_t opcode, std::vector<uint32_t> operands) { emit(function_, opcode, operands); }

  // Must come last: `next_` is written to the header as the id bound, which has to be above every
  // id in use, and the interface list has to be complete.
  std::vector<uint32_t> finish(uint32_t main_id, uint32_t vertices) {
    std::vector<uint32_t> out{0x07230203u, 0x00010300u, 0, next_, 0};
    emit(out, kOpCapability, {1});
    emit(out, kOpCapability, {3});
    emit(out, kOpMemoryModel, {0, 1});
    std::vector<uint32_t> entry{1, main_id, 0x6e69616du, 0};  // "main"
    entry.insert(entry.end(), interface_.begin(), interface_.end());
    emit(out, kOpEntryPoint, entry);
    emit(out, kOpExecutionMode, {main_id, 26, vertices});
    out.insert(out.end(), annotations_.begin(), annotations_.end());
    out.insert(out.end(), types_.begin(), types_.end());
    out.insert(out.end(), function_.begin(), function_.end());
    return out;
  }

 private:
  static void emit(std::vector<uint32_t>& to, uint32_t opcode, const std::vector<uint32_t>& operands) {
    // The high half of the first word is the instruction's length in words, itself included: a
    // store with two operands gives (3 << 16) | 62.
    to.push_back(static_cast<uint32_t>((operands.size() + 1) << 16) | opcode);
    to.insert(to.end(), operands.begin(), operands.end());
  }

  // Starts at 1 because 0 is not a valid SPIR-V id.
  uint32_t next_ = 1;
  std::map<std::vector<uint32_t>, uint32_t> decls_;
  std::vector<uint32_t> annotations_, types_, function_, interface_;
};

}  // namespace

std::vector<uint32_t> passthrough_tcs(const std::vector<Copy>& copies, const std::vector<Io>& patch_outputs,
                                      uint32_t vertices, uint32_t clip_count, uint32_t cull_count, bool clip,
                                      bool cull) {
  vertices = std::clamp(vertices, 1u, 32u);
  // An array length of 0 is invalid, and both arrays are declared in the blocks even when their
  // distances are not copied.
  clip_count = std::max(clip_count, 1u);
  cull_count = std::max(cull_count, 1u);
  Module m;
  const uint32_t void_t = m.void_t();
  const uint32_t fn_t = m.decl(kOpTypeFunction, {void_t});
  const uint32_t float_t = m.float_t();
  const uint32_t int_t = m.int_t();
  m.uint_t();
  const uint32_t vec4_t = m.vec(float_t, 4);
  const uint32_t vec2_t = m.vec(float_t, 2);

  const uint32_t invocation = m.variable(kInput, int_t);
  m.decorate(invocation, kBuiltIn, {kInvocationId});

  uint32_t blocks[2];
  for (uint32_t& block : blocks) {
    // One block type for the inputs and one for the outputs, each with its own decorations. The
    // member order is fixed by copy_member below, which addresses position as 0, clip distances as
    // 2 and cull distances as 3.
    block = m.fresh(kOpTypeStruct, {vec4_t, float_t, m.array(float_t, clip_count), m.array(float_t, cull_count)});
    m.member(block, 0, kBuiltIn, kPosition);
    m.member(block, 1, kBuiltIn, kPointSize);
    m.member(block, 2, kBuiltIn, kClipDistance);
    m.member(block, 3, kBuiltIn, kCullDistance);
    m.decorate(block, kBlock);
  }
  // Input arrays have 32 elements whatever the patch size, while output arrays have `vertices`. As
  // `vertices` is at most 32, an invocation's index fits both.
  const uint32_t in_vertices = m.variable(kInput, m.array(blocks[0], 32));
  const uint32_t out_vertices = m.variable(kOutput, m.array(blocks[1], vertices));
  const uint32_t outer = m.variable(kOutput, m.array(float_t, 4));
  m.decorate(outer, kBuiltIn, {kTessLevelOuter});
  m.decorate(outer, kPatch);
  const uint32_t inner = m.variable(kOutput, m.array(float_t, 2));
  m.decorate(inner, kBuiltIn, {kTessLevelInner});
  m.decorate(inner, kPatch);

  // Push-constant layout: four outer levels at byte 0 and two inner levels at byte 16, 24 bytes in
  // all. Whoever pushes the levels must follow it.
  const uint32_t levels_t = m.fresh(kOpTypeStruct, {vec4_t, vec2_t});
  m.decorate(levels_t, kBlock);
  m.member(levels_t, 0, kOffset, 0);
  m.member(levels_t, 1, kOffset, 16);
  const uint32_t levels = m.variable(kPushConstant, levels_t);

  struct Vars {
    uint32_t in = 0, out = 0;
  };
  // Runs parallel to `copies`. `in` stays 0 for an entry without a vertex source, and the body
  // tests `from_vs` before using it.
  std::vector<Vars> vars;
  for (const Copy& c : copies) {
    Vars v;
    if (c.from_vs) {
      v.in = m.variable(kInput, m.array(m.type_of(c.src), 32));
      m.location(v.in, c.src);
    }
    v.out = m.variable(kOutput, m.array(m.type_of(c.dst), vertices));
    m.location(v.out, c.dst);
    vars.push_back(v);
  }
  std::vector<uint32_t> patch_vars;
  for (const Io& p : patch_outputs) {
    const uint32_t v = m.variable(kOutput, m.type_of(p));
    m.location(v, p);
    m.decorate(v, kPatch);
    patch_vars.push_back(v);
  }

  const uint32_t main_id = m.id();
  m.body(kOpFunction, {void_t, main_id, 0, fn_t});
  m.body(kOpLabel, {m.id()});
  // Each invocation handles the one vertex its id names; a control shader may write per-vertex
  // outputs at that index only.
  const uint32_t i = m.op(kOpLoad, int_t, {invocation});

  for (size_t k = 0; k < copies.size(); ++k) {
    const Copy& c = copies[k];
    const uint32_t dst_t = m.type_of(c.dst);
    uint32_t value;
    if (!c.from_vs) {
      // The evaluation shader reads this location although the vertex shader does not write it, so
      // it gets a defined zero.
      value = m.null(dst_t);
    } else {
      const uint32_t src_t = m.type_of(c.src);
      const uint32_t loaded =
          m.op(kOpLoad, src_t, {m.op(kOpAccessChain, m.pointer(kInput, src_t), {vars[k].in, i})});
      const uint32_t sn = std::clamp(c.src.components, 1u, 4u), dn = std::clamp(c.dst.components, 1u, 4u);
      if (c.src.kind == c.dst.kind && sn == dn) {
        value = loaded;
      } else {
        // Rebuilds the value component by component: surplus source components are dropped and
        // absent ones become zero. Two floats feeding four unsigned ints become two bitcasts and
        // two zeros. The cast keeps the bits and does not convert the number.
        const uint32_t src_scalar = m.scalar(c.src.kind), dst_scalar = m.scalar(c.dst.kind);
        std::vector<uint32_t> parts;
        for (uint32_t n = 0; n < dn; ++n) {
          if (n >= sn) {
            parts.push_back(m.null(dst_scalar));
            continue;
          }
          // A scalar source has nothing to extract from; it is taken whole, and only for n = 0.
          uint32_t part = sn > 1 ? m.op(kOpCompositeExtract, src_scalar, {loaded, n}) : loaded;
          if (src_scalar != dst_scalar) part = m.op(kOpBitcast, dst_scalar, {part});
          parts.push_back(part);
        }
        value = dn > 1 ? m.op(kOpCompositeConstruct, dst_t, parts) : parts[0];
      }
    }
    m.store(m.op(kOpAccessChain, m.pointer(kOutput, dst_t), {vars[k].out, i}), value);
  }

  // Copies one member of the built-in block for this vertex. `type` must be the member's own type
  // id, which m.array returns again for an equal element and length.
  auto copy_member = [&](int32_t index, uint32_t type) {
    const uint32_t from = m.op(kOpAccessChain, m.pointer(kInput, type), {in_vertices, i, m.iconst(index)});
    const uint32_t value = m.op(kOpLoad, type, {from});
    m.store(m.op(kOpAccessChain, m.pointer(kOutput, type), {out_vertices, i, m.iconst(index)}), value);
  };
  copy_member(0, vec4_t);
  if (clip) copy_member(2, m.array(float_t, clip_count));
  if (cull) copy_member(3, m.array(float_t, cull_count));

  // The levels are the same for the whole patch, so every invocation stores the same values to the
  // patch outputs.
  const uint32_t o4 = m.op(kOpLoad, vec4_t, {m.op(kOpAccessChain, m.pointer(kPushConstant, vec4_t), {levels, m.iconst(0)})});
  const uint32_t i2 = m.op(kOpLoad, vec2_t, {m.op(kOpAccessChain, m.pointer(kPushConstant, vec2_t), {levels, m.iconst(1)})});
  for (uint32_t n = 0; n < 4; ++n) {
    const uint32_t v = m.op(kOpCompositeExtract, float_t, {o4, n});
    m.store(m.op(kOpAccessChain, m.pointer(kOutput, float_t), {outer, m.iconst(static_cast<int32_t>(n))}), v);
  }
  for (uint32_t n = 0; n < 2; ++n) {
    const uint32_t v = m.op(kOpCompositeExtract, float_t, {i2, n});
    m.store(m.op(kOpAccessChain, m.pointer(kOutput, float_t), {inner, m.iconst(static_cast<int32_t>(n))}), v);
  }
  // A vertex shader has no per-patch outputs to forward, so these inputs of the evaluation shader
  // read zero.
  for (size_t k = 0; k < patch_outputs.size(); ++k) m.store(patch_vars[k], m.null(m.type_of(patch_outputs[k])));
  m.body(kOpReturn, {});
  m.body(kOpFunctionEnd, {});
  return m.finish(main_id, vertices);
}

}  // namespace zolt::nvn::replay::tessgen

namespace zolt::nvn::replay {

namespace {

constexpr const char* kTessTag = "nvn.replay";

// Has to pass before io_of is called, whose `scalar - 1` is the kind that Module::scalar reads: 0
// float, 1 signed, otherwise unsigned.
bool usable(const shader_cache::ShaderIo& io) {
  return io.components >= 1 && io.components <= 4 &&
         (io.scalar == shader_cache::kScalarFloat || io.scalar == shader_cache::kScalarSigned || io.scalar == shader_cache::kScalarUnsigned);
}

tessgen::Io io_of(const shader_cache::ShaderIo& s) {
  return {s.location, s.component, s.components, static_cast<uint8_t>(s.scalar - 1)};
}

bool has(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

// Drops the cache's ownership, so pointers handed out by passthrough_tcs_for must not be used
// afterwards unless something else holds the shader.
void detail::passthrough_reset() { render_context().replay.passthrough_tcs.clear(); }

// Returns a shader owned by the cache, or null when a shader is missing, an evaluation input has
// an unsupported form or the generated module does not reflect.
const shader_cache::ShaderInfo* passthrough_tcs_for(const shader_cache::ShaderInfo* vs, const shader_cache::ShaderInfo* tes) {
  if (!vs || !tes) return nullptr;
  RenderContext& rc = render_context();
  const uint32_t vertices = std::clamp(rc.guest.patch_size, 1u, 32u);
  auto& cache = rc.replay.passthrough_tcs;
  const std::tuple key{vs, tes, vertices};
  // A stored null is a hit as well, so a failed pair neither repeats its warning nor is generated
  // again.
  if (const auto it = cache.find(key); it != cache.end()) return it->second.get();

  std::vector<tessgen::Io> outputs;
  for (const shader_cache::ShaderIo& o : vs->reflection.outputs)
    if (o.array_size < 2 && usable(o)) outputs.push_back(io_of(o));
  std::vector<tessgen::Copy> copies;
  std::vector<tessgen::Io> patch_outputs;
  for (const shader_cache::ShaderIo& in : tes->reflection.inputs) {
    if (!usable(in)) {
      logf(LogLevel::warning, kTessTag,
           "evaluation shader %s: an input is not a 1..4 component float/int, no pass-through control shader",
           tes->key.c_str());
      cache[key] = nullptr;
      return nullptr;
    }
    // Per-vertex inputs of an evaluation shader are arrays over the patch's vertices; one that is
    // not an array is taken as per-patch.
    if (in.array_size < 2) {
      patch_outputs.push_back(io_of(in));
      continue;
    }
    tessgen::Copy c;
    c.dst = io_of(in);
    for (const tessgen::Io& o : outputs) {
      // Location and component must both match. An output starting at component 0 does not serve
      // an input starting at component 2 of that location, which then reads zero.
      if (o.location == c.dst.location && o.component == c.dst.component) {
        c.from_vs = true;
        c.src = o;
        break;
      }
    }
    copies.push_back(c);
  }
  // Distances are forwarded only if the vertex shader writes them and the evaluation shader reads
  // them.
  const bool clip = has(vs->reflection.output_builtins_used, 3) && has(tes->reflection.input_builtins_used, 3);
  const bool cull = has(vs->reflection.output_builtins_used, 4) && has(tes->reflection.input_builtins_used, 4);

  auto made = std::make_shared<shader_cache::ShaderInfo>();
  made->key = "tcs-pass-" + vs->key + "-" + tes->key + "-" + std::to_string(vertices);
  made->stage = shader_cache::ShaderStage::tess_control;
  // The block is declared with 7 clip and 1 cull distances whichever of them are copied; `clip`
  // and `cull` decide on the copying alone.
  made->spirv = tessgen::passthrough_tcs(copies, patch_outputs, vertices, 7, 1, clip, cull);
  made->local_size = {1, 1, 1};
  made->push_constant_bytes = 32;
  std::string error;
  if (!shader_cache::reflect_spirv(made->spirv.data(), made->spirv.size(), made->reflection, &error)) {
    logf(LogLevel::warning, kTessTag, "generated control shader for %s does not reflect: %s", made->key.c_str(),
         error.c_str());
    cache[key] = nullptr;
    return nullptr;
  }
  const size_t from_vs = static_cast<size_t>(
      std::count_if(copies.begin(), copies.end(), [](const tessgen::Copy& c) { return c.from_vs; }));
  logf(LogLevel::info, kTessTag,
       "evaluation shader %s (vs %s): pass-through control shader, %u vertices, %zu per-vertex locations (%zu from "
       "the vertex shader, %zu zero), %zu per-patch%s%s",
       tes->key.c_str(), vs->key.c_str(), vertices, copies.size(), from_vs, copies.size() - from_vs,
       patch_outputs.size(), clip ? ", clip distances" : "", cull ? ", cull distances" : "");
  // Taken before the move below, which leaves `made` empty; the object itself stays where it is.
  const shader_cache::ShaderInfo* result = made.get();
  cache[key] = std::move(made);
  return result;
}

}  // namespace zolt::nvn::replay
