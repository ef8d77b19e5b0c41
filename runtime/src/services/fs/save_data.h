// Save data as host folders under one save root, each with a ".meta" text
// file beside it. The launcher's backups, imports and sync and the game's
// save repair read this layout, so keys and the meta format are fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::fs {

class Volume;

// The console's 64-byte save-data attribute, decoded.
struct SaveAttr {
  uint64_t program_id = 0;  // 0 from the game becomes the running program's id
  uint64_t user_id[2] = {0, 0};
  uint64_t system_save_id = 0;
  uint8_t type = 0;
  uint8_t rank = 0;
  uint16_t index = 0;
  uint8_t raw[64] = {};  // exactly as received, or as built here

  // From the game's bytes; a short input reads as zeros.
  static SaveAttr parse(const uint8_t* bytes, size_t size);
  // {program id, user id, type}, every other byte 0.
  static SaveAttr make(uint64_t program_id, const uint64_t user_id[2], uint8_t type);
};

struct SaveMeta {
  int64_t size = 0;
  int64_t journal = 0;
  uint64_t owner = 0;
  std::string attr;  // 128 hexadecimal digits of the raw attribute
  bool valid = false;
};

// Two lower-case hexadecimal digits per byte.
std::string hex_of(const uint8_t* bytes, size_t count);
std::string save_key(const SaveAttr& attr);
// FNV-1a over the key's bytes, from the runtime's own basis.
uint64_t save_data_id(const std::string& key);

std::string root_of(const std::string& key);
std::string meta_of(const std::string& key);
bool save_exists(const std::string& key);
SaveMeta read_meta(const std::string& key);
// Through a temporary file and a rename; false leaves the old meta file.
bool write_meta(const std::string& key, const SaveMeta& meta);

// The meta attribute's bytes: two digits each from the start, zeros after.
void decode_attr(const std::string& text, uint8_t out[64]);
// The console's 512-byte extra data and 96-byte save-data info record.
void build_extra_data(const SaveMeta& meta, uint8_t out[512]);
void build_info_record(uint64_t id, const SaveMeta& meta, uint8_t out[96]);

uint32_t create_save(const SaveAttr& attr, int64_t size, int64_t journal, uint64_t owner);
// Raises the save's size and journal size to at least the given ones (they
// never shrink), in its meta file and in its open writable volume.
uint32_t grow_save(const std::string& key, int64_t size, int64_t journal);
// The file-system object over the save, or the failure.
uint32_t open_save(uint8_t space_id, const SaveAttr& attr, bool read_only, std::shared_ptr<ipc::Service>* out);

// The save-data info reader over `keys`, its cursor at the first.
std::shared_ptr<ipc::Service> make_info_reader(std::shared_ptr<std::vector<std::string>> keys);

// Registers the proxy's save-data commands.
void add_save_data_commands(ipc::Service& proxy);

}  // namespace zolt::services::fs

namespace zolt::services::fsapi {

// Creates the user's account save of the running program unless it exists;
// `*created` (when given) says whether this call made it.
uint32_t ensure_account_save(uint64_t uid0, uint64_t uid1, bool* created);
// Sizes from the account save's meta file; 2-1002 when it does not exist.
uint32_t account_save_size(uint64_t uid0, uint64_t uid1, int64_t* size, int64_t* journal);
// Creates the user's account save as ensure_account_save does when it is
// missing, then grows it to at least the given sizes.
uint32_t extend_account_save(uint64_t uid0, uint64_t uid1, int64_t size, int64_t journal);

}  // namespace zolt::services::fsapi
