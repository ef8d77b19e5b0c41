// The frame trace file as a timeline tool reads it: "# zone <id> <name>"
// lines name the zones, "<start ns> <dur ns> <thread> <zone> <arg>" lines
// are the events. One reader for every test that looks into a trace.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zolt::test {

struct TraceEvent {
  std::string zone;
  uint64_t start = 0;
  uint32_t dur = 0;
  uint32_t thread = 0;
  uint32_t arg = 0;
};

// The events of named zones in the order written; an event before its
// zone's name line is left out.
inline std::vector<TraceEvent> parse_trace(std::istream& in) {
  std::map<unsigned, std::string> zones;
  std::vector<TraceEvent> events;
  for (std::string line; std::getline(in, line);) {
    char name[256] = {};
    unsigned id = 0, dur = 0, thread = 0, zone = 0, arg = 0;
    unsigned long long start = 0;
    if (std::sscanf(line.c_str(), "# zone %u %255[^\n]", &id, name) == 2) {
      zones[id] = name;
    } else if (std::sscanf(line.c_str(), "%llu %u %u %u %u", &start, &dur, &thread, &zone, &arg) == 5) {
      const auto named = zones.find(zone);
      if (named != zones.end()) events.push_back({named->second, start, dur, thread, arg});
    }
  }
  return events;
}

inline std::vector<TraceEvent> parse_trace(const std::string& text) {
  std::istringstream in(text);
  return parse_trace(in);
}

// The trace file at `path`; none while it is missing.
inline std::vector<TraceEvent> read_trace(const std::string& path) {
  std::ifstream in(path);
  return parse_trace(in);
}

// The events by zone name, each zone's in the order written.
inline std::map<std::string, std::vector<TraceEvent>> by_zone(const std::vector<TraceEvent>& events) {
  std::map<std::string, std::vector<TraceEvent>> out;
  for (const TraceEvent& e : events) out[e.zone].push_back(e);
  return out;
}

}  // namespace zolt::test
