// The ini reader and editor on arbitrary text: a document written back reads
// as the same settings, and a stored value reads back as stored (bytes that
// are not UTF-8 as U+FFFD, as every value reads).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ini.h"
#include "base/text.h"
#include "fuzz_input.h"

namespace {

std::string without_line_breaks(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

void expect_stored(launcher::IniDoc& doc, std::string_view section, std::string_view key, std::string_view value) {
  if (!launcher::ini_set(doc, section, key, value)) return;
  const std::string want = launcher::utf8_lossy(without_line_breaks(value));
  const auto got = launcher::ini_get(doc, section, key);
  if (!got || *got != want) fuzz::finding();
  const auto again = launcher::ini_get(launcher::ini_parse(launcher::ini_to_string(doc), *doc.grammar), section, key);
  if (!again || *again != want) fuzz::finding();
}

}  // namespace

// Each file kind the launcher edits, read by its own reader's rules.
const inigrammar::Grammar* const kKinds[] = {&inigrammar::kIniDoc, &inigrammar::kBrvIni, &inigrammar::kControlsIni};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const inigrammar::Grammar* kind : kKinds) {
    launcher::IniDoc doc = launcher::ini_parse(text, *kind);
    const launcher::IniDoc back = launcher::ini_parse(launcher::ini_to_string(doc), *kind);
    if (launcher::ini_flatten(back) != launcher::ini_flatten(doc)) fuzz::finding();
    // An edit of a key the file has, and of one it lacks, with part of the
    // input as the value.
    const std::string_view value = text.substr(0, std::min<size_t>(text.size(), 24));
    const auto pairs = launcher::ini_flatten(doc);
    if (!pairs.empty()) {
      const std::string& name = pairs.front().first;
      const size_t dot = name.find('.');
      if (dot != std::string::npos) expect_stored(doc, name.substr(0, dot), name.substr(dot + 1), value);
    }
    expect_stored(doc, "fuzz", "key", value);
  }
  return 0;
}
