// The CoreFoundation calls the sources use, as Apple's CoreFoundation
// reference declares them: preferred languages, strings, arrays, and the
// user notification alert. The CFStringEncoding value of UTF-8 and the
// alert level values are the documented constants.
#pragma once
#include <stdbool.h>
#include <stdint.h>
typedef unsigned char Boolean;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef double CFTimeInterval;
typedef int32_t SInt32;
typedef uint32_t CFStringEncoding;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFURL* CFURLRef;
typedef const struct __CFAllocator* CFAllocatorRef;
#define kCFStringEncodingUTF8 ((CFStringEncoding)0x08000100)
enum {
  kCFUserNotificationStopAlertLevel = 0,
  kCFUserNotificationNoteAlertLevel = 1,
  kCFUserNotificationCautionAlertLevel = 2,
  kCFUserNotificationPlainAlertLevel = 3
};
#ifdef __cplusplus
extern "C" {
#endif
extern const CFAllocatorRef kCFAllocatorDefault;
void CFRelease(CFTypeRef object);
CFArrayRef CFLocaleCopyPreferredLanguages(void);
CFIndex CFArrayGetCount(CFArrayRef array);
const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding);
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding);
SInt32 CFUserNotificationDisplayAlert(CFTimeInterval timeout, CFOptionFlags flags, CFURLRef icon, CFURLRef sound,
                                      CFURLRef localization, CFStringRef header, CFStringRef message,
                                      CFStringRef default_button, CFStringRef alternate_button,
                                      CFStringRef other_button, CFOptionFlags* response);
#ifdef __cplusplus
}
#endif
