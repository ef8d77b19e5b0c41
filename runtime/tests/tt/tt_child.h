// Harness runs for tests: the harness starts once per process and ends its
// process with the run, so every run is a forked child. The child applies
// [test] settings, does its part and prints "R key=value" lines to standard
// error; the parent reads them, result.json and the trace.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "guest/kit.h"

namespace tttest {

using Settings = std::vector<std::pair<const char*, std::string>>;

inline std::string temp_dir(const std::string& name) {
  const char* t = std::getenv("TMPDIR");
  const std::string dir = std::string(t && *t ? t : "/tmp") + "/tt-" + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// In the child: every setting into section [test].
inline void apply(const Settings& settings) {
  for (const auto& [key, value] : settings) zolt::config_set("test", key, value.c_str());
}

// In the child: one line for the parent.
inline void report(const std::string& key, const std::string& value) {
  std::fprintf(stderr, "R %s=%s\n", key.c_str(), value.c_str());
  std::fflush(stderr);
}

struct Run {
  zolt::test::ChildResult child;
  std::map<std::string, std::string> reports;

  int code() const { return child.exited ? child.code : -1; }
  std::string value(const std::string& key) const {
    const auto it = reports.find(key);
    return it == reports.end() ? std::string() : it->second;
  }
};

inline Run run(const Settings& settings, const std::function<void()>& body, int timeout_ms = 20000) {
  Run r;
  r.child = zolt::test::run_child(
      [&] {
        // The log goes to a file: a run may log more than a pipe holds.
        zolt::test::LogCapture log;
        apply(settings);
        body();
      },
      timeout_ms);
  std::istringstream in(r.child.err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("R ", 0) != 0) continue;
    const size_t eq = line.find('=');
    if (eq != std::string::npos) r.reports[line.substr(2, eq - 2)] = line.substr(eq + 1);
  }
  return r;
}

// The trace's lines as JSON objects; a line that does not parse is null.
inline std::vector<nlohmann::json> trace_lines(const std::string& path) {
  std::vector<nlohmann::json> out;
  std::istringstream in(read_text(path));
  for (std::string line; std::getline(in, line);)
    out.push_back(nlohmann::json::parse(line, nullptr, false));
  return out;
}

// The frame hash step, written again here so tests check the harness's.
inline uint64_t mix(uint64_t h, uint64_t v) {
  h = (h ^ v) * 0x100000001B3ull;
  return h ^ (h >> 29);
}

}  // namespace tttest
