// The console's IPC message as the guest writes it into its message buffer:
// the HIPC envelope (header words, special header, handles, X/A/B/W/C
// descriptors, raw data) and the command layer inside the raw data (CMIF
// headers, the domain header, the TIPC form). parse and build are pure:
// no guest memory, no handles, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zolt::hipc {

// Message types (word 0 bits 0-15).
constexpr uint16_t kTypeClose = 2;
constexpr uint16_t kTypeTipcClose = 15;
constexpr uint16_t kTypeTipcFirst = 16;  // TIPC command id = type - 16

// CMIF magics: "SFCI" opens a request, "SFCO" a response.
constexpr uint32_t kCmifRequestMagic = 0x49434653;
constexpr uint32_t kCmifResponseMagic = 0x4F434653;
constexpr size_t kCmifHeaderBytes = 16;
constexpr size_t kDomainHeaderBytes = 16;

// Domain request kinds.
constexpr uint8_t kDomainSendMessage = 1;
constexpr uint8_t kDomainClose = 2;

constexpr size_t kMaxDescriptors = 15;
constexpr size_t kMaxRawWords = 1023;

// X: a pointer descriptor.
struct PtrDesc {
  uint64_t address = 0;
  uint32_t size = 0;
  uint32_t index = 0;
};

// A (send), B (receive) and W (exchange) buffers.
struct BufDesc {
  uint64_t address = 0;
  uint64_t size = 0;
  uint32_t attribute = 0;
};

// C: an entry of the receive list.
struct RecvDesc {
  uint64_t address = 0;
  uint32_t size = 0;
};

struct Message {
  uint16_t type = 0;
  bool send_pid = false;
  uint64_t pid = 0;
  std::vector<uint32_t> copy_handles;
  std::vector<uint32_t> move_handles;
  std::vector<PtrDesc> x;
  std::vector<BufDesc> a;
  std::vector<BufDesc> b;
  std::vector<BufDesc> w;
  uint32_t recv_flags = 0;
  std::vector<RecvDesc> c;
  // From the end of the leading padding to the end of the raw section.
  std::vector<uint8_t> raw;
  // Written by build after the raw data and its padding; parse leaves it empty.
  std::vector<uint16_t> u16_list;
  uint32_t leading_padding = 0;  // bytes, set by parse

  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
  Message(Message&&) = default;
  Message& operator=(Message&&) = default;
};

// C descriptors announced by the receive-list flags: 0 and 1 mean none,
// 2 one, any n above 2 means n - 2.
constexpr size_t recv_count(uint32_t flags) { return flags <= 1 ? 0 : flags == 2 ? 1 : flags - 2; }

// Types below 16 other than 2 align their raw data to 16 bytes.
constexpr bool type_padded(uint16_t type) { return type < kTypeTipcFirst && type != kTypeClose; }

// Fills `out` from `count` words; false with the reason in `error`.
bool parse(const uint32_t* words, size_t count, Message& out, std::string* error);
// Words written to `out`, or 0 with the reason in `error`; nothing is
// written unless the whole message fits.
size_t build(const Message& in, uint32_t* out, size_t capacity_words, std::string* error);

}  // namespace zolt::hipc
