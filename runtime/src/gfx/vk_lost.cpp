// GPU checkpoints and the device-lost report: the last work the GPU
// finished and what it had started, and the driver's own fault record.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/log.h"
#include "gfx/vk_device.h"
#include "gfx/vk_device_impl.h"

namespace zolt::gfx {
namespace {

constexpr const char* kVkLostTag = "gfx";
constexpr uint64_t kInFlightLines = 8;

// The table is indexed by the enum's numeric value, so its order must stay that of
// VkDeviceFaultAddressTypeEXT: type 1 gives "invalid read". A value past the seventh entry, as a
// newer driver might send, gives "?" and never indexes outside the array.
const char* address_type_name(VkDeviceFaultAddressTypeEXT type) {
  static const char* const kAddrType[] = {"none",
                                          "invalid read",
                                          "invalid write",
                                          "invalid execute",
                                          "unknown instruction pointer",
                                          "invalid instruction pointer",
                                          "instruction pointer of the fault"};
  const auto i = static_cast<uint32_t>(type);
  return i < sizeof kAddrType / sizeof kAddrType[0] ? kAddrType[i] : "?";
}

// Asks the driver twice: first for the record counts alone, then for the records in arrays of that
// size. A failure at either step is logged and ends the report, since this runs when the device is
// already lost and there is nothing to return to the caller.
void report_fault(const Device& d) {
  if (!d.device_fault || !vkGetDeviceFaultInfoEXT) {
    logf(LogLevel::error, kVkLostTag, "  no driver fault report (VK_EXT_device_fault not offered)");
    return;
  }
  VkDeviceFaultCountsEXT counts{VK_STRUCTURE_TYPE_DEVICE_FAULT_COUNTS_EXT};
  VkResult r = vkGetDeviceFaultInfoEXT(d.device, &counts, nullptr);
  if (r != VK_SUCCESS) {
    logf(LogLevel::error, kVkLostTag, "  the driver's fault report could not be read (%d)", static_cast<int>(r));
    return;
  }
  std::vector<VkDeviceFaultAddressInfoEXT> addresses(counts.addressInfoCount);
  std::vector<VkDeviceFaultVendorInfoEXT> vendors(counts.vendorInfoCount);
  VkDeviceFaultInfoEXT info{VK_STRUCTURE_TYPE_DEVICE_FAULT_INFO_EXT};
  // The driver writes through these pointers, so both vectors must outlive the second call and
  // must not be resized before it.
  info.pAddressInfos = addresses.empty() ? nullptr : addresses.data();
  info.pVendorInfos = vendors.empty() ? nullptr : vendors.data();
  // No buffer is given for the vendor's binary dump (pVendorBinaryData stays null), so its size is
  // set to zero before the counts go back in.
  counts.vendorBinarySize = 0;
  r = vkGetDeviceFaultInfoEXT(d.device, &counts, &info);
  // VK_INCOMPLETE still leaves valid records in the arrays, and a partial report is worth logging.
  if (r != VK_SUCCESS && r != VK_INCOMPLETE) {
    logf(LogLevel::error, kVkLostTag, "  the driver's fault report could not be read (%d)", static_cast<int>(r));
    return;
  }
  // The counts now say how many records were written.
  const uint32_t n_addresses = std::min<uint32_t>(counts.addressInfoCount, static_cast<uint32_t>(addresses.size()));
  // Both counts are held to the array sizes, so the loops below stay in bounds whatever the driver
  // writes back.
  const uint32_t n_vendors = std::min<uint32_t>(counts.vendorInfoCount, static_cast<uint32_t>(vendors.size()));
  // The length is bounded by the fixed array, so a description that fills it without a terminating
  // zero is not read past its end.
  const std::string description(info.description, strnlen(info.description, sizeof info.description));
  logf(LogLevel::error, kVkLostTag, "  driver fault report: %s (%u addresses, %u vendor records)",
       description.empty() ? "(no description)" : description.c_str(), n_addresses, n_vendors);
  for (uint32_t i = 0; i < n_addresses; ++i)
    logf(LogLevel::error, kVkLostTag, "  fault address: %s at %#llx (precision %#llx)",
         address_type_name(addresses[i].addressType), static_cast<unsigned long long>(addresses[i].reportedAddress),
         static_cast<unsigned long long>(addresses[i].addressPrecision));
  for (uint32_t i = 0; i < n_vendors; ++i) {
    const std::string text(vendors[i].description, strnlen(vendors[i].description, sizeof vendors[i].description));
    logf(LogLevel::error, kVkLostTag, "  vendor fault: %s (code %#llx, data %#llx)", text.c_str(),
         static_cast<unsigned long long>(vendors[i].vendorFaultCode),
         static_cast<unsigned long long>(vendors[i].vendorFaultData));
  }
}

}  // namespace

// The marker given to the GPU is the ring's sequence number dressed as a pointer. Nothing
// dereferences it; report_lost casts it back to a number and asks the ring for its text. The ring
// must exist before this is called.
void Device::record_checkpoint(VkCommandBuffer cmd, Checkpoint kind, const char* key_a, const char* key_b,
                               uint32_t a, uint32_t b, uint32_t c, bool indirect) {
  const uint64_t seq = impl->ring->record(static_cast<uint8_t>(kind), key_a, key_b, a, b, c, indirect);
  vkCmdSetCheckpointNV(cmd, reinterpret_cast<const void*>(static_cast<uintptr_t>(seq)));
}

void Device::report_lost(const char* label) {
  logf(LogLevel::error, kVkLostTag, "graphics device lost in %s (VK_ERROR_DEVICE_LOST); stopping further GPU work",
       label ? label : "Vulkan");
  // Without checkpoints the log says why, telling a setting that is off from a missing extension,
  // and the driver's fault record is still written.
  if (checkpoints == 0 || !impl->ring || !vkGetQueueCheckpointData2NV) {
    logf(LogLevel::error, kVkLostTag, "  no GPU checkpoints (%s)",
         checkpoints_configured == 0 ? "[gfx] gpu_checkpoints = off"
                                     : "they need NVIDIA's VK_NV_device_diagnostic_checkpoints");
    report_fault(*this);
    return;
  }
  uint32_t n = 0;
  vkGetQueueCheckpointData2NV(queue, &n, nullptr);
  // Each element needs its structure type set before the driver fills it, hence the prototype
  // copied into all of them.
  std::vector<VkCheckpointData2NV> data(n, VkCheckpointData2NV{VK_STRUCTURE_TYPE_CHECKPOINT_DATA_2_NV});
  if (n) vkGetQueueCheckpointData2NV(queue, &n, data.data());
  // The second call may write fewer entries than the first announced; the rest are dropped so that
  // they don't read as marker 0.
  data.resize(std::min<size_t>(n, data.size()));
  // The highest marker seen at the bottom of the pipe, and the highest seen at any other stage.
  // Work between the two had started but was not known to be done. Zero means that no such marker
  // was seen.
  uint64_t finished = 0, reached = 0;  // F and R
  for (const VkCheckpointData2NV& cp : data) {
    const auto marker = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(cp.pCheckpointMarker));
    const uint64_t stage = cp.stage;
    const char* what = stage == VK_PIPELINE_STAGE_2_TOP_OF_PIPE_BIT      ? "the GPU had reached"
                       : stage == VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT ? "everything had finished before"
                                                                         : "this stage had reached";
    logf(LogLevel::error, kVkLostTag, "  checkpoint (stage %#llx): %s %s", static_cast<unsigned long long>(stage), what,
         impl->ring->text(marker).c_str());
    if (stage == VK_PIPELINE_STAGE_2_BOTTOM_OF_PIPE_BIT) {
      finished = std::max(finished, marker);
    } else {
      reached = std::max(reached, marker);
    }
  }
  if (data.empty())
    logf(LogLevel::error, kVkLostTag,
         "  no checkpoint was reached (the lost work came before the first marker, or is not the replay's)");
  if (finished != 0 && finished <= reached) {
    for (uint64_t k = finished; k <= reached && k < finished + kInFlightLines; ++k)
      logf(LogLevel::error, kVkLostTag, "  in flight: %s", impl->ring->text(k).c_str());
    if (reached >= finished + kInFlightLines)
      logf(LogLevel::error, kVkLostTag, "  in flight: ... up to #%llu", static_cast<unsigned long long>(reached));
  }
  report_fault(*this);
}

}  // namespace zolt::gfx
