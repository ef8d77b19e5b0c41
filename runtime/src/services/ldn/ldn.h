// The local-wireless service front ("ldn:u"): the creator, the per-session
// service with its 32 commands, the choice of back end, the one-time set-up
// of the native co-op node with its uid and room-code files, the hooks the
// co-op module calls, and what the per-game module sets.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kernel/service.h"

namespace zolt::services {

class Ldn;
class NativeLdn;
class ServiceEvent;
struct CoopNode;

std::shared_ptr<ipc::Service> make_ldn_user_creator();

class LdnService final : public ipc::Service {
 public:
  LdnService();
  ~LdnService() override;
  void on_close() override;

  bool native() const { return native_ != nullptr; }
  const std::shared_ptr<Ldn>& linkplay() const { return linkplay_; }

 private:
  std::shared_ptr<Ldn> linkplay_;
  std::shared_ptr<NativeLdn> native_;
};

// The native co-op node, or null when the set-up has not run or made none.
CoopNode* ldn_native_node();

// The native back end's state-change event, which the node's state hook signals.
const ServiceEvent& ldn_native_event();

// Logs the first use of a local-wireless command id.
void note(uint32_t id, const char* name);
// room-code.txt beside the runtime's log.
std::string room_code_file();
// The session variant and, when given, its label.
uint8_t own_variant(std::string* label);

namespace ldnapi {
bool native_protocol();
void set_session_variant(uint8_t variant, const char* label);
void set_story_mod(bool on);
bool story_mod();
}  // namespace ldnapi

// The hooks handed to the co-op module.
void coop_hook_log(void* user, const char* text);
void coop_hook_state(void* user, int state);
const char* coop_hook_build(void* user);
uint64_t coop_hook_mods(void* user, char* buffer, size_t size);

namespace ldn_detail {
// Forgets every process-wide decision (the protocol, the native set-up, the
// first uses) so that a test can run the choice again.
void reset_for_tests();
// Times the native set-up has run.
int setups_for_tests();
// Writes `text` to `path` through a temporary file and a rename.
bool write_whole(const std::string& path, const std::string& text);
}  // namespace ldn_detail

}  // namespace zolt::services
