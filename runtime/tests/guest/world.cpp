/*
 * Reserves a fixed range of host addresses for as long as the object lives and commits pages
 * inside it on demand, so a guest address works directly as a host pointer.
 */
#include "guest/world.h"

#include "kernel/mem.h"

namespace zolt::test {

GuestWorld::GuestWorld(uint64_t base, uint64_t size) : base_(base), size_(size) {
  ok_ = mem::reserve_fixed(base, size, "guest world");
}

GuestWorld::~GuestWorld() {
  if (ok_) mem::release_fixed(base_);
}

bool GuestWorld::commit(uint64_t address, uint64_t size) {
  return mem::commit(address, size, mem::Prot::read_write);
}

void GuestWorld::write(uint64_t address, const void* bytes, size_t n) {
  if (!mem::is_mapped(address, n)) commit(address, n);
  if (n != 0) std::memcpy(reinterpret_cast<void*>(address), bytes, n);  // bytes may be null
}

bool GuestWorld::no_access(uint64_t address, uint64_t size) {
  // Committing first lets the protection apply to pages that no test has written yet.
  return commit(address, size) && mem::protect(address, size, mem::Prot::none);
}

bool GuestWorld::read_only(uint64_t address, uint64_t size) {
  return commit(address, size) && mem::protect(address, size, mem::Prot::read);
}

}  // namespace zolt::test
