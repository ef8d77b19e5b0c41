// The constant banks the console's driver fills and translated shaders
// read at fixed offsets: every offset, count and width here is part of
// that contract.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zolt::nvn::shader_cache {
struct ShaderControl;
}
namespace zolt::nvn::gpu {

struct DriverRange {
  uint64_t address;
  uint64_t size;
};

constexpr size_t kDriverBankBytes = 2048;
// A range entry: u64 address, u32 size (clamped), 4 zero bytes.
constexpr size_t kRangeEntryBytes = 16;

// Graphics bank: five blocks of 16 storage ranges, one per graphics stage.
constexpr size_t kGraphicsBlocks = 272;
constexpr size_t kGraphicsBlockBytes = 256;
constexpr size_t kGraphicsRangesPerStage = 16;
constexpr size_t kGraphicsScaleOffset = 1552;  // f32 64.0
constexpr size_t kGraphicsValueOffset = 1604;  // the caller's value (the draw's base instance)
constexpr uint32_t kGraphicsBankUsed = 1608;

// Fills all 2048 bytes; `ranges` holds the stage's 16 storage ranges and
// is read only for an NVN graphics stage 0-4. Answers the used size.
uint32_t fill_driver_bank_graphics(uint8_t* bank, int stage, const DriverRange* ranges, unsigned value);

// Fills all 2048 bytes from the four counts of the compute shader's
// control record. The layout follows the full counts; the entries written
// are capped (16 uniform, 16 storage, 64 first and 16 second values), and
// nothing is written past the bank's end. A null list writes none of its
// entries. Answers the used size, at most 2048.
uint32_t fill_driver_bank_nvn2_compute(uint8_t* bank, const shader_cache::ShaderControl& control, const DriverRange* uniform_ranges,
                                       const DriverRange* storage_ranges, const uint64_t* first_values,
                                       const uint64_t* second_values);

}  // namespace zolt::nvn::gpu
