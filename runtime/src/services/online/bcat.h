// The background content delivery service ("bcat:u", "bcat:a"): its cache
// never holds a file or a directory, and every sync is finished at once.
#pragma once

#include <memory>

namespace zolt::ipc {
class Service;
}

namespace zolt::services::online {

// "nn::bcat::detail::ipc::IServiceCreator".
std::shared_ptr<ipc::Service> make_bcat_creator();

}  // namespace zolt::services::online
