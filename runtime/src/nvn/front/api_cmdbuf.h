// The command buffer's own entry points: memory, recording, and the call
// and copy of other command lists. Host functions named like the entry
// points; the guest reaches them through their thunks.
#pragma once

#include <cstdint>

#include "nvn/front/nvn_types.h"

namespace zolt::nvn::front {

int32_t nvnCommandBufferInitialize(NVNcommandBuffer* cmd, NVNdevice* device);
void nvnCommandBufferFinalize(NVNcommandBuffer* cmd);
void nvnCommandBufferSetDebugLabel(NVNcommandBuffer* cmd, const char* label);
void nvnCommandBufferSetMemoryCallback(NVNcommandBuffer* cmd, const void* callback);
void nvnCommandBufferSetMemoryCallbackData(NVNcommandBuffer* cmd, void* data);
void* nvnCommandBufferGetMemoryCallback(const NVNcommandBuffer* cmd);
void* nvnCommandBufferGetMemoryCallbackData(const NVNcommandBuffer* cmd);
void nvnCommandBufferAddCommandMemory(NVNcommandBuffer* cmd, const NVNmemoryPool* pool, int64_t offset, int64_t size);
void nvnCommandBufferAddControlMemory(NVNcommandBuffer* cmd, void* memory, int64_t size);
int64_t nvnCommandBufferGetCommandMemorySize(const NVNcommandBuffer* cmd);
int64_t nvnCommandBufferGetCommandMemoryUsed(const NVNcommandBuffer* cmd);
int64_t nvnCommandBufferGetCommandMemoryFree(const NVNcommandBuffer* cmd);
int64_t nvnCommandBufferGetControlMemorySize(const NVNcommandBuffer* cmd);
int64_t nvnCommandBufferGetControlMemoryUsed(const NVNcommandBuffer* cmd);
int64_t nvnCommandBufferGetControlMemoryFree(const NVNcommandBuffer* cmd);
int32_t nvnCommandBufferIsRecording(const NVNcommandBuffer* cmd);
void nvnCommandBufferBeginRecording(NVNcommandBuffer* cmd);
NVNcommandHandle nvnCommandBufferEndRecording(NVNcommandBuffer* cmd);
void nvnCommandBufferCallCommands(NVNcommandBuffer* cmd, int32_t count, const NVNcommandHandle* handles);
void nvnCommandBufferCopyCommands(NVNcommandBuffer* cmd, int32_t count, const NVNcommandHandle* handles);
void nvnCommandBufferSetCopyRowStride(NVNcommandBuffer* cmd, int64_t stride);
void nvnCommandBufferSetCopyImageStride(NVNcommandBuffer* cmd, int64_t stride);
int64_t nvnCommandBufferGetCopyRowStride(const NVNcommandBuffer* cmd);
int64_t nvnCommandBufferGetCopyImageStride(const NVNcommandBuffer* cmd);
// Not in the entry table; registered as an extra entry point.
void nvnCommandBufferSetRecordingMode(NVNcommandBuffer* cmd, int32_t mode);

}  // namespace zolt::nvn::front
