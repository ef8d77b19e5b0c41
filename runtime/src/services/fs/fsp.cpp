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

constexpr uint32_t kCommitCommand = 10;

uint32_t ok(Request&, Response&) { return 0; }
uint32_t not_found(Request&, Response&) { return kResultTargetNotFound; }
uint32_t sd_card(Request&, Response&) { return kResultSdCardUnavailable; }
uint32_t answer_u8_zero(Request&, Response& rs) {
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
  std::vector<std::string> names;
  if (nup::is_nup(game_root)) {
    nup::Content content;
    if (nup::open(game_root, content, nullptr)) {
      for (const nup::File& f : content.romfs) names.push_back(f.path.substr(0, f.path.find('/')));
    }
  } else {
    std::error_code ec;
    std::filesystem::directory_iterator it(game_root, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      names.push_back(it->path().filename().string());
  }
  if (names.empty()) return "the game's own files";
  return *std::min_element(names.begin(), names.end());
}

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
  if (st.mod_files > 0 && st.mod_replaced == 0)
    logf(LogLevel::warning, "fs",
         "none of the %u files in the mod folder replaces a game file. The mod folder must hold the same files and "
         "folders as the game's RomFS (for example %s at its top level), not the folder around it. Check the folder "
         "level in Settings > Game > Mods.",
         st.mod_files, top_level_example(dir).c_str());
}

uint32_t open_data_file_system(Request&, Response& rs) {
  const std::string dir = romfs_dir();
  // A package or layers exist only as the built image: no folder to walk.
  if (nup::is_nup(dir) || !romfs_base_dir().empty() || !romfs_mod_dir().empty()) return kResultTargetNotFound;
  auto volume = std::make_shared<Volume>(dir, false, true, 0);
  if (!volume->ok()) return kResultTargetNotFound;
  rs.objects.push_back(make_filesystem(std::move(volume), "rom:"));
  return 0;
}

uint32_t open_data_storage(Request&, Response& rs) {
  auto image = rom_image();
  if (!image) return kResultTargetNotFound;
  rs.objects.push_back(make_storage_rom(std::move(image)));
  return 0;
}

std::shared_ptr<RomfsImage> addon_image(const AddOnContent& aoc) {
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  auto it = st.addon_images.find(aoc.id);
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
    image.reset();
  }
  st.addon_images[aoc.id] = image;
  return image;
}

uint32_t open_data_storage_by_data_id(Request& rq, Response& rs) {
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
  if (!image) return kResultTargetNotFound;
  rs.objects.push_back(make_storage_rom(std::move(image)));
  return 0;
}

uint32_t output_object(Response& rs, std::shared_ptr<ipc::Service> object) {
  rs.objects.push_back(std::move(object));
  return 0;
}

}  // namespace

std::shared_ptr<RomfsImage> rom_image() {
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  if (st.rom_image) return st.rom_image;
  if (st.rom_failed) return nullptr;
  const std::string dir = romfs_dir();
  const std::string base = romfs_base_dir();
  const std::string mod = romfs_mod_dir();
  auto image = std::make_shared<RomfsImage>();
  std::string error;
  if (!image->build(dir, &error, base, mod)) {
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
  FsState& st = fs_state();
  std::lock_guard lock(st.mutex);
  summary.error = st.rom_error.empty() ? "the RomFS folder cannot be served" : st.rom_error;
  return summary;
}

std::shared_ptr<ipc::Service> make_device_operator() {
  return make_iface("nn::fssrv::sf::IDeviceOperator", [](ipc::Service& s) {
    s.add_cmd(0, "IsSdCardInserted", answer_u8_zero);
    s.add_cmd(200, "IsGameCardInserted", answer_u8_zero);
  });
}

std::shared_ptr<ipc::Service> make_event_notifier() {
  // Never signalled: there is no SD card, game card or system-data change.
  auto event = std::make_shared<ServiceEvent>(false);
  return make_iface("nn::fssrv::sf::IEventNotifier", [event](ipc::Service& s) {
    s.add_cmd(0, "GetEventHandle", [event](Request&, Response& rs) {
      rs.copy_handles.push_back(event->new_handle());
      return 0u;
    });
  });
}

std::shared_ptr<ipc::Service> make_multi_commit() {
  auto list = std::make_shared<std::vector<std::shared_ptr<ipc::Service>>>();
  auto mutex = std::make_shared<std::mutex>();
  return make_iface("nn::fssrv::sf::IMultiCommitManager", [list, mutex](ipc::Service& s) {
    s.add_cmd(1, "Add", [list, mutex](Request& rq, Response&) {
      if (!rq.objects.empty() && rq.objects.front()) {
        std::lock_guard lock(*mutex);
        list->push_back(rq.objects.front());
      }
      return 0u;
    });
    s.add_cmd(2, "Commit", [list, mutex](Request&, Response&) -> uint32_t {
      std::vector<std::shared_ptr<ipc::Service>> objects;
      {
        std::lock_guard lock(*mutex);
        objects = *list;
      }
      // Every object must be a file system before any is committed, so a
      // bad one cannot leave the set half committed.
      for (const auto& object : objects) {
        if (object->name() != kFileSystemInterface || !object->find_cmd(kCommitCommand)) {
          logf(LogLevel::warning, "fs", "multi-commit: '%s' is not a file system; nothing was committed",
               object->name().c_str());
          return kResultTargetNotFound;
        }
      }
      for (const auto& object : objects) {
        Request request;
        request.cmd = kCommitCommand;
        Response response;
        if (const uint32_t r = object->handle(request, response)) return r;
      }
      return 0;
    });
  });
}

std::shared_ptr<ipc::Service> make_fsp() {
  auto s = std::make_shared<ipc::Service>("fsp-srv");
  s->add_cmd(1, "SetCurrentProcess", ok);
  s->add_cmd(2, "OpenDataFileSystemByCurrentProcess", open_data_file_system);
  s->add_cmd(8, "OpenFileSystemWithId", not_found);
  s->add_cmd(9, "OpenDataFileSystemByProgramId", not_found);
  s->add_cmd(11, "OpenBisFileSystem", not_found);
  s->add_cmd(18, "OpenSdCardFileSystem", sd_card);
  s->add_cmd(19, "FormatSdCardFileSystem", sd_card);
  s->add_cmd(27, "IsExFatSupported", answer_u8_zero);
  s->add_cmd(33, "DeleteCacheStorage", not_found);
  s->add_cmd(34, "GetCacheStorageSize", not_found);
  s->add_cmd(59, "WriteSaveDataFileSystemExtraData", ok);
  s->add_cmd(66, "WriteSaveDataFileSystemExtraData2", ok);
  s->add_cmd(100, "OpenImageDirectoryFileSystem", not_found);
  s->add_cmd(110, "OpenContentStorageFileSystem", not_found);
  s->add_cmd(200, "OpenDataStorageByCurrentProcess", open_data_storage);
  s->add_cmd(201, "OpenDataStorageByProgramId", not_found);
  s->add_cmd(202, "OpenDataStorageByDataId", open_data_storage_by_data_id);
  s->add_cmd(203, "OpenPatchDataStorageByCurrentProcess", not_found);
  s->add_cmd(205, "OpenDataStorageWithProgramIndex", open_data_storage);
  s->add_cmd(400, "OpenDeviceOperator", [](Request&, Response& rs) { return output_object(rs, make_device_operator()); });
  auto notifier = [](Request&, Response& rs) { return output_object(rs, make_event_notifier()); };
  s->add_cmd(500, "OpenSdCardDetectionEventNotifier", notifier);
  s->add_cmd(501, "OpenGameCardDetectionEventNotifier", notifier);
  s->add_cmd(510, "OpenSystemDataUpdateEventNotifier", notifier);
  s->add_cmd(511, "NotifySystemDataUpdateEvent", ok);
  s->add_cmd(600, "SetCurrentPosixTime", ok);
  s->add_cmd(620, "SetSdCardEncryptionSeed", ok);
  s->add_cmd(630, "SetSdCardAccessibility", ok);
  s->add_cmd(631, "IsSdCardAccessible", answer_u8_zero);
  s->add_cmd(800, "GetAndClearFileSystemProxyErrorInfo", answer_128_zeros);
  s->add_cmd(1001, "SetSaveDataSize", ok);
  s->add_cmd(1003, "DisableAutoSaveDataCreation", ok);
  s->add_cmd(1004, "SetGlobalAccessLogMode", ok);
  s->add_cmd(1005, "GetGlobalAccessLogMode", answer_u32_zero);
  s->add_cmd(1006, "OutputAccessLogToSdCard", ok);
  s->add_cmd(1009, "GetAndClearMemoryReportInfo", answer_128_zeros);
  s->add_cmd(1011, "GetProgramIndexForAccessLog", [](Request&, Response& rs) {
    rs.push(uint32_t{0});
    rs.push(uint32_t{0});
    return 0u;
  });
  s->add_cmd(1012, "GetFsStackUsage", answer_u32_zero);
  s->add_cmd(1013, "UnsetSaveDataRootPath", ok);
  s->add_cmd(1016, "FlushAccessLogOnSdCard", ok);
  s->add_cmd(1017, "OutputApplicationInfoAccessLog", ok);
  s->add_cmd(1200, "OpenMultiCommitManager", [](Request&, Response& rs) { return output_object(rs, make_multi_commit()); });
  add_save_data_commands(*s);
  return s;
}

}  // namespace zolt::services::fs

namespace zolt::services {

void register_fs() {
  add("fsp-srv", [] { return fs::make_fsp(); });
  logf(LogLevel::info, "fs", "fsp-srv: RomFS from '%s', save data in '%s'", romfs_dir().c_str(), save_dir().c_str());
}

}  // namespace zolt::services
