/*
 * Answers questions about the computer through the SystemInfo interface and keeps the process-wide
 * instance. The host implementation passes most questions to the platform layer and itself reads
 * os-release, probes the Vulkan loader and measures free space. system_info creates that instance
 * on first use, and set_system_info swaps it under the same lock.
 */
#include "base/sysinfo.h"

#include <dlfcn.h>
#include <sys/statvfs.h>

#include <mutex>
#include <string_view>
#include <system_error>

#include "base/fsutil.h"
#include "base/text.h"
#include "platform/platform.h"

namespace launcher {

namespace {

class HostSystemInfo final : public SystemInfo {
 public:
  std::optional<std::string> os_version() const override { return platform::os_version(); }

  std::optional<std::string> cpu_brand() const override { return platform::cpu_brand(); }

  std::optional<std::uint64_t> memory_bytes() const override { return platform::memory_bytes(); }

  std::optional<bool> is_arm64() const override { return platform::is_arm64(); }

  std::optional<std::string> os_name() const override {
    // The first file that has the entry decides; an unreadable file, or one without the entry,
    // leads on to the second.
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
      Result<std::string> text = read_file(file);
      if (!text) continue;
      std::string_view rest = *text;
      while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=".
        std::string_view value = trim_unicode(line.substr(12));
        // Needs two characters so that a lone quote is not taken for a pair. Only the outer quotes
        // go; backslash escapes inside stay.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        if (value.empty()) return std::nullopt;
        return utf8_lossy(value);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> vulkan_loader() const override {
    const char* name = platform::vulkan_loader_file();
    // A trial load, closed at once. RTLD_NOW resolves all symbols, so a library with missing
    // dependencies counts as absent.
    void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return std::nullopt;
    ::dlclose(handle);
    return std::string(name);
  }

  std::optional<std::uint64_t> free_space(const std::filesystem::path& path) const override {
    std::filesystem::path probe = path;
    std::error_code ec;
    // statvfs needs an existing path, so a folder not yet created is measured at its nearest
    // existing ancestor.
    while (!std::filesystem::exists(probe, ec)) {
      const auto parent = probe.parent_path();
      if (parent.empty() || parent == probe) return std::nullopt;
      probe = parent;
    }
    struct statvfs st;
    if (::statvfs(probe.c_str(), &st) != 0) return std::nullopt;
    // f_bavail counts units of f_frsize bytes. Widening comes before the product: 2,000,000 units
    // of 4096 make 8,192,000,000, more than 32 bits hold.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
};

std::mutex g_lock;
std::shared_ptr<const SystemInfo> g_info;

}  // namespace

std::unique_ptr<SystemInfo> make_host_system_info() { return std::make_unique<HostSystemInfo>(); }

// The caller shares ownership, so its instance stays alive even if set_system_info replaces it
// meanwhile.
std::shared_ptr<const SystemInfo> system_info() {
  std::lock_guard guard(g_lock);
  if (!g_info) g_info = make_host_system_info();
  return g_info;
}

void set_system_info(std::unique_ptr<SystemInfo> info) {
  std::lock_guard guard(g_lock);
  // The old instance may be destroyed here with the lock held, so its destructor must not call
  // system_info.
  g_info = std::move(info);
}

}  // namespace launcher
