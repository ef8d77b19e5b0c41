// The objects the file-system proxy hands the game: a file system over a
// volume, a file, a directory listing and a storage over a RomFS image.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::fs {

class RomfsImage;
class Volume;
class VFile;
struct DirItem;

// The console name of a file-system object, by which the multi-commit
// manager recognises one.
inline constexpr const char* kFileSystemInterface = "nn::fssrv::sf::IFileSystem";

// `prefix` ("rom:", or "save:" and the key) names the file system in logs
// and crash reports.
std::shared_ptr<ipc::Service> make_filesystem(std::shared_ptr<Volume> volume, std::string prefix);
std::shared_ptr<ipc::Service> make_file(std::shared_ptr<VFile> file, std::string full_name);
std::shared_ptr<ipc::Service> make_dir(std::vector<DirItem> entries);
std::shared_ptr<ipc::Service> make_storage_rom(std::shared_ptr<RomfsImage> image);

}  // namespace zolt::services::fs
