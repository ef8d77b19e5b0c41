#include "kernel/nso.h"


#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/log.h"

namespace zolt {
namespace {

constexpr uint32_t kNsoMagic = 0x304F534E;
constexpr uint32_t kMod0Magic = 0x30444F4D;
constexpr size_t kNsoHeader = 256;
constexpr uint64_t kMaxFile = 0x80000000;

uint64_t le(const uint8_t* p, int width) {
  uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= uint64_t(p[i]) << (8 * i);
  return v;
}

void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b[off + i] = uint8_t(v >> (8 * i));
}

using detail::load_fail;

// Reads an LZ4 length continuation; false past the input or once it exceeds `cap`.
bool extend_length(const uint8_t*& ip, const uint8_t* end, uint64_t& length, uint64_t cap) {
  for (;;) {
    if (ip >= end) return false;
    const uint8_t b = *ip++;
    length += b;
    if (length > cap) return false;
    if (b != 255) return true;
  }
}

// Copies `n` bytes in 16-byte steps; may write up to 15 bytes past `n`,
// which the caller has room for. `src` may trail `dst` by 16 or more.
inline void copy_wide(uint8_t* dst, const uint8_t* src, size_t n) {
  uint8_t* const end = dst + n;
  do {
    std::memcpy(dst, src, 16);
    dst += 16;
    src += 16;
  } while (dst < end);
}

}  // namespace

namespace nso {

// One pass that decodes and checks at once: every length, offset and bound
// is checked before it is used, so a stream is either decoded whole into
// exactly `out_size` bytes or refused. It refuses what liblz4's safe decoder
// refuses (the block's end rules included) and also a zero offset, which
// liblz4 lets copy bytes not yet written. Wide copies are taken only where both
// buffers have room for their overrun.
bool lz4_decode_segment(const uint8_t* src, size_t src_size, uint8_t* out, size_t out_size) {
  if (out_size > size_t(INT_MAX) || src_size > size_t(INT_MAX)) return false;
  const uint8_t* ip = src;
  const uint8_t* const iend = src + src_size;
  uint8_t* op = out;
  uint8_t* const oend = out + out_size;
  for (;;) {
    if (ip >= iend) return false;
    const unsigned token = *ip++;
    uint64_t literals = token >> 4;
    if (literals != 15 && iend - ip >= 18 && oend - op >= 16) {
      // At least 4 input bytes follow the literals, so this is not the last sequence.
      std::memcpy(op, ip, 16);
      ip += literals;
      op += literals;
    } else {
      if (literals == 15 && !extend_length(ip, iend, literals, uint64_t(oend - op))) return false;
      if (literals > uint64_t(iend - ip) || literals > uint64_t(oend - op)) return false;
      std::memcpy(op, ip, literals);
      ip += literals;
      op += literals;
      if (ip == iend) return op == oend;
    }
    // The block's end rules: a sequence that is not the last leaves at least
    // 12 output bytes and 8 input bytes after its literals.
    if (oend - op < 12 || iend - ip < 8) return false;
    if (iend - ip < 2) return false;
    const uint64_t offset = uint64_t(ip[0]) | uint64_t(ip[1]) << 8;
    ip += 2;
    if (offset == 0 || offset > uint64_t(op - out)) return false;
    uint64_t match = token & 15;
    if (match == 15 && !extend_length(ip, iend, match, uint64_t(oend - op))) return false;
    match += 4;
    // The last 5 output bytes are always literals.
    if (oend - op < 5 || match > uint64_t(oend - op) - 5) return false;
    const uint8_t* from = op - offset;
    if (offset >= 16 && uint64_t(oend - op) >= match + 15) {
      copy_wide(op, from, match);
    } else if (offset >= 8 && uint64_t(oend - op) >= match + 7) {
      for (uint64_t i = 0; i < match; i += 8) std::memcpy(op + i, from + i, 8);
    } else if (uint64_t(oend - op) >= match + 7) {
      // A short period (a run of one byte, say): bytes one at a time until
      // a whole multiple of the period reaches 8, then 8 at a time at that
      // distance, which repeats the same bytes.
      const uint64_t period = offset * ((8 + offset - 1) / offset);
      const uint64_t head = match < period ? match : period;
      for (uint64_t i = 0; i < head; ++i) op[i] = from[i];
      for (uint64_t i = head; i < match; i += 8) std::memcpy(op + i, op + i - period, 8);
    } else {
      for (uint64_t i = 0; i < match; ++i) op[i] = from[i];
    }
    op += match;
  }
}

bool convert(const uint8_t* data, size_t size, uint64_t limit, const std::string& name, Converted& out,
             std::string* error) {
  if (size < kNsoHeader || le(data, 4) != kNsoMagic) return load_fail(error, "not an NSO image (no NSO0 magic)");
  const uint32_t flags = uint32_t(le(data + 0x0C, 4));
  uint64_t file_off[3], mem_off[3], seg_size[3], stored[3];
  for (int s = 0; s < 3; ++s) {
    file_off[s] = le(data + 0x10 + 0x10 * s, 4);
    mem_off[s] = le(data + 0x14 + 0x10 * s, 4);
    seg_size[s] = le(data + 0x18 + 0x10 * s, 4);
    stored[s] = (flags >> s) & 1 ? le(data + 0x60 + 4 * s, 4) : seg_size[s];
    if (file_off[s] > size || stored[s] > size - file_off[s])
      return load_fail(error, "NSO segment %d is outside the file", s);
  }
  // All sums below are of 32-bit fields in 64 bits: none can wrap.
  if (mem_off[1] < mem_off[0] + seg_size[0] || mem_off[2] < mem_off[1] + seg_size[1])
    return load_fail(error, "NSO segments overlap in memory");
  const uint64_t bss = le(data + 0x3C, 4);
  const uint64_t image_size = mem_off[2] + seg_size[2];
  const uint64_t span = image_size + bss;
  if (span > limit) return load_fail(error, "NSO image span 0x%llx exceeds the limit", (unsigned long long)span);

  out.elf.clear();
  try {
    out.elf.assign(kHeaderArea + image_size, 0);
  } catch (const std::bad_alloc&) {
    return load_fail(error, "NSO image of 0x%llx bytes cannot be allocated", (unsigned long long)image_size);
  }
  uint8_t* const image = out.elf.data() + kHeaderArea;
  for (int s = 0; s < 3; ++s) {
    if (mem_off[s] > image_size || seg_size[s] > image_size - mem_off[s])
      return load_fail(error, "NSO segment %d is outside the image", s);
    const uint8_t* src = data + file_off[s];
    if ((flags >> s) & 1) {
      if (!lz4_decode_segment(src, stored[s], image + mem_off[s], seg_size[s]))
        return load_fail(error, "NSO segment %d: LZ4 stream is corrupt (compressed 0x%x, expected 0x%x bytes)", s,
                         unsigned(stored[s]), unsigned(seg_size[s]));
    } else if (seg_size[s]) {
      std::memcpy(image + mem_off[s], src, seg_size[s]);
    }
  }

  // MOD0: the word at image offset 4 points at it; it points at the dynamic section.
  out.dynamic_offset = 0;
  uint64_t dynamic_size = 0;
  if (seg_size[0] >= 8 && image_size >= 8) {
    const uint64_t mod0 = le(image + 4, 4);
    if (mod0 <= image_size - 8 && le(image + mod0, 4) == kMod0Magic) {
      const int64_t dyn = int64_t(mod0) + int32_t(le(image + mod0 + 4, 4));
      if (dyn > 0 && image_size >= 16 && uint64_t(dyn) <= image_size - 16) {
        out.dynamic_offset = uint64_t(dyn);
        for (uint64_t at = out.dynamic_offset; at + 16 <= image_size; at += 16) {
          dynamic_size += 16;
          if (le(image + at, 8) == 0) break;
        }
      }
    }
  }
  if (!out.dynamic_offset)
    logf(LogLevel::warning, "loader", "NSO %s has no MOD0 / dynamic section: loaded without relocations or symbols",
         name.c_str());

  std::vector<uint8_t>& e = out.elf;
  static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
  std::memcpy(e.data(), ident, sizeof ident);
  put(e, 16, 3, 2);    // ET_DYN
  put(e, 18, 183, 2);  // AArch64
  put(e, 20, 1, 4);
  put(e, 32, 64, 8);  // e_phoff
  put(e, 52, 64, 2);
  put(e, 54, 56, 2);
  int phnum = 0;
  auto phdr = [&](uint32_t type, uint32_t pflags, uint64_t vaddr, uint64_t filesz, uint64_t memsz, uint64_t align) {
    const size_t o = 64 + 56 * size_t(phnum++);
    put(e, o, type, 4);
    put(e, o + 4, pflags, 4);
    put(e, o + 8, kHeaderArea + vaddr, 8);
    put(e, o + 16, vaddr, 8);
    put(e, o + 24, vaddr, 8);
    put(e, o + 32, filesz, 8);
    put(e, o + 40, memsz, 8);
    put(e, o + 48, align, 8);
  };
  if (seg_size[0]) phdr(1, 5, mem_off[0], seg_size[0], seg_size[0], 4096);
  if (seg_size[1]) phdr(1, 4, mem_off[1], seg_size[1], seg_size[1], 4096);
  if (seg_size[2] || bss) phdr(1, 6, mem_off[2], seg_size[2], seg_size[2] + bss, 4096);
  if (out.dynamic_offset) phdr(2, 6, out.dynamic_offset, dynamic_size, dynamic_size, 8);
  put(e, 56, uint64_t(phnum), 2);
  std::memcpy(out.build_id, data + 0x40, 32);

  logf(LogLevel::info, "loader", "NSO %s: text 0x%x ro 0x%x data 0x%x bss 0x%x, flags 0x%x, dynamic at 0x%llx",
       name.c_str(), unsigned(seg_size[0]), unsigned(seg_size[1]), unsigned(seg_size[2]), unsigned(bss), flags,
       (unsigned long long)out.dynamic_offset);
  return true;
}

}  // namespace nso

Module* module_load_nso_memory(const uint8_t* data, size_t size, const LoadOptions& options, std::string* error) {
  const std::string name = options.name.empty() ? "module" + std::to_string(modules().size()) : options.name;
  nso::Converted image;
  if (!nso::convert(data, size, options.limit, name, image, error)) return nullptr;
  Module* m = module_load_memory(image.elf.data(), image.elf.size(), options, error);
  if (m) m->set_build_id(image.build_id);
  return m;
}

Module* module_load_nso_file(const std::string& path, const LoadOptions& options, std::string* error) {
  LoadOptions opts = options;
  if (opts.name.empty()) {
    const size_t cut = path.find_last_of("/\\");
    opts.name = cut == std::string::npos ? path : path.substr(cut + 1);
  }
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    load_fail(error, "cannot open %s", path.c_str());
    return nullptr;
  }
  long long size = -1;
  if (fseeko(f, 0, SEEK_END) == 0) size = ftello(f);
  if (size < 1 || uint64_t(size) > kMaxFile) {
    std::fclose(f);
    load_fail(error, "%s has an unreasonable size (%lld)", path.c_str(), size);
    return nullptr;
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  const bool read = fseeko(f, 0, SEEK_SET) == 0 && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  if (!read) {
    load_fail(error, "short read on %s", path.c_str());
    return nullptr;
  }
  return module_load_nso_memory(bytes.data(), bytes.size(), opts, error);
}

}  // namespace zolt
