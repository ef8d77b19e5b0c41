/*
 * Answers the game's file-system requests: each command id is looked up in a table of member
 * functions, which push values, handles or new service objects into the response. RomFS is served
 * from images built on first request and then kept in fs_state(), so every session shares them and
 * later opens cost no rebuild; that state's mutex is held during a build. Services that have
 * nothing to report answer with fixed zeros, success or a not-found result. Save-data commands are
 * added to the proxy's table by a separate call in its constructor. A multi-commit works by
 * sending the ordinary commit command to each file system added to it.
 */
#include "services/fs/fsp.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/log.h"
#include "kernel/nup.h"
#include "kernel/service.h"
#include "services/event.h"
#include "services/fs/fs_state.h"
#include "services/fs/fsp_args.h"
#include "services/fs/objects.h"
#include "services/fs/romfs.h"
#include "services/fs/save_data.h"
#include "services/fs/volume.h"
#include "services/profile.h"
#include "services/services.h"

namespace zolt::services::fs {
namespace {

using ipc::Request;
using ipc::Response;

// The multi-commit both looks this id up on each object and sends it, so it must stay equal to the
// commit id in the file system's own command table.
constexpr uint32_t kCommitCommand = 10;

// The plain answers below are free functions so that several services can share them; each class
// wraps the ones it needs in a member, because the command rows hold member pointers.
uint32_t ok(Request&, Response&) { return 0; }
uint32_t not_found(Request&, Response&) { return kResultTargetNotFound; }
uint32_t sd_card(Request&, Response&) { return kResultSdCardUnavailable; }
uint32_t answer_u8_zero(Request&, Response& rs) {
  // The explicit type keeps the answer to one byte; a bare 0 would be an int.
  rs.push(uint8_t{0});
  return 0;
}
uint32_t answer_u32_zero(Request&, Response& rs) {
  rs.push(uint32_t{0});
  return 0;
}
uint32_t answer_128_zeros(Request&, Response& rs) {
  rs.push_zeros(128);
  return 0;
}

// A name at the top level of the game's RomFS for the mod-folder advice.
std::string top_level_example(const std::string& game_root) {
  // Stays empty when the package cannot be opened or the folder cannot be read, which selects the
  // general wording at the end.
  std::vector<std::string> names;
  if (nup::is_nup(game_root)) {
    nup::Content content;
    if (nup::open(game_root, content, nullptr)) {
      // Keeps the part before the first slash: "data/map/a.bin" gives "data". For a file at the
      // top level find returns npos, so substr keeps the whole name. Repeated names do no harm, as
      // just one is picked.
      for (const nup::File& f : content.romfs) names.push_back(f.path.substr(0, f.path.find('/')));
    }
  } else {
    // With the error code passed in, a missing or unreadable folder ends the loop instead of
    // throwing. This runs only to word a log line, so it must not be able to stop the RomFS from
    // being served.
    std::error_code ec;
    std::filesystem::directory_iterator it(game_root, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
  }
  if (names.empty()) return "the game's own files";
  // Directory order is unspecified, so taking the smallest name gives the same example on each
  // run.
  return *std::min_element(names.begin(), names.end());
}

// Runs once, from rom_image() after a successful build and with the state mutex still held, so
// nothing called from here may take that mutex or call rom_image().
void log_built(const RomfsImage& image, const std::string& dir, const std::string& base, const std::string& mod) {
  const RomfsStats st = image.stats();
  logf(LogLevel::info, "fs", "RomFS image from %s: %u files, %u directories, %llu bytes of data, image size %llu",
       dir.c_str(), st.files, st.folders, static_cast<unsigned long long>(st.data_bytes),
       static_cast<unsigned long long>(image.size()));
  if (!base.empty())
    logf(LogLevel::info, "fs", "RomFS: %u of the %u files come from the base game's RomFS %s ([fs] romfs_base)",
         st.base_files, st.files, base.c_str());
  if (mod.empty()) return;
  logf(LogLevel::info, "fs",
       "RomFS: %u of the %u files come from the mod folder %s ([fs] romfs_mod), %u of them replace a game file",
       st.mod_files, st.files, mod.c_str(), st.mod_replaced);
  // Replacing nothing is the sign of a wrong folder level. With 12 mod files and 0 replaced the
  // warning is given; with 12 and 1 it is not, and an empty mod folder stays silent too. The
  // example name is taken from the game's folder, not the mod's, since it shows what the mod
  // folder should look like.
  if (st.mod_files > 0 && st.mod_replaced == 0)
    logf(LogLevel::warning, "fs",
         "none of the %u files in the mod folder replaces a game file. The mod folder must hold the same files and "
         "folders as the game's RomFS (for example %s at its top level), not the folder around it. Check the folder "
         "level in Settings > Game > Mods.",
         st.mod_files, top_level_example(dir).c_str());
}

// Opens the RomFS as a walkable file system directly over the host folder, with a new Volume on
// each call. It does not go through rom_image(), so it neither builds the image nor depends on a
// build having succeeded.
uint32_t open_data_file_system(Request&, Response& rs) {
  const std::string dir = romfs_dir();
  // A package or layers exist only as the built image: no folder to walk.
  if (nup::is_nup(dir) || !romfs_base_dir().empty() || !romfs_mod_dir().empty()) return kResultTargetNotFound;
  auto volume = std::make_shared<Volume>(dir, false, true, 0);
  if (!volume->ok()) return kResultTargetNotFound;
  rs.objects.push_back(make_filesystem(std::move(volume), "rom:"));
  return 0;
}

// Each call makes a new storage object over the one shared image; the shared pointer passed along
// lets the storage keep that image alive.
uint32_t open_data_storage(Request&, Response& rs) {
  auto image = rom_image();
  if (!image) return kResultTargetNotFound;
  rs.objects.push_back(make_storage_rom(std::move(image)));
  return 0;
}

// Returns the add-on's image, building it on the first request for its id. The mutex is held
// through the build, so two sessions asking at once cannot build it twice; the second waits and
// finds the entry.
std::shared_ptr<RomfsImage> addon_image(const AddOnContent& aoc) {
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  auto it = st.addon_images.find(aoc.id);
  // A hit may be null, from an earlier failed build, so callers must check the result.
  if (it != st.addon_images.end()) return it->second;
  auto image = std::make_shared<RomfsImage>();
  std::string error;
  const auto id = static_cast<unsigned long long>(aoc.id);
  if (image->build(aoc.path, &error)) {
    const RomfsStats s = image->stats();
    logf(LogLevel::info, "aoc", "add-on 0x%016llX: RomFS image from %s: %u files, %llu bytes of data", id,
         aoc.path.c_str(), s.files, static_cast<unsigned long long>(s.data_bytes));
  } else {
    logf(LogLevel::error, "aoc", "add-on 0x%016llX: RomFS folder '%s' cannot be served: %s", id, aoc.path.c_str(),
         error.c_str());
    // Dropping the half-built image here makes the store below record the failure as well, and
    // makes this call return the same null that later calls will find.
    image.reset();
  }
  st.addon_images[aoc.id] = image;
  return image;
}

uint32_t open_data_storage_by_data_id(Request& rq, Response& rs) {
  // The id is the 64-bit value at bytes 8 to 15, after the storage byte at offset 0, so at least
  // 16 bytes are needed. A shorter request is looked up as id 0 rather than read past its end.
  const uint64_t id = rq.size >= 16 ? rq.arg<uint64_t>(8) : 0;
  std::shared_ptr<RomfsImage> image;
  for (const AddOnContent& aoc : add_on_contents()) {
    if (aoc.id == id) {
      image = addon_image(aoc);
      break;
    }
  }
  logf(LogLevel::info, "fs", "OpenDataStorageByDataId(storage %u, 0x%016llX): %s", unsigned{rq.arg<uint8_t>(0)},
       static_cast<unsigned long long>(id), image ? "served from [fs] aoc_dir" : "not installed");
  // The image is null both when no add-on has this id and when its build failed; the game gets the
  // same result for either.
  if (!image) return kResultTargetNotFound;
  rs.objects.push_back(make_storage_rom(std::move(image)));
  return 0;
}

uint32_t output_object(Response& rs, std::shared_ptr<ipc::Service> object) {
  rs.objects.push_back(std::move(object));
  return 0;
}

}  // namespace

// Returns the game's image, building it on the first call, or null. It locks the state mutex
// itself, and std::mutex is not recursive, so a caller that already holds it would deadlock.
std::shared_ptr<RomfsImage> rom_image() {
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  if (st.rom_image) return st.rom_image;
  // A failure is remembered like a success: without this flag every later open would repeat the
  // build and log the error again.
  if (st.rom_failed) return nullptr;
  const std::string dir = romfs_dir();
  const std::string base = romfs_base_dir();
  const std::string mod = romfs_mod_dir();
  auto image = std::make_shared<RomfsImage>();
  std::string error;
  if (!image->build(dir, &error, base, mod)) {
    // The four middle strings are empty when a layer is not set. With dir "/a", base "/b" and no
    // mod folder the text reads: RomFS folder '/a' over /b cannot be served.
    logf(LogLevel::error, "fs", "RomFS folder '%s'%s%s%s%s cannot be served: %s (set [fs] romfs)", dir.c_str(),
         base.empty() ? "" : " over ", base.c_str(), mod.empty() ? "" : " with mod ", mod.c_str(), error.c_str());
    st.rom_failed = true;
    st.rom_error = error;
    return nullptr;
  }
  log_built(*image, dir, base, mod);
  st.rom_image = image;
  return image;
}

// Asking for the summary triggers the build if it has not run yet, so the first call can take as
// long as a first open.
zolt::services::RomfsSummary rom_summary() {
  zolt::services::RomfsSummary summary;
  if (auto image = rom_image()) {
    const RomfsStats st = image->stats();
    summary.readable = true;
    summary.file_count = st.files;
    summary.total_bytes = st.data_bytes;
    summary.folder_count = st.folders;
    summary.base_file_count = st.base_files;
    return summary;
  }
  // The lock is taken only now because rom_image() above takes and releases the same mutex. It is
  // still needed here, since rom_error is shared with other threads.
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  // The general text covers a build that failed without giving a reason.
  summary.error = st.rom_error.empty() ? "the RomFS folder cannot be served" : st.rom_error;
  return summary;
}

namespace {

class DeviceOperator final : public ipc::Service {
 public:
  DeviceOperator();

 private:
  static const Row<DeviceOperator> kCommands[];
  // The table can point only at members of this class, hence the wrapper around the shared free
  // function.
  uint32_t answer_u8_zero_cmd(Request& rq, Response& rs) { return answer_u8_zero(rq, rs); }
};

// Never signalled: there is no SD card, game card or system-data change.
class EventNotifier final : public ipc::Service {
 public:
  EventNotifier();

 private:
  static const Row<EventNotifier> kCommands[];
  // Each request gets a handle of its own to the one event this notifier owns, passed back as a
  // copied handle.
  uint32_t get_event_handle(Request&, Response& rs) {
    rs.copy_handles.push_back(event_.new_handle());
    return 0u;
  }

  const ServiceEvent event_{false};
};

// The file systems added, committed together.
class MultiCommitManager final : public ipc::Service {
 public:
  MultiCommitManager();

 private:
  static const Row<MultiCommitManager> kCommands[];
  // A request without an object, or with a null one, is ignored and still succeeds, so the list
  // never holds null and commit() can use its entries unchecked. An object added twice is listed,
  // and later committed, twice.
  uint32_t add(Request& rq, Response&) {
    if (!rq.objects.empty() && rq.objects.front()) {
      std::lock_guard lock(mutex_);
      list_.push_back(rq.objects.front());
    }
    return 0u;
  }
  uint32_t commit(Request&, Response&) {
    // Committing works on a copy so that the mutex is not held while the file systems do their
    // disk work. An object added meanwhile is not part of this commit. The list itself is left as
    // it is, so a later commit covers the same objects again.
    std::vector<std::shared_ptr<ipc::Service>> objects;
    {
      std::lock_guard lock(mutex_);
      objects = list_;
    }
    // Every object must be a file system before any is committed, so a
    // bad one cannot leave the set half committed.
    for (const auto& object : objects) {
      // Both tests are needed: the name shows the kind of object, and the lookup shows that it
      // really answers the commit id.
      if (object->name() != kFileSystemInterface || !object->find_cmd(kCommitCommand)) {
        logf(LogLevel::warning, "fs", "multi-commit: '%s' is not a file system; nothing was committed",
             object->name().c_str());
        return kResultTargetNotFound;
      }
    }
    for (const auto& object : objects) {
      // Goes through the same entry point as a commit sent by the game, with only the command id
      // filled in. The first failure is returned at once: objects earlier in the list have
      // committed by then, and later ones are not asked.
      Request request;
      request.cmd = kCommitCommand;
      Response response;
      if (const uint32_t r = object->handle(request, response)) return r;
    }
    return 0;
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<ipc::Service>> list_;  // under mutex_
};

// "fsp-srv": the game's RomFS and save data are the process's, so the
// proxy keeps no state of its own.
class FileSystemProxy final : public ipc::Service {
 public:
  FileSystemProxy();

 private:
  static const Row<FileSystemProxy> kCommands[];
  // Serves the SD card, game card and system-data notifiers alike, with a new object for each
  // open.
  uint32_t open_notifier(Request&, Response& rs) { return output_object(rs, make_event_notifier()); }
  uint32_t ok_cmd(Request& rq, Response& rs) { return ok(rq, rs); }
  uint32_t open_data_file_system_cmd(Request& rq, Response& rs) { return open_data_file_system(rq, rs); }
  uint32_t not_found_cmd(Request& rq, Response& rs) { return not_found(rq, rs); }
  uint32_t sd_card_cmd(Request& rq, Response& rs) { return sd_card(rq, rs); }
  uint32_t answer_u8_zero_cmd(Request& rq, Response& rs) { return answer_u8_zero(rq, rs); }
  uint32_t open_data_storage_cmd(Request& rq, Response& rs) { return open_data_storage(rq, rs); }
  uint32_t open_data_storage_by_data_id_cmd(Request& rq, Response& rs) { return open_data_storage_by_data_id(rq, rs); }
  uint32_t open_device_operator(Request&, Response& rs) { return output_object(rs, make_device_operator()); }
  uint32_t answer_128_zeros_cmd(Request& rq, Response& rs) { return answer_128_zeros(rq, rs); }
  uint32_t answer_u32_zero_cmd(Request& rq, Response& rs) { return answer_u32_zero(rq, rs); }
  // The answer is two 32-bit values, both zero, so it cannot share the single-value helper.
  uint32_t get_program_index_for_access_log(Request&, Response& rs) {
    rs.push(uint32_t{0});
    rs.push(uint32_t{0});
    return 0u;
  }
  uint32_t open_multi_commit_manager(Request&, Response& rs) { return output_object(rs, make_multi_commit()); }
};

const ipc::Service::Row<DeviceOperator> DeviceOperator::kCommands[] = {
    {0, "IsSdCardInserted", &DeviceOperator::answer_u8_zero_cmd},
    {200, "IsGameCardInserted", &DeviceOperator::answer_u8_zero_cmd},
};
const ipc::Service::Row<EventNotifier> EventNotifier::kCommands[] = {
    {0, "GetEventHandle", &EventNotifier::get_event_handle},
};
const ipc::Service::Row<MultiCommitManager> MultiCommitManager::kCommands[] = {
    {1, "Add", &MultiCommitManager::add},
    {2, "Commit", &MultiCommitManager::commit},
};
// The rows bound to ok_cmd accept the request and ignore its arguments. Command 205 shares its
// handler with 200, so the program index it carries is not looked at and the same image is served.
// A game that asks for another program's data through 9 or 201 is told it was not found.
const ipc::Service::Row<FileSystemProxy> FileSystemProxy::kCommands[] = {
    {1, "SetCurrentProcess", &FileSystemProxy::ok_cmd},
    {2, "OpenDataFileSystemByCurrentProcess", &FileSystemProxy::open_data_file_system_cmd},
    {8, "OpenFileSystemWithId", &FileSystemProxy::not_found_cmd},
    {9, "OpenDataFileSystemByProgramId", &FileSystemProxy::not_found_cmd},
    {11, "OpenBisFileSystem", &FileSystemProxy::not_found_cmd},
    {18, "OpenSdCardFileSystem", &FileSystemProxy::sd_card_cmd},
    {19, "FormatSdCardFileSystem", &FileSystemProxy::sd_card_cmd},
    {27, "IsExFatSupported", &FileSystemProxy::answer_u8_zero_cmd},
    {33, "DeleteCacheStorage", &FileSystemProxy::not_found_cmd},
    {34, "GetCacheStorageSize", &FileSystemProxy::not_found_cmd},
    {59, "WriteSaveDataFileSystemExtraData", &FileSystemProxy::ok_cmd},
    {66, "WriteSaveDataFileSystemExtraData2", &FileSystemProxy::ok_cmd},
    {100, "OpenImageDirectoryFileSystem", &FileSystemProxy::not_found_cmd},
    {110, "OpenContentStorageFileSystem", &FileSystemProxy::not_found_cmd},
    {200, "OpenDataStorageByCurrentProcess", &FileSystemProxy::open_data_storage_cmd},
    {201, "OpenDataStorageByProgramId", &FileSystemProxy::not_found_cmd},
    {202, "OpenDataStorageByDataId", &FileSystemProxy::open_data_storage_by_data_id_cmd},
    {203, "OpenPatchDataStorageByCurrentProcess", &FileSystemProxy::not_found_cmd},
    {205, "OpenDataStorageWithProgramIndex", &FileSystemProxy::open_data_storage_cmd},
    {400, "OpenDeviceOperator", &FileSystemProxy::open_device_operator},
    {500, "OpenSdCardDetectionEventNotifier", &FileSystemProxy::open_notifier},
    {501, "OpenGameCardDetectionEventNotifier", &FileSystemProxy::open_notifier},
    {510, "OpenSystemDataUpdateEventNotifier", &FileSystemProxy::open_notifier},
    {511, "NotifySystemDataUpdateEvent", &FileSystemProxy::ok_cmd},
    {600, "SetCurrentPosixTime", &FileSystemProxy::ok_cmd},
    {620, "SetSdCardEncryptionSeed", &FileSystemProxy::ok_cmd},
    {630, "SetSdCardAccessibility", &FileSystemProxy::ok_cmd},
    {631, "IsSdCardAccessible", &FileSystemProxy::answer_u8_zero_cmd},
    {800, "GetAndClearFileSystemProxyErrorInfo", &FileSystemProxy::answer_128_zeros_cmd},
    {1001, "SetSaveDataSize", &FileSystemProxy::ok_cmd},
    {1003, "DisableAutoSaveDataCreation", &FileSystemProxy::ok_cmd},
    {1004, "SetGlobalAccessLogMode", &FileSystemProxy::ok_cmd},
    {1005, "GetGlobalAccessLogMode", &FileSystemProxy::answer_u32_zero_cmd},
    {1006, "OutputAccessLogToSdCard", &FileSystemProxy::ok_cmd},
    {1009, "GetAndClearMemoryReportInfo", &FileSystemProxy::answer_128_zeros_cmd},
    {1011, "GetProgramIndexForAccessLog", &FileSystemProxy::get_program_index_for_access_log},
    {1012, "GetFsStackUsage", &FileSystemProxy::answer_u32_zero_cmd},
    {1013, "UnsetSaveDataRootPath", &FileSystemProxy::ok_cmd},
    {1016, "FlushAccessLogOnSdCard", &FileSystemProxy::ok_cmd},
    {1017, "OutputApplicationInfoAccessLog", &FileSystemProxy::ok_cmd},
    {1200, "OpenMultiCommitManager", &FileSystemProxy::open_multi_commit_manager},
};

DeviceOperator::DeviceOperator() : Service("nn::fssrv::sf::IDeviceOperator") { add_cmds(this, kCommands); }
EventNotifier::EventNotifier() : Service("nn::fssrv::sf::IEventNotifier") { add_cmds(this, kCommands); }
MultiCommitManager::MultiCommitManager() : Service("nn::fssrv::sf::IMultiCommitManager") { add_cmds(this, kCommands); }
FileSystemProxy::FileSystemProxy() : Service("fsp-srv") {
  add_cmds(this, kCommands);
  // Adds the save-data commands to this same object, so an id absent from the table above may
  // still be answered.
  add_save_data_commands(*this);
}

}  // namespace

// The classes are in an unnamed namespace, so code elsewhere can create them only through these
// functions and sees just the ipc::Service base.
std::shared_ptr<ipc::Service> make_device_operator() { return std::make_shared<DeviceOperator>(); }

std::shared_ptr<ipc::Service> make_event_notifier() { return std::make_shared<EventNotifier>(); }

std::shared_ptr<ipc::Service> make_multi_commit() { return std::make_shared<MultiCommitManager>(); }

std::shared_ptr<ipc::Service> make_fsp() { return std::make_shared<FileSystemProxy>(); }

}  // namespace zolt::services::fs

namespace zolt::services {

void register_fs() {
  // Each call of the factory yields a new proxy; that is fine because what sessions must share is
  // in fs_state().
  add("fsp-srv", [] { return fs::make_fsp(); });
  // Only the configured paths are logged here. No image is built at registration, so a bad RomFS
  // folder shows up at the first call of rom_image().
  logf(LogLevel::info, "fs", "fsp-srv: RomFS from '%s', save data in '%s'", romfs_dir().c_str(), save_dir().c_str());
}

}  // namespace zolt::services
