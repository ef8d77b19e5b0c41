// A small HTTP(S) client for downloads: one GET, the body streamed to a
// receiver in chunks of at most 64 KiB, redirects followed, with a connect
// time-out, a read (stall) time-out and a stop that is noticed while waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/version.h"

namespace launcher {

struct HttpSettings {
  std::string user_agent = "Korvane/" + std::string(kLauncherVersion);
  std::chrono::milliseconds connect_timeout{20'000};
  // The transfer fails when no byte arrives for this long (checked about
  // once a second).
  std::chrono::milliseconds read_timeout{60'000};
  long max_redirects = 5;
};

class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // The final response has a success status; its body follows. False stops.
  virtual bool on_response() = 0;
  // One piece of the body, at most 64 KiB. False stops.
  virtual bool on_chunk(const char* data, std::size_t size) = 0;
  // Polled about once a second while the transfer waits. False stops.
  virtual bool keep_going() { return true; }
};

enum class HttpEnd {
  done,
  stopped,         // the receiver said stop
  request_failed,  // no usable response: network, TLS, an HTTP error status
  body_failed,     // the body broke off or stalled after a good response
};

struct HttpOutcome {
  HttpEnd end = HttpEnd::done;
  std::string error;  // the client's description, for the failures
};

HttpOutcome http_get(std::string_view url, const HttpSettings& settings, HttpReceiver& receiver);

}  // namespace launcher
