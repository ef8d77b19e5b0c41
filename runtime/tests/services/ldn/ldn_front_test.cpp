// The local-wireless front with a scripted co-op module: the back-end
// choice, the native set-up's reading of [net], the co-op uid and room-code
// files, the hooks, first-use notes, and a guest reaching "ldn:u" over IPC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "guest/ipc_builder.h"
#include "guest/kit.h"
#include "kernel/ipc.h"
#include "net/coop/cldn.h"
#include "services/ldn/backends.h"
#include "services/ldn/coop.h"
#include "services/ldn/ldn.h"
#include "services/services.h"

namespace {

using namespace zolt::services;
namespace fs = std::filesystem;

// Replaces the co-op module with functions that record their arguments and give scripted answers,
// then creates LdnService objects and looks at what the front did. Creating a session triggers the
// set-up: it reads the [net] settings, parses and creates through the module, and keeps the
// outcome for later sessions until reset_for_tests(). Results are judged by the recorded Script,
// the log text and the files in a folder of the test's own. The last test does without the fixture
// and reaches the service over IPC with mode off.
std::string tmp_dir() {
  const char* t = std::getenv("TMPDIR");
  return t ? t : "/tmp";
}

// Binary mode keeps CR LF as it is, which the uid file test depends on. A missing file reads as an
// empty string.
std::string read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Replaces the whole content but makes no folder, so the parent must already exist.
void put(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// Moves on by one character after a hit, so overlapping hits count too: "aa" is found twice in
// "aaa".
size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stricter than what the front accepts from a file: a uid made by the front is lower case, while a
// kept one may contain capitals.
bool is_fresh_uid(const std::string& s) {
  if (s.size() != 32) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return s != std::string(32, '0');
}

// The scripted co-op module: what it was given and what it answers.
struct Script {
  // Needed because set-up can run on another thread while the test reads the counters.
  std::mutex lock;
  int parse_calls = 0;
  int create_calls = 0;
  int finalize_calls = 0;
  std::string mode, uid, internet, room_code, relay;
  bool lan_sweep_off = false;
  // Passed back by script_parse: 1 goes on to create the node, 0 means the mode is off, and a
  // negative value is a refusal that carries the error text.
  int answer = 1;
  const char* error = "bad mode";
  int node_mode = 3, scope = 1;
  uint16_t port = 41000;
  const char* code = nullptr;  // 16 symbols when the configuration has a room code
  bool code_new = false;
  bool node = true;
  // Stretches node creation, so that a second session can arrive while set-up is still running.
  int create_ms = 0;
  bool hooks_set = false;
};
// The module's functions have no argument for test data, so they find the script here. It is set
// only between SetUp and TearDown.
Script* g_script = nullptr;
// A real node of the native module, on loopback, made once: the session
// commands run on it.
CoopNode* fake_node() {
  // The static local runs this once and keeps the node for the rest of the process, so tests can
  // compare pointers with fake_node(). A refused configuration leaves it null.
  static CoopNode* node = [] {
    const CoopModule& m = coop_module_native();
    CoopConfig c;
    char error[256] = {};
    if (m.cfg_parse_ex(&c, "host:0", "", "0", "", "", error, sizeof error) != 1) return static_cast<CoopNode*>(nullptr);
    return m.create(&c);
  }();
  return node;
}

int script_parse(CoopConfig* c, const char* mode, const char* uid, const char* internet, const char* room_code,
                 const char* relay, char* error, size_t size) {
  std::lock_guard<std::mutex> g(g_script->lock);
  ++g_script->parse_calls;
  // Copied into strings, because the caller's buffers need not outlive the call. The arguments
  // must not be null, so an unset value has to arrive as "".
  g_script->mode = mode;
  g_script->uid = uid;
  g_script->internet = internet;
  g_script->room_code = room_code;
  g_script->relay = relay;
  if (g_script->answer < 0) std::snprintf(error, size, "%s", g_script->error);
  c->mode = g_script->node_mode;
  c->scope = g_script->scope;
  c->port = g_script->port;
  if (g_script->code) {
    c->has_room_code = true;
    // Exactly 16 symbols and no terminator, so whoever formats the code must go by the length.
    std::memcpy(c->room_code, g_script->code, 16);
    c->room_code_new = g_script->code_new;
  }
  return g_script->answer;
}
CoopNode* script_create(const CoopConfig* c) {
  int ms;
  {
    std::lock_guard<std::mutex> g(g_script->lock);
    ++g_script->create_calls;
    // Read at creation and not while parsing, so it shows what the front put into the
    // configuration between the two calls.
    g_script->lan_sweep_off = c->lan_sweep_off;
    g_script->hooks_set = c->log_hook && c->state_hook && c->build_hook && c->mods_hook;
    ms = g_script->create_ms;
  }
  // Sleeps with the lock released; otherwise a test polling parse_calls would be stuck until
  // creation was over.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return g_script->node ? fake_node() : nullptr;
}
void script_finalize(CoopNode* node) {
  // Forwards to the real module, so the node's network truly ends and its state can be checked,
  // and then counts the call.
  coop_module_native().ldn_finalize(node);
  std::lock_guard<std::mutex> g(g_script->lock);
  ++g_script->finalize_calls;
}

// Gives a test a fresh script, folder, log and configuration. Sessions are made by the test
// itself, after it has adjusted the script and the settings.
class LdnFront : public ::testing::Test {
 protected:
  void SetUp() override {
    // Comes before the module is installed, since the scripted functions use this pointer without
    // checking it.
    g_script = &script;
    previous_ = set_coop_module(
        {script_parse, script_create, coop_module_absent().room_format, script_finalize, coop_module_absent().mods_add});
    // Forgets the outcome of an earlier set-up; without this a new session would take that outcome
    // and not call the script at all.
    ldn_detail::reset_for_tests();
    // Process id and serial together keep folders apart, both between processes and between tests
    // in one process.
    dir_ = tmp_dir() + "/ldn_" + std::to_string(::getpid()) + "_" + std::to_string(++serial_);
    fs::create_directories(dir_);
    // Only named here and not created, so tests can tell whether the front made it.
    save_ = dir_ + "/save";
    values_.clear();
    apply();
    open_log(dir_ + "/brv.log");
  }
  void TearDown() override {
    // The module goes back first, so no scripted function can be reached once g_script is null.
    set_coop_module(previous_);
    g_script = nullptr;
  }
  void open_log(const std::string& path) {
    log_path_ = path;
    zolt::LogOptions o;
    o.path = log_path_.c_str();
    o.echo_stderr = 0;
    o.keep_previous = 0;
    zolt::log_init(o);
  }
  std::string log() {
    // Flushed first, so that lines still held by the logger are in the file when it is read.
    zolt::log_flush();
    return read(log_path_);
  }
  // A null value removes the key.
  void set(const char* key, const char* value) {
    if (value)
      values_[key] = value;
    else
      values_.erase(key);
    apply();
  }
  void apply() {
    // Clearing everything is how a removed key really disappears. It also drops the save folder,
    // which is therefore set again each time before the [net] values.
    zolt::config_clear();
    zolt::config_set("fs", "save_dir", save_.c_str());
    for (const auto& [k, v] : values_) zolt::config_set("net", k.c_str(), v.c_str());
  }
  std::map<std::string, std::string> values_;
  // Constructing the service is what runs the set-up, so some tests call this and ignore the
  // result.
  std::shared_ptr<LdnService> session() { return std::make_shared<LdnService>(); }

  Script script;
  CoopModule previous_{};
  std::string dir_, save_, log_path_;
  static inline int serial_ = 0;
};

TEST_F(LdnFront, ProtocolChoosesTheBackEnd) {
  struct Case {
    const char* value;
    bool native;
    bool warns;
  };
  const Case cases[] = {
      {nullptr, true, false}, {"native", true, false}, {"NaTiVe", true, false},
      {"linkplay", false, false}, {"LinkPlay", false, false}, {"wifi", true, true},
  };
  for (const Case& c : cases) {
    ldn_detail::reset_for_tests();
    set("protocol", c.value);
    // The log grows over the rows, so a row counts the warning before and after and looks at the
    // difference.
    const size_t warnings = count(log(), "is not native or linkplay: native");
    auto s = session();
    EXPECT_EQ(s->native(), c.native) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(ldnapi::native_protocol(), c.native) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(count(log(), "is not native or linkplay: native") - warnings, c.warns ? 1u : 0u)
        << (c.value ? c.value : "(unset)");
    // Link-play chosen by the setting differs from link-play used because native failed: here
    // native_configured() is false, and after a failed set-up it is true.
    if (!c.native) {
      EXPECT_FALSE(s->linkplay()->native_configured());
    }
  }
  // One line in the whole log, although the wifi row asks for the protocol twice, through the
  // session and through native_protocol().
  EXPECT_EQ(count(log(), "ldn: [net] protocol = \"wifi\" is not native or linkplay: native"), 1u);
}

TEST_F(LdnFront, NativeSetUpReadsTheNetSection) {
  struct Case {
    const char* name;
    const char* mode;
    const char* internet;
    const char* relay;
    const char* room_code;
    std::string want_mode;
    std::string want_code;
    bool warns_relay;
  };
  // The expectations are what must reach the module after clean-up: " \tHOST " arrives as "host",
  // and a room code of NEW arrives as "". A relay overrides join mode only when internet play is
  // on, which is why only the third row warns.
  const Case cases[] = {
      {"defaults", nullptr, nullptr, nullptr, nullptr, "auto", "", false},
      {"mode trimmed and lowered", " \tHOST ", "0", nullptr, nullptr, "host", "", false},
      {"join with internet and a relay", "  JOIN:10.0.0.2 ", "1", "relay.example", nullptr, "auto", "", true},
      {"join with a relay but no internet", "join:10.0.0.2", "0", "relay.example", nullptr, "join:10.0.0.2", "",
       false},
      {"room code new", "auto", "1", nullptr, "NEW", "auto", "", false},
      {"room code as written", "auto", "1", nullptr, "abcd-EFGH", "auto", "abcd-EFGH", false},
  };
  for (const Case& c : cases) {
    ldn_detail::reset_for_tests();
    set("mode", c.mode);
    set("internet", c.internet);
    set("relay", c.relay);
    set("room_code", c.room_code);
    const size_t before = count(log(), "(a relay needs mode = auto): using auto");
    auto s = session();
    EXPECT_TRUE(s->native()) << c.name;
    EXPECT_EQ(script.mode, c.want_mode) << c.name;
    EXPECT_EQ(script.room_code, c.want_code) << c.name;
    // An unset internet value must reach the module as "0", not as an empty string.
    EXPECT_EQ(script.internet, std::string(c.internet && c.internet[0] == '1' ? "1" : "0")) << c.name;
    EXPECT_EQ(count(log(), "(a relay needs mode = auto): using auto") - before, c.warns_relay ? 1u : 0u) << c.name;
    EXPECT_TRUE(script.hooks_set) << c.name;
    // The same pointer that script_create returned, so the front uses the module's node and no
    // other.
    EXPECT_EQ(ldn_native_node(), fake_node()) << c.name;
  }
  EXPECT_NE(log().find("ldn: [net] mode = join:10.0.0.2 cannot be combined with [net] relay = relay.example"),
            std::string::npos);
}

TEST_F(LdnFront, LanSweepValues) {
  struct Case {
    const char* value;
    bool off;
    bool warns;
  };
  // Case does not matter for "OFF", and an unknown word falls back to auto with a warning instead
  // of turning the sweep off.
  for (const Case& c : {Case{nullptr, false, false}, Case{"auto", false, false}, Case{"OFF", true, false},
                        Case{"sometimes", false, true}}) {
    ldn_detail::reset_for_tests();
    set("lan_sweep", c.value);
    const size_t before = count(log(), "is not auto or off: auto");
    session();
    EXPECT_EQ(script.lan_sweep_off, c.off) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(count(log(), "is not auto or off: auto") - before, c.warns ? 1u : 0u);
  }
  EXPECT_NE(log().find("ldn: [net] lan_sweep = \"sometimes\" is not auto or off: auto"), std::string::npos);
}

TEST_F(LdnFront, SetUpOutcomesThatLeaveLocalWirelessOff) {
  struct Case {
    const char* name;
    int answer;
    bool node;
    const char* line;
  };
  // The three ways to end without a node: the parser refuses, the parser says off, or parsing
  // works and creation returns null.
  const Case cases[] = {
      {"refused", -1, true, "ldn: [net] (protocol native): bad mode: local wireless off"},
      {"off", 0, true, "ldn: [net] mode = off: local wireless off"},
      {"no sockets", 1, false, "ldn: the co-op module did not start (no sockets): local wireless off"},
  };
  for (const Case& c : cases) {
    ldn_detail::reset_for_tests();
    script.answer = c.answer;
    script.node = c.node;
    // Planted so that its removal can be seen. A code left from an earlier run must not outlive a
    // set-up that made no room.
    put(room_code_file(), "STALE\n");
    auto first = session();
    EXPECT_FALSE(first->native()) << c.name;
    // The session runs on the link-play back end here but still remembers that native was asked
    // for.
    EXPECT_TRUE(first->linkplay()->native_configured()) << c.name;
    EXPECT_EQ(ldn_native_node(), nullptr) << c.name;
    EXPECT_FALSE(fs::exists(room_code_file())) << c.name << ": the stale room code stays";
    EXPECT_NE(log().find(c.line), std::string::npos) << c.name;
    const int parses = script.parse_calls;
    const std::string before = log();
    // No reset comes before this one, so it must reuse the stored failure: the parse count and the
    // log both stay as they were.
    auto second = session();
    EXPECT_FALSE(second->native()) << c.name;
    EXPECT_EQ(script.parse_calls, parses) << c.name << ": no second attempt";
    EXPECT_EQ(log(), before) << c.name << ": no second set of lines";
  }
}

TEST_F(LdnFront, JoinModeAndScopeAreLogged) {
  // These stand for what a parser would fill in. The logged mode, scope and port come from the
  // configuration it returns, as the last check below shows with port 41000.
  script.node_mode = 2;
  script.scope = 2;
  set("mode", "join:192.168.1.9");
  session();
  const std::string text = log();
  // The text is checked in pieces, so what stands between the parentheses is left open.
  EXPECT_NE(text.find("ldn: [net] mode = join:192.168.1.9: this PC can only visit that host. To host ("),
            std::string::npos);
  EXPECT_NE(text.find("), set [net] mode = auto in brv.ini, or pick Host on the launcher's Zaza Duze page"),
            std::string::npos);
  EXPECT_NE(text.find("'s co-op), mode join, port 41000, internet play (links prove the room code; not encrypted)"),
            std::string::npos);
}

TEST_F(LdnFront, CoopUidFile) {
  const std::string path = save_ + "/coop-uid.txt";
  // Has both upper and lower case digits, so a front that changed the case would fail the
  // comparison.
  const std::string good = "0123456789abcdefABCDEF0123456789";
  struct Case {
    const char* name;
    // No value means no file at all, which is different from a file with bad content: only the
    // latter earns a warning.
    std::optional<std::string> content;
    bool kept;
    bool warns;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false, false},
      {"with CR LF", good + "\r\n", true, false},
      {"trailing spaces", good + "  \n", true, false},
      {"all zeros", std::string(32, '0') + "\n", false, true},
      {"31 digits", good.substr(1) + "\n", false, true},
      {"a g", "g" + good.substr(1), false, true},
      {"33 digits", good + "0", false, true},
  };
  for (const Case& c : cases) {
    ldn_detail::reset_for_tests();
    // The whole folder goes, so in the first row the front has to create the folder as well as the
    // file.
    fs::remove_all(save_);
    if (c.content) {
      fs::create_directories(save_);
      put(path, *c.content);
    }
    const size_t warned = count(log(), "ldn: " + path + " is not 32 hex digits: a new uid is made");
    session();
    if (c.kept) {
      EXPECT_EQ(script.uid, good) << c.name;
      // Compared with the original bytes, line end included, so a good file may not even be
      // rewritten in tidier form.
      EXPECT_EQ(read(path), *c.content) << c.name << ": a good file is left alone";
    } else {
      EXPECT_TRUE(is_fresh_uid(script.uid)) << c.name << ": " << script.uid;
      // The uid passed to the module and the one in the file must agree, or the next run would go
      // by another uid.
      EXPECT_EQ(read(path), script.uid + "\n") << c.name;
    }
    EXPECT_EQ(count(log(), "ldn: " + path + " is not 32 hex digits: a new uid is made") - warned,
              c.warns ? 1u : 0u)
        << c.name;
  }
  EXPECT_NE(log().find("ldn: new co-op uid kept in " + path), std::string::npos);
}

TEST_F(LdnFront, CoopUidIsNotTouchedWhenGivenOrOff) {
  struct Case {
    const char* name;
    const char* mode;
    const char* uid;
    // What the module must receive: an empty uid when the mode is off, otherwise the configured
    // one unchanged.
    std::string passed;
  };
  const Case cases[] = {
      {"mode off", "off", nullptr, ""},
      {"mode 0", "0", nullptr, ""},
      {"uid in brv.ini", "auto", "fedcba98765432100123456789abcdef", "fedcba98765432100123456789abcdef"},
  };
  for (const Case& c : cases) {
    ldn_detail::reset_for_tests();
    fs::remove_all(save_);
    set("mode", c.mode);
    set("uid", c.uid);
    session();
    EXPECT_EQ(script.uid, c.passed) << c.name;
    // The folder was removed above, and making a uid would have created it again, so its absence
    // shows that the uid file was not written.
    EXPECT_FALSE(fs::exists(save_)) << c.name << ": nothing read or written";
  }
}

TEST_F(LdnFront, AnUnwritableSaveFolderGivesTheRunAUidOfItsOwn) {
  // A plain file in the folder's place makes creation fail for any user, while missing write
  // permission would not stop root.
  put(save_, "a file where the folder should be");
  session();
  EXPECT_TRUE(is_fresh_uid(script.uid));
  EXPECT_NE(log().find("ldn: cannot write " + save_ + "/coop-uid.txt: this run has a uid of its own"),
            std::string::npos);
  // The failed attempt must not replace or change the file that was in the way.
  EXPECT_EQ(read(save_), "a file where the folder should be");
}

TEST_F(LdnFront, RoomCodeFileBesideTheLog) {
  // Sixteen symbols without separators. The file and the log show them in four groups of four.
  script.code = "ABCDEFGHJKLMNPQR";
  script.code_new = true;
  set("room_code", "new");
  set("internet", "1");
  session();
  // The code file goes into the folder of the current log, so a new log path moves it.
  EXPECT_EQ(room_code_file(), dir_ + "/room-code.txt");
  EXPECT_EQ(read(dir_ + "/room-code.txt"), "ABCD-EFGH-JKLM-NPQR\n");
  EXPECT_NE(log().find("ldn: internet play room code ABCD-EFGH-JKLM-NPQR (new: visitors need it)"),
            std::string::npos);

  // Without a code the file goes; with a log path without a folder it lives
  // in the current folder.
  const fs::path old_cwd = fs::current_path();
  // The current folder becomes the test's own, so a log name without a folder still ends up inside
  // it and is removed from the user's view of the old one.
  fs::current_path(dir_);
  open_log("brv-bare.log");
  // The log is already open under its bare name. The full path is only for log(), so that reading
  // does not depend on the current folder.
  log_path_ = dir_ + "/brv-bare.log";
  EXPECT_EQ(room_code_file(), "room-code.txt");
  ldn_detail::reset_for_tests();
  script.code_new = false;
  session();
  EXPECT_EQ(read(dir_ + "/room-code.txt"), "ABCD-EFGH-JKLM-NPQR\n");
  // The line end directly after the code shows that the remark about a new code is missing this
  // time.
  EXPECT_NE(log().find("ldn: internet play room code ABCD-EFGH-JKLM-NPQR\n"), std::string::npos);
  ldn_detail::reset_for_tests();
  script.code = nullptr;
  session();
  EXPECT_FALSE(fs::exists(dir_ + "/room-code.txt"));
  // The current folder belongs to the whole process, so it is put back for whatever runs next.
  fs::current_path(old_cwd);
}

TEST_F(LdnFront, ModsHookFoldsTheVariantLabelAndTheStoryMod) {
  // This is the scripted module, but its mods_add comes from coop_module_absent(), so the hashing
  // is real.
  const CoopModule m = coop_module();
  struct Case {
    const char* name;
    uint8_t variant;
    const char* label;
    bool story;
    uint8_t stored;
    uint64_t value;
    const char* text;  // null: the buffer is left alone
  };
  // Hashes are chained: this value is the start for the next text, so "Hard" followed by the story
  // text depends on both and on their order.
  const uint64_t hard = m.mods_add(0, "Hard");
  // Variant 0 and a missing label both give value 0 and no text, even with the story flag set. A
  // variant of 9 is stored as 1 and still keeps its label.
  const Case cases[] = {
      {"variant 0 with the story flag", 0, "Hard", true, 0, 0, nullptr},
      {"no label", 3, nullptr, false, 3, 0, nullptr},
      {"variant 9 stored as 1", 9, "Hard", false, 1, hard, "Hard"},
      {"with the story mod", 2, "Hard", true, 2, m.mods_add(hard, "Story co-op (experimental)"),
       "Hard, Story co-op (experimental)"},
  };
  for (const Case& c : cases) {
    ldnapi::set_session_variant(c.variant, c.label);
    ldnapi::set_story_mod(c.story);
    // Filled beforehand, so a label that was not written back shows up as "?" and not as an empty
    // one.
    std::string label = "?";
    EXPECT_EQ(own_variant(&label), c.stored) << c.name;
    EXPECT_EQ(label, c.label ? c.label : "") << c.name;
    char buffer[64];
    // Filled with x and closed at the last byte, so an untouched buffer compares equal to 63 x's
    // and a single written byte is noticed.
    std::memset(buffer, 'x', sizeof buffer);
    buffer[63] = 0;
    EXPECT_EQ(coop_hook_mods(nullptr, buffer, sizeof buffer), c.value) << c.name;
    EXPECT_STREQ(buffer, c.text ? c.text : std::string(63, 'x').c_str()) << c.name;
  }
  // FNV-1a 64 of the bytes, from the offset basis.
  EXPECT_EQ(m.mods_add(0, ""), 0xcbf29ce484222325ull);
  EXPECT_EQ(m.mods_add(0, "a"), 0xaf63dc4c8601ec8cull);
}

TEST_F(LdnFront, NotesEachCommandOnce) {
  note(7, "Seven");
  note(7, "Seven");
  // A different number still gets its line after 7 was noted, so the notes are kept per command.
  note(8, "Eight");
  EXPECT_EQ(count(log(), "ldn cmd 7 Seven (first use)"), 1u);
  EXPECT_EQ(count(log(), "ldn cmd 8 Eight (first use)"), 1u);
}

TEST_F(LdnFront, HooksLogSignalAndNameTheBuild) {
  coop_hook_log(nullptr, "peer 2 joined");
  EXPECT_NE(log().find("coop: peer 2 joined"), std::string::npos);
  EXPECT_EQ(coop_hook_build(nullptr), nullptr) << "no main module loaded";
  coop_hook_state(nullptr, 3);  // signals the session event; nothing to see without a guest
}

TEST_F(LdnFront, ASessionOpenedDuringASlowSetUpWaitsForItsOutcome) {
  // Long enough for the second thread to open its session while the first is still inside
  // script_create.
  script.create_ms = 400;
  std::shared_ptr<LdnService> first, second;
  std::thread a([&] { first = session(); });
  const auto parsed = [&] {
    std::lock_guard<std::mutex> g(script.lock);
    return script.parse_calls;
  };
  // Waits until the first set-up has reached the parser, at most 200 times 5 ms. Starting the
  // second thread sooner could let it become the one that does the set-up.
  for (int i = 0; i < 200 && parsed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread b([&] { second = session(); });
  a.join();
  b.join();
  EXPECT_TRUE(first->native());
  EXPECT_TRUE(second->native()) << "the second session takes the node the set-up made";
  // One set-up for two sessions: the second waited for the result, neither starting its own nor
  // falling back to link-play.
  EXPECT_EQ(ldn_detail::setups_for_tests(), 1);
  EXPECT_EQ(script.create_calls, 1);
}

TEST_F(LdnFront, SessionCommandsNoteTheirFirstUseAndCloseEndsTheNativeNetwork) {
  auto s = session();
  ASSERT_TRUE(s->native());
  zolt::ipc::Request rq;
  zolt::ipc::Response rs;
  struct Case {
    uint32_t id;
    const char* line;
  };
  for (const Case& c : {Case{0, "ldn cmd 0 GetState (first use)"}, Case{400, "ldn cmd 400 Initialize (first use)"},
                        Case{403, "ldn cmd 403 SetOperationMode (first use)"}}) {
    ASSERT_NE(s->find_cmd(c.id), nullptr) << c.id;
    rq.cmd = c.id;
    EXPECT_EQ(s->find_cmd(c.id)->handler(rq, rs), 0u) << c.id;
    // Called again only for its effect on the log; the count below must stay at 1.
    s->find_cmd(c.id)->handler(rq, rs);
    EXPECT_EQ(count(log(), c.line), 1u) << c.id;
  }
  // Numbers without a command must give null, so that a caller can refuse them.
  for (uint32_t id : {6u, 107u, 210u, 305u, 404u}) EXPECT_EQ(s->find_cmd(id), nullptr) << id;
  s->on_close();
  EXPECT_EQ(script.finalize_calls, 1);
  // Checked on the real node, which works because script_finalize forwards to the native module.
  EXPECT_EQ(zolt::coop::coop_ldn_state(coop_node_of(fake_node())), 0) << "closing the session ends the network";
}

TEST_F(LdnFront, HandlersOfAGoneBackEndAnswerAnError) {
  zolt::ipc::Service holder("holder");
  {
    // The back end lives only in this block, while the handler it registered stays in holder. The
    // handler must therefore notice that its back end is gone and must not keep using the pointer.
    auto backend = std::make_shared<Ldn>(false);
    backend->cmd(holder, 0, "GetState", ldn_cmd::get_state);
  }
  zolt::ipc::Request rq;
  zolt::ipc::Response rs;
  EXPECT_EQ(holder.find_cmd(0)->handler(rq, rs), kLdnBackEndGone);
}

// Through IPC, as a test guest reaches it.

TEST(LdnPort, AGuestOpensTheServiceAndItsSubInterfaces) {
  zolt::config_set("net", "mode", "off");  // keeps the uid file out of the user's folders
  register_network();
  zolt::test::IpcClient client;
  const uint32_t creator = client.service("ldn:u");
  ASSERT_NE(creator, 0u);
  zolt::test::IpcReply reply;
  // Two results are checked in these steps: the one from send() is about the transport, and
  // reply.result is the command's own answer.
  ASSERT_EQ(client.send(creator, zolt::test::IpcRequest::cmif(0), &reply), 0u);
  EXPECT_EQ(reply.result, 0u);
  ASSERT_EQ(reply.message.move_handles.size(), 1u);
  // Taken out now, because the same reply object is filled again by the next send.
  const uint32_t ldn = reply.message.move_handles[0];
  ASSERT_EQ(client.send(creator, zolt::test::IpcRequest::cmif(1), &reply), 0u);
  EXPECT_EQ(reply.result, 0u);
  ASSERT_EQ(reply.message.move_handles.size(), 1u);
  const uint32_t monitor = reply.message.move_handles[0];
  ASSERT_EQ(client.send(monitor, zolt::test::IpcRequest::cmif(0), &reply), 0u);
  EXPECT_EQ(reply.result, 0u) << "RegisterClient";
  ASSERT_EQ(client.send(ldn, zolt::test::IpcRequest::cmif(400), &reply), 0u);
  // Mode off leaves no native node, yet Initialize succeeds because the session falls back to
  // link-play.
  EXPECT_EQ(reply.result, 0u) << "Initialize on the link-play back end";
  ASSERT_EQ(client.send(ldn, zolt::test::IpcRequest::cmif(2), &reply), 0u);
  EXPECT_EQ(reply.result, 0x40CBu) << "GetIpv4Address outside a network";
  EXPECT_EQ(ldn_native_node(), nullptr);
  // The objects obtained from the creator are closed before the creator itself.
  client.close(monitor);
  client.close(ldn);
  client.close(creator);
}

}  // namespace
