// The Linux forms of the host description: the processors from /sys, the
// language from the locale variables, dialogs through zenity or xmessage
// on a desktop, and xdg-open.
#include "win/host_forms.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "win/process.h"

namespace zwin {
namespace {

// "0-3,8,10-11" as a count of processors.
uint32_t count_cpu_list(const std::string& text) {
  uint32_t n = 0;
  const char* p = text.c_str();
  while (*p) {
    char* e = nullptr;
    const long lo = std::strtol(p, &e, 10);
    if (e == p) break;
    long hi = lo;
    p = e;
    if (*p == '-') {
      hi = std::strtol(p + 1, &e, 10);
      p = e;
    }
    if (hi >= lo) n += static_cast<uint32_t>(hi - lo + 1);
    while (*p == ',' || *p == '\n' || *p == ' ') ++p;
  }
  return n;
}

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

bool online(long cpu) {
  const std::string state = read_text("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/online");
  return state.empty() || state[0] != '0';
}

// "pt_BR.UTF-8@euro" -> "pt-BR"; "" for the C locale.
std::string locale_to_tag(std::string value) {
  value = value.substr(0, value.find_first_of(".@"));
  if (value == "C" || value == "POSIX") return "";
  std::replace(value.begin(), value.end(), '_', '-');
  return value.substr(0, 63);
}

// Runs a dialog tool and returns its exit status, or -1 when none ran.
int run_dialog(const std::vector<std::string>& args) {
  pid_t pid = 0;
  if (spawn_process(args[0], args, nullptr, true, &pid) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

Topology host_topology() {
  // Hybrid x86 parts list their two core kinds as separate PMUs.
  const uint32_t big = count_cpu_list(read_text("/sys/devices/cpu_core/cpus"));
  const uint32_t little = count_cpu_list(read_text("/sys/devices/cpu_atom/cpus"));
  if (big > 0) return Topology{big, little};
  // Elsewhere every online processor reports its relative capacity.
  std::vector<uint32_t> capacities;
  const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
  for (long cpu = 0; cpu < configured; ++cpu) {
    const std::string cap =
        read_text("/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cpu_capacity");
    if (cap.empty()) {
      capacities.clear();
      break;
    }
    if (online(cpu)) capacities.push_back(static_cast<uint32_t>(std::strtoul(cap.c_str(), nullptr, 10)));
  }
  if (!capacities.empty()) return topology_from_capacities(capacities);
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return Topology{n > 0 ? static_cast<uint32_t>(n) : 1u, 0};
}

std::string host_preferred_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    std::string first = v;
    first = first.substr(0, first.find(':'));  // LANGUAGE is a list
    const std::string tag = locale_to_tag(first);
    if (!tag.empty()) return tag;
  }
  return "";
}

bool host_display_present() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

bool host_message_box_is_dialog() { return false; }

// Shows a modal dialog; true when the default button was chosen.
bool host_dialog_default_chosen(const char* text, const char* caption, UINT type) {
  const UINT icon = type & 0xF0;
  const UINT buttons = type & 0xF;
  std::vector<std::string> zenity = {"zenity", "--no-markup", std::string("--title=") + caption,
                                     std::string("--text=") + text};
  if (buttons == MB_YESNO || buttons == MB_OKCANCEL) {
    zenity.insert(zenity.begin() + 1, "--question");
    zenity.push_back(buttons == MB_YESNO ? "--ok-label=Yes" : "--ok-label=OK");
    zenity.push_back(buttons == MB_YESNO ? "--cancel-label=No" : "--cancel-label=Cancel");
    if (icon == MB_ICONERROR) zenity.push_back("--icon-name=dialog-error");
    if (icon == MB_ICONWARNING) zenity.push_back("--icon-name=dialog-warning");
  } else {
    zenity.insert(zenity.begin() + 1,
                  icon == MB_ICONERROR ? "--error" : icon == MB_ICONWARNING ? "--warning" : "--info");
  }
  int rc = run_dialog(zenity);
  if (rc < 0 || rc > 1) {
    const char* labels = buttons == MB_YESNO ? "Yes:0,No:1" : buttons == MB_OKCANCEL ? "OK:0,Cancel:1" : "OK:0";
    rc = run_dialog({"xmessage", "-center", "-buttons", labels, "-default", buttons == MB_YESNO ? "Yes" : "OK",
                     std::string(caption) + ": " + text});
  }
  return rc != 1;
}

const char* host_shell_opener() { return "xdg-open"; }

}  // namespace zwin
