// The macOS forms of the host description: the performance levels of
// sysctl, the preferred languages and the user notification alert of
// CoreFoundation, and /usr/bin/open.
#include "win/host_forms.h"

#include <CoreFoundation/CoreFoundation.h>
#include <sys/sysctl.h>

#include <cstdint>

namespace zwin {
namespace {

// Fails without touching out when the name is unknown, the value is not 4 bytes wide or it is
// negative, so callers can chain names with || and keep their defaults.
bool sysctl_u32(const char* name, uint32_t* out) {
  int32_t value = 0;
  size_t size = sizeof value;
  if (::sysctlbyname(name, &value, &size, nullptr, 0) != 0 || size != sizeof value || value < 0) return false;
  *out = static_cast<uint32_t>(value);
  return true;
}

// The caller owns the result and must release it; it is null when the bytes are not valid UTF-8.
CFStringRef text(const char* s) { return CFStringCreateWithCString(kCFAllocatorDefault, s, kCFStringEncodingUTF8); }

}  // namespace

Topology host_topology() {
  Topology t{1, 0};
  uint32_t n = 0;
  // Level 0 is the fastest. Where the host has no such name, the total of logical processors is
  // used, and if that fails too the count stays 1.
  if (sysctl_u32("hw.perflevel0.logicalcpu", &n) || sysctl_u32("hw.logicalcpu", &n)) t.performance = n;
  uint32_t levels = 0;
  if (sysctl_u32("hw.nperflevels", &levels) && levels >= 2 && sysctl_u32("hw.perflevel1.logicalcpu", &n)) {
    t.efficiency = n;
  }
  return t;
}

// An empty result makes preferred_language fall back to "en-US".
std::string host_preferred_language() {
  CFArrayRef languages = CFLocaleCopyPreferredLanguages();
  if (!languages) return "";
  std::string tag;
  if (CFArrayGetCount(languages) > 0) {
    // The array owns this string, so it is not released here and its bytes are copied out before
    // the array goes.
    const auto first = static_cast<CFStringRef>(CFArrayGetValueAtIndex(languages, 0));
    char buf[64];
    // The conversion fails when the tag and its NUL exceed 64 bytes, leaving the tag empty.
    if (first && CFStringGetCString(first, buf, sizeof buf, kCFStringEncodingUTF8)) tag = buf;
  }
  CFRelease(languages);
  return tag;
}

// The window server is there for any process of a logged-in user.
bool host_display_present() { return true; }

bool host_message_box_is_dialog() { return true; }

bool host_dialog_default_chosen(const char* message, const char* caption, UINT type) {
  const UINT icon = type & 0xF0;
  const UINT buttons = type & 0xF;
  const CFOptionFlags level = icon == MB_ICONERROR     ? kCFUserNotificationStopAlertLevel
                              : icon == MB_ICONWARNING ? kCFUserNotificationCautionAlertLevel
                                                       : kCFUserNotificationNoteAlertLevel;
  CFStringRef header = text(caption);
  CFStringRef body = text(message);
  CFStringRef yes = buttons == MB_YESNO ? text("Yes") : nullptr;  // null: the host's own OK
  CFStringRef other = buttons == MB_YESNO ? text("No") : buttons == MB_OKCANCEL ? text("Cancel") : nullptr;
  CFOptionFlags response = 0;
  // A timeout of 0 waits until the user answers. A nonzero return means the alert could not be
  // shown, which counts as the default answer. A null title for the other button leaves that
  // button out.
  const SInt32 shown = CFUserNotificationDisplayAlert(0, level, nullptr, nullptr, nullptr, header, body, yes, other,
                                                      nullptr, &response);
  for (CFStringRef s : {header, body, yes, other}) {
    // CFRelease crashes on null, and the button titles are null for some button sets.
    if (s) CFRelease(s);
  }
  // 0 is the default button's response.
  return shown != 0 || response == 0;
}

const char* host_shell_opener() { return "/usr/bin/open"; }

}  // namespace zwin
