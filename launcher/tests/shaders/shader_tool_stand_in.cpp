// Stands in for the shader extractor (run as "<python> -I <script> --romfs
// ... --out DIR ...") and the shader translator ("--batch FILE --out DIR
// ..."). Steered by the environment:
//   STANDIN_LOG        file that gets one line per run ("extract", "translate N")
//   STANDIN_SHADERS    keys the extractor lists (5 by default), 0x1000 upwards
//   STANDIN_NO_LIST    the extractor ends well without writing unique.tsv
//   STANDIN_ATOMICS    keys (comma separated) whose SPIR-V uses OpAtomicIAdd
//   STANDIN_FAIL       the translator fails with exit code 4 and stderr lines
//   STANDIN_HANG       N: the N-th translator run (counted in STANDIN_LOG)
//                      stops after its first line (30 s at most)
//   STANDIN_GRANDCHILD the translator leaves a child holding both pipes for
//                      30 s and writes its pid into this file (on the
//                      hanging run when there is one)
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void note(const std::string& text) {
  if (const char* log = env("STANDIN_LOG")) std::ofstream(log, std::ios::app) << text << "\n";
}

int translate_runs() {
  const char* log = env("STANDIN_LOG");
  if (!log) return 0;
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind("translate ", 0) == 0;
  return n;
}

std::string arg_after(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

void sleep_bounded(int seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// A small module: header, OpCapability Shader, OpSource carrying the key
// (each module differs), then OpAtomicIAdd (opcode 234) for keys listed in
// STANDIN_ATOMICS, OpNop otherwise.
std::string module_for(const std::string& key) {
  const char* atomics = env("STANDIN_ATOMICS");
  const std::string listed = atomics ? "," + std::string(atomics) + "," : std::string();
  const bool uses = listed.find("," + key + ",") != std::string::npos;
  const auto value = static_cast<std::uint32_t>(std::stoull(key, nullptr, 16));
  std::vector<std::uint32_t> words = {0x07230203, 0x00010000, 0, 16, 0, (2u << 16) | 17, 1, (3u << 16) | 3, 2, value};
  if (uses) {
    for (std::uint32_t w : {(7u << 16) | 234, 1u, 2u, 3u, 4u, 5u, 6u}) words.push_back(w);
  } else {
    words.push_back(1u << 16);
  }
  std::string bytes(words.size() * 4, '\0');
  std::memcpy(bytes.data(), words.data(), bytes.size());
  return bytes;
}

int extract(int argc, char** argv) {
  note("extract");
  const std::string out = arg_after(argc, argv, "--out");
  const int count = env("STANDIN_SHADERS") ? std::atoi(env("STANDIN_SHADERS")) : 5;
  std::printf("scan: 1 of 2 files\nscan: 2 of 2 files\n");
  std::fflush(stdout);
  if (env("STANDIN_NO_LIST")) return 0;
  std::ofstream list(out + "/unique.tsv");
  list << "key\tfile\n";
  for (int i = 0; i < count; ++i) {
    char key[17];
    std::snprintf(key, sizeof key, "%016x", 0x1000 + i);
    list << key << "\tshader" << i << ".bin\n";
  }
  return 0;
}

int translate(int argc, char** argv) {
  const std::string batch = arg_after(argc, argv, "--batch");
  const std::string out = arg_after(argc, argv, "--out");
  std::ifstream in(batch);
  std::string line;
  std::getline(in, line);  // the header
  std::vector<std::string> keys;
  while (std::getline(in, line)) {
    if (!line.empty()) keys.push_back(line.substr(0, line.find('\t')));
  }
  note("translate " + std::to_string(keys.size()));
  const bool hang = env("STANDIN_HANG") && translate_runs() == std::atoi(env("STANDIN_HANG"));
  ::mkdir(out.c_str(), 0777);
  std::printf("0/%zu\n", keys.size());
  std::fflush(stdout);
  if (env("STANDIN_FAIL")) {
    std::printf("translator notice\n");
    std::fflush(stdout);
    std::fprintf(stderr, "  bad shader %s  \n", keys.empty() ? "" : keys[0].c_str());
    return 4;
  }
  const char* pid_file = env("STANDIN_GRANDCHILD");
  if (pid_file && (hang || !env("STANDIN_HANG"))) {
    const pid_t child = ::fork();
    if (child == 0) {
      sleep_bounded(30);
      _exit(0);
    }
    std::ofstream(pid_file) << child << "\n";
  }
  if (hang) sleep_bounded(30);
  std::ofstream results(out + "/results.tsv");
  results << "key\tstatus\n";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    std::ofstream(out + "/" + keys[i] + ".spv", std::ios::binary) << module_for(keys[i]);
    results << keys[i] << "\tok\n";
    if ((i + 1) % 100 == 0 || i + 1 == keys.size()) std::printf("%zu/%zu\n", i + 1, keys.size());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--batch") == 0) return translate(argc, argv);
    if (std::strcmp(argv[i], "--romfs") == 0) return extract(argc, argv);
  }
  std::fprintf(stderr, "unexpected arguments\n");
  return 2;
}
