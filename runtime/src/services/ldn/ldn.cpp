/*
 * Answers the game's requests for a local-wireless session and picks the back end that serves it.
 * The creator makes a new LdnService per request; its constructor takes the cached protocol
 * choice, has the first native session set up the co-op node that later ones share, and registers
 * one command table on NativeLdn or, without a node, on Ldn. Process-wide records sit behind
 * accessor functions with a mutex in each record. The co-op module's hooks come back to the same
 * records, so the set-up must run without holding the slot's lock.
 */
#include "services/keys.h"
#include "services/ldn/ldn.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <vector>

#include "core/config.h"
#include "core/log.h"
#include "kernel/loader.h"
#include "net/relay/client.h"
#include "services/event.h"
#include "services/ldn/backends.h"
#include "services/ldn/coop.h"
#include "services/profile.h"
#include "services/services.h"
#include "win/platform.h"

namespace zolt::services {

namespace {

constexpr const char* kStoryMod = "Story co-op (experimental)";
// The game's own name of its menu entry that opens the session to visitors.
constexpr const char* kInviteEntry = "Invite Visitors";
constexpr const char* kProtocolName = "the game";

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim_blanks(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) --b;
  return s.substr(a, b - a);
}

// Written under a temporary name and moved over the final one.
bool write_file(const std::string& path, const std::string& text) {
  // On POSIX the rename replaces the old file in one step, so a reader finds the old text or the
  // new one, not half of it.
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << text;
    // Flushing before the test brings out a late error such as a full disk while the temporary
    // file can still be dropped; in the destructor it would be lost.
    f.flush();
    if (!f) {
      std::remove(tmp.c_str());
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// An empty optional means that the setting has not been read. Once filled, later changes of the
// setting have no effect until a test reset.
struct ProtocolFlag {
  std::mutex lock;
  std::optional<bool> native;
};
ProtocolFlag& protocol_flag() {
  static ProtocolFlag f;
  return f;
}

// The outcome of the one set-up. tried stays true afterwards, a failed attempt included, while
// running covers the set-up itself; lock guards both, the count and the build text.
struct NativeSlot {
  std::mutex lock;
  std::condition_variable done;
  bool tried = false;
  bool running = false;
  int setups = 0;
  // Atomic so that ldn_native_node can read it without the lock, even during the set-up.
  std::atomic<CoopNode*> node{nullptr};
  ServiceEvent event;
  std::string build;
};
NativeSlot& native_slot() {
  static NativeSlot s;
  return s;
}

// Variant 0 stands for no variant. Number and label share a lock so that a reader gets a matching
// pair.
struct Variant {
  std::mutex lock;
  uint8_t variant = 0;
  std::string label;
};
Variant& variant_state() {
  static Variant v;
  return v;
}

std::atomic<bool> g_story_mod{false};

struct FirstUse {
  std::mutex lock;
  std::set<uint32_t> ids;
};
FirstUse& first_use() {
  static FirstUse f;
  return f;
}

// Accepts exactly 32 hex digits of either case, and refuses the all-zero value.
bool is_uid(const std::string& s) {
  if (s.size() != 32) return false;
  bool any = false;
  for (const char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    any |= c != '0';
  }
  return any;
}

// Four 32-bit words printed as 8 digits each make the 32 digits that is_uid wants. An all-zero
// draw is tried again, up to 16 times, and the constant at the end also passes is_uid, so the
// result is valid on every path.
std::string new_uid() {
  std::string uid;
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint32_t v[4] = {};
    if (!zwin::random_bytes(v, sizeof v)) v[0] = v[1] = v[2] = v[3] = 0;
    if ((v[0] | v[1] | v[2] | v[3]) == 0) {
      std::random_device rd;  // the random device failed us: any other source
      for (uint32_t& x : v) x = rd();
    }
    uid = strf("%08x%08x%08x%08x", v[0], v[1], v[2], v[3]);
    if (is_uid(uid)) return uid;
  }
  return "00000000000000000000000000000001";
}

// A valid uid in the file is used again, so the player keeps it from run to run. Without one a new
// uid is made and stored; if the write fails it still serves this run.
std::string coop_uid() {
  std::string folder = save_dir();
  // The slash is added when the folder lacks one: "saves" gives "saves/coop-uid.txt". An empty
  // folder gives a path relative to the working directory.
  const std::string path = folder.empty() || folder.back() == '/' ? folder + "coop-uid.txt" : folder + "/coop-uid.txt";
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    // 63 bytes hold the 32 digits and a line ending with room to spare; surplus text makes is_uid
    // fail on the length.
    char buffer[64] = {};
    const size_t n = std::fread(buffer, 1, 63, f);
    std::fclose(f);
    std::string text(buffer, n);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (is_uid(text)) return text;
    logf(LogLevel::warning, "net", "ldn: %s is not 32 hex digits: a new uid is made", path.c_str());
  }
  const std::string uid = new_uid();
  std::error_code ec;
  // The error code is not looked at, because a missing folder makes the write below fail, and that
  // is logged.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  if (write_file(path, uid + "\n"))
    logf(LogLevel::info, "net", "ldn: new co-op uid kept in %s", path.c_str());
  else
    logf(LogLevel::warning, "net", "ldn: cannot write %s: this run has a uid of its own", path.c_str());
  return uid;
}

void remove_room_code_file() { std::remove(room_code_file().c_str()); }

// The setting is read with the lock held and the result kept, so simultaneous first sessions agree
// and a bad value is warned about once.
bool native_protocol_flag() {
  ProtocolFlag& f = protocol_flag();
  std::lock_guard<std::mutex> g(f.lock);
  if (f.native) return *f.native;
  const std::string value = lower(setting(keys::kNetProtocol));
  if (value == "linkplay") {
    f.native = false;
  } else {
    // An unknown word is warned about and then counts as native.
    if (value != "native")
      logf(LogLevel::warning, "net", "ldn: [net] protocol = \"%s\" is not native or linkplay: native", value.c_str());
    f.native = true;
  }
  return *f.native;
}

// Turns the [net] settings into a running node, or null when local wireless stays off. Each exit
// either writes room-code.txt for the code in use or removes it, so that a code from an earlier
// run is not left on show.
CoopNode* native_setup() {
  // Working from one copy keeps parse, create and room_format from the same table, even if another
  // module is put in meanwhile.
  const CoopModule module = coop_module();
  std::string mode = trim_blanks(lower(setting(keys::kNetMode)));
  const bool internet = setting(keys::kNetInternet);
  std::string room_code = setting(keys::kNetRoomCode);
  if (lower(room_code) == "new") room_code.clear();
  const std::string relay = setting(keys::kNetRelay);
  // rfind with position 0 tests the prefix alone, so "join:" counts only at the start of the mode.
  if (internet && !relay.empty() && mode.rfind("join:", 0) == 0) {
    logf(LogLevel::warning, "net",
         "ldn: [net] mode = %s cannot be combined with [net] relay = %s (a relay needs mode = auto): using auto",
         mode.c_str(), relay.c_str());
    mode = "auto";
  }
  std::string uid = setting(keys::kNetUid);
  // An off mode does not reach coop_uid, so switching local wireless off leaves no uid file
  // behind.
  if (uid.empty() && !mode.empty() && mode != "0" && mode != "off") uid = coop_uid();

  CoopConfig config;
  char error[256] = {};
  const int parsed = module.cfg_parse_ex(&config, mode.c_str(), uid.c_str(), internet ? "1" : "0",
                                         room_code.c_str(), relay.c_str(), error, sizeof error);
  if (parsed < 0) {
    logf(LogLevel::warning, "net", "ldn: [net] (protocol native): %s: local wireless off", error);
    remove_room_code_file();
    return nullptr;
  }
  if (parsed == 0) {
    logf(LogLevel::info, "net", "ldn: [net] mode = off: local wireless off");
    remove_room_code_file();
    return nullptr;
  }
  const std::string sweep = lower(setting(keys::kNetLanSweep));
  if (sweep != "auto" && sweep != "off")
    logf(LogLevel::warning, "net", "ldn: [net] lan_sweep = \"%s\" is not auto or off: auto", sweep.c_str());
  config.lan_sweep_off = sweep == "off";
  config.log_hook = coop_hook_log;
  config.state_hook = coop_hook_state;
  config.build_hook = coop_hook_build;
  config.mods_hook = coop_hook_mods;
  config.log_user = config.state_user = config.build_user = config.mods_user = nullptr;

  // The hooks have to be in the config by now, since the native create copies them into the
  // library's record.
  CoopNode* node = module.create(&config);
  if (!node) {
    logf(LogLevel::warning, "net", "ldn: the co-op module did not start (no sockets): local wireless off");
    remove_room_code_file();
    return nullptr;
  }
  if (config.mode == 2)
    logf(LogLevel::warning, "net",
         "ldn: [net] mode = %s: this PC can only visit that host. To host (%s), set [net] mode = auto in brv.ini, "
         "or pick Host on the launcher's Zaza Duze page",
         mode.c_str(), kInviteEntry);
  const char* mode_name = config.mode == 1 ? "host" : config.mode == 2 ? "join" : "auto";
  const char* scope = config.scope == 2   ? "internet play (links prove the room code; not encrypted)"
                      : config.scope == 0 ? "loopback peers only"
                                          : "LAN peers only";
  logf(LogLevel::info, "net", "ldn: protocol native (%s's co-op), mode %s, port %u, %s", kProtocolName, mode_name,
       config.port, scope);
  if (config.has_room_code) {
    // 19 characters and a terminator, the size that room_format fills.
    char text[20] = {};
    module.room_format(config.room_code, text);
    write_file(room_code_file(), std::string(text) + "\n");
    logf(LogLevel::info, "net", "ldn: internet play room code %s%s", text,
         config.room_code_new ? " (new: visitors need it)" : "");
  } else {
    remove_room_code_file();
  }
  return node;
}

// The node of the one native set-up; a session opened while it runs waits
// for its outcome rather than settling for an empty back end for good.
CoopNode* take_native_node() {
  NativeSlot& s = native_slot();
  std::unique_lock<std::mutex> g(s.lock);
  if (s.tried) {
    // Bounded: a set-up that hangs leaves later sessions without the node.
    for (int step = 0; step < 600 && s.running; ++step) s.done.wait_for(g, std::chrono::milliseconds(100));
    // 600 waits of 100 ms make about a minute at most. A session that gives up while the set-up
    // still runs reads null here.
    return s.node.load(std::memory_order_acquire);
  }
  s.tried = true;
  s.running = true;
  ++s.setups;
  // Released for the set-up because coop_hook_build takes this same mutex; a hook called while the
  // node is being made would otherwise block for good.
  g.unlock();
  CoopNode* node = native_setup();
  g.lock();
  // The node is stored before running is cleared, both under the lock, so a woken session finds
  // the outcome in place.
  s.node.store(node, std::memory_order_release);
  s.running = false;
  s.done.notify_all();
  return node;
}

struct CommandRow {
  uint32_t id;
  const char* name;
  LdnBackEnd::Command command;
};

// Both back ends register from this table, so a row added here appears on either one. Ids can
// share a handler, as Scan and ScanPrivate do.
const CommandRow kCommands[] = {
    {0, "GetState", ldn_cmd::get_state},
    {1, "GetNetworkInfo", ldn_cmd::get_network_info},
    {2, "GetIpv4Address", ldn_cmd::get_ipv4},
    {3, "GetDisconnectReason", ldn_cmd::get_disconnect_reason},
    {4, "GetSecurityParameter", ldn_cmd::get_security_parameter},
    {5, "GetNetworkConfig", ldn_cmd::get_network_config},
    {100, "AttachStateChangeEvent", ldn_cmd::attach_event},
    {101, "GetNetworkInfoLatestUpdate", ldn_cmd::get_latest_update},
    {102, "Scan", ldn_cmd::scan},
    {103, "ScanPrivate", ldn_cmd::scan},
    {104, "SetWirelessControllerRestriction", ldn_cmd::accept},
    {105, "SetWirelessAudioPolicy", ldn_cmd::accept},
    {106, "SetProtocol", ldn_cmd::accept},
    {200, "OpenAccessPoint", ldn_cmd::open_access_point},
    {201, "CloseAccessPoint", ldn_cmd::close_access_point},
    {202, "CreateNetwork", ldn_cmd::create_network},
    {203, "CreateNetworkPrivate", ldn_cmd::create_network_private},
    {204, "DestroyNetwork", ldn_cmd::destroy_network},
    {205, "Reject", ldn_cmd::reject},
    {206, "SetAdvertiseData", ldn_cmd::set_advertise_data},
    {207, "SetStationAcceptPolicy", ldn_cmd::set_accept_policy},
    {208, "AddAcceptFilterEntry", ldn_cmd::accept_filter},
    {209, "ClearAcceptFilter", ldn_cmd::accept_filter},
    {300, "OpenStation", ldn_cmd::open_station},
    {301, "CloseStation", ldn_cmd::close_station},
    {302, "Connect", ldn_cmd::connect},
    {303, "ConnectPrivate", ldn_cmd::connect_private},
    {304, "Disconnect", ldn_cmd::disconnect},
    {400, "Initialize", ldn_cmd::initialize},
    {401, "Finalize", ldn_cmd::finalize},
    {402, "InitializeWithVersion", ldn_cmd::initialize},
    {403, "SetOperationMode", ldn_cmd::accept},
};

}  // namespace

// Exactly one of the two back ends is made, and it stays for the life of the session.
LdnService::LdnService() : Service("nn::ldn::detail::IUserLocalCommunicationService") {
  const bool native_flag = native_protocol_flag();
  CoopNode* node = native_flag ? take_native_node() : nullptr;
  if (node) {
    native_ = std::make_shared<NativeLdn>(node);
    for (const CommandRow& c : kCommands) native_->cmd(*this, c.id, c.name, c.command);
    return;
  }
  // The flag is true here when native was chosen but gave no node. Ldn then leaves the [net]
  // server settings alone, so a failed native set-up does not turn into link-play.
  linkplay_ = std::make_shared<Ldn>(native_flag);
  for (const CommandRow& c : kCommands) linkplay_->cmd(*this, c.id, c.name, c.command);
}

LdnService::~LdnService() {
  linkplay_.reset();
  native_.reset();
}

void LdnService::on_close() {
  if (native_) native_->close();
  if (linkplay_) linkplay_->shutdown();
}

namespace {

class ClientProcessMonitor final : public ipc::Service {
 public:
  ClientProcessMonitor();

 private:
  static const Row<ClientProcessMonitor> kCommands[];
  uint32_t register_client(ipc::Request&, ipc::Response&) { return 0; }
};

class UserServiceCreator final : public ipc::Service {
 public:
  UserServiceCreator();

 private:
  static const Row<UserServiceCreator> kCommands[];
  uint32_t create_service(ipc::Request&, ipc::Response& rs) {
    // 1000 and 1001 lie above the session's command ids, which end at 403, so they do not collide
    // in the set of first uses.
    note(1000, "IUserServiceCreator CreateUserLocalCommunicationService");
    rs.objects.push_back(std::make_shared<LdnService>());
    return 0;
  }
  uint32_t create_monitor(ipc::Request&, ipc::Response& rs) {
    note(1001, "IUserServiceCreator CreateClientProcessMonitor");
    rs.objects.push_back(std::make_shared<ClientProcessMonitor>());
    return 0;
  }
};

const ipc::Service::Row<ClientProcessMonitor> ClientProcessMonitor::kCommands[] = {
    {0, "RegisterClient", &ClientProcessMonitor::register_client},
};
const ipc::Service::Row<UserServiceCreator> UserServiceCreator::kCommands[] = {
    {0, "CreateUserLocalCommunicationService", &UserServiceCreator::create_service},
    {1, "CreateClientProcessMonitor", &UserServiceCreator::create_monitor},
};

ClientProcessMonitor::ClientProcessMonitor() : Service("nn::ldn::detail::IClientProcessMonitor") {
  add_cmds(this, kCommands);
}
UserServiceCreator::UserServiceCreator() : Service("nn::ldn::detail::IUserServiceCreator") {
  add_cmds(this, kCommands);
}

}  // namespace

std::shared_ptr<ipc::Service> make_ldn_user_creator() { return std::make_shared<UserServiceCreator>(); }

CoopNode* ldn_native_node() { return native_slot().node.load(std::memory_order_acquire); }

const ServiceEvent& ldn_native_event() { return native_slot().event; }

void note(uint32_t id, const char* name) {
  FirstUse& f = first_use();
  std::lock_guard<std::mutex> g(f.lock);
  // insert reports true for a new id alone, which limits the log to one line per id.
  if (f.ids.insert(id).second) logf(LogLevel::info, "net", "ldn cmd %u %s (first use)", id, name);
}

std::string room_code_file() {
  const std::string log = log_path();
  // Keeps the text up to and including the last separator of either kind: "logs/run.log" gives
  // "logs/room-code.txt". A log path without a separator puts the file in the working directory.
  const size_t cut = log.find_last_of("/\\");
  return (cut == std::string::npos ? std::string() : log.substr(0, cut + 1)) + "room-code.txt";
}

uint8_t own_variant(std::string* label) {
  Variant& v = variant_state();
  std::lock_guard<std::mutex> g(v.lock);
  if (label) *label = v.label;
  return v.variant;
}

namespace ldnapi {

bool native_protocol() { return native_protocol_flag(); }

void set_session_variant(uint8_t variant, const char* label) {
  Variant& v = variant_state();
  std::lock_guard<std::mutex> g(v.lock);
  // The mask keeps the variant in three bits, 0 to 7, which is the room link-play has for it in
  // the version it sends; 9 would become 1.
  v.variant = variant & 7;
  v.label = label ? label : "";
}

void set_story_mod(bool on) { g_story_mod = on; }
bool story_mod() { return g_story_mod.load(); }

}  // namespace ldnapi

void coop_hook_log(void*, const char* text) { logf(LogLevel::info, "net", "coop: %s", text ? text : ""); }

// The state value itself is not passed on: a waiter learns that something changed and has to ask
// for the state.
void coop_hook_state(void*, int) { native_slot().event.signal(); }

// The id is looked up until one is found and then kept. The pointer returned leads into the slot's
// string, which stays unchanged after that until a test reset.
const char* coop_hook_build(void*) {
  NativeSlot& s = native_slot();
  std::lock_guard<std::mutex> g(s.lock);
  if (s.build.empty()) {
    const Module* m = module_by_name("main");
    // Taken when there is no module named "main" or it has no build id.
    if (!m || m->build_id.empty()) m = module_at(0x7100000000ull);
    if (m) s.build = m->build_id;
  }
  return s.build.empty() ? nullptr : s.build.c_str();
}

// Without both a variant and a label the value is 0 and the buffer stays untouched, whatever the
// story flag says.
uint64_t coop_hook_mods(void*, char* buffer, size_t size) {
  std::string label;
  if (own_variant(&label) == 0 || label.empty()) return 0;
  const CoopModule module = coop_module();
  // The label is added first and the story mod second. The order is part of the value, so two
  // players match only if both add in this order.
  uint64_t value = module.mods_add(0, label.c_str());
  const bool story = g_story_mod.load();
  if (story) value = module.mods_add(value, kStoryMod);
  if (buffer && size) {
    if (story)
      std::snprintf(buffer, size, "%s, %s", label.c_str(), kStoryMod);
    else
      std::snprintf(buffer, size, "%s", label.c_str());
  }
  return value;
}

namespace ldn_detail {

bool write_whole(const std::string& path, const std::string& text) { return write_file(path, text); }

// Takes one record's lock at a time and releases it before the next, so no lock order arises
// between them.
void reset_for_tests() {
  {
    ProtocolFlag& f = protocol_flag();
    std::lock_guard<std::mutex> g(f.lock);
    f.native.reset();
  }
  {
    NativeSlot& s = native_slot();
    std::lock_guard<std::mutex> g(s.lock);
    s.tried = false;
    s.running = false;
    s.setups = 0;
    // A node lives for the process (it has no end of its own, and its
    // sessions may still name it): the one a reset replaces is kept.
    if (CoopNode* node = s.node.exchange(nullptr)) {
      static auto* kept = new std::vector<CoopNode*>;
      kept->push_back(node);
    }
    s.build.clear();
  }
  {
    FirstUse& f = first_use();
    std::lock_guard<std::mutex> g(f.lock);
    f.ids.clear();
  }
  ldnapi::set_session_variant(0, nullptr);
  g_story_mod = false;
}

int setups_for_tests() {
  NativeSlot& s = native_slot();
  std::lock_guard<std::mutex> g(s.lock);
  return s.setups;
}

}  // namespace ldn_detail

}  // namespace zolt::services
