/*
 * Turns the translator's text records and a shader's control data into meanings for its descriptor
 * bindings. index_rows and column_text find rows and cells in a tab-separated table,
 * parse_harness_resources reads a resources cell, and apply_harness matches its items to the
 * reflected bindings by set and binding number. make_shader_info joins these steps for one shader.
 * The compute table comes last there, because it overwrites meanings that the general rules have
 * set.
 */
#include "nvn/shader_cache/record.h"

#include <cstring>

#include "nvn/shader_cache/compute_table.h"
#include "nvn/shader_cache/parse.h"

namespace zolt::nvn::shader_cache {
namespace {

using detail::fail;
using detail::parse_uint;
using detail::starts_with;

// "s<set>b<binding>".
bool parse_place(std::string_view value, HarnessResource& item) {
  if (value.empty() || value[0] != 's') return false;
  const size_t b = value.find('b');
  if (b == std::string_view::npos) return false;
  // "s1b12" gives set 1 and binding 12. "sb3" fails because parse_uint refuses the empty text
  // between the letters.
  return parse_uint(value.substr(1, b - 1), 10, &item.set) && parse_uint(value.substr(b + 1), 10, &item.binding);
}

// "sb[c<bank>+0x<hex>]".
bool parse_sb(std::string_view name, HarnessResource& item) {
  item.kind = shader_cache::HarnessKind::sb;
  const size_t plus = name.find("+0x");
  const size_t close = name.find(']');
  // These position checks keep the subtractions below from wrapping, for example when the bracket
  // closes before the plus sign.
  if (plus == std::string_view::npos || close == std::string_view::npos || plus < 4 || close < plus + 3) return false;
  // "sb[c0+0x44]" gives bank 0 and offset 68. The offset counts 4-byte words; apply_storage turns
  // it into byte 272, or 0x110.
  return parse_uint(name.substr(4, plus - 4), 10, &item.bank) &&
         parse_uint(name.substr(plus + 3, close - plus - 3), 16, &item.offset);
}

// "tex<label>[c<bank>:<offset>]" and "...:<offset>x<count>]", also for "img".
bool parse_handle(std::string_view name, HarnessResource& item) {
  item.kind = name[0] == 't' ? shader_cache::HarnessKind::tex : shader_cache::HarnessKind::img;
  const size_t open = name.find("[c");
  const size_t colon = name.find(':');
  const size_t close = name.find(']');
  if (open == std::string_view::npos || colon == std::string_view::npos || close == std::string_view::npos ||
      colon < open + 2 || close < colon)
    return false;
  item.label = std::string(name.substr(3, open - 3));
  std::string_view bank = name.substr(open + 2, colon - open - 2);
  // parse_uint accepts digits only, so the sign is taken off first and put back afterwards.
  // apply_handle gives a negative bank its own treatment.
  const bool negative = !bank.empty() && bank[0] == '-';
  if (negative) bank.remove_prefix(1);
  if (!parse_uint(bank, 10, &item.bank)) return false;
  if (negative) item.bank = -item.bank;
  std::string_view offset = name.substr(colon + 1, close - colon - 1);
  // "8x4" means offset 8 and count 4; without the "x" the count keeps its default.
  if (const size_t x = offset.find('x'); x != std::string_view::npos) {
    if (!parse_uint(offset.substr(x + 1), 10, &item.count)) return false;
    offset = offset.substr(0, x);
  }
  return parse_uint(offset, 10, &item.offset);
}

bool parse_item(std::string_view text, HarnessResource& item) {
  // The place follows the last equals sign, so an earlier one would count as part of the name.
  const size_t eq = text.rfind('=');
  if (eq == std::string_view::npos || !parse_place(text.substr(eq + 1), item)) return false;
  const std::string_view name = text.substr(0, eq);
  if (name.size() < 2) return false;
  if (starts_with(name, "cb")) {
    item.kind = shader_cache::HarnessKind::cb;
    return parse_uint(name.substr(2), 10, &item.bank);
  }
  if (name.size() >= 4 && starts_with(name, "sb[c")) return parse_sb(name, item);
  if (starts_with(name, "tex") || starts_with(name, "img")) return parse_handle(name, item);
  return false;
}

DescriptorBinding* find_binding(ShaderReflection& r, int32_t set, int32_t binding) {
  for (DescriptorBinding& b : r.bindings) {
    if (static_cast<int64_t>(b.set) == set && static_cast<int64_t>(b.binding) == binding) return &b;
  }
  return nullptr;
}

// Records which constant buffer word holds the handle, then derives a meaning from that position.
// Earlier meanings are cleared first, so a position outside the known ranges ends up with none.
void apply_handle(DescriptorBinding& b, const HarnessResource& item) {
  if (b.cb_offset >= 0) return;  // the name gave it
  const bool image = item.kind == shader_cache::HarnessKind::img;
  b.via_tcb = item.bank < 0;
  // A negative bank is treated as buffer 2 with via_tcb set, and so goes through the same range
  // test as an explicit bank 2.
  b.cb_index = item.bank < 0 ? 2 : item.bank;
  b.cb_offset = item.offset;
  b.meaning_index = -1;
  b.meaning = shader_cache::BindingMeaning::none;
  if (b.cb_index == 2) {
    const int32_t base = image ? 72 : 8;
    // Each handle takes two words, and each range has 32 handles: textures at words 8 to 71,
    // images at 72 to 135. Texture word 12 gives index (12 - 8) / 2 = 2, and image word 74 gives
    // index 1. Odd words match no handle.
    if (item.offset % 2 == 0 && item.offset >= base && item.offset <= base + 63) {
      b.meaning = image ? shader_cache::BindingMeaning::image : shader_cache::BindingMeaning::texture;
      b.meaning_index = (item.offset - base) / 2;
    }
  } else if (!image && b.cb_index >= 3) {
    b.meaning = shader_cache::BindingMeaning::texture_in_buffer;
    // Buffer 5 gives index 2. An image in such a buffer keeps no meaning.
    b.meaning_index = b.cb_index - 3;
  }
}

// Storage ranges of bank 0: graphics stages keep 16 entries of 16 bytes
// each from a per-stage base; compute keeps its two tables at 0x210 and 0x310.
bool apply_storage(DescriptorBinding& b, const HarnessResource& item, ShaderStage stage) {
  // The product is formed in 64 bits because a large word offset times 4 would overflow 32 bits;
  // the next line refuses results that do not fit.
  const int64_t bytes = int64_t{item.offset} * 4;
  if (b.type != 7 || item.bank != 0 || bytes > INT32_MAX) return false;
  b.sb_source_offset = static_cast<int32_t>(bytes);
  b.meaning = shader_cache::BindingMeaning::none;
  b.meaning_index = -1;
  // An offset that is not a multiple of 16 bytes cannot start a table entry. It still counts as
  // applied: the source offset is kept, only without a meaning.
  if (item.offset % 4 != 0) return true;
  auto in_table = [&](int32_t base, BindingMeaning meaning) {
    if (b.sb_source_offset < base || b.sb_source_offset > base + 255) return false;
    b.meaning = meaning;
    // In a vertex shader byte 0x130 lies 32 bytes past base 0x110, which gives entry 2. Byte 0x210
    // is already past that table.
    b.meaning_index = (b.sb_source_offset - base) / 16;
    return true;
  };
  // The stage decides how an offset is read: 0x210 starts the tess_control table but also the
  // first compute table. An offset outside the stage's table leaves the meaning at none and is no
  // failure.
  switch (stage) {
    case shader_cache::ShaderStage::vertex: in_table(0x110, shader_cache::BindingMeaning::storage_buffer); break;
    case shader_cache::ShaderStage::fragment: in_table(0x510, shader_cache::BindingMeaning::storage_buffer); break;
    case shader_cache::ShaderStage::geometry: in_table(0x410, shader_cache::BindingMeaning::storage_buffer); break;
    case shader_cache::ShaderStage::tess_control: in_table(0x210, shader_cache::BindingMeaning::storage_buffer); break;
    case shader_cache::ShaderStage::tess_eval: in_table(0x310, shader_cache::BindingMeaning::storage_buffer); break;
    case shader_cache::ShaderStage::compute:
      if (!in_table(0x210, shader_cache::BindingMeaning::compute_range)) in_table(0x310, shader_cache::BindingMeaning::storage_buffer);
      break;
    default: break;
  }
  return true;
}

}  // namespace

// Lists where each row lies without copying its text. Offsets include `base`, so a caller that
// indexes only an appended part still gets positions in the whole text. With base 100,
// "k1\tx\r\nk2" gives k1 at 100 with length 4 and k2 at 106 with length 2. Repeated keys are all
// listed, in file order.
std::vector<RowRef> index_rows(std::string_view text, uint64_t base) {
  std::vector<RowRef> rows;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view key = line.substr(0, line.find('\t'));
    // Blank lines and lines that begin with a tab have no key and are skipped.
    if (!key.empty()) rows.push_back(RowRef{std::string(key), base + pos, line.size()});
    pos = next;
  }
  return rows;
}

// Columns count from 0. A row with too few columns gives the same empty result as an empty cell.
// The view points into `row`, so it is valid only as long as that text is.
std::string_view column_text(std::string_view row, int32_t column) {
  size_t start = 0;
  for (int32_t i = 0; i < column; ++i) {
    const size_t tab = row.find('\t', start);
    if (tab == std::string_view::npos) return {};
    start = tab + 1;
  }
  const size_t end = row.find('\t', start);
  return row.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

// Splits the cell at spaces and ignores repeated ones; an empty cell succeeds with no items. One
// unreadable word fails the whole cell and leaves the items before it in the list, so callers must
// look at the result first.
bool parse_harness_resources(std::string_view text, std::vector<HarnessResource>& items) {
  items.clear();
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    HarnessResource item;
    if (!parse_item(word, item)) return false;
    items.push_back(std::move(item));
  }
  return true;
}

// An item without a matching binding makes the result false, but the remaining items are still
// applied. After false the reflection is only partly updated, and both preload_one and
// make_shader_info give up on it.
bool apply_harness(ShaderReflection& reflection, const std::vector<HarnessResource>& items) {
  bool all = true;
  for (const HarnessResource& item : items) {
    DescriptorBinding* b = find_binding(reflection, item.set, item.binding);
    if (!b) {
      all = false;
      continue;
    }
    switch (item.kind) {
      case shader_cache::HarnessKind::tex:
      case shader_cache::HarnessKind::img: apply_handle(*b, item); break;
      // The buffer number adds nothing to the binding; the item only has to match an existing one.
      case shader_cache::HarnessKind::cb: break;
      case shader_cache::HarnessKind::sb:
        if (!apply_storage(*b, item, reflection.stage)) all = false;
        break;
    }
  }
  return all;
}

// Replaces fixed-offset meanings with those from the shader's own table positions, for compute
// shaders with the layout_201 flag only. The p values are byte positions: p1 to p3 holds 16-byte
// storage entries, and p3 to the end holds 8-byte handles.
void apply_nvn2_compute_table(ShaderReflection& reflection, const ShaderControl& control) {
  if (!control.layout_201 || control.stage != kNvnStageCompute) return;
  const std::array<uint32_t, 5> t = nvn2_compute_table(control);
  const int64_t p1 = t[kComputePart1], p2 = t[kComputePart2], p3 = t[kComputePart3], p4 = t[kComputePart4],
                end = t[kComputeEnd];
  for (DescriptorBinding& b : reflection.bindings) {
    if (b.type == 6) continue;
    if (b.type == 7) {
      const int64_t at = b.sb_source_offset;
      if (at < p1 || at >= p3 || at % 16 != 0) continue;
      if (at < p2) {
        b.meaning = shader_cache::BindingMeaning::compute_range;
        b.meaning_index = static_cast<int32_t>((at - p1) / 16);
      } else {
        b.meaning = shader_cache::BindingMeaning::storage_buffer;
        // Entries are numbered from the start of their own part: with p2 at 0x180, byte 0x190 is
        // storage buffer 1.
        b.meaning_index = static_cast<int32_t>((at - p2) / 16);
      }
      continue;
    }
    // Handles count here only if they come from buffer 0 and start on an even word, which is a
    // multiple of 8 bytes. A negative offset means that no source is known.
    if (b.cb_index != 0 || b.cb_offset < 0 || b.cb_offset % 2 != 0) continue;
    // cb_offset counts words: word 70 is byte 280, and with p3 at 256 that gives index 24 / 8 = 3.
    const int64_t at = int64_t{b.cb_offset} * 4;
    if (at < p3 || at >= end) continue;
    // Between p3 and p4 a binding of type 3 or 5 keeps the meaning it had.
    const bool storage = b.type == 3 || b.type == 5;
    if (at >= p4) {
      b.meaning = shader_cache::BindingMeaning::image;
      b.meaning_index = static_cast<int32_t>((at - p4) / 8);
    } else if (!storage) {
      b.meaning = shader_cache::BindingMeaning::texture;
      b.meaning_index = static_cast<int32_t>((at - p3) / 8);
    }
  }
}

// Builds the complete record for one shader. A given reflection, as from preload_one, already has
// the resources applied, so `resources` is then ignored; the compute table still has to be applied
// because it needs the control section. On failure `info` may be partly filled.
bool make_shader_info(const void* code, const void* control, std::vector<uint32_t> words,
                      std::optional<std::string_view> resources, ShaderInfo& info, std::string* error,
                      const ShaderReflection* reflection) {
  info = ShaderInfo{};
  info.control = read_control(control);
  if (!info.control.valid) return fail(error, "control section without magic 0x98761234");
  // The size has to pass this check before the hash below reads that many bytes of code.
  if (!plausible_code_size(info.control.code_size)) return fail(error, "implausible code block size");
  const auto* bytes = static_cast<const uint8_t*>(code);
  info.key = shader_hash(bytes, info.control.code_size);

  if (reflection) {
    info.reflection = *reflection;
  } else if (!reflect_spirv(words.data(), words.size(), info.reflection, error)) {
    return false;
  }
  info.stage = info.reflection.stage;
  // The words are moved only after reflection has read them.
  info.spirv = std::move(words);

  const ShaderControl& c = info.control;
  if (c.const_size != 0) {
    // The sum is taken in 64 bits: offset 0xFFFFFFF0 plus size 0x20 would wrap to 0x10 in 32 bits
    // and pass the test.
    if (uint64_t{c.const_off} + c.const_size > c.code_size) return fail(error, "constant data outside the code block");
    info.constant_data.assign(bytes + c.const_off, bytes + c.const_off + c.const_size);
  }
  if (info.stage == shader_cache::ShaderStage::compute) {
    // A dimension below 1 is raised to 1, so the product of the three cannot become zero through
    // an unset value.
    for (size_t i = 0; i < 3; ++i) info.local_size[i] = c.local_size[i] < 1 ? 1 : c.local_size[i];
  }
  if (resources && !reflection) {
    std::vector<HarnessResource> items;
    if (!parse_harness_resources(*resources, items)) return fail(error, "unreadable resources record");
    if (!apply_harness(info.reflection, items)) return fail(error, "resources record does not match the SPIR-V");
  }
  apply_nvn2_compute_table(info.reflection, info.control);
  return true;
}

}  // namespace zolt::nvn::shader_cache
