/*
 * Runs one blocking GET through libcurl and streams the body to the caller's receiver. http_get
 * puts a Transfer on its stack and hands it to three callbacks, which libcurl calls inside
 * curl_easy_perform. The header and body callbacks refresh the stall clock and announce the
 * response once, before the first chunk; the progress callback polls for a stop or a stall.
 * Callbacks can only abort the transfer, so they leave the reason in Transfer flags, which
 * http_get reads afterwards to choose the outcome.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace launcher {

namespace {

void global_init() {
  static std::once_flag once;
  // Downloads may start on several threads at once; the global set-up has to run once, before the
  // first handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  HttpReceiver* receiver = nullptr;
  std::chrono::milliseconds read_timeout{};
  // Counts from construction, so the wait for a connection and the first header is under the read
  // time-out too.
  Clock::time_point last_data = Clock::now();
  bool timed_out = false;
  long block_status = 0;  // status of the header block being read
  bool responded = false;
  bool stopped = false;
};

// Status code of a status line such as "HTTP/1.1 200 OK" or "HTTP/2 404".
long status_of(std::string_view line) {
  if (line.substr(0, 5) != "HTTP/") return 0;
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return 0;
  long code = 0;
  std::size_t i = space + 1;
  // "HTTP/2 404" has its space at index 6, and code grows 4, 40, 404. A non-digit among the three
  // gives 0, which on_header takes as "not a status line".
  for (int digits = 0; digits < 3 && i < line.size(); ++digits, ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_data = Clock::now();
  const std::string_view line(data, size * count);
  if (const long code = status_of(line)) {
    t.block_status = code;
  } else if (line == "\r\n" || line == "\n") {
    // The end of a header block; only a success block starts the body we keep
    // (redirects and interim responses have blocks of their own).
    if (t.block_status >= 200 && t.block_status < 300 && !t.responded) {
      // Set before the call so that on_response is not repeated by on_body or by a later blank
      // line, such as the one after trailers.
      t.responded = true;
      if (!t.receiver->on_response()) {
        t.stopped = true;
        return 0;
      }
    }
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  t.last_data = Clock::now();
  const std::size_t n = size * count;
  if (!t.responded) {
    t.responded = true;
    if (!t.receiver->on_response()) {
      t.stopped = true;
      // Returning fewer bytes than were delivered makes libcurl abort with a write error; stopped
      // tells this from a real failure.
      return 0;
    }
  }
  if (!t.receiver->on_chunk(data, n)) {
    t.stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  if (!t.receiver->keep_going()) {
    t.stopped = true;
    return 1;
  }
  // libcurl's own low-speed check averages over several seconds, so a stall
  // right after a burst would run past the limit.
  if (Clock::now() - t.last_data > t.read_timeout) {
    t.timed_out = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpOutcome http_get(std::string_view url, const HttpSettings& settings, HttpReceiver& receiver) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return {HttpEnd::request_failed, "cannot start the HTTP client"};

  Transfer transfer;
  transfer.receiver = &receiver;
  transfer.read_timeout = settings.read_timeout;
  char error_text[CURL_ERROR_SIZE] = {};
  // libcurl needs a null-terminated string, which a string_view does not promise.
  const std::string url_text(url);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, settings.max_redirects);
  // A redirect must not lead to a local file or another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Turns a status of 400 or above into a failed perform, so an error page does not reach the
  // receiver as body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 65536L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Progress calls are off by default; without this, neither keep_going nor the stall check would
  // run.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(h);
  // Checked before the code, because a stop also comes back from libcurl as an error.
  if (transfer.stopped) return {HttpEnd::stopped, {}};
  if (code == CURLE_OK) {
    if (!transfer.responded && !receiver.on_response()) return {HttpEnd::stopped, {}};
    return {HttpEnd::done, {}};
  }
  std::string description = error_text[0] ? error_text : curl_easy_strerror(code);
  if (transfer.timed_out) {
    // 60000 reads as "60 s", 1500 as "1500 ms".
    const auto ms = settings.read_timeout.count();
    description = "timed out: nothing received for " +
                  (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
  }
  return {transfer.responded ? HttpEnd::body_failed : HttpEnd::request_failed, std::move(description)};
}

}  // namespace launcher
