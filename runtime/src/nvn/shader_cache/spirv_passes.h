// The SPIR-V rewrites that make pipeline variants of a translated shader.
// Each takes a module's words and an output vector and answers true when
// it wrote the whole changed module there; on false the output (and any
// list or stride) is left as it was. No state, no logging, any thread.
// Tests may put stand-ins in front.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zolt::nvn::shader_cache {

using SpirvWords = std::vector<uint32_t>;

struct BallotRewrite {
  uint32_t ballots = 0;   // ballots made per lane
  uint32_t counters = 0;  // warp-aggregated counters they fed
  uint32_t rejected = 0;  // counters off the pattern (nothing is rewritten then)
};

// The `ballot_fix` setting for a device: "on", "true" or "1" on; "auto" or
// empty on for vendor 0x10DE; anything else off; and never on a device
// whose subgroups are wider than 32 lanes, where one lane's bit does not
// fit the mask's first word. `line` is the setting's log line,
// `wide_line` the one that says it stayed off for the width.
struct BallotFixDecision {
  bool on = false;
  std::string line;
  std::string wide_line;
};
BallotFixDecision ballot_fix_decision(const std::string& configured, uint32_t vendor, uint32_t subgroup_size);

struct SpvXfbOutput {
  uint32_t location = 0;
  uint32_t components = 0;  // 32-bit: 2 to 4 for a vector, all it holds for a matrix, array or struct
  uint32_t offset = 0;  // bytes
};

struct SpvIntSlot {
  uint32_t location = 0;
  uint8_t is_signed = 0;
};

struct SpvOutputSlot {
  uint32_t location = 0;
  uint32_t kind = 0;  // 0 float, 1 signed, 2 unsigned
};

bool spirv_base_instance_from_c0(const SpirvWords& words, SpirvWords& out);
bool spirv_ballot_per_lane(const SpirvWords& words, SpirvWords& out, BallotRewrite& rewrite);
bool spirv_reduced_precision(const SpirvWords& words, SpirvWords& out);
bool spirv_init_outputs(const SpirvWords& words, SpirvWords& out);
bool spirv_outputs_to_private(const SpirvWords& words, SpirvWords& out);
bool spirv_dual_source_output(const SpirvWords& words, SpirvWords& out);
bool spirv_add_xfb(const SpirvWords& words, SpirvWords& out, std::vector<SpvXfbOutput>& outputs, uint32_t& stride);
bool spirv_int_attributes(const SpirvWords& words, const std::vector<SpvIntSlot>& slots, SpirvWords& out);
bool spirv_add_outputs(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out);
bool spirv_gs_passthrough(const SpirvWords& words, const std::vector<SpvOutputSlot>& slots, SpirvWords& out);
std::vector<SpvIntSlot> spirv_predict_int_inputs(const SpirvWords& words);

namespace detail {
// Stand-ins for the rewrites; an empty member keeps the rewrite's own
// answer. Installed while no module is being made.
struct SpirvPassStandIns {
  std::function<bool(const SpirvWords&, SpirvWords&)> base_instance_from_c0;
  std::function<bool(const SpirvWords&, SpirvWords&, BallotRewrite&)> ballot_per_lane;
  std::function<bool(const SpirvWords&, SpirvWords&)> reduced_precision;
  std::function<bool(const SpirvWords&, SpirvWords&)> init_outputs;
  std::function<bool(const SpirvWords&, SpirvWords&)> outputs_to_private;
  std::function<bool(const SpirvWords&, SpirvWords&)> dual_source_output;
  std::function<bool(const SpirvWords&, SpirvWords&, std::vector<SpvXfbOutput>&, uint32_t&)> add_xfb;
  std::function<bool(const SpirvWords&, const std::vector<SpvIntSlot>&, SpirvWords&)> int_attributes;
  std::function<bool(const SpirvWords&, const std::vector<SpvOutputSlot>&, SpirvWords&)> add_outputs;
  std::function<bool(const SpirvWords&, const std::vector<SpvOutputSlot>&, SpirvWords&)> gs_passthrough;
};
void set_spirv_pass_stand_ins(SpirvPassStandIns stand_ins);
}  // namespace detail

}  // namespace zolt::nvn::shader_cache
