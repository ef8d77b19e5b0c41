// The program entry points and what they look shaders up in: the retry of
// missing stages, stage keys, the shader source a test may replace.
#pragma once

#include <cstdint>
#include <string>

#include "nvn/front/objects.h"

struct NVNprogram;

namespace zolt::nvn::front {

// Fills stages whose translation has arrived since the last look-up; the
// bind of a program runs it before recording. Lock-free while nothing
// changed.
void program_retry_missing(Program* program);

// The shader key of a stage as read back from its guest code (16 hex
// digits), or "control@<address>" when the control section is unusable.
std::string stage_key(uint64_t code, uint64_t control);

// Where programs look shaders up; the process-wide shader cache unless a
// test puts another in.
struct ShaderSource {
  const shader_cache::ShaderInfo* (*find)(const void* code, const void* control);
  uint64_t (*generation)();
};

namespace detail {
// Null restores the shader cache.
void set_shader_source_for_test(const ShaderSource* source);
// Whether [nvn] accept_unlinked is on, read once; a test may force it
// (-1 reads the setting again).
void set_accept_unlinked_for_test(int value);
// Whether programs count the back end as installed for their prewarm;
// -1 asks the back end again.
void set_backend_for_test(int value);
}  // namespace detail

}  // namespace zolt::nvn::front

namespace zolt::nvn::front {

int32_t nvnProgramInitialize(NVNprogram* program, void* device);
void nvnProgramFinalize(NVNprogram* program);
void nvnProgramSetDebugLabel(NVNprogram* program, const char* label);
int32_t nvnProgramSetShaders(NVNprogram* program, int32_t count, const void* stages);
int32_t nvnProgramSetShadersExt(NVNprogram* program, int32_t count, const void* entries);
int32_t nvnProgramSetSubroutineLinkage(NVNprogram* program, int32_t count, const void* linkage);
void nvnProgramSetSampleShading(NVNprogram* program, int32_t mode);
int32_t nvnProgramGetSubtileSize(const NVNprogram* program, int32_t* width, int32_t* height);

}  // namespace zolt::nvn::front
