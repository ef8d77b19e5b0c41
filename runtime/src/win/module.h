// Dynamic libraries and the paths of loaded images. Windows library names
// never load here, and named module lookups always fail.
#pragma once

#include <string>

#include "win/types.h"

using HMODULE = void*;
using FARPROC = void*;

extern "C" {
HMODULE LoadLibraryA(const char* path);
HMODULE LoadLibraryExA(const char* path, HANDLE file, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
// Null names the main program; any name fails with error 126.
HMODULE GetModuleHandleA(const char* name);
HMODULE GetModuleHandleW(const wchar_t* name);
DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size);
}

namespace zwin {

// The image of a module handle or of an address inside an image; the main
// executable for null, the main-program handle and unknown addresses.
std::string module_path(void* module);

}  // namespace zwin
