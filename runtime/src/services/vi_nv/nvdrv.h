// The GPU driver service "nns::nvdrv::INvDrvServices": device files, nvmap
// handles, address-space placement and the fixed answers the system
// libraries ask for. It runs no GPU work: graphics go through NVN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "kernel/service.h"

namespace zolt::services::nv {

// Driver results written into the replies.
constexpr uint32_t kOk = 0;
constexpr uint32_t kUnknownFile = 1;
constexpr uint32_t kNotSupported = 2;
constexpr uint32_t kNotInitialized = 3;
constexpr uint32_t kBadFile = 4;
constexpr uint32_t kNoMemory = 6;
constexpr uint32_t kSizeMismatch = 10;
constexpr uint32_t kBadValue = 11;
constexpr uint32_t kNoDevice = 0x30003;
constexpr uint32_t kNoConfigVariable = 0x30006;

// A new service object for one connection; every one shares the driver state.
std::shared_ptr<ipc::Service> make_nvdrv(const char* port);
// Enters the driver's commands into `s`: the setup of make_nvdrv's objects.
void setup_nvdrv(ipc::Service& s);

// One ioctl on an open file, under the driver's mutex.
uint32_t ioctl_call(int32_t fd, uint32_t cmd, const ipc::Buffer& in, const ipc::Buffer& out, const ipc::Buffer& out2);

// Sizes of the open-file and nvmap tables, read under the driver's mutex.
int64_t open_files();
int64_t nvmap_objects();

}  // namespace zolt::services::nv
