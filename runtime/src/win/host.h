// Host description and user interaction: processor topology, the user's
// interface language, the message box and opening documents with the
// desktop's default application.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/types.h"

using HWND = void*;
using HINSTANCE = void*;

struct PROCESSOR_NUMBER {
  WORD Group;
  BYTE Number;
  BYTE Reserved;
};

constexpr DWORD RelationProcessorCore = 0;
constexpr DWORD RelationGroup = 4;
constexpr DWORD RelationAll = 0xFFFF;

constexpr UINT MB_OK = 0x0;
constexpr UINT MB_OKCANCEL = 0x1;
constexpr UINT MB_YESNO = 0x4;
constexpr UINT MB_ICONERROR = 0x10;
constexpr UINT MB_ICONWARNING = 0x30;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

extern "C" {
DWORD GetActiveProcessorCount(WORD group);
BOOL GetLogicalProcessorInformationEx(DWORD relationship, void* buffer, DWORD* length);
void GetCurrentProcessorNumberEx(PROCESSOR_NUMBER* number);
BOOL SetThreadIdealProcessorEx(HANDLE thread, PROCESSOR_NUMBER* ideal, PROCESSOR_NUMBER* previous);
BOOL GetThreadIdealProcessorEx(HANDLE thread, PROCESSOR_NUMBER* number);

WORD GetUserDefaultUILanguage();

// Writes "caption: text" to standard error and the log and answers the
// default button. Only with a display and ZOLT_MESSAGE_BOX set to a true
// value does it show a dialog and block until the user answers.
int MessageBoxA(HWND window, const char* text, const char* caption, UINT type);

// Above 32 on success, 2 on failure.
HINSTANCE ShellExecuteA(HWND window, const char* verb, const char* file, const char* parameters,
                        const char* folder, int show);
}

namespace zwin {

// Logical processors of the fastest class and of all slower ones.
struct Topology {
  uint32_t performance = 1;
  uint32_t efficiency = 0;
};

// Computed once per process.
const Topology& topology();
// Counts per capacity class (one value per online processor): the largest
// capacity is the performance class, every other one the efficiency class.
Topology topology_from_capacities(const std::vector<uint32_t>& capacities);
// The 80-byte records GetLogicalProcessorInformationEx returns.
std::vector<uint8_t> processor_records(const Topology& topo, DWORD relationship);

// First preferred language as a tag ("en-US", "zh-TW") from LANGUAGE,
// LC_ALL, LC_MESSAGES and LANG; "en-US" when none names one.
std::string preferred_language();
// The Windows language id for a tag; 0x0409 when no table row matches.
WORD langid_for_tag(const char* tag);

// The program that opens documents and addresses ("xdg-open" by default,
// found through PATH); tests point it at a stand-in.
void set_shell_open_program(const char* program);

}  // namespace zwin
