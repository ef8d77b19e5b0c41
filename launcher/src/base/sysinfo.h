// Facts about this computer, behind a seam that tests replace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/paths.h"  // Platform

namespace launcher {

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // The operating system's version text, trimmed; none when unknown.
  virtual std::optional<std::string> os_version() const = 0;
  // The processor's name; none when unknown.
  virtual std::optional<std::string> cpu_brand() const = 0;
  // Physical memory in bytes; none when unknown.
  virtual std::optional<std::uint64_t> memory_bytes() const = 0;
  // Whether the processor is a 64-bit ARM one; none when unknown.
  virtual std::optional<bool> is_arm64() const = 0;
  // Bytes free to unprivileged users on the volume of the nearest existing
  // ancestor of `path`; none when unknown.
  virtual std::optional<std::uint64_t> free_space(const std::filesystem::path& path) const = 0;
  // Whose checks apply.
  virtual Platform platform() const { return kHostPlatform; }
  // The distribution's own name (PRETTY_NAME of os-release); none when unknown.
  virtual std::optional<std::string> os_name() const { return std::nullopt; }
  // The file name of the system's Vulkan loader when it can be loaded; none
  // when it cannot.
  virtual std::optional<std::string> vulkan_loader() const { return std::nullopt; }
};

// uname, the platform's processor and memory facts, and statvfs.
std::unique_ptr<SystemInfo> make_host_system_info();

// The process-wide instance (the host one unless a test set another).
std::shared_ptr<const SystemInfo> system_info();
void set_system_info(std::unique_ptr<SystemInfo> info);  // null restores the host one

}  // namespace launcher
