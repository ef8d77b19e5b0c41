// Stands in for the shader translator in the play-time translation: reads
// "--batch DIR" (DIR/manifest.tsv: a header, then rows whose column 10 is the
// key and columns 11 and 12 the full paths of the shader's files) and writes
// "<key>.spv" and results.tsv into "--out DIR". Steered by the environment:
//   STANDIN_TRANSLATIONS file that gets one line per run: "translate N
//                        jobs=J nice=K gc=V" (niceness from /proc/self/stat)
//   STANDIN_TRANSLATE_FAIL the run fails with exit code 4 and an error line
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string arg_after(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return {};
}

std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out;
  std::stringstream in(row);
  for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
  return out;
}

// Field 19 of /proc/self/stat, after the command name in parentheses.
std::string own_niceness() {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::stringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int field = 3; field <= 19 && rest >> value; ++field) {
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string batch = arg_after(argc, argv, "--batch");
  const std::string out = arg_after(argc, argv, "--out");
  std::ifstream manifest(batch + "/manifest.tsv");
  std::string header;
  std::getline(manifest, header);
  std::vector<std::string> keys;
  for (std::string row; std::getline(manifest, row);) {
    if (row.empty()) continue;
    const std::vector<std::string> f = fields(row);
    // Only shaders whose files the batch names are translated.
    if (f.size() < 13 || !fs::is_regular_file(f[11]) || !fs::is_regular_file(f[12])) continue;
    keys.push_back(f[10]);
  }
  if (const char* log = std::getenv("STANDIN_TRANSLATIONS")) {
    const char* gc = std::getenv("DOTNET_gcServer");
    std::ofstream(log, std::ios::app) << "translate " << keys.size() << " jobs=" << arg_after(argc, argv, "--jobs")
                                      << " nice=" << own_niceness() << " gc=" << (gc ? gc : "") << "\n";
  }
  if (std::getenv("STANDIN_TRANSLATE_FAIL")) {
    std::fprintf(stderr, "  cannot translate %s  \n", keys.empty() ? "-" : keys[0].c_str());
    return 4;
  }
  fs::create_directories(out);
  std::ofstream results(out + "/results.tsv");
  results << "key\tstatus\n";
  for (const std::string& key : keys) {
    std::ofstream spv(out + "/" + key + ".spv", std::ios::binary);
    const unsigned char words[] = {0x03, 0x02, 0x23, 0x07, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    spv.write(reinterpret_cast<const char*>(words), sizeof words);
    results << key << "\tok\n";
  }
  return 0;
}
