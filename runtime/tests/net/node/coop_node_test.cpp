// The co-op node: its five configuration texts, address rules, creation,
// log lines, the lock and state-hook rule, and the build identity.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "net/node/cauth.h"
#include "net/node/cnode.h"

namespace {

using namespace zolt::coop;

// Checks the parts of a co-op node that need no peer: parsing of the configuration texts, address
// classes, the state after creation, hook order and log wording. Parsing and address tests call
// their functions directly with tables of cases. The node tests go through make_node, which parses
// a configuration, points its hooks at a Hooks record and creates the node; the test then drives
// the node and reads what the hooks wrote down. The transport is not started here, so hooks run on
// the test's own thread and Hooks needs no mutex.
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// One row: the texts a user could set, then what the parser must make of them. ret is 1 for a
// usable configuration, 0 for co-op switched off and -1 for a rejected text. The columns from
// want_mode to is_new are compared when ret is 1, so the zeros in other rows are fillers.
struct CfgCase {
  const char* name;
  const char* mode;
  const char* uid;
  const char* internet;
  const char* room;
  const char* relay;
  int ret;
  // In the rows below, mode 1 is host, 2 is join and 3 is auto. Reach 0 goes with loopback, 1 with
  // local networks and 2 with internet play.
  uint32_t want_mode, reach;
  uint16_t port;
  // discovery is 0 in the row that uses a relay and 1 in the other accepted ones. is_new is 1 when
  // internet play is on and no room code was given, so the parser had to make one.
  uint32_t discovery, is_new;
  const char* sentence;  // for -1
};

const char* const kJoinLanOnly =
    "VQ_COOP=join:8.8.8.8: 8.8.8.8 is not a loopback, private or link-local address; through a VPN or the "
    "internet, every player turns on internet play (VQ_COOP_INTERNET=1, the host's room code)";

// The rows pin down several rules. An absent mode means off, and the other texts are then not
// judged, not even "bogus". Port 0 is valid for host but not for auto or join, and a sign as in
// "auto:+5" is refused. Without a port, 47600 is used. A public address can be joined with
// internet play on and a room code given. Room and relay texts are ignored while internet play is
// off, so "garbage" passes there.
const CfgCase kCfgCases[] = {
    {"absent_mode_is_off", nullptr, nullptr, "bogus", nullptr, nullptr, 0, 0, 0, 0, 1, 0, ""},
    {"off", "off", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 1, 0, ""},
    {"zero", "0", nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, 1, 0, ""},
    {"auto", "auto", nullptr, nullptr, nullptr, nullptr, 1, 3, 1, 47600, 1, 0, ""},
    {"auto_internet_new_code", "auto", "", "1", "", nullptr, 1, 3, 2, 47600, 1, 1, ""},
    {"auto_port", "auto:5000", nullptr, "off", nullptr, nullptr, 1, 3, 1, 5000, 1, 0, ""},
    {"auto_port_0", "auto:0", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=auto:0: auto:<port 1-65535> wanted"},
    {"auto_port_70000", "auto:70000", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=auto:70000: auto:<port 1-65535> wanted"},
    {"auto_port_sign", "auto:+5", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=auto:+5: auto:<port 1-65535> wanted"},
    {"host_0", "host:0", nullptr, nullptr, nullptr, nullptr, 1, 1, 0, 0, 1, 0, ""},
    {"host_port_65535", "host:65535", nullptr, nullptr, nullptr, nullptr, 1, 1, 0, 65535, 1, 0, ""},
    {"host_empty", "host:", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=host:: host:<port> wants a port 0-65535"},
    {"join_private", "join:10.0.0.5", nullptr, "0", nullptr, nullptr, 1, 2, 1, 47600, 1, 0, ""},
    {"join_public_lan", "join:8.8.8.8", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0, kJoinLanOnly},
    {"join_radmin", "join:26.1.2.3", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=join:26.1.2.3: 26.1.2.3 (Radmin VPN's range) is not a loopback, private or link-local address; "
     "through a VPN or the internet, every player turns on internet play (VQ_COOP_INTERNET=1, the host's room "
     "code)"},
    {"join_loopback_port", "join:127.0.0.1:6000", nullptr, nullptr, nullptr, nullptr, 1, 2, 0, 6000, 1, 0, ""},
    {"join_loopback_name", "join:localhost", nullptr, nullptr, nullptr, nullptr, 1, 2, 0, 47600, 1, 0, ""},
    {"join_port_0", "join:10.0.0.5:0", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=join:10.0.0.5:0: join:<IPv4>[:<port>] wanted"},
    {"join_bad_ip", "join:1.2.3", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=join:1.2.3: join:<IPv4>[:<port>] wanted"},
    {"join_internet", "join:8.8.8.8", nullptr, "1", "0123-4567-89ab-cdef", nullptr, 1, 2, 2, 47600, 1, 0, ""},
    {"join_internet_no_host_address", "join:0.1.2.3", nullptr, "1", "0123456789ABCDEF", nullptr, -1, 0, 0, 0, 0,
     0, "VQ_COOP=join:0.1.2.3: 0.1.2.3 is not an address a host can have"},
    {"join_internet_needs_code", "join:8.8.8.8", nullptr, "on", nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP_INTERNET=1: joining needs the host's room code (VQ_COOP_ROOM=XXXX-XXXX-XXXX-XXXX)"},
    {"unknown_mode", "server", nullptr, nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP=server: auto, auto:<port>, join:<IPv4>[:<port>], host:<port> or off wanted"},
    {"internet_yes", "auto", nullptr, "yes", nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP_INTERNET=yes: 1 (internet play) or 0 wanted"},
    {"internet_00", "auto", nullptr, "00", nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP_INTERNET=00: 1 (internet play) or 0 wanted"},
    {"uid_short", "auto", "0123456789abcdef0123456789abcde", nullptr, nullptr, nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_UID=0123456789abcdef0123456789abcde: 32 hex digits, not all zero, wanted"},
    {"bad_room", "auto", nullptr, "1", "0123-4567-89AB-CDEU", nullptr, -1, 0, 0, 0, 0, 0,
     "VQ_COOP_ROOM: a room code is 16 letters and digits, XXXX-XXXX-XXXX-XXXX as the host's log shows it"},
    {"room_ignored_without_internet", "auto", nullptr, "0", "garbage", "garbage", 1, 3, 1, 47600, 1, 0, ""},
    {"relay", "auto", nullptr, "1", "0123456789ABCDEF", "10.0.0.1", 1, 3, 2, 47600, 0, 0, ""},
    {"relay_with_join", "join:10.0.0.5", nullptr, "1", "0123456789ABCDEF", "10.0.0.1", -1, 0, 0, 0, 0, 0,
     "VQ_COOP_RELAY needs VQ_COOP=auto: it hosts through the relay while the game hosts and joins its room while "
     "the game scans"},
    {"relay_bad", "auto", nullptr, "1", "0123456789ABCDEF", "10.0.0.1:", -1, 0, 0, 0, 0, 0,
     "VQ_COOP_RELAY=10.0.0.1:: <IPv4>[:<port>] wanted"},
    {"relay_no_host_address", "auto", nullptr, "1", "0123456789ABCDEF", "224.0.0.1", -1, 0, 0, 0, 0, 0,
     "VQ_COOP_RELAY=224.0.0.1: <IPv4>[:<port>] wanted"},
};

TEST(CoopConfig, TextsGiveTheModeReachPortAndSentence) {
  for (const auto& c : kCfgCases) {
    SCOPED_TRACE(c.name);
    CoopConfig cfg;
    char msg[256];
    // Filled with 'x' so that the comparison with an empty sentence proves the parser wrote the
    // terminator itself, and not that the buffer happened to start with zero.
    std::memset(msg, 'x', sizeof msg);
    const int rc = coop_cfg_parse_ex(&cfg, c.mode, c.uid, c.internet, c.room, c.relay, msg, sizeof msg);
    // A wrong return value ends the whole test here, since the checks below choose their branch by
    // it.
    ASSERT_EQ(rc, c.ret) << msg;
    if (rc == -1) {
      EXPECT_STREQ(msg, c.sentence);
      continue;
    }
    EXPECT_STREQ(msg, "");
    // With co-op off just the empty sentence is checked; the configuration fields are not
    // compared.
    if (rc == 0) continue;
    EXPECT_EQ(cfg.mode, c.want_mode);
    EXPECT_EQ(cfg.reach, c.reach);
    EXPECT_EQ(cfg.port, c.port);
    EXPECT_EQ(cfg.discovery, c.discovery);
    EXPECT_EQ(cfg.room_code_is_new, c.is_new);
    EXPECT_EQ(cfg.flavour, 1);
    if (cfg.internet) {
      // Sixteen characters and the terminator. Whether the code was given or newly made, it must
      // pass the same normalising that a typed code goes through.
      char back[17];
      EXPECT_TRUE(coop_room_normalize(cfg.room_code, back)) << cfg.room_code;
    }
  }
}

TEST(CoopConfig, FieldsBesideTheTable) {
  CoopConfig cfg;
  char msg[256];
  ASSERT_EQ(coop_cfg_parse_ex(&cfg, "auto", nullptr, nullptr, nullptr, nullptr, msg, sizeof msg), 1);
  // The uid that applies when no uid text is given.
  const uint8_t default_uid[16] = {0x01, 0, 0, 0, 0, 0x6C, 0x62, 0x78, 0x45, 0x56, 0x49, 0x54, 0x41, 0x4E, 0x57, 0x53};
  EXPECT_EQ(std::memcmp(cfg.uid, default_uid, 16), 0);
  EXPECT_EQ(cfg.internet, 0u);

  ASSERT_EQ(coop_cfg_parse_ex(&cfg, "host:7000", "0123456789ABCDEF0123456789abcdef", nullptr, nullptr, nullptr,
                              msg, sizeof msg), 1);
  // Host mode takes no address in its text and gets loopback.
  EXPECT_EQ(cfg.address, ip(127, 0, 0, 1));
  // The 32 digits are read as two 64-bit halves, each stored lowest byte first. "0123456789ABCDEF"
  // therefore becomes EF CD AB 89 67 45 23 01, and upper and lower case give the same bytes.
  const uint8_t uid[16] = {0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01,
                           0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01};
  EXPECT_EQ(std::memcmp(cfg.uid, uid, 16), 0);

  ASSERT_EQ(coop_cfg_parse_ex(&cfg, "join:192.168.1.20:47601", nullptr, nullptr, nullptr, nullptr, msg, sizeof msg), 1);
  EXPECT_EQ(cfg.address, ip(192, 168, 1, 20));
  EXPECT_EQ(cfg.port, 47601);

  // Lower case and spaces are accepted in a room code; the stored form is upper case without
  // separators. The relay text has no port here, so the relay default 47610 applies, which differs
  // from the game port 47600.
  ASSERT_EQ(coop_cfg_parse_ex(&cfg, "auto", nullptr, "1", "abcd efgh jkmn pqrs", "10.0.0.1", msg, sizeof msg), 1);
  EXPECT_STREQ(cfg.room_code, "ABCDEFGHJKMNPQRS");
  EXPECT_EQ(cfg.relay_address, ip(10, 0, 0, 1));
  EXPECT_EQ(cfg.relay_port, 47610);
  // cfg still holds the code of the previous call, so a flag of 1 shows that the parser did not
  // mistake that old code for a given one.
  ASSERT_EQ(coop_cfg_parse_ex(&cfg, "auto", nullptr, "1", nullptr, "10.0.0.1:9000", msg, sizeof msg), 1);
  EXPECT_EQ(cfg.relay_port, 9000);
  EXPECT_EQ(cfg.room_code_is_new, 1u);
}

TEST(CoopConfig, SentenceIsCutToTheCallersBuffer) {
  CoopConfig cfg;
  // Room for 15 characters and the terminator, which is exactly "VQ_COOP=server:", so the rest of
  // the sentence must be dropped and the text still ended.
  char msg[16];
  std::memset(msg, 'x', sizeof msg);
  ASSERT_EQ(coop_cfg_parse_ex(&cfg, "server", nullptr, nullptr, nullptr, nullptr, msg, sizeof msg), -1);
  EXPECT_STREQ(msg, "VQ_COOP=server:");
  // A caller that does not want the sentence may pass null with size 0 and still gets the return
  // value.
  EXPECT_EQ(coop_cfg_parse_ex(&cfg, "server", nullptr, nullptr, nullptr, nullptr, nullptr, 0), -1);
}

TEST(CoopConfig, IpAndUidTexts) {
  // "localhost" is matched in lower case alone. Numbers are decimal even with leading zeros, so
  // 010 is 10 and not octal 8. A part has at most three digits and a value up to 255, four parts
  // are required, and nothing may stand before or after them.
  struct IpCase {
    const char* text;
    int rc;
    uint32_t value;
  } ips[] = {{"localhost", 0, ip(127, 0, 0, 1)}, {"1.2.3.4", 0, ip(1, 2, 3, 4)},
             {"255.255.255.255", 0, 0xFFFFFFFF}, {"010.001.0.9", 0, ip(10, 1, 0, 9)},
             {"LOCALHOST", -1, 0},       {"localhostx", -1, 0},   {"1.2.3", -1, 0},
             {"1.2.3.4.5", -1, 0},       {"256.1.1.1", -1, 0},    {"1.2.3.4x", -1, 0},
             {"1..3.4", -1, 0},          {"1.2.3.1000", -1, 0},   {"", -1, 0},
             {" 1.2.3.4", -1, 0}};
  for (const auto& c : ips) {
    SCOPED_TRACE(c.text);
    uint32_t v = 0;
    // parse_ip takes the end of the text as a pointer, so it can read an address out of the middle
    // of a longer text such as "join:<IPv4>:<port>".
    EXPECT_EQ(parse_ip(c.text, c.text + std::strlen(c.text), &v), c.rc);
    // The value is compared on success alone; what a failed parse leaves in v is not part of the
    // test.
    if (c.rc == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  // Exactly 32 hex digits in either case: 31 or 33 digits, a 'g' or an empty text fail. All zeros
  // is refused as well, though a single 1 at the end is enough to pass.
  struct UidCase {
    const char* text;
    int rc;
  } uids[] = {{"0123456789abcdef0123456789ABCDEF", 0},  {"00000000000000000000000000000001", 0},
              {"00000000000000000000000000000000", -1}, {"0123456789abcdef0123456789abcde", -1},
              {"0123456789abcdef0123456789abcdef0", -1}, {"0123456789abcdef0123456789abcdeg", -1},
              {"", -1}};
  for (const auto& c : uids) {
    SCOPED_TRACE(c.text);
    uint8_t out[16];
    EXPECT_EQ(parse_uid(c.text, out), c.rc);
  }
  uint8_t out[16];
  ASSERT_EQ(parse_uid("00000000000000000000000000000001", out), 0);
  // The last digit pair is the lowest byte of the second half, and halves are stored lowest byte
  // first, so the 1 lands at index 8 and not at 15.
  EXPECT_EQ(out[8], 1);
  EXPECT_EQ(out[15], 0);
  EXPECT_EQ(parse_uid(nullptr, out), -1);
}

TEST(CoopAddresses, ClassesAtTheirBoundariesAndWhatEachReachAllows) {
  struct Case {
    uint32_t address;
    int cls;
  } cases[] = {
      {ip(0, 0, 0, 0), kClassNone},          {ip(0, 255, 255, 255), kClassNone},
      {ip(1, 0, 0, 0), kClassPublic},        {ip(9, 255, 255, 255), kClassPublic},
      {ip(10, 0, 0, 0), kClassPrivate},      {ip(10, 255, 255, 255), kClassPrivate},
      {ip(11, 0, 0, 0), kClassPublic},       {ip(126, 255, 255, 255), kClassPublic},
      {ip(127, 0, 0, 1), kClassLoopback},    {ip(127, 255, 255, 255), kClassLoopback},
      {ip(172, 15, 255, 255), kClassPublic}, {ip(172, 16, 0, 0), kClassPrivate},
      {ip(172, 31, 255, 255), kClassPrivate}, {ip(172, 32, 0, 0), kClassPublic},
      {ip(192, 167, 255, 255), kClassPublic}, {ip(192, 168, 0, 0), kClassPrivate},
      {ip(192, 169, 0, 0), kClassPublic},    {ip(169, 253, 255, 255), kClassPublic},
      {ip(169, 254, 0, 0), kClassLinkLocal}, {ip(169, 254, 255, 255), kClassLinkLocal},
      {ip(169, 255, 0, 0), kClassPublic},    {ip(223, 255, 255, 255), kClassPublic},
      {ip(224, 0, 0, 0), kClassNone},        {ip(239, 255, 255, 255), kClassNone},
      {ip(240, 0, 0, 0), kClassPublic},      {ip(255, 255, 255, 254), kClassPublic},
      {ip(255, 255, 255, 255), kClassNone},
  };
  // Addresses are printed in hex on failure, so 0xac100000 is to be read as 172.16.0.0.
  for (const auto& c : cases) EXPECT_EQ(coop_addr4_class(c.address), c.cls) << std::hex << c.address;

  // allowed[reach][class]
  const bool allowed[3][5] = {{false, true, false, false, false},
                              {false, true, true, true, false},
                              {true, true, true, true, false}};
  // Walks every pair of reach and class. The table is indexed by the numeric class values, so
  // renumbering the class constants means reordering its columns. Reach 0 admits one class, reach
  // 1 three and reach 2 four; class 4 is refused at every reach.
  for (uint32_t reach = 0; reach < 3; ++reach) {
    for (int cls = 0; cls < 5; ++cls) EXPECT_EQ(coop_addr_allowed(reach, cls), allowed[reach][cls]) << reach << cls;
  }

  // The note starts with a space so it can be put straight after an address in a sentence, as the
  // join_radmin row shows. An address outside the known ranges gives an empty text, not null, so
  // callers can append it without a check.
  EXPECT_STREQ(coop_addr4_vpn(ip(26, 0, 0, 1)), " (Radmin VPN's range)");
  EXPECT_STREQ(coop_addr4_vpn(ip(25, 9, 9, 9)), " (Hamachi's range)");
  EXPECT_STREQ(coop_addr4_vpn(ip(100, 64, 0, 0)), " (carrier NAT, or Tailscale's range)");
  EXPECT_STREQ(coop_addr4_vpn(ip(100, 127, 255, 255)), " (carrier NAT, or Tailscale's range)");
  EXPECT_STREQ(coop_addr4_vpn(ip(100, 128, 0, 0)), "");
  EXPECT_STREQ(coop_addr4_vpn(ip(100, 63, 255, 255)), "");
  EXPECT_STREQ(coop_addr4_vpn(ip(27, 0, 0, 1)), "");
}

// Hooks that record what the node tells them.
struct Hooks {
  coop_node* node = nullptr;
  std::vector<std::string> lines;
  std::vector<int> states;
  // Starts true and is cleared by the first call that finds the lock taken, so one bad call
  // anywhere in a test is remembered.
  bool lock_free_in_state_hook = true;
  bool lock_free_in_wait_hook = true;
  int waits = 0;
  // Null stands for a game that cannot name its build; the identity test uses it as one of its
  // cases.
  const char* build = nullptr;
  uint64_t mods = 0;
  const char* mods_text = "";

  static void log(void* ctx, const char* text) { static_cast<Hooks*>(ctx)->lines.emplace_back(text); }
  static void state(void* ctx, int s) {
    auto* h = static_cast<Hooks*>(ctx);
    h->states.push_back(s);
    // trylock returns at once, so a node that called the hook with its lock held is noticed here
    // and does not hang the test. A lock that was obtained is given back straight away, since the
    // node will want it next.
    if (cplat_trylock(&h->node->lock)) {
      cplat_unlock(&h->node->lock);
    } else {
      h->lock_free_in_state_hook = false;
    }
  }
  static void wait(void* ctx, int64_t) {
    auto* h = static_cast<Hooks*>(ctx);
    ++h->waits;
    if (cplat_trylock(&h->node->lock)) {
      cplat_unlock(&h->node->lock);
    } else {
      h->lock_free_in_wait_hook = false;
    }
  }
  static const char* build_hook(void* ctx) { return static_cast<Hooks*>(ctx)->build; }
  // The fingerprint is the return value and the description goes into buf. The two are set
  // independently, which lets a test change one without the other.
  static uint64_t mods_hook(void* ctx, char* buf, size_t size) {
    auto* h = static_cast<Hooks*>(ctx);
    std::snprintf(buf, size, "%s", h->mods_text);
    return h->mods;
  }
};

// Returns null when the parser rejects the texts or switches co-op off, so callers that vary the
// texts check for null.
coop_node* make_node(Hooks* h, const char* mode = "auto", const char* internet = nullptr, const char* room = nullptr) {
  CoopConfig cfg;
  char msg[256];
  if (coop_cfg_parse_ex(&cfg, mode, nullptr, internet, room, nullptr, msg, sizeof msg) != 1) return nullptr;
  cfg.hook_ctx = h;
  cfg.log = Hooks::log;
  cfg.state = Hooks::state;
  cfg.wait = Hooks::wait;
  cfg.build = Hooks::build_hook;
  cfg.mods = Hooks::mods_hook;
  // h->node is filled in here because the state and wait hooks reach the lock through it; they
  // must not run before this assignment.
  h->node = coop_create(&cfg);
  // A node lives for the process (none is ever destroyed): kept here so leak
  // checks count it as kept.
  static auto* kept = new std::vector<coop_node*>;
  kept->push_back(h->node);
  return h->node;
}

TEST(CoopNode, CreationSetsTheProtocolKeysAndClosedSlots) {
  Hooks lan, net;
  coop_node* a = make_node(&lan);
  coop_node* b = make_node(&net, "auto", "1", "0123-4567-89AB-CDEF");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Internet play chooses the protocol: off gives version 2 with a 16-byte UDP header, on gives
  // version 3 with 24 bytes.
  EXPECT_EQ(a->proto, 2);
  EXPECT_EQ(a->udp_header, 16u);
  EXPECT_EQ(b->proto, 3);
  EXPECT_EQ(b->udp_header, 24u);
  uint8_t key[32], room[16];
  // Node b was given the code with dashes, this call the bare one. Equal keys and room ids show
  // that the spelling of a code does not matter, which two players typing it differently depend
  // on.
  ASSERT_EQ(croom_keys("0123456789ABCDEF", key, room), 0);
  EXPECT_EQ(std::memcmp(b->auth_key, key, 32), 0);
  EXPECT_EQ(std::memcmp(b->relay_room_id, room, 16), 0);
  // Unused descriptors and slots must hold -1, because 0 is a valid descriptor and a valid slot
  // index; a zeroed record would look as if it had something open.
  EXPECT_EQ(a->listen_fd, -1);
  EXPECT_EQ(a->udp_fd, -1);
  for (int fd : a->station_fd) EXPECT_EQ(fd, -1);
  for (int fd : a->candidate_fd) EXPECT_EQ(fd, -1);
  for (int s : a->vsock_slot) EXPECT_EQ(s, -1);
  // The start of the dynamic port range, 49152 to 65535.
  EXPECT_EQ(a->next_vport, 49152);
  EXPECT_EQ(a->ldn_state, 0);
  // Nodes are independent records: several live in one process.
  EXPECT_NE(a, b);
}

TEST(CoopNode, StateHookRunsAfterTheLockIsReleased) {
  Hooks h;
  coop_node* n = make_node(&h);
  ASSERT_NE(n, nullptr);
  cnode_lock(n);
  // Setting the state under the lock just leaves a notification pending; cnode_unlock releases the
  // lock and then runs the hook. A hook that calls back into the node would otherwise block on a
  // lock its own thread holds.
  cldn_set_state(n, 1);
  EXPECT_TRUE(h.states.empty()) << "not told under the lock";
  cnode_unlock(n);
  ASSERT_EQ(h.states, std::vector<int>{1});
  EXPECT_TRUE(h.lock_free_in_state_hook);
  ASSERT_FALSE(h.lines.empty());
  EXPECT_EQ(h.lines.back(), "ldn: state 0 -> 1");

  // No change: no second notification, and setting the same state logs nothing.
  cnode_lock(n);
  // An unlock with nothing pending must not repeat the last notification.
  cnode_unlock(n);
  EXPECT_EQ(h.states.size(), 1u);
  const size_t lines = h.lines.size();
  cnode_lock(n);
  // Storing the state it already has writes no log line but still leaves a notification, so the
  // hook count rises from 1 to 2 while the number of lines stays the same.
  cldn_set_state(n, 1);
  cnode_unlock(n);
  EXPECT_EQ(h.lines.size(), lines);
  EXPECT_EQ(h.states.size(), 2u) << "a state store still notifies";

  cnode_lock(n);
  // A notification is pending when the wait begins, so this covers both duties of cldn_wait: the
  // lock is free while the wait hook runs, and a state hook, whenever it is run, finds it free
  // too.
  cldn_notify(n);
  cldn_wait(n, 1000000);
  EXPECT_EQ(h.waits, 1);
  EXPECT_TRUE(h.lock_free_in_wait_hook);
  // cldn_wait returns with the lock held again, so the caller still owes this unlock.
  cnode_unlock(n);
  EXPECT_TRUE(h.lock_free_in_state_hook);
}

TEST(CoopNode, WaitWithoutAHookSleeps) {
  Hooks h;
  coop_node* n = make_node(&h);
  // Without a wait hook the node has to let the time pass by itself.
  n->cfg.wait = nullptr;
  cnode_lock(n);
  const int64_t t0 = cplat_now_ms();
  // The time is in nanoseconds: 20 * 1000000 is 20 ms. The check below accepts 19, one millisecond
  // of slack for a clock that counts whole milliseconds.
  cldn_wait(n, 20 * 1000000);
  EXPECT_GE(cplat_now_ms() - t0, 19);
  cnode_unlock(n);
}

TEST(CoopNode, LogLinesAreCutAt639Characters) {
  Hooks h;
  coop_node* n = make_node(&h);
  // With the "mp: " prefix the full line would be 1004 characters. What must arrive is the first
  // 639, prefix included, as one line and not split into several.
  const std::string long_text(1000, 'q');
  coop_logf(n, "mp: %s", long_text.c_str());
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0].size(), 639u);
  EXPECT_EQ(h.lines[0].substr(0, 5), "mp: q");
  // Without a log hook the line is dropped quietly; the call must not go through the null pointer.
  n->cfg.log = nullptr;
  coop_logf(n, "silent");
  EXPECT_EQ(h.lines.size(), 1u);
}

TEST(CoopNode, NamesAreCutAndMadePrintable) {
  // A name ends at its first zero byte or at the given length, whichever comes first, so
  // {'A','b',0,'c'} gives "Ab" and four letters with length 3 give three. Control bytes and 0x7F
  // turn into '?', one for one. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names whole.
  struct Case {
    std::vector<uint8_t> bytes;
    size_t length;
    const char* shown;
  } cases[] = {
      {{'A', 'b', 0, 'c'}, 4, "Ab"},
      {{'A', 'b', 'c', 'd'}, 3, "Abc"},
      {{'A', 0x07, 0x7F, 0x1F, 'z'}, 5, "A???z"},
      {{0xC3, 0xA9}, 2, "\xC3\xA9"},
      {{}, 0, ""},
  };
  for (const auto& c : cases) {
    // cldn_name is not told the size of the output, so the caller provides room for the whole name
    // and its terminator.
    char out[16];
    cldn_name(out, c.bytes.data(), c.length);
    EXPECT_STREQ(out, c.shown);
  }
}

TEST(CoopNode, IdentityFollowsTheBuildAndModsHooks) {
  Hooks h;
  coop_node* n = make_node(&h);
  // The first 16 characters must be hex digits; they are stored in lower case and the rest is
  // ignored. Fifteen digits, a 'g' among them or no text at all give an empty identity. The cases
  // run on one node, so the empty results also show that an earlier identity is cleared, and the
  // last case that a good one is taken up again.
  struct Case {
    const char* build;
    const char* stored;
  } builds[] = {{"0123456789ABCDEF-and-more", "0123456789abcdef"},
                {"0123456789abcde", ""},
                {"0123456789abcdeg", ""},
                {nullptr, ""},
                {"fedcba9876543210", "fedcba9876543210"}};
  for (const auto& c : builds) {
    h.build = c.build;
    cldn_ident(n);
    EXPECT_STREQ(n->build, c.stored) << (c.build ? c.build : "(none)");
  }
  EXPECT_TRUE(h.lines.empty()) << "no mods, nothing to say";

  h.mods = 0xABCDEF;
  h.mods_text = "Hard mode";
  cldn_ident(n);
  // The fingerprint is printed as 16 hex digits with leading zeros, so two players can compare
  // their log lines by eye.
  ASSERT_EQ(h.lines.size(), 1u);
  EXPECT_EQ(h.lines[0],
            "compat: gameplay mods active (Hard mode): fingerprint 0000000000abcdef; only players with the same "
            "mods can join");
  // cldn_ident can be called again and again; it logs when something about the active mods has
  // changed.
  cldn_ident(n);
  EXPECT_EQ(h.lines.size(), 1u) << "unchanged: silent";
  // The fingerprint is unchanged here but the description is not, and with mods active that is
  // worth a new line. An empty description is shown as "?".
  h.mods_text = "";
  cldn_ident(n);
  ASSERT_EQ(h.lines.size(), 2u);
  EXPECT_NE(h.lines[1].find("active (?)"), std::string::npos);
  // Going from active to none is logged once, so the log shows when the restriction on who can
  // join ended.
  h.mods = 0;
  cldn_ident(n);
  ASSERT_EQ(h.lines.size(), 3u);
  EXPECT_EQ(h.lines[2], "compat: no gameplay mods active now");
  // With fingerprint 0 there are no mods to report, so a changed description is stored without a
  // line.
  h.mods_text = "only a name";
  cldn_ident(n);
  EXPECT_EQ(h.lines.size(), 3u) << "a description alone changes silently";
  EXPECT_STREQ(n->mods_text, "only a name");
  const std::string long_text(100, 'm');
  h.mods_text = long_text.c_str();
  h.mods = 5;
  cldn_ident(n);
  // 63 characters and the terminator: a description of 100 is cut, not refused.
  EXPECT_EQ(std::strlen(n->mods_text), 63u);

  // Both hooks are taken away after the node had a valid build and fingerprint 5, so the empty
  // results show that old values are reset and not kept.
  n->cfg.build = nullptr;
  n->cfg.mods = nullptr;
  cldn_ident(n);
  EXPECT_STREQ(n->build, "");
  EXPECT_EQ(n->mods_fp, 0u);
}

TEST(CoopNode, MalformedInputIsLoggedSparselyAndVersionsInTheirWords) {
  Hooks h;
  coop_node* n = make_node(&h);
  // The same bad input 300 times over: the first 8 are logged and after that each hundredth, which
  // makes 8 + 3 = 11 lines. A peer that keeps sending rubbish thus cannot flood the log, while the
  // running total in each line still shows how much came.
  for (int i = 0; i < 300; ++i) cmp_log_malformed(n, "a link from", ip(127, 0, 0, 2), 5000, "a short HELLO");
  ASSERT_EQ(h.lines.size(), 11u);  // 1..8, 100, 200, 300
  EXPECT_EQ(h.lines[0], "mp: a link from 127.0.0.2:5000 sent a short HELLO: link closed (1 malformed inputs so far)");
  // Index 8 is the ninth line, the first one after the opening eight, and it already reports the
  // 100th input.
  EXPECT_NE(h.lines[8].find("(100 malformed"), std::string::npos);
  EXPECT_NE(h.lines[10].find("(300 malformed"), std::string::npos);

  h.lines.clear();
  // The flag tells whose view is logged. True is the host speaking of a station, whose link is
  // closed; false is a station speaking of a host, which is hidden from scans. Then come the
  // peer's version and the node's own.
  cmp_log_version(n, true, "station 10.0.0.2:4000", 1, 2);
  // Versions 2 and 3 belong to the same build with internet play off and on, so a mismatch between
  // these two gets advice about that setting. Other pairs, such as 1 against 2 or 4 against 2, get
  // the advice to use the same build.
  cmp_log_version(n, true, "station 10.0.0.2:4000", 2, 3);
  cmp_log_version(n, false, "10.0.0.1:47600", 4, 2);
  cmp_log_version(n, false, "10.0.0.1:47600", 3, 2);
  ASSERT_EQ(h.lines.size(), 4u);
  EXPECT_EQ(h.lines[0],
            "mp: station 10.0.0.2:4000 speaks coop protocol 1, this build 2: closed (both players need the same "
            "build of this app)");
  EXPECT_EQ(h.lines[1],
            "mp: station 10.0.0.2:4000 speaks coop protocol 2, this host 3: closed (internet play must be on for "
            "both players, or off for both)");
  EXPECT_EQ(h.lines[2],
            "mp: host 10.0.0.1:47600 speaks coop protocol 4, this build 2: hidden from scans (both players need "
            "the same build of this app)");
  EXPECT_EQ(h.lines[3],
            "mp: host 10.0.0.1:47600 speaks coop protocol 3, this build 2: hidden from scans (internet play must "
            "be on for both players, or off for both)");
}

}  // namespace
