// Per-lane ballots: a warp-aggregated counter (a ballot of all lanes, one
// leader adding the lane count with one atomic, the old value shuffled to
// every lane plus the lanes below it) has its ballot replaced by the
// calling lane's own bit, so every lane leads itself and adds 1. All or
// nothing: one counter off the pattern keeps the module as translated.
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "nvn/shader_cache/spirv_module.h"
#include "nvn/shader_cache/spirv_preamble.h"

namespace zolt::nvn::shader_cache {
namespace {

using namespace spv;

// Numbers from different SPIR-V number spaces share this enum, so equal values are no conflict: 41
// is both an opcode and a built-in, and each is compared only with its own kind of word. kMaxBound
// limits the tables that are sized by the id bound.
enum : uint32_t {
  kMagic = 0x07230203u,
  kMaxBound = 4194304u,
  kOpMemberName = 6,
  kOpExtInst = 12,
  kOpConstantTrue = 41,
  kOpFunctionEnd = 56,
  kOpFunctionCall = 57,
  kOpCopyMemory = 63,
  kOpCompositeExtract = 81,
  kOpIAdd = 128,
  kOpIMul = 132,
  kOpIEqual = 170,
  kOpShiftRightLogical = 194,
  kOpShiftRightArithmetic = 195,
  kOpShiftLeftLogical = 196,
  kOpBitwiseAnd = 199,
  kOpBitCount = 205,
  kOpAtomicStore = 228,
  kOpAtomicIAdd = 234,
  kOpSelectionMerge = 247,
  kOpBranchConditional = 250,
  kOpSwitch = 251,
  kOpReturnValue = 254,
  kOpGroupNonUniformBallot = 339,
  kOpGroupNonUniformShuffle = 345,
  kSubgroupLocalInvocationId = 41,
  kSubgroupLtMask = 4420,
  kFindSMsb = 74,
  kFindUMsb = 75,
};

// What a value is known to be, as bits that may combine. The low five, gathered in kKinds, mark
// values that change when the ballot is replaced, and a use of them off the pattern rejects their
// group. The others mark helpers: the lane index, the mask of lower lanes, the leader test and the
// finished per-lane result, which may be used freely.
enum Tag : uint32_t {
  kMask = 1,
  kLeader = 2,
  kCount = 4,
  kBase = 8,
  kPrefix = 16,
  kLane = 0x20,
  kBelow = 0x40,
  kIsLeader = 0x80,
  kBroadcast = 0x100,
  kKinds = 0x1f,
};

constexpr int kMaxPasses = 64;

// Facts about one group of values that stem from the same ballot or from ballots whose values
// meet.
struct GroupFlags {
  bool counter = false, leader = false, guarded = false, disqualified = false;
};

// Single use: collect ids, spread tags to a fixed point, then judge and rewrite. With four lanes,
// lane 2 first sees mask 15, count 4, leader 3 and 2 lanes below, so it gets the leader's old
// value plus 2. After the rewrite its mask is 4, the count 1, the leader 2 (itself) and the lanes
// below 0, so it gets the old value of its own add.
class BallotPass {
 public:
  BallotPass(const Module& m, BallotRewrite* report) : m_(m), report_(report) {}

  // `out` is written only when the result is true.
  bool run(SpirvWords& out) {
    if (!scan()) return false;
    analyse();
    return rewrite(out);
  }

 private:
  uint32_t w(const Inst& i, uint32_t k) const { return m_.word(i, k); }

  // One walk that gathers what the later stages need. It gives up early when there is no usable
  // ballot, 32-bit unsigned type, lane index or function.
  bool scan() {
    const uint32_t bound = m_.bound();
    if ((*m_.words)[0] != kMagic || bound < 1 || bound > kMaxBound) return false;
    tags_.assign(bound, 0);
    group_.assign(bound, -1);
    stores_.assign(bound, 0);
    bool in_function = false;
    size_t function_at = 0;
    for (size_t n = 0; n < m_.insts.size(); ++n) {
      const Inst& i = m_.insts[n];
      switch (i.opcode) {
        case kOpTypeInt:
          // The first such type becomes the type for all inserted code. The case falls through
          // because the integer type is recorded in defs_ as well.
          if (i.count == 4 && w(i, 2) == 32 && w(i, 3) == 0 && uint_ == 0) uint_ = w(i, 1);
          [[fallthrough]];
        case kOpTypeVector:
        case kOpTypePointer:
          if (i.count >= 2) defs_[w(i, 1)] = n;
          break;
        case kOpVariable:
          if (i.count >= 3) defs_[w(i, 2)] = n;
          break;
        case kOpConstantTrue:
          if (i.count == 3) true_.insert(w(i, 2));
          break;
        case kOpConstant:
          if (i.count == 4) {
            constants_[w(i, 2)] = {w(i, 1), w(i, 3)};
            // Existing constants 0 and 1 are reused. This works in one walk because SPIR-V
            // declares a type before the constants that use it.
            if (w(i, 1) == uint_ && w(i, 3) == 0 && zero_ == 0) zero_ = w(i, 2);
            if (w(i, 1) == uint_ && w(i, 3) == 1 && one_ == 0) one_ = w(i, 2);
          }
          break;
        case kOpStore:
          // Saturates at 2, as the only question asked later is whether there is more than one
          // store; the byte can't wrap.
          if (i.count >= 3 && w(i, 1) < bound && stores_[w(i, 1)] < 2) ++stores_[w(i, 1)];
          break;
        case kOpFunction:
          if (!have_function_) first_function_ = n;
          have_function_ = true;
          if (i.count >= 3) {
            in_function = true;
            function_at = w(i, 2);
          }
          break;
        case kOpFunctionEnd:
          in_function = false;
          break;
        case kOpGroupNonUniformShuffle:
          // A function that contains a shuffle is taken as the helper that spreads the leader's
          // value, and calls to it get their own rule in call().
          if (in_function) shuffle_functions_.insert(function_at);
          break;
        case kOpDecorate:
          if (i.count == 4 && w(i, 2) == kBuiltIn && w(i, 3) == kSubgroupLocalInvocationId) lane_ = w(i, 1);
          if (i.count == 4 && w(i, 2) == kBuiltIn && w(i, 3) == kSubgroupLtMask) below_ = w(i, 1);
          break;
        case kOpGroupNonUniformBallot:
          // Word 4 is the predicate. Only ballots over a constant true count; others get no tag
          // and are left alone.
          if (i.count == 5 && true_.count(w(i, 4))) ballots_.push_back(n);
          break;
        default:
          break;
      }
    }
    if (ballots_.empty() || uint_ == 0 || lane_ == 0 || !defs_.count(lane_) || !have_function_) return false;
    // The rewrite loads the lane index as uint_, so the decorated id must be a variable whose
    // pointer type points to exactly that type.
    const Inst& lane_var = m_.insts[defs_[lane_]];
    const auto ptr = defs_.find(w(lane_var, 1));
    const bool lane_is_uint = lane_var.opcode == kOpVariable && ptr != defs_.end() &&
                              m_.insts[ptr->second].opcode == kOpTypePointer && m_.insts[ptr->second].count == 4 &&
                              w(m_.insts[ptr->second], 3) == uint_;
    if (!lane_is_uint) {
      if (report_) *report_ = {};
      return false;
    }
    return true;
  }

  // ---- groups ----

  int root(int g) {
    while (parent_[static_cast<size_t>(g)] != g) g = parent_[static_cast<size_t>(g)];
    return g;
  }
  void merge(int a, int b) {
    a = root(a), b = root(b);
    if (a == b) return;
    // The lower index becomes the root, so parents always point downwards and root() ends.
    if (a < b)
      parent_[static_cast<size_t>(b)] = a;
    else
      parent_[static_cast<size_t>(a)] = b;
    changed_ = true;
  }
  // A value takes the first group that reaches it. A second group is merged with the first, so
  // ballots whose values meet share one verdict.
  void join(uint32_t id, int g) {
    if (g < 0 || id >= group_.size()) return;
    if (group_[id] < 0) {
      group_[id] = g;
      changed_ = true;
    } else {
      merge(group_[id], g);
    }
  }
  // Tags are only ever added, and changed_ is set only for a new bit, so the passes settle.
  void add_tags(uint32_t id, uint32_t t) {
    if (id >= tags_.size() || (tags_[id] | t) == tags_[id]) return;
    tags_[id] |= t;
    changed_ = true;
  }
  // `dst` takes `src`'s tags and group.
  void flow(uint32_t dst, uint32_t src) {
    if (src >= tags_.size()) return;
    add_tags(dst, tags_[src]);
    join(dst, group_[src]);
  }
  uint32_t tag(uint32_t id) const { return id < tags_.size() ? tags_[id] : 0; }
  uint32_t kind(uint32_t id) const { return tag(id) & kKinds; }
  int group_of(uint32_t id) const { return id < group_.size() ? group_[id] : -1; }
  bool is_constant(uint32_t id) const { return constants_.count(id) != 0; }

  // The caller must know that the id has a group; -1 would index far outside the vector.
  GroupFlags& flags(uint32_t id) { return flags_[static_cast<size_t>(group_of(id))]; }
  void disqualify(uint32_t id) {
    // Judged only in the final pass, when tags are complete. Earlier, a valid use could look wrong
    // because the tag of its other operand had not arrived yet.
    if (final_ && kind(id) && group_of(id) >= 0) flags(id).disqualified = true;
  }
  void disqualify_from(const Inst& i, uint32_t k) {
    for (; k < i.count; ++k) disqualify(w(i, k));
  }

  // ---- the transfer pass ----

  void transfer(const Inst& i) {
    // In the switch, a return means the instruction is dealt with and a break sends it on to the
    // general rules. These end by disqualifying tagged operands, so an instruction unknown to this
    // code rejects the group.
    const uint32_t op = i.opcode;
    switch (op) {
      case kOpName:
      case kOpMemberName:
      case kOpFunction:
      case kOpVariable:
      case kOpDecorate:
      case kOpLabel:
      case kOpGroupNonUniformBallot:
        return;
      case kOpLoad:
      case kOpCopyObject:
      case kOpBitcast:
        if (i.count >= 4) return flow(w(i, 2), w(i, 3));
        break;
      case kOpStore:
        if (i.count >= 3) {
          const uint32_t ptr = w(i, 1), value = w(i, 2);
          // A prefix stored to a variable with several stores is not followed, because the tag
          // belongs to the whole variable and would colour loads of the other values too.
          if ((tag(value) & kPrefix) && ptr < stores_.size() && stores_[ptr] > 1) return;
          return flow(ptr, value);
        }
        break;
      case kOpAccessChain:
      case kOpInBoundsAccessChain:
        if (i.count >= 4) {
          disqualify_from(i, 4);
          const uint32_t base = w(i, 3), result = w(i, 2);
          // The lower-lanes mask is a vector, and its tag passes only through a single constant
          // index 0, the component that holds lanes 0 to 31.
          if (tag(base) & kBelow) {
            auto c = constants_.find(i.count == 5 ? w(i, 4) : 0);
            if (i.count == 5 && c != constants_.end() && c->second.second == 0) add_tags(result, kBelow);
            return;
          }
          return flow(result, base);
        }
        break;
      case kOpCompositeExtract:
        if (i.count >= 4) {
          flow(w(i, 2), w(i, 3));
          // The replacement ballot has a bit only in component 0, so code that reads another
          // component of the mask is off the pattern.
          if ((tag(w(i, 3)) & kMask) && !(i.count == 5 && w(i, 4) == 0)) disqualify(w(i, 3));
          return;
        }
        break;
      case kOpExtInst:
        // The highest set bit of the mask is the leader: mask 15 gives lane 3. A count of 6 words
        // means one operand, in word 5.
        if (i.count == 6 && (w(i, 4) == kFindSMsb || w(i, 4) == kFindUMsb) && (tag(w(i, 5)) & kMask)) {
          add_tags(w(i, 2), kLeader);
          join(w(i, 2), group_of(w(i, 5)));
          if (final_ && group_of(w(i, 5)) >= 0) flags(w(i, 5)).counter = flags(w(i, 5)).leader = true;
          return;
        }
        if (i.count >= 6) return disqualify_from(i, 5);
        break;
      case kOpBitCount:
        if (i.count == 4) {
          const uint32_t v = w(i, 3);
          // kPrefix stands for both the masked bits and their number, so counting bits keeps it,
          // while counting the full mask gives the lane count.
          if (tag(v) & kPrefix) {
            add_tags(w(i, 2), kPrefix);
            join(w(i, 2), group_of(v));
          } else if (tag(v) & kMask) {
            add_tags(w(i, 2), kCount);
            join(w(i, 2), group_of(v));
          } else {
            disqualify(v);
          }
          return;
        }
        break;
      case kOpIEqual:
        if (i.count == 5) {
          const uint32_t a = w(i, 3), b = w(i, 4);
          // Accepts the comparison in either operand order. Any other comparison of a tagged value
          // goes on to the rejecting rules.
          const uint32_t leader = (tag(a) & kLeader) && (tag(b) & kLane)   ? a
                                  : (tag(b) & kLeader) && (tag(a) & kLane) ? b
                                                                          : 0;
          if (leader) {
            add_tags(w(i, 2), kIsLeader);
            join(w(i, 2), group_of(leader));
            return;
          }
        }
        break;
      default:
        break;
    }
    if (binary(i)) return;
    if (op == kOpAtomicIAdd && i.count == 7) {
      const uint32_t value = w(i, 6);
      // Only the added value, in word 6, may derive from the ballot; pointer, scope and semantics
      // may not. The result is the counter's old value. Its place is noted in the final pass, to
      // check later that the leader test guards it.
      if ((tag(value) & kCount) && !kind(w(i, 3)) && !kind(w(i, 4)) && !kind(w(i, 5))) {
        add_tags(w(i, 2), kBase);
        join(w(i, 2), group_of(value));
        if (final_ && group_of(value) >= 0) {
          atoms_.push_back({i.offset, group_of(value)});
          flags(value).counter = true;
        }
        return;
      }
    }
    if (op == kOpFunctionCall && i.count >= 5 && shuffle_functions_.count(w(i, 3))) return call(i);
    if (op == kOpBranchConditional) {
      // The merge instruction stands directly before its branch. The guarded region runs from the
      // label of the true branch to the merge label, both as word offsets.
      if (final_ && i.count >= 4 && (tag(w(i, 1)) & kIsLeader) && previous_ && previous_->opcode == kOpSelectionMerge) {
        const uint32_t start = label_at(w(i, 2)), end = label_at(w(m_.insts[previous_index_], 1));
        if (start != 0 && start < end) regions_.push_back({start, end, group_of(w(i, 1))});
      }
      // A leader test is not among kKinds, so branching on it is accepted, while branching on a
      // mask or a count is not.
      return disqualify(w(i, 1));
    }
    // These have no result, so their operands start at word 1. Most others carry a type and a
    // result id first, hence the 3 below. Literal words are read as ids too, but a chance match
    // can only reject.
    if (op == kOpCopyMemory || op == kOpAtomicStore || op == kOpSwitch) return disqualify_from(i, 1);
    disqualify_from(i, op == kOpReturnValue ? 1 : 3);
  }

  // The two-operand rules; false when none applies.
  bool binary(const Inst& i) {
    const uint32_t op = i.opcode;
    if (i.count != 5) return false;
    const uint32_t r = w(i, 2), a = w(i, 3), b = w(i, 4);
    if (op == kOpBitwiseAnd) {
      // The mask cut down to the lanes below the caller, in either operand order. For lane 2 it is
      // 15 & 3 = 3 before the rewrite and 4 & 3 = 0 after it.
      const uint32_t mask = (tag(a) & kMask) && (tag(b) & kBelow) ? a : (tag(b) & kMask) && (tag(a) & kBelow) ? b : 0;
      if (mask) {
        add_tags(r, kPrefix);
        join(r, group_of(mask));
        if (final_ && group_of(mask) >= 0) flags(mask).counter = true;
        return true;
      }
    }
    const bool shift = op == kOpShiftLeftLogical || op == kOpShiftRightLogical || op == kOpShiftRightArithmetic;
    if (op == kOpIMul || op == kOpBitwiseAnd || shift) {
      uint32_t value = 0;
      // A shift needs the constant on the right; multiplication and AND take it on either side.
      if (is_constant(b))
        value = a;
      else if (!shift && is_constant(a))
        value = b;
      if (value) {
        const uint32_t k = kind(value);
        // A count may be scaled but not divided or masked. With 4 lanes, 4 * 16 = 64 equals four
        // adds of 1 * 16, but 4 >> 2 = 1 while four adds of 1 >> 2 give 0.
        const bool keeps = k == kPrefix || (k == kCount && (op == kOpIMul || op == kOpShiftLeftLogical));
        if (keeps) {
          add_tags(r, k);
          join(r, group_of(value));
        } else {
          disqualify(a);
          disqualify(b);
        }
        return true;
      }
      return false;
    }
    if (op == kOpIAdd) {
      const bool pa = kind(a) == kPrefix, pb = kind(b) == kPrefix;
      // The leader's value plus the caller's prefix is the finished result. It leaves kKinds, so
      // its later uses are not checked.
      if ((pa && (tag(b) & kBroadcast)) || (pb && (tag(a) & kBroadcast))) {
        add_tags(r, kBroadcast);
        join(r, group_of(a));
        join(r, group_of(b));
      } else if ((pa && (is_constant(b) || pb)) || (pb && is_constant(a))) {
        // A constant offset or another prefix keeps the sum a prefix, so the broadcast value may
        // be added later.
        add_tags(r, kPrefix);
        join(r, group_of(a));
        join(r, group_of(b));
      } else if (kind(a) || kind(b)) {
        disqualify(a);
        disqualify(b);
      } else if (tag(a) & kBroadcast) {
        join(r, group_of(a));
      } else if (tag(b) & kBroadcast) {
        join(r, group_of(b));
      }
      return true;
    }
    return false;
  }

  void call(const Inst& i) {
    uint32_t all = 0;
    int g = -1;
    for (uint32_t k = 4; k < i.count; ++k) {
      const uint32_t arg = w(i, k);
      all |= tag(arg);
      if (group_of(arg) >= 0) {
        if (g < 0)
          g = group_of(arg);
        else
          merge(g, group_of(arg));
      }
    }
    if (all & kKinds) {
      // A count or an old value may be passed only together with the leader, the lane to read
      // from; a mask or a prefix may not be passed at all. After the rewrite the leader is the
      // caller, so the shuffle gives each lane its own value.
      const bool bad = ((all & (kCount | kBase)) && !(all & kLeader)) || (all & (kMask | kPrefix));
      if (bad)
        for (uint32_t k = 4; k < i.count; ++k) disqualify(w(i, k));
      add_tags(w(i, 2), kBroadcast);
      join(w(i, 2), g);
    }
  }

  uint32_t label_at(uint32_t id) const {
    // 0 can mean "no such label", because the module header occupies word 0.
    auto it = labels_.find(id);
    return it == labels_.end() ? 0 : it->second;
  }

  void pass() {
    changed_ = false;
    previous_ = nullptr;
    // Starts at the first function, since the declarations before it carry no values to follow.
    for (size_t n = first_function_; n < m_.insts.size(); ++n) {
      transfer(m_.insts[n]);
      previous_ = &m_.insts[n];
      previous_index_ = n;
    }
  }

  void analyse() {
    for (const Inst& i : m_.insts)
      if (i.opcode == kOpLabel && i.count >= 2) labels_[w(i, 1)] = i.offset;
    // Each ballot starts as its own group, numbered by its place in ballots_, and its result is
    // the seed of the mask tag.
    for (size_t k = 0; k < ballots_.size(); ++k) {
      parent_.push_back(static_cast<int>(k));
      flags_.emplace_back();
      const uint32_t id = w(m_.insts[ballots_[k]], 2);
      if (id < tags_.size()) {
        tags_[id] |= kMask;
        group_[id] = static_cast<int>(k);
      }
    }
    if (lane_ < tags_.size()) tags_[lane_] |= kLane;
    if (below_ && below_ < tags_.size()) tags_[below_] |= kBelow;
    // One pass follows the module's order. A value that travels through a variable to an earlier
    // instruction, as in a loop, needs another one.
    for (int p = 0; p < kMaxPasses; ++p) {
      pass();
      if (!changed_) break;
    }
    // With the tags settled, one more pass records the flags, atomics and regions, so each atomic
    // and region is entered once.
    final_ = true;
    pass();
  }

  bool rewrite(SpirvWords& out) {
    // Verdicts per root.
    std::vector<GroupFlags> verdict(flags_.size());
    // Flags were set under whatever group number an id carried, so they are folded into the root
    // before anything is judged.
    for (size_t g = 0; g < flags_.size(); ++g) {
      GroupFlags& r = verdict[static_cast<size_t>(root(static_cast<int>(g)))];
      r.counter |= flags_[g].counter;
      r.leader |= flags_[g].leader;
      r.disqualified |= flags_[g].disqualified;
    }
    // Each atomic must lie inside a leader region of its own group. Without that guard every lane
    // would add the full count, 16 for four lanes, and the rewrite would turn the total into 4.
    for (const Atom& a : atoms_) {
      const int r = root(a.group);
      bool inside = false;
      for (const Region& reg : regions_)
        inside |= reg.group >= 0 && root(reg.group) == r && reg.start < a.position && a.position < reg.end;
      (inside ? verdict[static_cast<size_t>(r)].guarded : verdict[static_cast<size_t>(r)].disqualified) = true;
    }
    int counters = 0, rejected = 0;
    std::vector<bool> rewritable(flags_.size(), false);
    for (size_t g = 0; g < verdict.size(); ++g) {
      // A group without signs of a counter is an ordinary ballot: it is neither rewritten nor held
      // against the module.
      if (root(static_cast<int>(g)) != static_cast<int>(g) || !verdict[g].counter) continue;
      ++counters;
      rewritable[g] = !verdict[g].disqualified && verdict[g].leader && verdict[g].guarded;
      rejected += !rewritable[g];
    }
    bool types_ok = true;
    std::vector<size_t> chosen;
    for (size_t k = 0; k < ballots_.size(); ++k) {
      if (!rewritable[static_cast<size_t>(root(static_cast<int>(k)))]) continue;
      chosen.push_back(ballots_[k]);
      const auto t = defs_.find(w(m_.insts[ballots_[k]], 1));
      // The replacement builds its value with the ballot's own result type, which must therefore
      // be a four-component vector of uint_.
      const bool uvec4 = t != defs_.end() && m_.insts[t->second].opcode == kOpTypeVector &&
                         w(m_.insts[t->second], 2) == uint_ && w(m_.insts[t->second], 3) == 4;
      types_ok &= uvec4;
    }
    if (counters == 0 || rejected != 0 || !types_ok) {
      if (report_) *report_ = {0, static_cast<uint32_t>(counters), static_cast<uint32_t>(rejected)};
      return false;
    }

    Writer wr(m_);
    // New ids start at the old bound, which no existing id reaches, and the raised value is handed
    // to finish as the new bound.
    uint32_t next = m_.bound();
    Block constants;
    // Missing constants go in front of the first function, so they are declared before the code
    // that uses them.
    if (zero_ == 0) constants.add(kOpConstant, {uint_, zero_ = next++, 0});
    if (one_ == 0) constants.add(kOpConstant, {uint_, one_ = next++, 1});
    if (!constants.empty()) wr.before(first_function_, std::move(constants));
    for (size_t n : chosen) {
      const Inst& i = m_.insts[n];
      const uint32_t lane = next++, bit = next++;
      Block b;
      b.add(kOpLoad, {uint_, lane, lane_});
      b.add(kOpShiftLeftLogical, {uint_, bit, one_, lane});
      // The new vector takes over the ballot's result id, so its users need no change. Lane 5 gets
      // (32, 0, 0, 0).
      b.add(kOpCompositeConstruct, {w(i, 1), w(i, 2), bit, zero_, zero_, zero_});
      wr.replace(n, std::move(b));
    }
    wr.finish(next, out);
    if (report_)
      *report_ = {static_cast<uint32_t>(chosen.size()), static_cast<uint32_t>(counters),
                  static_cast<uint32_t>(rejected)};
    return true;
  }

  struct Region {
    uint32_t start, end;
    int group;
  };
  // The position is a word offset, comparable with a region's bounds.
  struct Atom {
    uint32_t position;
    int group;
  };

  const Module& m_;
  BallotRewrite* report_;
  std::unordered_map<uint32_t, size_t> defs_;
  std::unordered_set<uint32_t> true_;
  std::unordered_map<uint32_t, std::pair<uint32_t, uint32_t>> constants_;  // type, value
  std::unordered_set<uint32_t> shuffle_functions_;
  std::unordered_map<uint32_t, uint32_t> labels_;
  std::vector<uint8_t> stores_;
  std::vector<uint32_t> tags_;
  std::vector<int> group_;
  std::vector<int> parent_;
  std::vector<GroupFlags> flags_;
  std::vector<size_t> ballots_;
  std::vector<Region> regions_;
  std::vector<Atom> atoms_;
  // 0 means not found, as it is never a valid SPIR-V id.
  uint32_t uint_ = 0, zero_ = 0, one_ = 0, lane_ = 0, below_ = 0;
  bool have_function_ = false;
  size_t first_function_ = 0;
  bool changed_ = false;
  bool final_ = false;
  const Inst* previous_ = nullptr;
  size_t previous_index_ = 0;
};

}  // namespace

bool spv::ballot_per_lane(const SpirvWords& words, SpirvWords& out, BallotRewrite* report) {
  // No lane index, nothing to rewrite with.
  bool lane = false;
  // A look at the preamble alone spares modules without a lane index the full parse. On that path
  // the report is left as it was.
  scan_preamble(words, [&](uint32_t op, const uint32_t* w, uint32_t count) {
    lane |= op == kOpDecorate && count == 4 && w[2] == kBuiltIn && w[3] == kSubgroupLocalInvocationId;
  });
  if (!lane) return false;
  Module m;
  if (!read_module(words, m)) return false;
  return BallotPass(m, report).run(out);
}

// An explicit "on", "true" or "1" applies to any vendor, while "auto" or an empty setting turns
// the rewrite on for vendor 0x10DE alone. Any other text means off.
BallotFixDecision ballot_fix_decision(const std::string& configured, uint32_t vendor, uint32_t subgroup_size) {
  BallotFixDecision d;
  if (configured == "on" || configured == "true" || configured == "1")
    d.on = true;
  else if (configured == "auto" || configured.empty())
    d.on = vendor == 0x10DE;
  // One lane's bit lives in component 0: only subgroups of up to 32 lanes fit.
  const bool wide = d.on && subgroup_size > 32;
  // This overrides even an explicit "on": with 64 lanes, lane 40 would need a bit in component 1.
  // The extra line is set only when the size was the reason.
  if (wide) d.on = false;
  d.line = strf("ballot_fix = %s (%s, vendor 0x%04x): warp-aggregated counters %s", configured.c_str(),
                d.on ? "on" : "off", vendor, d.on ? "made per lane" : "left as translated");
  if (wide) d.wide_line = strf("ballot_fix stays off: subgroups of %u lanes do not fit one mask word", subgroup_size);
  return d;
}

}  // namespace zolt::nvn::shader_cache
