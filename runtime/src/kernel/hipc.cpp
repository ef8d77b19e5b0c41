/*
 * Translates between the word array of an IPC message and a Message. parse moves one position
 * through the words in wire order: header, special header, X, A/B/W, raw section, receive list,
 * and checks what is left before it reads each part. build checks counts and field widths first,
 * works out the size, assembles the words in a local array and copies them out last.
 */
#include "kernel/hipc.h"

#include <cstring>

namespace zolt::hipc {
namespace {

bool fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

size_t fail0(std::string* error, const char* text) {
  if (error) *error = text;
  return 0;
}

// count must stay below 32, since shifting 1u by 32 is undefined; the widest field read here has
// 16 bits. With word 0x0800, bits(word, 10, 4) is 2.
uint32_t bits(uint32_t word, int lo, int count) { return (word >> lo) & ((1u << count) - 1); }

// The low 32 bits of size and address fill words 0 and 1, and word 2 holds the rest in pieces.
// With w[2] = 0x10000004, bits 28-31 give address bit 32 and bits 2-4 give address bit 36, so the
// address is 0x1100000000 plus w[1].
BufDesc decode_buf(const uint32_t* w) {
  BufDesc d;
  d.size = uint64_t{w[0]} | uint64_t{bits(w[2], 24, 4)} << 32;
  d.address = uint64_t{w[1]} | uint64_t{bits(w[2], 28, 4)} << 32 | uint64_t{bits(w[2], 2, 3)} << 36;
  d.attribute = bits(w[2], 0, 2);
  return d;
}

// Inverse of decode_buf. build has already refused wider values, so the masks cut nothing off
// there.
void encode_buf(const BufDesc& d, uint32_t* w) {
  w[0] = static_cast<uint32_t>(d.size);
  w[1] = static_cast<uint32_t>(d.address);
  w[2] = (d.attribute & 3) | static_cast<uint32_t>((d.address >> 36) & 7) << 2 |
         static_cast<uint32_t>((d.size >> 32) & 0xF) << 24 | static_cast<uint32_t>((d.address >> 32) & 0xF) << 28;
}

}  // namespace

bool parse(const uint32_t* words, size_t count, Message& out, std::string* error) {
  // A reused Message keeps nothing from before. After a failure it holds the parts decoded up to
  // that point.
  out = Message{};
  if (error) error->clear();
  if (count < 2 || !words) return fail(error, "message shorter than its 2-word header");

  const uint32_t w0 = words[0], w1 = words[1];
  out.type = static_cast<uint16_t>(w0 & 0xFFFF);
  const size_t nx = bits(w0, 16, 4), na = bits(w0, 20, 4), nb = bits(w0, 24, 4), nw = bits(w0, 28, 4);
  const size_t raw_words = bits(w1, 0, 10);
  out.recv_flags = bits(w1, 10, 4);
  // pos never passes count, because each part is checked before pos moves over it; the unsigned
  // count - pos below therefore cannot wrap.
  size_t pos = 2;

  if (w1 >> 31) {
    if (count - pos < 1) return fail(error, "special header announced but missing");
    const uint32_t sh = words[pos++];
    if (sh & 1) {
      if (count - pos < 2) return fail(error, "pid announced but truncated");
      out.send_pid = true;
      out.pid = uint64_t{words[pos]} | uint64_t{words[pos + 1]} << 32;
      pos += 2;
    }
    // For sh = 0x23, bit 0 announces the pid, bits 1-4 give one copy handle and bits 5-8 one move
    // handle.
    const size_t copies = bits(sh, 1, 4), moves = bits(sh, 5, 4);
    if (count - pos < copies + moves) return fail(error, "copy/move handle list truncated");
    out.copy_handles.assign(words + pos, words + pos + copies);
    pos += copies;
    out.move_handles.assign(words + pos, words + pos + moves);
    pos += moves;
  }

  if (count - pos < 2 * nx) return fail(error, "X descriptor list truncated");
  out.x.reserve(nx);
  for (size_t i = 0; i < nx; ++i, pos += 2) {
    const uint32_t d0 = words[pos];
    PtrDesc d;
    d.index = bits(d0, 0, 4);
    d.size = bits(d0, 16, 16);
    d.address = uint64_t{words[pos + 1]} | uint64_t{bits(d0, 12, 4)} << 32 | uint64_t{bits(d0, 6, 3)} << 36;
    out.x.push_back(d);
  }

  if (count - pos < 3 * (na + nb + nw)) return fail(error, "A/B/W descriptor list truncated");
  // The three lists share one encoding and follow each other in this order, so pos runs on from
  // one to the next.
  for (auto [list, n] : {std::pair{&out.a, na}, std::pair{&out.b, nb}, std::pair{&out.w, nw}}) {
    list->reserve(n);
    for (size_t i = 0; i < n; ++i, pos += 3) list->push_back(decode_buf(words + pos));
  }

  if (count - pos < raw_words) return fail(error, "raw data truncated: header size exceeds the words given");
  // Alignment counts from the start of the message, not from a host address. At pos 2 the padding
  // is 2 words or 8 bytes; at pos 8 it is 0.
  const size_t padding = type_padded(out.type) ? ((4 - pos % 4) % 4) * 4 : 0;
  if (padding > raw_words * 4) return fail(error, "raw section shorter than its leading alignment padding");
  const auto* raw_begin = reinterpret_cast<const uint8_t*>(words + pos) + padding;
  // The header's raw size includes the leading padding, so 8 raw words with 8 bytes of padding
  // leave 24 bytes. Any trailing padding stays in raw, as nothing in the envelope tells it from
  // data.
  const auto* raw_end = reinterpret_cast<const uint8_t*>(words + pos + raw_words);
  out.raw.assign(raw_begin, raw_end);
  out.leading_padding = static_cast<uint32_t>(padding);
  pos += raw_words;

  const size_t nc = recv_count(out.recv_flags);
  if (count - pos < 2 * nc) return fail(error, "receive list truncated");
  out.c.reserve(nc);
  for (size_t i = 0; i < nc; ++i, pos += 2) {
    RecvDesc d;
    d.address = uint64_t{words[pos]} | uint64_t{bits(words[pos + 1], 0, 16)} << 32;
    d.size = bits(words[pos + 1], 16, 16);
    out.c.push_back(d);
  }
  // Words left over are no error: the caller may pass its whole buffer, not just the message.
  return true;
}

size_t build(const Message& in, uint32_t* out, size_t capacity_words, std::string* error) {
  if (error) error->clear();
  if (in.x.size() > kMaxDescriptors) return fail0(error, "more than 15 X (pointer) descriptors");
  if (in.a.size() > kMaxDescriptors) return fail0(error, "more than 15 A (send) descriptors");
  if (in.b.size() > kMaxDescriptors) return fail0(error, "more than 15 B (receive) descriptors");
  if (in.w.size() > kMaxDescriptors) return fail0(error, "more than 15 W (exchange) descriptors");
  if (in.copy_handles.size() > 15) return fail0(error, "more than 15 copy handles");
  if (in.move_handles.size() > 15) return fail0(error, "more than 15 move handles");
  if (in.recv_flags >= 16) return fail0(error, "receive list flags above 4 bits");
  // The wire carries only the flags, so a different number of entries would be misread by the
  // receiver.
  if (in.c.size() != recv_count(in.recv_flags)) return fail0(error, "receive list entry count does not match its flags");
  for (const PtrDesc& d : in.x) {
    // Wider values have to be refused before packing: the shifts and casts below would drop their
    // top bits or spill them into the neighbouring fields.
    if (d.address >> 39) return fail0(error, "X address above 39 bits");
    if (d.size > 0xFFFF) return fail0(error, "X size above 16 bits");
    if (d.index > 15) return fail0(error, "X index above 4 bits");
  }
  for (const auto* list : {&in.a, &in.b, &in.w}) {
    for (const BufDesc& d : *list) {
      if (d.address >> 39) return fail0(error, "A/B/W address above 39 bits");
      if (d.size >> 36) return fail0(error, "A/B/W size above 36 bits");
      if (d.attribute > 3) return fail0(error, "A/B/W attribute above 2 bits");
    }
  }
  for (const RecvDesc& d : in.c) {
    if (d.address >> 48) return fail0(error, "receive list address above 48 bits");
    if (d.size > 0xFFFF) return fail0(error, "receive list size above 16 bits");
  }

  const size_t handles = in.copy_handles.size() + in.move_handles.size();
  const bool special = in.send_pid || handles > 0;
  const size_t abw = in.a.size() + in.b.size() + in.w.size();
  // Without handles, pid or descriptors this is 8 bytes, so a padded type gets 8 leading bytes.
  // One move handle makes it 8 + 4 + 4 = 16 and the leading padding 0.
  const size_t header_bytes = 8 + (special ? 4 + (in.send_pid ? 8 : 0) + 4 * handles : 0) + 8 * in.x.size() + 12 * abw;
  const bool padded = type_padded(in.type);
  const size_t leading = padded ? (16 - header_bytes % 16) % 16 : 0;
  const size_t data_bytes = (in.raw.size() + 3) & ~size_t{3};
  // A padded type reserves 16 bytes in all, split around the data, so the raw size does not depend
  // on the descriptors. For 32 data bytes behind an 8-byte header this is 48 bytes, 12 words: 8
  // bytes of padding, the data, 8 more.
  const size_t raw_bytes = data_bytes + (padded ? 16 : 0) + 2 * in.u16_list.size();
  // 4092 bytes round to 1023 words and pass; 4093 would need 1024, which the 10-bit field cannot
  // hold.
  if (raw_bytes + 3 >= 4096) return fail0(error, "raw data above 1023 words (10-bit size field)");
  const size_t raw_words = (raw_bytes + 3) / 4;
  const size_t header_words = header_bytes / 4;
  const size_t total = header_words + raw_words + 2 * in.c.size();
  if (!out) return fail0(error, "null output buffer");
  if (capacity_words < total) return fail0(error, "output buffer too small");

  // The largest message (every count at its maximum) is 1249 words.
  uint32_t words[1280];
  // The zeros serve as the padding and as the tail of the last partly filled word, which nothing
  // below writes.
  std::memset(words, 0, total * 4);
  words[0] = in.type | static_cast<uint32_t>(in.x.size()) << 16 | static_cast<uint32_t>(in.a.size()) << 20 |
             static_cast<uint32_t>(in.b.size()) << 24 | static_cast<uint32_t>(in.w.size()) << 28;
  words[1] = static_cast<uint32_t>(raw_words) | in.recv_flags << 10 | (special ? 1u << 31 : 0);
  size_t pos = 2;
  if (special) {
    words[pos++] = (in.send_pid ? 1u : 0u) | static_cast<uint32_t>(in.copy_handles.size()) << 1 |
                   static_cast<uint32_t>(in.move_handles.size()) << 5;
    if (in.send_pid) {
      words[pos++] = static_cast<uint32_t>(in.pid);
      words[pos++] = static_cast<uint32_t>(in.pid >> 32);
    }
    for (uint32_t h : in.copy_handles) words[pos++] = h;
    for (uint32_t h : in.move_handles) words[pos++] = h;
  }
  for (const PtrDesc& d : in.x) {
    words[pos++] = (d.index & 0xF) | static_cast<uint32_t>((d.address >> 36) & 7) << 6 |
                   static_cast<uint32_t>((d.address >> 32) & 0xF) << 12 | d.size << 16;
    words[pos++] = static_cast<uint32_t>(d.address);
  }
  for (const auto* list : {&in.a, &in.b, &in.w}) {
    for (const BufDesc& d : *list) {
      encode_buf(d, &words[pos]);
      pos += 3;
    }
  }
  auto* raw = reinterpret_cast<uint8_t*>(&words[pos]);
  if (!in.raw.empty()) std::memcpy(raw + leading, in.raw.data(), in.raw.size());
  // After the data and the rest of the 16-byte reservation: the 16-bit list.
  const size_t list_at = data_bytes + (padded ? 16 : 0);
  // list_at counts from the start of the raw section, leading padding included, so the list lies
  // behind the whole 16-byte reservation.
  if (!in.u16_list.empty()) std::memcpy(raw + list_at, in.u16_list.data(), 2 * in.u16_list.size());
  pos += raw_words;
  for (const RecvDesc& d : in.c) {
    words[pos++] = static_cast<uint32_t>(d.address);
    words[pos++] = static_cast<uint32_t>((d.address >> 32) & 0xFFFF) | d.size << 16;
  }
  std::memcpy(out, words, total * 4);
  return total;
}

}  // namespace zolt::hipc
