// Helpers of the file-system proxy tests: a private save root and RomFS
// folder under TMPDIR, guest buffers, and requests sent to "fsp-srv" the way
// the game's library sends them.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/mem.h"
#include "kernel/service.h"
#include "services/services.h"

namespace fsp_test {

using zolt::test::IpcClient;
using zolt::test::IpcReply;
using zolt::test::IpcRequest;

// The same value as the program_id setting in SetUp, which is written there as text; change both
// together.
constexpr uint64_t kProgramId = 0x0100AB0000120000ull;

// mkdtemp replaces the six X letters in place, so it needs a writable, zero-terminated copy of the
// pattern. An unset or empty TMPDIR falls back to /tmp, and a failure gives an empty string.
inline std::string make_temp_dir(const char* name) {
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  const char* made = mkdtemp(buf.data());
  return made ? made : "";
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary, so the
// file is closed when the statement ends.
inline void write_text(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, the same as an empty file.
inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` into fresh guest memory.
inline uint64_t guest_bytes(const void* bytes, size_t size) {
  // A size of 0 still allocates one byte, so the caller gets a real address. Guest addresses are
  // used directly as host pointers.
  const uint64_t at = zolt::mem::alloc_kernel(size ? size : 1, 0x1000);
  if (size) std::memcpy(reinterpret_cast<void*>(at), bytes, size);
  return at;
}
inline uint64_t guest_zeros(size_t size) {
  const std::vector<uint8_t> z(size ? size : 1, 0);
  return guest_bytes(z.data(), z.size());
}

// A 64-byte save-data attribute.
struct Attr {
  uint8_t raw[64] = {};
  // Byte 33 and the bytes from 36 on stay 0. Attr{0, 0, 0, 5, 3} has 5 at byte 32 and 3 at byte
  // 34.
  Attr(uint64_t program, uint64_t uid0, uint64_t uid1, uint8_t type, uint16_t index = 0, uint64_t system_id = 0) {
    std::memcpy(raw, &program, 8);
    std::memcpy(raw + 8, &uid0, 8);
    std::memcpy(raw + 16, &uid1, 8);
    std::memcpy(raw + 24, &system_id, 8);
    raw[32] = type;
    std::memcpy(raw + 34, &index, 2);
  }
};

class FspTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = make_temp_dir("fsp");
    ASSERT_FALSE(base.empty());
    save_root = base + "/save";
    rom = base + "/romfs";
    std::filesystem::create_directories(rom);
    zolt::config_set("fs", "save_dir", save_root.c_str());
    zolt::config_set("fs", "romfs", rom.c_str());
    zolt::config_set("title", "program_id", "0x0100AB0000120000");
    zolt::config_set("title", "account_save_size", "1048576");
    zolt::config_set("title", "account_save_journal", "65536");
    // The hook must run before register_fs, so that a derived fixture's settings are there when
    // the service starts, and after base is set, because its paths build on it.
    configure();
    zolt::services::register_fs();
    proxy = client.service("fsp-srv");
    ASSERT_NE(proxy, 0u);
  }
  // Settings a test needs before the proxy is registered.
  virtual void configure() {}

  // Checks only that the request was delivered and the reply could be parsed. The command's own
  // result is left to the caller, since many tests expect an error.
  IpcReply send(uint32_t session, const IpcRequest& request) {
    IpcReply r;
    EXPECT_EQ(client.send(session, request, &r), 0u);
    EXPECT_TRUE(r.parsed) << r.error;
    return r;
  }
  // A command that answers one object: its session, 0 on failure.
  uint32_t open(uint32_t session, const IpcRequest& request, uint32_t* result = nullptr) {
    const IpcReply r = send(session, request);
    if (result) *result = r.result;
    return r.result == 0 ? r.move_handle(0) : 0;
  }
  // A request carrying `path` in a pointer buffer, as the game sends paths.
  static IpcRequest with_path(uint32_t cmd, const std::string& path) {
    // The size includes the terminator, so an empty path still sends one byte.
    const uint64_t at = guest_bytes(path.c_str(), path.size() + 1);
    return IpcRequest::cmif(cmd).x(at, static_cast<uint32_t>(path.size() + 1));
  }

  uint32_t create_save(const Attr& attr, int64_t size, int64_t journal = 0, uint64_t owner = 0) {
    // The attribute fills the first 64 bytes; size, journal size and owner follow at 64, 72 and
    // 88, and the rest stays 0.
    uint8_t raw[144] = {};
    std::memcpy(raw, attr.raw, 64);
    std::memcpy(raw + 64, &size, 8);
    std::memcpy(raw + 72, &journal, 8);
    std::memcpy(raw + 88, &owner, 8);
    return send(proxy, IpcRequest::cmif(22).bytes(raw, sizeof raw)).result;
  }
  uint32_t open_save(const Attr& attr, uint32_t cmd = 51, uint8_t space = 1, uint32_t* result = nullptr) {
    // The space id takes byte 0, and padding moves the attribute to offset 8.
    uint8_t raw[72] = {};
    raw[0] = space;
    std::memcpy(raw + 8, attr.raw, 64);
    return open(proxy, IpcRequest::cmif(cmd).bytes(raw, sizeof raw), result);
  }

  std::string base, save_root, rom;
  // Constructed with the fixture, so it also holds what is logged during SetUp.
  zolt::test::LogCapture log;
  IpcClient client;
  uint32_t proxy = 0;
};

}  // namespace fsp_test
