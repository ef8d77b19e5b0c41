/*
 * Builds the Win32 processor, language, message box and open calls on the per-host functions of
 * host_forms.h. The processor count and the processor records both come from one topology, read
 * and clamped on first use, so they agree for the life of the process. A language tag from the
 * host goes through a prefix table to become a Windows id. A message box is printed and logged
 * before a dialog is considered. Opening a document spawns a program whose name is shared state
 * under a mutex.
 */
#include "win/host.h"

#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "win/error.h"
#include "win/host_forms.h"
#include "win/process.h"

namespace {

// A Windows processor group holds at most 64 processors and the records describe a single group,
// so slower processors are dropped first: 60 fast and 10 slow become 60 and 4. A host that reports
// no fast processor still counts as having one.
zwin::Topology clamp(zwin::Topology t) {
  if (t.performance == 0) t.performance = 1;
  // Testing performance against 64 first keeps the unsigned subtraction from wrapping.
  if (t.performance + t.efficiency > 64) t.efficiency = t.performance > 64 ? 0 : 64 - t.performance;
  return t;
}

// memcpy writes the value in host byte order and needs no alignment of the byte buffer.
void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
void put64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

struct LangRow {
  const char* tag;
  WORD id;
};

// Searched in order: a more specific tag comes before its language.
constexpr LangRow kLanguages[] = {
    {"zh-Hant", 0x0404}, {"zh-TW", 0x0404}, {"zh-HK", 0x0C04}, {"zh", 0x0804},     {"ja", 0x0411},
    {"ko", 0x0412},      {"en-GB", 0x0809}, {"en-AU", 0x0C09}, {"en", 0x0409},     {"fr-CA", 0x0C0C},
    {"fr", 0x040C},      {"de", 0x0407},    {"it", 0x0410},    {"es-419", 0x580A}, {"es-MX", 0x080A},
    {"es", 0x0C0A},      {"nl", 0x0413},    {"pt-BR", 0x0416}, {"pt", 0x0816},     {"ru", 0x0419},
    {"pl", 0x0415},      {"ar", 0x0401},    {"hi", 0x0439},    {"tr", 0x041F},     {"sv", 0x041D},
    {"da", 0x0406},      {"nb", 0x0414},    {"fi", 0x040B},
};

bool env_true(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  return !std::strcmp(v, "1") || !strcasecmp(v, "true") || !strcasecmp(v, "yes") || !strcasecmp(v, "on");
}

std::mutex g_shell_mu;

// Callers hold g_shell_mu, since the reference leads to shared state. The string is never freed,
// so a thread still running at exit can use it.
std::string& shell_program() {
  static std::string* const program = new std::string(zwin::host_shell_opener());
  return *program;
}

}  // namespace

namespace zwin {

Topology topology_from_capacities(const std::vector<uint32_t>& capacities) {
  if (capacities.empty()) return Topology{};
  const uint32_t top = *std::max_element(capacities.begin(), capacities.end());
  // Starts from zeros because a default Topology already counts one performance processor.
  Topology t{0, 0};
  // Capacities 1024, 1024, 446 give 2 and 1; when all are equal, every processor lands in the
  // performance class.
  for (const uint32_t c : capacities) (c == top ? t.performance : t.efficiency) += 1;
  return t;
}

const Topology& topology() {
  static const Topology t = clamp(host_topology());
  return t;
}

// Core records come first, fast processors before slow ones, then one group record. With 4
// processors RelationAll gives 5 records, 400 bytes; a relationship that is neither core, group
// nor all gives an empty vector.
std::vector<uint8_t> processor_records(const Topology& topo, DWORD relationship) {
  constexpr size_t kRecord = 80;
  const uint32_t n = topo.performance + topo.efficiency;
  const bool cores = relationship == RelationProcessorCore || relationship == RelationAll;
  const bool group = relationship == RelationGroup || relationship == RelationAll;
  // The zero fill matters: fields not written below, such as flags and group number 0, rely on it.
  std::vector<uint8_t> out((cores ? n : 0) * kRecord + (group ? kRecord : 0), 0);
  uint8_t* r = out.data();
  if (cores) {
    for (uint32_t i = 0; i < n; ++i, r += kRecord) {
      put32(r + 0, RelationProcessorCore);
      put32(r + 4, kRecord);
      r[9] = i < topo.performance ? 1 : 0;  // EfficiencyClass: higher is faster
      // One group mask with a single bit set, so each logical processor appears as a core of its
      // own.
      put16(r + 30, 1);
      put64(r + 32, 1ull << (i % 64));
    }
  }
  if (group) {
    put32(r + 0, RelationGroup);
    put32(r + 4, kRecord);
    put16(r + 8, 1);
    put16(r + 10, 1);
    r[32] = static_cast<uint8_t>(n);
    r[33] = static_cast<uint8_t>(n);
    // Shifting a 64-bit value by 64 is undefined, so a full group takes all ones directly; 6
    // processors give 0x3F.
    put64(r + 72, n >= 64 ? ~0ull : (1ull << n) - 1);
  }
  return out;
}

std::string preferred_language() {
  const std::string tag = host_preferred_language();
  return tag.empty() ? "en-US" : tag;
}

// A row matches when its tag is a case-sensitive prefix: "zh-Hant-TW" stops at "zh-Hant" (0x0404),
// while "zh-Hans-CN" falls through to "zh" (0x0804).
WORD langid_for_tag(const char* tag) {
  for (const LangRow& row : kLanguages) {
    if (std::strncmp(tag, row.tag, std::strlen(row.tag)) == 0) return row.id;
  }
  return 0x0409;
}

void set_shell_open_program(const char* program) {
  std::lock_guard lock(g_shell_mu);
  // Null restores the host's default opener.
  shell_program() = program ? program : host_shell_opener();
}

}  // namespace zwin

extern "C" DWORD GetActiveProcessorCount(WORD group) {
  const zwin::Topology& t = zwin::topology();
  return t.performance + t.efficiency;
}

// Callers usually ask twice: a null or too small buffer fails but stores the needed size in
// length, and the second call with that much room succeeds.
extern "C" BOOL GetLogicalProcessorInformationEx(DWORD relationship, void* buffer, DWORD* length) {
  const std::vector<uint8_t> records = zwin::processor_records(zwin::topology(), relationship);
  const DWORD needed = static_cast<DWORD>(records.size());
  if (buffer && length && *length >= needed) {
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (needed) std::memcpy(buffer, records.data(), needed);
    *length = needed;
    return TRUE;
  }
  if (length) *length = needed;
  SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return FALSE;
}

extern "C" void GetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number) {
  if (number) *number = PROCESSOR_NUMBER{0, 0, 0};
}

// The requested processor is accepted but not applied, and the previous one is reported as
// processor 0 of group 0.
extern "C" BOOL SetThreadIdealProcessorEx(HANDLE thread, PROCESSOR_NUMBER* ideal, PROCESSOR_NUMBER* previous) {
  if (previous) *previous = PROCESSOR_NUMBER{0, 0, 0};
  return TRUE;
}

extern "C" BOOL GetThreadIdealProcessorEx(HANDLE thread, PROCESSOR_NUMBER* number) {
  if (number) *number = PROCESSOR_NUMBER{0, 0, 0};
  return TRUE;
}

extern "C" WORD GetUserDefaultUILanguage() { return zwin::langid_for_tag(zwin::preferred_language().c_str()); }

extern "C" int MessageBoxA(HWND window, const char* text, const char* caption, UINT type) {
  text = text ? text : "";
  caption = caption ? caption : "";
  std::fprintf(stderr, "%s: %s\n", caption, text);
  std::fflush(stderr);
  // The type packs the icon in bits 4 to 7 and the buttons in bits 0 to 3: 0x34 is a warning icon
  // (0x30) with Yes and No (0x4).
  const UINT icon = type & 0xF0;
  zwin::log_line(icon == MB_ICONERROR ? 'E' : icon == MB_ICONWARNING ? 'W' : 'I', "host", "message box: %s: %s",
                 caption, text);
  // Unattended runs and tests never wait for a user: they get the default.
  const bool chosen_default =
      !(zwin::host_display_present() && env_true("ZOLT_MESSAGE_BOX")) ||
      zwin::host_dialog_default_chosen(text, caption, type);
  switch (type & 0xF) {
    case MB_YESNO:
      return chosen_default ? IDYES : IDNO;
    case MB_OKCANCEL:
      return chosen_default ? IDOK : IDCANCEL;
    default:
      return IDOK;
  }
}

extern "C" HINSTANCE ShellExecuteA(HWND window, const char* verb, const char* file, const char* parameters,
                                   const char* folder, int show) {
  // Callers compare the result with 32, so 2 reads as failure and the 33 below as success.
  const auto failed = reinterpret_cast<HINSTANCE>(2);
  if (!file) return failed;
  // A null verb counts as "open"; the comparison is case-sensitive.
  if (verb && std::strcmp(verb, "open") != 0 && std::strcmp(verb, "explore") != 0) return failed;
  std::string program;
  std::vector<std::string> args;
  bool search = true;
  if (parameters && *parameters) {
    // The opener takes no arguments for the application, so a program with
    // parameters is started itself, the parameters as one argument.
    program = file;
    args = {file, parameters};
    search = false;
  } else {
    // The lock covers only the copy of the name, so it is not held while the process is spawned.
    std::lock_guard lock(g_shell_mu);
    program = shell_program();
    args = {program, file};
  }
  pid_t pid = 0;
  if (zwin::spawn_process(program, args, nullptr, search, &pid) != 0) return failed;
  // Not waited for by the caller; collected in the background so no zombie
  // stays behind.
  std::thread([pid] {
    int status;
    // Only an interrupted wait is repeated; any other error ends the thread.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return reinterpret_cast<HINSTANCE>(33);
}
