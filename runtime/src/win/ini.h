// The classic Win32 ini reader: one value by section and key, or the default.
#pragma once

#include "win/types.h"

extern "C" {
// Section and key are matched ignoring ASCII case; the value is taken
// literally (quotes and trailing comments stay). Never fails: any problem
// yields the default. Returns the number of bytes copied (without the NUL).
DWORD GetPrivateProfileStringA(const char* section, const char* key, const char* default_value, char* buffer,
                               DWORD size, const char* file);
}
