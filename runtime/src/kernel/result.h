// The console's result codes that the kernel and the IPC layer answer with:
// the module in bits 0 to 8, the description in bits 9 to 21 (module 1 is
// the kernel's, so its values are 1 + description * 512).
#pragma once

#include <cstdint>

namespace zolt::kernel {

constexpr uint32_t kResultSuccess = 0;
constexpr uint32_t kResultNotImplemented = 0x4201;
constexpr uint32_t kResultInvalidSize = 0xCA01;
constexpr uint32_t kResultInvalidAddress = 0xCC01;
constexpr uint32_t kResultOutOfResource = 0xCE01;
constexpr uint32_t kResultOutOfMemory = 0xD001;
constexpr uint32_t kResultOutOfHandles = 0xD201;
constexpr uint32_t kResultInvalidMemoryState = 0xD401;
constexpr uint32_t kResultInvalidNewPermission = 0xD801;
constexpr uint32_t kResultInvalidPriority = 0xE001;
constexpr uint32_t kResultInvalidCoreId = 0xE201;
constexpr uint32_t kResultInvalidHandle = 0xE401;
constexpr uint32_t kResultInvalidPointer = 0xE601;
constexpr uint32_t kResultInvalidCombination = 0xE801;
constexpr uint32_t kResultTimedOut = 0xEA01;
constexpr uint32_t kResultCancelled = 0xEC01;
constexpr uint32_t kResultOutOfRange = 0xEE01;
constexpr uint32_t kResultInvalidEnumValue = 0xF001;
constexpr uint32_t kResultIpcSessionError = 0xF601;
constexpr uint32_t kResultInvalidState = 0xFA01;
// The service manager's module 21.
constexpr uint32_t kResultInvalidServiceName = 0xC15;
// Module 469: what this system answers for what it does not implement.
constexpr uint32_t kResultNotImplementedHere = 0xBCBD5;

constexpr uint32_t make_result(uint32_t module, uint32_t description) {
  return (module & 0x1FF) | ((description & 0x1FFF) << 9);
}
constexpr uint32_t result_module(uint32_t result) { return result & 0x1FF; }
constexpr uint32_t result_description(uint32_t result) { return (result >> 9) & 0x1FFF; }

static_assert(make_result(1, 123) == kResultIpcSessionError);
static_assert(make_result(21, 6) == kResultInvalidServiceName);
static_assert(make_result(469, 1509) == kResultNotImplementedHere);

}  // namespace zolt::kernel
