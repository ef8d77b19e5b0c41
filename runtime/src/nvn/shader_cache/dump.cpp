/*
 * Writes a shader's code and control section to files and appends a matching row to a manifest,
 * once per key for each dump object. The control section is sized from its layout, then cut to the
 * bytes that can be read, found by walking the process's memory regions. One mutex is held over
 * the whole dump, so concurrent callers on the same object do not interleave their files and rows.
 */
#include "nvn/shader_cache/dump.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "nvn/shader_cache/control.h"
#include "win/file.h"
#include "win/vm.h"

namespace zolt::nvn::shader_cache {
namespace {

uint32_t word_at(const void* control, size_t at) {
  uint32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(control) + at, sizeof v);
  return v;
}

const char* dump_stage_name(uint32_t index) {
  static const char* const kNames[] = {"vertex", "fragment", "geometry", "tess_control", "tess_eval", "compute"};
  return index < std::size(kNames) ? kNames[index] : "unknown";
}

bool readable(DWORD protect) {
  // Touching a guard page raises an exception, whatever its base protection allows.
  if (protect & PAGE_GUARD) return false;
  // The low byte holds the base protection; modifier bits such as no-cache are masked off.
  switch (protect & 0xff) {
    case PAGE_READONLY:
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
    case PAGE_EXECUTE_READ:
    case PAGE_EXECUTE_READWRITE:
      return true;
    default:
      return false;
  }
}

// Bytes written; 0 when the file cannot be opened.
size_t write_whole(const std::string& path, const void* data, size_t size) {
  std::FILE* f = _wfopen(path.c_str(), L"wb");
  if (!f) return 0;
  const size_t n = std::fwrite(data, 1, size, f);
  // Buffered bytes may reach the file only at the close, so a failed close counts as nothing
  // written.
  const bool closed = std::fclose(f) == 0;
  return closed ? n : 0;
}

}  // namespace

uint64_t detail::readable_bytes(const void* p, uint64_t limit) {
  const auto start = reinterpret_cast<uintptr_t>(p);
  uint64_t done = 0;
  while (done < limit) {
    MEMORY_BASIC_INFORMATION info;
    // Each query starts where the last region ended: from 0x1F00 in a region ending at 0x2000, the
    // first pass gives 0x100 bytes and the second asks about 0x2000.
    if (VirtualQuery(reinterpret_cast<const void*>(start + done), &info, sizeof info) == 0) break;
    if (info.State != MEM_COMMIT || !readable(info.Protect) || info.RegionSize == 0) break;
    const uintptr_t end = reinterpret_cast<uintptr_t>(info.BaseAddress) + info.RegionSize;
    done = std::min<uint64_t>(end - start, limit);
  }
  return done;
}

void shader_cache::MissingShaderDumps::dump_missing_block(const std::string& key, const void* code, const void* control,
                                            uint32_t code_size) {
  if (folder_.empty()) return;
  std::lock_guard hold(mutex_);
  // The key is recorded before anything is written, so a dump that fails is not tried again by
  // this object.
  if (!dumped_.insert(key).second) return;
  std::error_code ignored;
  std::filesystem::create_directories(folder_, ignored);

  uint32_t ctrl_size, program_start, program_bytes, const_size, const_off, stage;
  if (word_at(control, 4) == kControlLayout201) {
    // The section states its own length: a damaged word must not make the
    // dump read past the section or write a huge file.
    ctrl_size = std::clamp<uint32_t>(word_at(control, 48), 216, kMaxDumpControlBytes);
    program_start = 0;
    program_bytes = word_at(control, 56);
    const_size = word_at(control, 60);
    const_off = word_at(control, 64);
    uint16_t index;
    std::memcpy(&index, static_cast<const uint8_t*>(control) + 86, sizeof index);
    stage = index;
  } else {
    ctrl_size = 2176;
    program_start = word_at(control, 1800);
    program_bytes = word_at(control, 1784);
    const_size = word_at(control, 1788);
    const_off = word_at(control, 1792);
    stage = word_at(control, 1812);
  }
  // The chosen length can run past mapped memory, where reading would fault, so it is cut at the
  // first unreadable region.
  ctrl_size = static_cast<uint32_t>(detail::readable_bytes(control, ctrl_size));

  const std::string dir = folder_ + "/";
  write_whole(dir + "code_" + key + ".bin", code, code_size);
  // The manifest row uses this count, so a control file that could not be written is listed with
  // size 0x0.
  const size_t ctrl_written = write_whole(dir + "ctrl_" + key + ".bin", control, ctrl_size);

  const std::string manifest = dir + "manifest.tsv";
  // Asked before the append mode below creates the file, which would hide whether the header line
  // is still due.
  const bool existed = GetFileAttributesA(manifest.c_str()) != INVALID_FILE_ATTRIBUTES;
  std::FILE* f = _wfopen(manifest.c_str(), L"ab");
  if (!f) return;
  if (!existed)
    std::fputs(
        "id\tstage\tcode_off\tcode_size\tctrl_off\tctrl_size\tprogram_start\tprogram_bytes\tconst_off\tconst_size\t"
        "code_sha1_16\tcode_file\tctrl_file\n",
        f);
  char line[512];
  std::snprintf(line, sizeof line,
                "run_%s\t%s\t0x0\t0x%x\t0x0\t0x%x\t0x%x\t0x%x\t0x%x\t0x%x\t%s\tcode_%s.bin\tctrl_%s.bin\n",
                key.c_str(), dump_stage_name(stage), code_size, static_cast<uint32_t>(ctrl_written), program_start,
                program_bytes, const_off, const_size, key.c_str(), key.c_str(), key.c_str());
  std::fputs(line, f);
  std::fclose(f);
}

}  // namespace zolt::nvn::shader_cache
