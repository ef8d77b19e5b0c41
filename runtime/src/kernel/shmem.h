// Shared, transfer and physical memory. The game and the services live in
// one process, so mapping is a copy: a shared-memory object has exactly one
// live copy, at its current address, which moves into a guest window on
// map and back on unmap. Services reach the contents only through a
// Writer, which keeps the copy where it is while they touch it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/ctx.h"
#include "kernel/kobject.h"

namespace zolt::kernel {

class KSharedMemory final : public KObject {
 public:
  KSharedMemory(uint64_t size_bytes, uint64_t home, std::string object_name = {})
      : size(size_bytes), address(home), name(std::move(object_name)) {}

  // Contents of `size` rounded up to 4 KiB, zeroed, in the kernel region;
  // null with the reason in `error`.
  static std::shared_ptr<KSharedMemory> create(uint64_t size, std::string name, std::string* error);

  int type() const override { return kKindSharedMemory; }

  // A service's hold on the contents. While one lives, map and unmap wait,
  // so its address stays the live copy and nothing written is lost. Keep it
  // short, and never make a memory call while holding one.
  class Writer {
   public:
    explicit Writer(const KSharedMemory& m) : lock_(m.move_mu_), address_(m.address.load(std::memory_order_acquire)) {}
    uint64_t address() const { return address_; }
    uint8_t* data() const { return reinterpret_cast<uint8_t*>(address_); }

   private:
    std::shared_lock<std::shared_mutex> lock_;
    uint64_t address_;
  };
  Writer writer() const { return Writer(*this); }

  // Copies in or out through the current address; false past the end.
  bool write(uint64_t offset, const void* data, uint64_t bytes) const;
  bool read(uint64_t offset, void* out, uint64_t bytes) const;

  // Held by the memory calls while the contents move.
  std::unique_lock<std::shared_mutex> lock_for_move() const { return std::unique_lock(move_mu_); }

  const uint64_t size;            // a multiple of 4 KiB
  std::atomic<uint64_t> address;  // where the live copy is now
  std::string name;               // set by services; empty from the SVC

 private:
  mutable std::shared_mutex move_mu_;
};

// Memory a thread lends to the services: they read `address` and `size`.
class KTransferMemory final : public KObject {
 public:
  KTransferMemory(uint64_t lent_address, uint64_t lent_size) : address(lent_address), size(lent_size) {}
  int type() const override { return kKindTransferMemory; }

  const uint64_t address;
  const uint64_t size;
};

}  // namespace zolt::kernel

namespace zolt {

void svc_create_shared_memory(Ctx* ctx);
void svc_map_shared_memory(Ctx* ctx);
void svc_unmap_shared_memory(Ctx* ctx);
void svc_create_transfer_memory(Ctx* ctx);
void svc_map_transfer_memory(Ctx* ctx);
void svc_unmap_transfer_memory(Ctx* ctx);
void svc_map_physical_memory(Ctx* ctx);
void svc_unmap_physical_memory(Ctx* ctx);

namespace detail {
// The granule's mask of pages mapped by MapPhysicalMemory; 0 when unrecorded.
uint16_t physical_granule_mask(uint64_t granule);
}  // namespace detail

}  // namespace zolt
