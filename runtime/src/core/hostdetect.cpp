#include "core/hostdetect.h"

#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "win/error.h"
#include "win/file.h"
#include "win/host.h"
#include "win/module.h"
#include "win/object.h"
#include "win/platform.h"
#include "win/process.h"
#include "win/thread.h"
#include "win/wait.h"
#include "core/keys.h"

namespace zolt {
namespace {

constexpr const char* kHostdetectTag = "host";

// The casts to unsigned char matter: isspace and tolower are undefined for negative char values.
std::string trim_lower(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  std::string out = text.substr(a, b - a);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::mutex g_dmi_mu;
std::string& dmi_root() {
  static auto* root = new std::string(zwin::board_facts_folder());
  return *root;
}

// SteamDeck counts when 1 to 15 characters long.
std::string steam_deck_env() {
  const char* v = std::getenv("SteamDeck");
  if (!v) return "";
  const size_t n = std::strlen(v);
  return n >= 1 && n <= 15 ? trim_lower(v) : std::string();
}

bool is_file(const char* path) {
  const DWORD a = GetFileAttributesA(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// True means that the program started, not that it accepted the URL; after five seconds it is left
// to run on its own.
bool run_with_url(const char* program, const std::string& url) {
  // Both parts are quoted since CreateProcessW gets no separate program name and splits this line
  // itself, and one of the paths contains spaces.
  std::wstring cmd = L"\"" + zwin::widen(program) + L"\" \"";
  for (const char c : url) cmd.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  cmd += L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write to the command line, so it gets the string's own mutable buffer.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
    return false;
  WaitForSingleObject(pi.hProcess, 5000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return true;
}

// Tries steam.exe, then winebrowser, then ShellExecute, and stops at the first that starts.
void hand_to_steam(const std::string& url) {
  // The Windows program paths mean something only under Wine; elsewhere
  // they would be relative paths inside the game folder.
  if (host_is_wine()) {
    for (const char* program : {"C:\\Program Files (x86)\\Steam\\steam.exe", "C:\\windows\\system32\\steam.exe"}) {
      if (is_file(program) && run_with_url(program, url)) {
        logf(LogLevel::info, kHostdetectTag, "Steam keyboard: %s (through %ls)", url.c_str(), zwin::widen(program).c_str());
        return;
      }
    }
    if (run_with_url("C:\\windows\\system32\\winebrowser.exe", url)) {
      logf(LogLevel::info, kHostdetectTag, "Steam keyboard: %s (through winebrowser)", url.c_str());
      return;
    }
  }
  const auto result = reinterpret_cast<intptr_t>(ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, 0));
  // ShellExecute reports success with a value above 32; smaller ones are error codes.
  if (result <= 32) {
    logf(LogLevel::warning, kHostdetectTag, "Steam keyboard: %s could not be handed to Steam (no steam.exe, ShellExecute %lld)",
         url.c_str(), static_cast<long long>(result));
  } else {
    logf(LogLevel::info, kHostdetectTag, "Steam keyboard: %s (ShellExecute)", url.c_str());
  }
}

struct UrlQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> urls;
  bool started = false;
};

// Not destroyed, because the worker loops forever and may be waiting on it at exit.
UrlQueue& url_queue() {
  static auto* q = new UrlQueue;
  return *q;
}

DWORD url_worker(void*) {
  UrlQueue& q = url_queue();
  for (;;) {
    std::string url;
    {
      std::unique_lock lock(q.mu);
      q.cv.wait(lock, [&] { return !q.urls.empty(); });
      // Taken out under the lock but handed over after it is released, so a thread that queues a
      // URL does not wait for a program to start.
      url = std::move(q.urls.front());
      q.urls.pop_front();
    }
    hand_to_steam(url);
  }
}

}  // namespace

// Returns the first line of the board fact, trimmed and in lower case, or an empty string if it
// cannot be read. Under Wine it goes through drive Z:, which by default maps the Unix root.
std::string detail::smbios(const char* field) {
  std::string path;
  if (host_is_wine()) {
    path = std::string("Z:\\sys\\class\\dmi\\id\\") + field;
  } else {
    std::lock_guard hold(g_dmi_mu);
    // A host that keeps no board facts has none to read.
    if (dmi_root().empty()) return "";
    // No separator is added here, so the folder must end with one.
    path = dmi_root() + field;
  }
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return "";
  return trim_lower(line);
}

std::string detail::env_lower(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return "";
  const size_t n = std::strlen(v);
  return n >= 1 && n <= 63 ? trim_lower(v) : std::string();
}

// Has no effect under Wine, nor on answers already cached.
void detail::set_dmi_root(const std::string& folder) {
  std::lock_guard hold(g_dmi_mu);
  dmi_root() = folder;
}

// " Yes " gives 1 and "OFF" gives 0. Any other text, including an empty one, gives -1, which
// leaves the choice to detection.
int detail::parse_switch(const std::string& text) {
  const std::string t = trim_lower(text);
  if (t == "1" || t == "on" || t == "yes" || t == "true") return 1;
  if (t == "0" || t == "off" || t == "no" || t == "false") return 0;
  return -1;
}

// The setting beats the environment, which beats the board. Names are compared in lower case, as
// detail::smbios returns them; the prefix test lets "rog ally x" match as well.
detail::HostAnswer detail::decide_handheld(const std::string& setting, const std::string& deck_env,
                                           const std::string& name, const std::string& family) {
  const int s = parse_switch(setting);
  if (s == 1) return {true, "[host] handheld = on"};
  if (s == 0) return {false, "[host] handheld = off"};
  if (deck_env == "1") return {true, "Steam's SteamDeck=1"};
  if (name == "jupiter" || name == "galileo" || starts_with(family, "legion go s") || starts_with(name, "rog ally") ||
      starts_with(family, "rog ally"))
    return {true, "board " + name + " / " + family};
  return {false, "not a known handheld (board '" + name + "' / '" + family + "')"};
}

// An explicit setting wins even on Windows. Without one, Windows is always a no, and under Wine
// any one of the three Steam signs is enough.
detail::HostAnswer detail::decide_steam_keyboard(const std::string& setting, bool wine, bool steam_deck,
                                                 const std::string& gamepad_ui, const std::string& steam_os) {
  const int s = parse_switch(setting);
  if (s == 1) return {true, "[applet] steam_keyboard = on"};
  if (s == 0) return {false, "[applet] steam_keyboard = off"};
  if (!wine) return {false, "Windows (a steam:// URL would start Steam if it is not running)"};
  if (steam_deck) return {true, "a Steam Deck"};
  if (gamepad_ui == "1") return {true, "Steam's gamepad UI (SteamGamepadUI=1)"};
  if (steam_os == "1") return {true, "SteamOS (SteamOS=1)"};
  return {false, "not a handheld, SteamOS or Steam's gamepad UI"};
}

bool host_is_handheld() {
  static const bool answer = [] {
    const std::string name = detail::smbios("product_name");
    const std::string family = detail::smbios("product_family");
    const detail::HostAnswer a =
        detail::decide_handheld(setting(keys::kHostHandheld), steam_deck_env(), name, family);
    logf(LogLevel::info, kHostdetectTag, "handheld: %s (%s)", a.yes ? "yes" : "no", a.reason.c_str());
    return a.yes;
  }();
  return answer;
}

bool host_is_steam_deck() {
  static const bool answer = [] {
    const std::string name = detail::smbios("product_name");
    const bool yes = steam_deck_env() == "1" || name == "jupiter" || name == "galileo";
    logf(LogLevel::info, kHostdetectTag, "steam deck: %s (board '%s')", yes ? "yes" : "no", name.c_str());
    return yes;
  }();
  return answer;
}

bool host_is_wine() {
  static const bool answer = [] {
    // Wine's ntdll exports wine_get_version; the one in Windows does not.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return answer;
}

bool host_steam_keyboard_wanted() {
  static const bool answer = [] {
    const bool wine = host_is_wine();
    // The Steam Deck question is asked only where it can change the answer.
    const std::string text = setting(keys::kAppletSteamKeyboard);
    // An explicit switch or a Windows host ends the test early, so the board is not read and no
    // Steam Deck line is logged.
    const bool deck = detail::parse_switch(text) < 0 && wine && host_is_steam_deck();
    const detail::HostAnswer a = detail::decide_steam_keyboard(text, wine, deck, detail::env_lower("SteamGamepadUI"),
                                                               detail::env_lower("SteamOS"));
    logf(LogLevel::info, kHostdetectTag, "Steam keyboard for text the game asks for: %s (%s)", a.yes ? "yes" : "no",
         a.reason.c_str());
    return a.yes;
  }();
  return answer;
}

// The started flag changes under the lock, so two callers at once still create one worker. The URL
// is queued before the thread exists, so the worker's first check finds it without needing the
// notification.
void detail::steam_url_queue(const std::string& url) {
  UrlQueue& q = url_queue();
  bool start = false;
  {
    std::lock_guard hold(q.mu);
    q.urls.push_back(url);
    start = !q.started;
    q.started = true;
  }
  if (start) {
    HANDLE h = CreateThread(nullptr, 0, url_worker, nullptr, 0, nullptr);
    // Closing the handle does not end the thread; it only gives up a reference nobody needs.
    if (h) CloseHandle(h);
  }
  q.cv.notify_one();
}

void host_steam_keyboard_open(int x, int y, int width, int height) {
  // Negative values are sent as 0, so four numbers of at most ten digits make a URL of up to 105
  // characters, which fits.
  char url[160];
  std::snprintf(url, sizeof url, "steam://open/keyboard?XPosition=%d&YPosition=%d&Width=%d&Height=%d&Mode=0",
                x < 0 ? 0 : x, y < 0 ? 0 : y, width < 0 ? 0 : width, height < 0 ? 0 : height);
  detail::steam_url_queue(url);
}

// Uses the same queue as opening, so a close is handed over after an open that was queued before
// it.
void host_steam_keyboard_close() { detail::steam_url_queue("steam://close/keyboard"); }

}  // namespace zolt
