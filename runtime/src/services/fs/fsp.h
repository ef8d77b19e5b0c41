// The file-system proxy "fsp-srv": the one port through which the game
// reaches its RomFS, add-on contents and save data.
#pragma once

#include <memory>

#include "services/services.h"

namespace zolt::ipc {
class Service;
}

namespace zolt::services::fs {

class RomfsImage;

// A new proxy object with all of its commands.
std::shared_ptr<ipc::Service> make_fsp();
// The program's RomFS image, built on first use; null once building failed.
std::shared_ptr<RomfsImage> rom_image();
// The program RomFS as the start-up check reports it: the image's counts, or
// the reason it cannot be served.
RomfsSummary rom_summary();

std::shared_ptr<ipc::Service> make_device_operator();
std::shared_ptr<ipc::Service> make_event_notifier();
std::shared_ptr<ipc::Service> make_multi_commit();

}  // namespace zolt::services::fs
