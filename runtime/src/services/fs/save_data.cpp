/*
 * Keeps each save as a folder under the save root with a text meta file beside it, both named by a
 * key worked out from the save-data attribute. The proxy commands take an attribute or an id from
 * the request, turn it into the key, and create, open, grow, list or delete through it. An id is a
 * hash that cannot be turned back into a key, so lookups by id depend on save_ids, which creating,
 * opening and listing fill in. That map and open_saves, through which writable opens share one
 * Volume, are used under the state's mutex.
 */
#include "services/fs/save_data.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>

#include "core/diag_threads.h"
#include "core/log.h"
#include "kernel/service.h"
#include "services/fs/fs_state.h"
#include "services/fs/fsp_args.h"
#include "services/fs/objects.h"
#include "services/fs/volume.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services::fs {
namespace {

namespace stdfs = std::filesystem;

// Values of byte 32 of the raw attribute. They select the key's form in save_key, so a changed
// value would make saves already on disk unreachable.
constexpr uint8_t kTypeSystem = 0;
constexpr uint8_t kTypeAccount = 1;
constexpr uint8_t kTypeBcat = 2;
constexpr uint8_t kTypeDevice = 3;
constexpr uint8_t kTypeCache = 5;
constexpr uint8_t kTypeSystemBcat = 6;

// Goes through memcpy in the host's byte order, so `at` needs no alignment.
void put_u64(uint8_t* at, uint64_t v) { std::memcpy(at, &v, 8); }
uint64_t get_u64(const uint8_t* at) {
  uint64_t v = 0;
  std::memcpy(&v, at, 8);
  return v;
}

// -1 marks a character that is no hexadecimal digit; decode_attr stops there.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Padded to a fixed 16 digits: 0x1f gives "000000000000001f".
std::string hex16(uint64_t v) { return strf("%016" PRIx64, v); }

// The key of a known id, or false.
bool key_of_id(uint64_t id, std::string* key) {
  // Only ids entered in save_ids are found. The key is copied out while the lock is held, so the
  // caller can go on without it.
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  auto it = st.save_ids.find(id);
  if (it == st.save_ids.end()) return false;
  *key = it->second;
  return true;
}

// The open_saves entry goes first, so that a later open builds a new Volume instead of sharing the
// one over the deleted folder.
void remove_save(const std::string& key) {
  {
    FsState& st = fs_state();
    std::lock_guard lock(st.mutex);
    st.open_saves.erase(key);
  }
  std::error_code ec;
  const std::string root = root_of(key);
  // An unapplied marker of the deleted save would otherwise be applied to
  // the next save made under the same key.
  stdfs::remove(root + ".commit", ec);
  // If the process ends between these two removals, the meta file left behind does not count as a
  // save, because save_exists asks for the folder too.
  stdfs::remove_all(root, ec);
  stdfs::remove(meta_of(key), ec);
}

}  // namespace

// The fields are decoded from the zero-filled `raw`, not from `bytes`, so a short or null input
// never causes a read past its end. Offsets in the attribute: program id 0, user id 8 and 16,
// system save id 24, type 32, rank 33, index 34.
SaveAttr SaveAttr::parse(const uint8_t* bytes, size_t size) {
  SaveAttr a;
  if (bytes && size) std::memcpy(a.raw, bytes, std::min<size_t>(size, sizeof a.raw));
  a.program_id = get_u64(a.raw);
  // Only the decoded field is replaced. `raw` keeps the 0, and it is `raw` that create_save stores
  // in the meta file.
  if (a.program_id == 0) a.program_id = profile().program_id;
  a.user_id[0] = get_u64(a.raw + 8);
  a.user_id[1] = get_u64(a.raw + 16);
  a.system_save_id = get_u64(a.raw + 24);
  a.type = a.raw[32];
  a.rank = a.raw[33];
  std::memcpy(&a.index, a.raw + 34, 2);
  return a;
}

// Lays out the raw bytes and lets parse decode them, so the fields and `raw` agree apart from a
// program id of 0, which parse replaces in the field.
SaveAttr SaveAttr::make(uint64_t program_id, const uint64_t user_id[2], uint8_t type) {
  uint8_t raw[64] = {};
  put_u64(raw, program_id);
  put_u64(raw + 8, user_id[0]);
  put_u64(raw + 16, user_id[1]);
  raw[32] = type;
  return parse(raw, sizeof raw);
}

// High half of the byte first: 0x4f gives "4f".
std::string hex_of(const uint8_t* bytes, size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    s.push_back(kDigits[bytes[i] >> 4]);
    s.push_back(kDigits[bytes[i] & 15]);
  }
  return s;
}

// Only the fields used here tell saves apart; two attributes that differ in rank alone lead to the
// same folder. The user id is written in memory order, so on a little-endian host {1, 2} gives
// "account/01000000000000000200000000000000".
std::string save_key(const SaveAttr& attr) {
  std::string key;
  switch (attr.type) {
    case kTypeSystem:
    case kTypeSystemBcat:
      key = "system/" + hex16(attr.system_save_id);
      break;
    case kTypeAccount: {
      uint8_t uid[16];
      put_u64(uid, attr.user_id[0]);
      put_u64(uid + 8, attr.user_id[1]);
      key = "account/" + hex_of(uid, sizeof uid);
      break;
    }
    case kTypeBcat:
      key = "bcat";
      break;
    case kTypeDevice:
      key = "device";
      break;
    case kTypeCache:
      key = "cache/" + std::to_string(attr.index);
      break;
    default:  // 4 and every unknown type
      key = "temporary/" + std::to_string(attr.index);
      break;
  }
  // Saves of the running program have no prefix. Another program's get one, so that the two device
  // saves, for instance, cannot collide: program 0x1f gives "app000000000000001f/device".
  if (attr.program_id != profile().program_id) key = "app" + hex16(attr.program_id) + "/" + key;
  return key;
}

// Depends on the key alone, so a save has the same id in each run and save_ids can be rebuilt from
// a listing. The multiplication wraps at 64 bits by design of the hash, and `unsigned char` keeps
// bytes above 127 from being sign-extended into the upper bits.
uint64_t save_data_id(const std::string& key) {
  uint64_t h = 0x14650FB0739D0383ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// The slashes in a key become nested folders. A key must not begin with a slash, since joining an
// absolute path would drop the save root; save_key never makes one.
std::string root_of(const std::string& key) { return (stdfs::path(save_dir()) / key).string(); }

// Beside the folder rather than inside it, so that a volume over the folder does not show it to
// the game.
std::string meta_of(const std::string& key) { return root_of(key) + ".meta"; }

// Both parts are required. A folder whose meta file was never written counts as no save, and
// create_save may then run over it again. A host error also reads as absent.
bool save_exists(const std::string& key) {
  std::error_code ec;
  return stdfs::exists(meta_of(key), ec) && stdfs::is_directory(root_of(key), ec);
}

// A file that cannot be opened gives the defaults with `valid` false. One line with a '=' is
// enough to set `valid`; lines may come in any order, unknown names are skipped, and a value
// without digits reads as 0.
SaveMeta read_meta(const std::string& key) {
  SaveMeta m;
  std::ifstream in(meta_of(key), std::ios::binary);
  if (!in) return m;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    m.valid = true;
    const std::string name = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (name == "size") {
      m.size = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "journal") {
      m.journal = std::strtoll(value.c_str(), nullptr, 10);
    } else if (name == "owner") {
      // Base 16, to match the digits write_meta prints: "1f" is 31.
      m.owner = std::strtoull(value.c_str(), nullptr, 16);
    } else if (name == "attr") {
      m.attr = value;
    }
  }
  return m;
}

bool write_meta(const std::string& key, const SaveMeta& meta) {
  const stdfs::path path = meta_of(key);
  std::error_code ec;
  // A failure here needs no check of its own: the temporary file then cannot be opened, and the
  // stream test below reports it.
  stdfs::create_directories(path.parent_path(), ec);
  const stdfs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // Sixteen digits and the terminator.
    char owner[17];
    std::snprintf(owner, sizeof owner, "%" PRIx64, meta.owner);
    out << "size=" << meta.size << "\n"
        << "journal=" << meta.journal << "\n"
        << "owner=" << owner << "\n"
        << "attr=" << meta.attr << "\n";
    // Pushes buffered bytes out now, so that a full disk shows in the stream's state before the
    // test. Left to the destructor, the error would come too late to stop the rename.
    out.flush();
    // A short write must not replace a good meta file.
    if (!out) {
      out.close();
      stdfs::remove(tmp, ec);
      logf(LogLevel::error, "fs", "save meta file %s could not be written", path.string().c_str());
      return false;
    }
  }
  // Runs after the block above has closed the stream. Both names are in one folder, so the rename
  // replaces the old file in one step and a reader finds either the old text or the new.
  stdfs::rename(tmp, path, ec);
  if (ec) {
    logf(LogLevel::error, "fs", "save meta file %s could not be moved into place: %s", path.string().c_str(),
         ec.message().c_str());
    stdfs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Stops at the first character that is no digit and ignores an odd last one: "0aff1" gives 0a, ff,
// then zeros. An empty text gives 64 zeros.
void decode_attr(const std::string& text, uint8_t out[64]) {
  std::memset(out, 0, 64);
  for (size_t i = 0; i < 64 && 2 * i + 1 < text.size(); ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) break;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

// Attribute at 0 to 63, owner at 64, size at 88, journal size at 96; the rest stays zero. For a
// save without a meta file the whole block is zero.
void build_extra_data(const SaveMeta& meta, uint8_t out[512]) {
  std::memset(out, 0, 512);
  decode_attr(meta.attr, out);
  put_u64(out + 64, meta.owner);
  put_u64(out + 88, static_cast<uint64_t>(meta.size));
  put_u64(out + 96, static_cast<uint64_t>(meta.journal));
}

// Takes the attribute's fields out of the stored bytes and puts them in the record's own order:
// type at 9, user id at 16, system save id at 32, program id at 40, size at 48, index at 56, rank
// at 58. The program id is the stored one, so it is 0 where the game passed 0.
void build_info_record(uint64_t id, const SaveMeta& meta, uint8_t out[96]) {
  std::memset(out, 0, 96);
  uint8_t attr[64];
  decode_attr(meta.attr, attr);
  put_u64(out, id);
  out[8] = 1;
  out[9] = attr[32];
  std::memcpy(out + 16, attr + 8, 16);
  std::memcpy(out + 32, attr + 24, 8);
  std::memcpy(out + 40, attr, 8);
  put_u64(out + 48, static_cast<uint64_t>(meta.size));
  std::memcpy(out + 56, attr + 34, 2);
  out[58] = attr[33];
}

// The folder is made first and the meta file last, because the meta file completes the save: after
// a failure in between, save_exists still says no and the call can be repeated. An existing save
// is left as it is, whatever sizes are asked for.
uint32_t create_save(const SaveAttr& attr, int64_t size, int64_t journal, uint64_t owner) {
  const std::string key = save_key(attr);
  if (save_exists(key)) return kResultPathAlreadyExists;
  std::error_code ec;
  stdfs::create_directories(root_of(key), ec);
  if (ec || !stdfs::is_directory(root_of(key), ec)) {
    logf(LogLevel::error, "fs", "save data %s: the folder cannot be created: %s", key.c_str(), ec.message().c_str());
    return kResultHostFailure;
  }
  SaveMeta meta;
  meta.size = size;
  meta.journal = journal;
  // An owner of 0 stands for the running title's own.
  meta.owner = owner != 0 ? owner : profile().save_owner_id;
  meta.attr = hex_of(attr.raw, sizeof attr.raw);
  // Without its meta file the save does not exist: say so rather than succeed.
  if (!write_meta(key, meta)) return kResultHostFailure;
  // The lock covers only the map; the host work above runs without it. Entering the id here lets
  // commands that take an id find the save before any listing.
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  st.save_ids[save_data_id(key)] = key;
  logf(LogLevel::info, "fs", "save data created: %s (%lld bytes, journal %lld)", key.c_str(),
       static_cast<long long>(size), static_cast<long long>(journal));
  return 0;
}

uint32_t grow_save(const std::string& key, int64_t size, int64_t journal) {
  FsState& st = fs_state();
  // Under the state's lock, so that an open in between reads either meta file whole.
  std::lock_guard lock(st.mutex);
  SaveMeta meta = read_meta(key);
  // Each value grows on its own: 1000 and 50, asked for 800 and 70, become 1000 and 70. The 0
  // keeps a negative size from turning into a huge capacity in the unsigned cast below.
  meta.size = std::max({meta.size, size, int64_t{0}});
  meta.journal = std::max(meta.journal, journal);
  if (!write_meta(key, meta)) return kResultHostFailure;
  // An open save reports its space from the new size at once, not only
  // after the game opens it again.
  auto it = st.open_saves.find(key);
  if (it != st.open_saves.end()) {
    // The entry is a weak reference. If its volume is gone there is nothing to update, as the next
    // open takes the size from the meta file.
    if (auto volume = it->second.lock())
      volume->capacity.store(static_cast<uint64_t>(meta.size), std::memory_order_relaxed);
  }
  return 0;
}

// Makes the running title's device or account save on first use when the profile gives it a size,
// then requires the save to exist, then shares or builds its volume. `*out` is set only on
// success.
uint32_t open_save(uint8_t space_id, const SaveAttr& attr, bool read_only, std::shared_ptr<ipc::Service>* out) {
  if (space_id == 2 || space_id == 4) return kResultSdCardUnavailable;
  const std::string key = save_key(attr);
  const TitleProfile& p = profile();
  // The result of create_save is not needed: if it fails, the save_exists test further down
  // answers with not found.
  if (attr.type == kTypeDevice && attr.program_id == p.program_id && p.device_save_size != 0 && !save_exists(key)) {
    const uint64_t no_user[2] = {0, 0};
    create_save(SaveAttr::make(p.program_id, no_user, kTypeDevice), p.device_save_size, p.device_save_journal,
                p.save_owner_id);
  }
  // Only the profile's own user gets a save this way; for another user id a missing account save
  // stays missing.
  if (attr.type == kTypeAccount && attr.program_id == p.program_id && p.account_save_size != 0 && !save_exists(key) &&
      attr.user_id[0] == p.uid[0] && attr.user_id[1] == p.uid[1]) {
    logf(LogLevel::info, "fs", "OpenSaveDataFileSystem %s: creating the account save data of the starting user",
         key.c_str());
    fsapi::ensure_account_save(p.uid[0], p.uid[1], nullptr);
  }
  if (!save_exists(key)) {
    logf(LogLevel::info, "fs", "OpenSaveDataFileSystem %s: no such save data", key.c_str());
    return kResultTargetNotFound;
  }

  std::shared_ptr<Volume> volume;
  {
    // The lock is held from the lookup until the new volume is entered. Otherwise two writable
    // opens could both find none, and the second Volume would be refused as already open for
    // writing.
    FsState& st = fs_state();
    std::lock_guard lock(st.mutex);
    // A read-only open neither takes a shared volume nor enters its own. Sharing would hand a
    // reader a writable volume, or a later writer a read-only one.
    if (!read_only) {
      auto it = st.open_saves.find(key);
      if (it != st.open_saves.end()) volume = it->second.lock();
    }
    if (!volume) {
      const SaveMeta meta = read_meta(key);
      auto made = std::make_shared<Volume>(root_of(key), true, read_only,
                                           static_cast<uint64_t>(std::max<int64_t>(meta.size, 0)));
      if (!made->ok()) return kResultHostFailure;
      volume = std::move(made);
      // Held weakly, so the map does not keep the save open: the volume goes away with its last
      // user.
      if (!read_only) st.open_saves[key] = volume;
      // Saves made in an earlier run get their id known here.
      st.save_ids[save_data_id(key)] = key;
    }
  }
  diag_note_file("save", key.c_str());
  *out = make_filesystem(std::move(volume), "save:" + key);
  return 0;
}

// Requests come in two layouts. Some begin with the attribute or the id; the others have the space
// id in the first 8 bytes and the attribute or id from offset 8.
void add_save_data_commands(ipc::Service& proxy) {
  // Size, journal size and owner follow the attribute at 64, 72 and 88. The last one ends at 96,
  // so both minimum sizes, 144 and 128, cover all that is read.
  auto create = [](size_t min_raw) {
    return [min_raw](ipc::Request& rq, ipc::Response&) -> uint32_t {
      if (rq.size < min_raw) return kResultMissingArgument;
      const SaveAttr attr = SaveAttr::parse(rq.data, 64);
      return create_save(attr, rq.arg<int64_t>(64), rq.arg<int64_t>(72), rq.arg<uint64_t>(88));
    };
  };
  proxy.add_cmd(22, "CreateSaveDataFileSystem", create(144));
  proxy.add_cmd(23, "CreateSaveDataFileSystemBySystemSaveDataId", create(128));

  proxy.add_cmd(25, "DeleteSaveDataFileSystemBySaveDataSpaceId", [](ipc::Request& rq, ipc::Response&) -> uint32_t {
    std::string key;
    if (!key_of_id(rq.arg<uint64_t>(8), &key)) return kResultTargetNotFound;
    remove_save(key);
    return 0;
  });
  proxy.add_cmd(28, "DeleteSaveDataFileSystemBySaveDataAttribute", [](ipc::Request& rq, ipc::Response&) -> uint32_t {
    // 8 bytes before the attribute and its 64. The key comes from the attribute, so this works for
    // a save whose id was never entered.
    if (rq.size < 72) return kResultMissingArgument;
    const std::string key = save_key(SaveAttr::parse(rq.data + 8, 64));
    if (!save_exists(key)) return kResultTargetNotFound;
    remove_save(key);
    return 0;
  });

  // The id is at 8, the new size at 16 and the new journal size at 24.
  proxy.add_cmd(32, "ExtendSaveDataFileSystem", [](ipc::Request& rq, ipc::Response&) -> uint32_t {
    std::string key;
    if (!key_of_id(rq.arg<uint64_t>(8), &key)) return kResultTargetNotFound;
    return grow_save(key, rq.arg<int64_t>(16), rq.arg<int64_t>(24));
  });

  auto open = [](bool read_only) {
    return [read_only](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
      if (rq.size < 72) return kResultMissingArgument;
      std::shared_ptr<ipc::Service> object;
      const uint32_t result = open_save(rq.data[0], SaveAttr::parse(rq.data + 8, 64), read_only, &object);
      if (result == 0) rs.objects.push_back(std::move(object));
      return result;
    };
  };
  proxy.add_cmd(51, "OpenSaveDataFileSystem", open(false));
  proxy.add_cmd(52, "OpenSaveDataFileSystemBySystemSaveDataId", open(false));
  proxy.add_cmd(53, "OpenReadOnlySaveDataFileSystem", open(true));

  // The offset is 8 where the space id comes first and 0 where the request starts with the id.
  auto extra = [](size_t id_offset) {
    return [id_offset](ipc::Request& rq, ipc::Response&) -> uint32_t {
      std::string key;
      if (!key_of_id(rq.arg<uint64_t>(id_offset), &key)) return kResultTargetNotFound;
      uint8_t data[512];
      build_extra_data(read_meta(key), data);
      rq.copy_out(0, data, sizeof data);
      return 0;
    };
  };
  proxy.add_cmd(57, "ReadSaveDataFileSystemExtraDataBySaveDataSpaceId", extra(8));
  proxy.add_cmd(58, "ReadSaveDataFileSystemExtraData", extra(0));

  // Takes the list of keys once, when the reader is opened. Entering all the ids first means that
  // an id the game reads from a record can be passed straight to the delete, extend or extra-data
  // commands.
  auto info_reader = [](ipc::Request&, ipc::Response& rs) -> uint32_t {
    auto keys = std::make_shared<std::vector<std::string>>(list_save_keys(save_dir()));
    {
      FsState& st = fs_state();
      std::lock_guard lock(st.mutex);
      for (const std::string& key : *keys) st.save_ids[save_data_id(key)] = key;
    }
    rs.objects.push_back(make_info_reader(std::move(keys)));
    return 0;
  };
  proxy.add_cmd(60, "OpenSaveDataInfoReader", info_reader);
  proxy.add_cmd(61, "OpenSaveDataInfoReaderBySaveDataSpaceId", info_reader);
  proxy.add_cmd(62, "OpenSaveDataInfoReaderOnlyCacheStorage", info_reader);

  // Pure arithmetic on the request's first two 64-bit values; no save is looked up.
  proxy.add_cmd(601, "QuerySaveDataTotalSize", [](ipc::Request& rq, ipc::Response& rs) -> uint32_t {
    rs.push(rq.arg<uint64_t>(0) + rq.arg<uint64_t>(8));
    return 0;
  });
}

namespace {

using ipc::Request;
using ipc::Response;

// Walks a fixed list of keys once, from front to back; starting again takes a new reader. Each
// call goes on where the last one stopped: with 5 keys and room for 2 records, the calls return 2,
// 2, 1 and then 0.
class SaveDataInfoReader final : public ipc::Service {
 public:
  explicit SaveDataInfoReader(std::shared_ptr<std::vector<std::string>> keys);

 private:
  static const Row<SaveDataInfoReader> kCommands[];
  uint32_t read_save_data_info(Request& rq, Response& rs) {
    const ipc::Buffer out = rq.out_buffer();
    // Whole records only: a buffer of 200 bytes holds 2. Without a buffer the count is 0 and the
    // cursor stays put.
    const uint64_t n = out.address != 0 ? out.size / 96 : 0;
    uint64_t written = 0;
    uint8_t record[96];
    while (written < n && cursor_ < keys_->size()) {
      const std::string& key = (*keys_)[cursor_];
      // The meta file is read at this moment, so a save that grew after the reader was opened
      // shows its new size.
      build_info_record(save_data_id(key), read_meta(key), record);
      out.write(written * 96, record, sizeof record);
      ++written;
      ++cursor_;
    }
    rs.push(written);
    return 0;
  }

  const std::shared_ptr<std::vector<std::string>> keys_;
  size_t cursor_ = 0;
};

const ipc::Service::Row<SaveDataInfoReader> SaveDataInfoReader::kCommands[] = {
    {0, "ReadSaveDataInfo", &SaveDataInfoReader::read_save_data_info},
};

SaveDataInfoReader::SaveDataInfoReader(std::shared_ptr<std::vector<std::string>> keys)
    : Service("nn::fssrv::sf::ISaveDataInfoReader"), keys_(std::move(keys)) {
  add_cmds(this, kCommands);
}

}  // namespace

std::shared_ptr<ipc::Service> make_info_reader(std::shared_ptr<std::vector<std::string>> keys) {
  return std::make_shared<SaveDataInfoReader>(std::move(keys));
}

}  // namespace zolt::services::fs

namespace zolt::services::fsapi {

using namespace zolt::services::fs;

// Leaves the existence test to create_save and treats "already exists" as success. `*created` is
// cleared first, so it is also false after a failure.
uint32_t ensure_account_save(uint64_t uid0, uint64_t uid1, bool* created) {
  if (created) *created = false;
  const TitleProfile& p = profile();
  const uint64_t uid[2] = {uid0, uid1};
  const uint32_t result = create_save(SaveAttr::make(p.program_id, uid, kTypeAccount), p.account_save_size,
                                      p.account_save_journal, p.save_owner_id);
  if (result == kResultPathAlreadyExists) return 0;
  if (result == 0 && created) *created = true;
  return result;
}

// Creates nothing. Either pointer may be null when the caller wants just the other value, and
// neither is written when the save is missing.
uint32_t account_save_size(uint64_t uid0, uint64_t uid1, int64_t* size, int64_t* journal) {
  const uint64_t uid[2] = {uid0, uid1};
  const std::string key = save_key(SaveAttr::make(profile().program_id, uid, kTypeAccount));
  if (!save_exists(key)) return kResultTargetNotFound;
  const SaveMeta meta = read_meta(key);
  if (size) *size = meta.size;
  if (journal) *journal = meta.journal;
  return 0;
}

// The save must exist before grow_save runs, because grow_save writes a meta file without asking
// whether there is a folder. A save just made starts at the profile's sizes, so a smaller request
// leaves those in place.
uint32_t extend_account_save(uint64_t uid0, uint64_t uid1, int64_t size, int64_t journal) {
  if (const uint32_t result = ensure_account_save(uid0, uid1, nullptr)) return result;
  const uint64_t uid[2] = {uid0, uid1};
  return grow_save(save_key(SaveAttr::make(profile().program_id, uid, kTypeAccount)), size, journal);
}

}  // namespace zolt::services::fsapi
