// Darwin's <xlocale.h>: the per-locale forms of the C library's calls,
// which libc++ uses on Darwin and glibc declares only as GNU extensions.
#pragma once

#include <locale.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

// The printf and scanf families, per locale (xlocale(3)).
int asprintf_l(char** out, locale_t locale, const char* format, ...);
int snprintf_l(char* out, size_t size, locale_t locale, const char* format, ...);
int sscanf_l(const char* text, locale_t locale, const char* format, ...);
// Number parsing, per locale.
double strtod_l(const char* text, char** end, locale_t locale);
float strtof_l(const char* text, char** end, locale_t locale);
long double strtold_l(const char* text, char** end, locale_t locale);
long long strtoll_l(const char* text, char** end, int base, locale_t locale);
unsigned long long strtoull_l(const char* text, char** end, int base, locale_t locale);
#ifdef __cplusplus
}
#endif
