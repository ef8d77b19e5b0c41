// Build tool: compresses the web UI's build output with brotli and writes the
// C++ source of the asset table, its perfect hash, the bridge script with its
// CSP hash and the window icon.
//
//   brv_embed_assets --dist DIR --bridge FILE --icon FILE --out FILE.cpp
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

#include "shell/assets.h"

namespace fs = std::filesystem;
using launcher::shell::asset_hash;
using launcher::shell::asset_slot;
using launcher::shell::mime_for_path;

namespace {

struct File {
  std::string path;
  std::string bytes;
  std::string compressed;
  std::string script_hashes;
};

bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

std::string compress(const std::string& bytes, std::string_view mime) {
  const bool font = mime.starts_with("font/");
  const bool text = mime.starts_with("text/") || mime == "application/json" ||
                    mime == "image/svg+xml";
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
  if (size == 0) size = bytes.size() + 1024;
  std::string out(size, '\0');
  const BrotliEncoderMode mode =
      font ? BROTLI_MODE_FONT : (text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, mode, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, int(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), std::size_t(n)) + "'";
}

// The CSP hash sources of the inline scripts (a <script> without src) of a page.
std::string inline_script_hashes(const std::string& html) {
  std::string out;
  std::size_t at = 0;
  while ((at = html.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = html.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::string tag = html.substr(at, tag_end - at);
    const std::size_t close = html.find("</script>", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos) {
      const std::string body = html.substr(tag_end + 1, close - tag_end - 1);
      if (!out.empty()) out += ' ';
      out += sha256_source(body);
    }
    at = close;
  }
  return out;
}

struct PerfectHash {
  std::size_t slots = 1;
  std::vector<std::uint32_t> seeds;  // one per bucket
};

// Hash and displace: the largest buckets first, each gets the first seed
// that puts all its files in free, distinct slots.
bool perfect_hash(const std::vector<File>& files, PerfectHash& ph) {
  while (ph.slots < files.size() + files.size() / 4 + 1) ph.slots <<= 1;
  std::size_t buckets = 1;
  while (buckets * 2 < files.size()) buckets <<= 1;
  ph.seeds.assign(buckets, 0);
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < files.size(); ++i) {
    members[asset_hash(files[i].path, 0) & (buckets - 1)].push_back(i);
  }
  std::vector<std::size_t> order(buckets);
  for (std::size_t b = 0; b < buckets; ++b) order[b] = b;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
  std::vector<bool> used(ph.slots);
  for (const std::size_t b : order) {
    if (members[b].empty()) break;
    bool placed = false;
    for (std::uint32_t seed = 1; seed < 10000000 && !placed; ++seed) {
      std::vector<std::size_t> taken;
      for (const std::size_t i : members[b]) {
        const std::size_t s = asset_hash(files[i].path, seed) & (ph.slots - 1);
        if (used[s] || std::find(taken.begin(), taken.end(), s) != taken.end()) break;
        taken.push_back(s);
      }
      if (taken.size() != members[b].size()) continue;
      for (const std::size_t s : taken) used[s] = true;
      ph.seeds[b] = seed;
      placed = true;
    }
    if (!placed) return false;
  }
  return true;
}

void write_literal(std::ostream& out, std::string_view bytes) {
  out << '"';
  std::size_t col = 0;
  for (const unsigned char c : bytes) {
    static const char* hex = "0123456789abcdef";
    out << '\\' << 'x' << hex[c >> 4] << hex[c & 15];
    if (++col == 40) {
      // A new literal piece also ends the hex escape.
      out << "\"\n\"";
      col = 0;
    }
  }
  out << '"';
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  for (const char* key : {"--dist", "--bridge", "--icon", "--out"}) {
    if (!opt.count(key)) {
      std::cerr << "brv_embed_assets: missing " << key << "\n";
      return 2;
    }
  }
  const fs::path dist = opt["--dist"];
  std::vector<File> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dist, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), dist).generic_string();
    if (rel.empty() || rel[0] == '.') continue;  // build stamps
    File f;
    f.path = "/" + rel;
    if (!read_all(it->path(), f.bytes)) {
      std::cerr << "brv_embed_assets: cannot read " << it->path() << "\n";
      return 1;
    }
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "brv_embed_assets: cannot list " << dist << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
  if (std::none_of(files.begin(), files.end(), [](const File& f) { return f.path == "/index.html"; })) {
    std::cerr << "brv_embed_assets: " << dist << " has no index.html\n";
    return 1;
  }
  for (File& f : files) {
    const std::string_view mime = mime_for_path(f.path);
    f.compressed = compress(f.bytes, mime);
    if (f.compressed.empty() && !f.bytes.empty()) {
      std::cerr << "brv_embed_assets: cannot compress " << f.path << "\n";
      return 1;
    }
    if (mime == "text/html") f.script_hashes = inline_script_hashes(f.bytes);
  }
  PerfectHash ph;
  if (!perfect_hash(files, ph)) {
    std::cerr << "brv_embed_assets: no perfect hash found\n";
    return 1;
  }
  std::string bridge, icon;
  if (!read_all(opt["--bridge"], bridge) || !read_all(opt["--icon"], icon)) {
    std::cerr << "brv_embed_assets: cannot read the bridge script or the icon\n";
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by brv_embed_assets from the web UI's build output. Do not edit.\n"
         "#include \"shell/assets.h\"\n\nnamespace launcher::shell {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].path << ": " << files[i].bytes.size() << " -> "
        << files[i].compressed.size() << " bytes\n";
    out << "constexpr char kData" << i << "[] =\n";
    write_literal(out, files[i].compressed);
    out << ";\n\n";
  }
  const std::size_t slots = ph.slots;
  std::vector<int> slot_file(slots, -1);
  for (std::size_t i = 0; i < files.size(); ++i) {
    slot_file[asset_slot(files[i].path, ph.seeds.data(), ph.seeds.size(), slots)] = int(i);
  }
  out << "constexpr std::uint32_t kSeeds[" << ph.seeds.size() << "] = {";
  for (std::size_t b = 0; b < ph.seeds.size(); ++b) out << (b ? ", " : "") << ph.seeds[b] << "u";
  out << "};\n\n";
  out << "constexpr EmbeddedAsset kSlots[" << slots << "] = {\n";
  for (std::size_t s = 0; s < slots; ++s) {
    if (slot_file[s] < 0) {
      out << "    {},\n";
      continue;
    }
    const File& f = files[std::size_t(slot_file[s])];
    out << "    {\"" << f.path << "\", \"" << mime_for_path(f.path) << "\", {kData" << slot_file[s]
        << ", " << f.compressed.size() << "}, " << f.bytes.size() << ", \"" << f.script_hashes
        << "\"},\n";
  }
  out << "};\n\nconstexpr AssetTable kTable{kSlots, " << slots << ", kSeeds, " << ph.seeds.size()
      << ", " << files.size() << "};\n\n";
  out << "constexpr char kBridge[] =\n";
  write_literal(out, bridge);
  out << ";\nconstexpr char kIcon[] =\n";
  write_literal(out, icon);
  out << ";\n\n}  // namespace\n\n"
         "const AssetTable& embedded_assets() { return kTable; }\n"
         "std::string_view bridge_script() { return {kBridge, sizeof kBridge - 1}; }\n"
         "std::string_view bridge_script_hash() { return \""
      << sha256_source(bridge)
      << "\"; }\n"
         "std::string_view window_icon_png() { return {kIcon, sizeof kIcon - 1}; }\n\n"
         "}  // namespace launcher::shell\n";

  // Written through a temporary file so an interrupted build leaves no half source.
  const fs::path target = opt["--out"];
  const fs::path tmp = target.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) {
      std::cerr << "brv_embed_assets: cannot write " << tmp << "\n";
      return 1;
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    std::cerr << "brv_embed_assets: cannot replace " << target << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
