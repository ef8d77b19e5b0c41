// Local wireless emulated on co-op nodes in one process on 127.0.0.1: the
// host's NetworkInfo against the console's layout written out here, the
// admission rules, scan and join between two and three nodes, the loss of
// the host and the operations' argument and state checks.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "ldn_kit.h"
#include "net/node/cdisc.h"

namespace {

using namespace ldnkit;
using Clock = std::chrono::steady_clock;

// FNV-1a in 64 bits: xor the byte in, then multiply, with unsigned overflow wrapping modulo 2^64.
// No bytes at all gives the start value back. The tests compute hashes with this copy, so a change
// to the node's own hashing shows up as a refused JOIN or a differing MAC.
uint64_t fnv(const uint8_t* p, size_t n) {
  uint64_t h = 14695981039346656037ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// Low byte first, whatever the machine's byte order: 0x81 0x01 reads as 385.
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Built on the steady clock, so a wall-clock adjustment during a test cannot upset the time
// bounds. The result is cut to whole milliseconds, which is one reason the lower bounds sit a
// little under the nominal waits.
int64_t ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Puts a node straight into state 2 without its transport, so that the host
// side can be driven by hand with no I/O thread beside it.
void open_ap_without_transport(Peer& p) {
  p.locked([&] {
    cldn_set_state(p.node, 2);
  });
}

// A JOIN as a station sends it.
std::vector<uint8_t> join_bytes(const uint8_t* netid, const SecCfg& sec, uint16_t lcv, const char* build,
                                uint64_t mods, const char* name = "visitor") {
  // Starting from zeros terminates the name and leaves unused bytes defined. The name has bytes 32
  // to 79, so it must stay shorter than 48 bytes or it runs into the version at 80.
  std::vector<uint8_t> j(kJoinSize, 0);
  std::memcpy(j.data(), netid, 32);
  std::memcpy(j.data() + 32, name, std::strlen(name));
  coopkit::put16(j.data() + 80, lcv);
  // The passphrase itself is not put in the message, only the hash of the whole security config.
  // Host and station must therefore hold byte-identical configs: "pw" against "px" is enough to be
  // refused.
  coopkit::put64(j.data() + 82, fnv(sec.data(), sec.size()));
  cwire_ident_write(j.data() + 90, build, mods);
  return j;
}

// Makes link slot i look like a connected station that has not joined yet. The station id is
// uid_seed * 16 + k, so seed 9 gives 0x90 to 0x9F. Links made with the default seed share one id,
// and the tests still expect each of them to be admitted as a separate node.
CLink* fresh_link(Peer& p, int i, uint8_t flavour = 1, uint8_t uid_seed = 9) {
  CLink* l = &p.t()->links[i];
  // The reset has to come before the assignments below, which give the link the state and identity
  // that the JOIN is judged with.
  zolt::coop::mp::link_reset(l, kRoleHost, i, cplat_now_ms());
  l->state = kLinkUp;
  l->flavour = flavour;
  for (int k = 0; k < 16; ++k) l->station_id[k] = static_cast<uint8_t>(uid_seed * 16 + k);
  return l;
}

// Puts every station slot back to its starting state, so that a table row does not inherit node
// ids from the stations admitted by the row before it.
void free_links(Peer& p) {
  for (int i = 0; i < static_cast<int>(kStationLinks); ++i) {
    zolt::coop::mp::link_reset(&p.t()->links[i], kRoleHost, i, cplat_now_ms());
  }
}

// The expected record is built by hand in e and compared byte for byte with the node's. Since e
// starts as zeros, a byte the node writes where the table names nothing also fails the test.
TEST(CoopLdnRecords, HostNetworkInfoMatchesTheConsoleLayout) {
  Peer h("host:0", 3);
  open_ap_without_transport(h);
  const NetCfg cfg = net_config(8, 5, 0x0100ABCD00001234ull, 7, 0);
  const SecCfg sec = security("pw", 1);
  const UserCfg u = user("Host Name");
  // Set before the network exists: the data must be kept by the node and turn up in the record
  // that CreateNetwork builds.
  ASSERT_EQ(coop_ldn_set_advertise(h.node, reinterpret_cast<const uint8_t*>("abc"), 3), 0u);
  ASSERT_EQ(coop_ldn_create_network(h.node, cfg.data(), sec.data(), u.data()), 0u);
  h.locked([&] {
    // Slot 4 is used on purpose. The station is still expected as node 1 below, so node ids must
    // not be derived from the link's index.
    CLink* l = fresh_link(h, 4, 3, 9);
    // Version 5 equals the one given to net_config; a lower or higher one would be refused.
    const auto j = join_bytes(h.t()->ldn.info, sec, 5, "", 0, "visitor");
    ASSERT_EQ(cldn_admit(h.node, l, j.data(), j.size()), 0u) << h.dump();
  });
  const Info got = h.info();

  // The random fields come from the record; everything else from the table.
  Info e{};
  std::memcpy(e.data(), cfg.data(), 16);
  std::memcpy(e.data() + 16, got.data() + 16, 16);
  const uint8_t first = got[16];
  // The subnet's third octet follows from the session id's first byte and stays within 1 to 254.
  // Bytes 0 to 253 add one, so 7 gives 8; 254 and 255 would leave the range and give 1 and 2
  // instead.
  const uint8_t s = first < 254 ? first + 1 : first == 254 ? 1 : 2;
  const uint32_t base = ip4(169, 254, s, 0);
  // Both ids repeat the seeds used above: 3 was passed to Peer for the host and 9 to fresh_link
  // for the station.
  uint8_t host_uid[16], station_uid[16];
  for (int k = 0; k < 16; ++k) host_uid[k] = static_cast<uint8_t>(3 * 16 + k), station_uid[k] = static_cast<uint8_t>(9 * 16 + k);
  const auto hh = static_cast<uint32_t>(fnv(host_uid, 16));
  const auto sh = static_cast<uint32_t>(fnv(station_uid, 16));
  // The leading 2 marks a locally administered unicast MAC. Then come the low three bytes of the
  // hash, the subnet and the host's number 1, which makes the BSSID the same as the MAC in node
  // 0's entry.
  const uint8_t bssid[6] = {2, uint8_t(hh), uint8_t(hh >> 8), uint8_t(hh >> 16), s, 1};
  std::memcpy(e.data() + 32, bssid, 6);
  e[38] = 32;
  // Sixteen bytes as two hex digits each make the 32 characters of the SSID. Every snprintf also
  // writes a terminator that the next one overwrites; the last lands at index 32, so the buffer
  // needs at least 33 bytes.
  char ssid[40];
  for (int i = 0; i < 16; ++i) std::snprintf(ssid + 2 * i, 3, "%02x", got[16 + i]);
  std::memcpy(e.data() + 39, ssid, 32);
  e[72] = 1;  // channel 0 given: at least 1
  e[74] = 3;
  e[75] = 2;
  std::memcpy(e.data() + 80, got.data() + 80, 16);
  e[96] = 1;
  e[102] = 8;
  e[103] = 2;
  // Fills entry n of the node table, 64 bytes each from offset 104: address, MAC at 4, node id at
  // 10, presence at 11, name at 12, then flavour at 45 and version at 46. The name's field is 33
  // bytes with its terminator.
  auto node_entry = [&](int n, uint32_t hash, const char* name, uint8_t flavour) {
    uint8_t* p = e.data() + 104 + 64 * n;
    // The base ends in a zero octet, so the OR acts as an addition: node 0 gets .1 and node 1 gets
    // .2.
    coopkit::put32(p, base | static_cast<uint32_t>(n + 1));
    const uint8_t mac[6] = {2, uint8_t(hash), uint8_t(hash >> 8), uint8_t(hash >> 16), s, uint8_t(n + 1)};
    std::memcpy(p + 4, mac, 6);
    p[10] = static_cast<uint8_t>(n);
    p[11] = 1;
    std::memcpy(p + 12, name, std::strlen(name));
    p[45] = flavour;
    p[46] = 5;
  };
  node_entry(0, hh, "Host Name", 1);
  node_entry(1, sh, "visitor", 3);
  e[618] = 3;
  std::memcpy(e.data() + 620, "abc", 3);
  std::memcpy(e.data() + 1144, got.data() + 1144, 8);
  // Comparing one byte at a time and stopping at the first mismatch names the offset, which can be
  // looked up in the table above.
  for (size_t i = 0; i < e.size(); ++i) ASSERT_EQ(got[i], e[i]) << "first difference at offset " << i;

  char why[96] = "";
  // The check works on a copy because it may rewrite what it is given: it clears absent entries
  // and bytes past the advertise data.
  Info copy = got;
  EXPECT_TRUE(cldn_sane(h.node, copy.data(), why, sizeof why)) << why;

  uint32_t address = 0, mask = 0;
  EXPECT_EQ(coop_ldn_ipv4(h.node, &address, &mask), 0u);
  EXPECT_EQ(address, base | 1);
  EXPECT_EQ(mask, 0xFFFFFF00u);
  uint8_t param[32], config[32];
  ASSERT_EQ(coop_ldn_security_parameter(h.node, param), 0u);
  // The security parameter is joined from two places in the record: the 16 bytes at offset 80
  // first, then the session id from offset 16.
  EXPECT_EQ(std::memcmp(param, got.data() + 80, 16), 0);
  EXPECT_EQ(std::memcmp(param + 16, got.data() + 16, 16), 0);
  ASSERT_EQ(coop_ldn_network_config(h.node, config), 0u);
  // The host hands back the config as the caller passed it. The channel stays 0 here although the
  // record carries 1.
  EXPECT_EQ(std::memcmp(config, cfg.data(), 32), 0);
}

TEST(CoopLdnRecords, SessionIdPicksTheSubnet) {
  const struct {
    uint8_t first;
    unsigned s;
  } cases[] = {{0, 1}, {253, 254}, {254, 1}, {255, 2}, {7, 8}};
  // The mapping is not one to one: first bytes 0 and 254 both land on subnet 1. The cast to int
  // makes a failure print the byte as a number and not as a character.
  for (const auto& c : cases) EXPECT_EQ(cldn_subnet_for(c.first), ip4(169, 254, c.s, 0)) << int(c.first);
}

// One good two-node record is broken in one place per case, and the text must match exactly. That
// pins down which check fires when a change violates more than one rule.
TEST(CoopLdnRecords, EachBrokenFieldFailsTheCheckWithItsText) {
  Peer h("host:0", 3);
  open_ap_without_transport(h);
  const NetCfg cfg = net_config();
  const SecCfg sec = security();
  const UserCfg u = user("host");
  ASSERT_EQ(coop_ldn_create_network(h.node, cfg.data(), sec.data(), u.data()), 0u);
  h.locked([&] {
    CLink* l = fresh_link(h, 0);
    // A station is admitted so that node 1 has an entry the cases can break.
    const auto j = join_bytes(h.t()->ldn.info, sec, 1, "", 0);
    ASSERT_EQ(cldn_admit(h.node, l, j.data(), j.size()), 0u);
  });
  const Info good = h.info();
  const uint32_t host = coopkit::get32(good.data() + 104);
  char hostline[64];
  // The subnet comes from a random session id, so this text is only known at run time. Addresses
  // are stored low byte first, which makes offset 107 the first octet: with subnet 8, setting it
  // to 10 must report 10.254.8.1.
  std::snprintf(hostline, sizeof hostline, "host address 10.%u.%u.%u", (host >> 16) & 255, (host >> 8) & 255,
                host & 255);
  struct Case {
    const char* why;
    std::function<void(uint8_t*)> mutate;
  };
  // Order of the checks matters for some rows. NodeCount 3 with a maximum of 2 also disagrees with
  // the two entries present, but the maximum is reported first. Clearing the host's presence byte
  // leaves its address valid, so that row gets as far as the count of listed nodes.
  const Case cases[] = {
      {"an Ssid of 33 bytes", [](uint8_t* i) { i[38] = 33; }},
      {"NetworkType 1", [](uint8_t* i) { i[75] = 1; }},
      {"NodeCountMax 0", [](uint8_t* i) { i[102] = 0; }},
      {"NodeCountMax 9", [](uint8_t* i) { i[102] = 9; }},
      {"NodeCount 0 of 8", [](uint8_t* i) { i[103] = 0; }},
      {"NodeCount 3 of 2", [](uint8_t* i) { i[102] = 2, i[103] = 3; }},
      {"AdvertiseDataSize 385", [](uint8_t* i) { coopkit::put16(i + 618, 385); }},
      {hostline, [](uint8_t* i) { i[107] = 10; }},
      {"host address 169.254.0.1", [](uint8_t* i) { i[105] = 0; }},
      {"node 1's id or address", [](uint8_t* i) { i[104 + 64 + 10] = 3; }},
      {"node 1's id or address", [](uint8_t* i) { i[104 + 64] ^= 1; }},
      {"node 1's id or address", [](uint8_t* i) { i[104 + 64 + 11] = 2; }},
      {"node 1's name is not terminated", [](uint8_t* i) { std::memset(i + 104 + 64 + 12, 'x', 33); }},
      {"2 nodes listed, NodeCount 3", [](uint8_t* i) { i[103] = 3; }},
      {"1 nodes listed, NodeCount 2", [](uint8_t* i) { i[104 + 11] = 0; }},
  };
  for (const Case& c : cases) {
    // Each case starts from the good record again, so damage from one row cannot hide the next
    // row's check.
    Info bad = good;
    c.mutate(bad.data());
    char why[96] = "";
    EXPECT_FALSE(cldn_sane(h.node, bad.data(), why, sizeof why)) << c.why;
    EXPECT_STREQ(why, c.why);
  }
  // What passes is tidied: an absent entry and the bytes after the
  // advertise data become zeros.
  Info tidy = good;
  // Only entries 0 and 1 are present and no advertise data was set, so both bytes lie in unused
  // space. Equality with the good record then proves that they were cleared and that nothing else
  // was touched.
  tidy[104 + 64 * 5 + 20] = 0x55;
  tidy[620 + 100] = 0x66;
  char why[96] = "";
  ASSERT_TRUE(cldn_sane(h.node, tidy.data(), why, sizeof why)) << why;
  EXPECT_EQ(tidy, good);
}

// Each bit of the game's scan filter tests its own field of a network and
// no other; the caller's mask leaves the bits it takes out unchecked.
TEST(CoopLdnRecords, ScanFilterBitsEachTestTheirField) {
  uint8_t info[1152];
  coopkit::make_info(info, ip4(169, 254, 5, 0), {});
  coopkit::put16(info + 10, 0x0203);  // the scene id
  // A filter that copies every field of the network, then one that differs
  // in every field.
  std::vector<uint8_t> same(96, 0), other(96, 0);
  // The filter is not laid out like the record. Its first 32 bytes match, but the network type is
  // a 32-bit mask at 32, which moves the BSSID to 36 and the SSID length to 42. The word that
  // selects the tests sits at 92.
  std::memcpy(same.data(), info, 32);
  coopkit::put32(same.data() + 32, info[75]);
  std::memcpy(same.data() + 36, info + 32, 6);
  same[42] = info[38];
  std::memcpy(same.data() + 43, info + 39, 33);
  // XOR with a nonzero constant changes every byte. The loop stops at 92 to leave the selecting
  // word out.
  for (size_t i = 0; i < 92; ++i) other[i] = static_cast<uint8_t>(same[i] ^ 0x5A);
  // The type is tested for shared bits and not for equality, so a merely different value could
  // still pass. The complement has no bit in common with the type, whatever it is.
  coopkit::put32(other.data() + 32, ~uint32_t{info[75]});
  struct Case {
    const char* name;
    uint32_t bit;
    size_t at, size;  // the filter's bytes that bit reads
  };
  const Case cases[] = {
      {"local communication id", 1, 0, 8}, {"session id", 2, 16, 16}, {"network type", 4, 32, 4},
      {"BSSID", 8, 36, 6},                 {"SSID", 16, 42, 34},      {"scene id", 32, 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> f = same;
    coopkit::put32(f.data() + 92, c.bit);
    EXPECT_TRUE(zolt::coop::scan_filter_passes(info, f.data()));
    // Every other field differs: only this bit's field is read.
    std::vector<uint8_t> g = other;
    // Only this field agrees and all others differ, so a pass means the others were not read. The
    // filter f below is the opposite: only this field is wrong, so its failure means the field is
    // read.
    std::memcpy(g.data() + c.at, same.data() + c.at, c.size);
    coopkit::put32(g.data() + 92, c.bit);
    EXPECT_TRUE(zolt::coop::scan_filter_passes(info, g.data())) << "another field was read";
    std::memcpy(f.data() + c.at, other.data() + c.at, c.size);
    EXPECT_FALSE(zolt::coop::scan_filter_passes(info, f.data()));
    EXPECT_TRUE(zolt::coop::scan_filter_passes(info, f.data(), ~c.bit)) << "taken out of the mask";
  }
  // SSID: a shorter length fails, and only the first length bytes count.
  std::vector<uint8_t> f = same;
  coopkit::put32(f.data() + 92, 16);
  // The characters still agree up to the shorter length, so a comparison by prefix alone would
  // wrongly pass.
  f[42] = static_cast<uint8_t>(info[38] - 1);
  EXPECT_FALSE(zolt::coop::scan_filter_passes(info, f.data()));
  f[42] = info[38];
  f[43 + info[38]] ^= 1;  // the terminator, past the length
  EXPECT_TRUE(zolt::coop::scan_filter_passes(info, f.data()));
  // Network type: any shared bit of the mask will do.
  f = same;
  coopkit::put32(f.data() + 92, 4);
  // The mask holds the network's type bit among seven others, and one match is enough.
  coopkit::put32(f.data() + 32, 0xFFu);
  EXPECT_TRUE(zolt::coop::scan_filter_passes(info, f.data()));
  coopkit::put32(other.data() + 92, 0);
  EXPECT_TRUE(zolt::coop::scan_filter_passes(info, other.data())) << "no bit, no test";
}

// Each row sends one JOIN to a newly created network and checks the result code, the link and the
// record. Passphrase, policy, build and mods all answer 0x86CB, so the build and mods rows also
// check the log line that tells them apart.
TEST(CoopLdnAdmission, JoinsAreTestedInOrder) {
  Peer h("host:0", 3);
  open_ap_without_transport(h);
  const SecCfg sec = security("pw");
  struct Case {
    const char* name;
    uint8_t max;
    uint8_t policy;
    const char* host_build;  // null keeps the node's
    uint64_t host_mods;
    bool other_network;
    const char* pass;
    // The network is created with version 1, so 0 is the lower version and 2 the higher.
    uint16_t lcv;
    const char* build;
    uint64_t mods;
    // Stations let in before the JOIN under test. The host counts towards the maximum too: with
    // max 8, six earlier stations leave one place and seven leave none.
    int admitted_before;
    uint32_t want;
    const char* line;
  };
  const Case cases[] = {
      {"another network id", 8, 0, nullptr, 0, true, "pw", 1, "", 0, 0, 0x82CB, nullptr},
      {"another passphrase", 8, 0, nullptr, 0, false, "px", 1, "", 0, 0, 0x86CB, nullptr},
      {"policy 1 refuses all", 8, 1, nullptr, 0, false, "pw", 1, "", 0, 0, 0x86CB, nullptr},
      {"policy 2 admits", 8, 2, nullptr, 0, false, "pw", 1, "", 0, 0, 0, nullptr},
      {"a lower version", 8, 0, nullptr, 0, false, "pw", 0, "", 0, 0, 0xE2CB, nullptr},
      {"a higher version", 8, 0, nullptr, 0, false, "pw", 2, "", 0, 0, 0xE4CB, nullptr},
      {"both builds set and differing", 8, 0, "0123456789abcdef", 0, false, "pw", 1, "fedcba9876543210", 0, 0,
       0x86CB, "compat: a station runs another game build (fedcba9876543210; this host 0123456789abcdef)"},
      {"the same build", 8, 0, "0123456789abcdef", 0, false, "pw", 1, "0123456789abcdef", 0, 0, 0, nullptr},
      {"an empty host build admits any", 8, 0, "", 0, false, "pw", 1, "fedcba9876543210", 0, 0, 0, nullptr},
      {"mods differ", 8, 0, nullptr, 0x1234, false, "pw", 1, "", 0x99, 0, 0x86CB,
       "compat: a station's mods or cheats differ (fingerprint 0000000000000099; this host 0000000000001234)"},
      {"max 2 admits one", 2, 0, nullptr, 0, false, "pw", 1, "", 0, 0, 0, nullptr},
      {"max 2 refuses the second", 2, 0, nullptr, 0, false, "pw", 1, "", 0, 1, 0x120CB, nullptr},
      {"max 8 admits a seventh", 8, 0, nullptr, 0, false, "pw", 1, "", 0, 6, 0, nullptr},
      {"max 8 refuses an eighth", 8, 0, nullptr, 0, false, "pw", 1, "", 0, 7, 0x120CB, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous row left the node hosting. Destroying that network returns it to state 2, from
    // which the next one is created; the first row is in state 2 already.
    if (coop_ldn_state(h.node) == 3) {
      ASSERT_EQ(coop_ldn_destroy_network(h.node), 0u);
    }
    h.locked([&] { free_links(h); });
    ASSERT_EQ(coop_ldn_set_accept_policy(h.node, c.policy), 0u);
    const NetCfg cfg = net_config(c.max, 1);
    const UserCfg u = user("host");
    ASSERT_EQ(coop_ldn_create_network(h.node, cfg.data(), sec.data(), u.data()), 0u);
    h.locked([&] {
      // One node serves the whole table, so a build set here lasts into later rows whose
      // host_build is null. The rows after the empty host build rely on it staying empty. The mods
      // fingerprint, by contrast, is written for every row.
      if (c.host_build != nullptr) std::snprintf(h.node->build, sizeof h.node->build, "%s", c.host_build);
      h.node->mods_fp = c.host_mods;
      for (int k = 0; k < c.admitted_before; ++k) {
        // The earlier stations carry the host's own mods fingerprint and the right passphrase, so
        // that only the JOIN under test can be refused.
        const auto j = join_bytes(h.t()->ldn.info, sec, 1, "", c.host_mods);
        ASSERT_EQ(cldn_admit(h.node, fresh_link(h, k), j.data(), j.size()), 0u) << k;
      }
      uint8_t netid[32];
      std::memcpy(netid, h.t()->ldn.info, 32);
      // Byte 20 lies in the session id, so the local communication id still matches and the JOIN
      // fails on the session alone.
      if (c.other_network) netid[20] ^= 0xFF;
      const auto j = join_bytes(netid, security(c.pass), c.lcv, c.build, c.mods);
      CLink* l = fresh_link(h, c.admitted_before);
      // Read after the earlier admissions, so that any change seen below comes from this JOIN.
      const uint64_t version = h.t()->ldn.info_version;
      EXPECT_EQ(cldn_admit(h.node, l, j.data(), j.size()), c.want);
      if (c.want == 0) {
        // The host is node 0 and stations count from 1. With six admitted before, the new one is
        // node 7 and NodeCount becomes 8.
        EXPECT_EQ(l->node_id, c.admitted_before + 1);
        EXPECT_NE(l->udp_token, 0u);
        EXPECT_EQ(h.t()->ldn.info[103], c.admitted_before + 2);
        EXPECT_GT(h.t()->ldn.info_version, version);
      } else {
        EXPECT_EQ(l->node_id, -1);
        EXPECT_EQ(h.t()->ldn.info_version, version) << "a refusal leaves the record";
      }
    });
    if (c.line != nullptr) {
      EXPECT_EQ(h.count(c.line), 1) << h.dump();
    }
  }
}

// Slots 0 to 2 hold nodes 1 to 3. With node 2 gone, the next station must fill the gap and get 2,
// not continue with 4, even though it arrives on slot 5.
TEST(CoopLdnAdmission, AFreedNodeIdIsTheNextOneGiven) {
  Peer h("host:0", 3);
  open_ap_without_transport(h);
  const SecCfg sec = security();
  const NetCfg cfg = net_config(8, 1);
  const UserCfg u = user("host");
  ASSERT_EQ(coop_ldn_create_network(h.node, cfg.data(), sec.data(), u.data()), 0u);
  h.locked([&] {
    for (int k = 0; k < 3; ++k) {
      const auto j = join_bytes(h.t()->ldn.info, sec, 1, "", 0);
      ASSERT_EQ(cldn_admit(h.node, fresh_link(h, k), j.data(), j.size()), 0u);
    }
    cmp_host_drop(h.node, &h.t()->links[1]);  // node 2 leaves
    EXPECT_EQ(h.t()->ldn.info[103], 3);
    EXPECT_EQ(h.t()->ldn.info[104 + 64 * 2 + 11], 0) << "its entry is cleared";
    const auto j = join_bytes(h.t()->ldn.info, sec, 1, "", 0);
    CLink* l = fresh_link(h, 5);
    ASSERT_EQ(cldn_admit(h.node, l, j.data(), j.size()), 0u);
    EXPECT_EQ(l->node_id, 2);
  });
}

TEST(CoopLdnOps, ArgumentsAndStatesAreChecked) {
  Peer h("host:0", 3);
  const NetCfg cfg = net_config();
  const SecCfg sec = security();
  const UserCfg u = user("host");
  // One byte more than the 384 that advertise data may have, so the same buffer serves for both
  // sides of the limit.
  uint8_t big[385] = {};
  Info info{};
  // The nonzero start values show that a refused call still clears its outputs, and does not just
  // leave them alone.
  uint32_t a = 1, m = 1;
  int found = 5;
  // State 0: everything but Initialize, Finalize and the readers of state
  // is refused; the argument checks come first.
  EXPECT_EQ(coop_ldn_set_advertise(h.node, big, 385), 0xC0CBu);
  EXPECT_EQ(coop_ldn_set_accept_policy(h.node, 4), 0xC0CBu);
  EXPECT_EQ(coop_ldn_set_advertise(h.node, big, 384), 0x40CBu);
  EXPECT_EQ(coop_ldn_open_ap(h.node), 0x40CBu);
  EXPECT_EQ(coop_ldn_open_station(h.node), 0x40CBu);
  EXPECT_EQ(coop_ldn_create_network(h.node, cfg.data(), sec.data(), u.data()), 0x40CBu);
  EXPECT_EQ(coop_ldn_scan(h.node, info.data(), &found, 1, nullptr), 0x40CBu);
  EXPECT_EQ(found, 0);
  EXPECT_EQ(coop_ldn_network_info(h.node, info.data()), 0x40CBu);
  EXPECT_EQ(coop_ldn_ipv4(h.node, &a, &m), 0x40CBu);
  EXPECT_EQ(a | m, 0u);
  EXPECT_EQ(coop_ldn_disconnect(h.node), 0x40CBu);
  EXPECT_EQ(coop_ldn_finalize(h.node), 0u);

  ASSERT_EQ(coop_ldn_initialize(h.node), 0u);
  EXPECT_EQ(coop_ldn_initialize(h.node), 0u) << "a second Initialize";
  EXPECT_EQ(h.state(), 1);
  ASSERT_EQ(coop_ldn_open_ap(h.node), 0u);
  EXPECT_EQ(coop_ldn_scan(h.node, info.data(), &found, 1, nullptr), 0u);
  EXPECT_EQ(found, 0) << "Scan in state 2";
  // The valid range is 1 to 8. A refused CreateNetwork must leave the access point open, because
  // the valid call below goes on from state 2.
  for (uint8_t max : {0, 9}) {
    const NetCfg bad = net_config(max);
    EXPECT_EQ(coop_ldn_create_network(h.node, bad.data(), sec.data(), u.data()), 0xC0CBu) << int(max);
    EXPECT_EQ(h.state(), 2);
  }
  ASSERT_EQ(coop_ldn_create_network(h.node, cfg.data(), sec.data(), u.data()), 0u);
  EXPECT_EQ(coop_ldn_scan(h.node, info.data(), &found, 1, nullptr), 0u);
  EXPECT_EQ(found, 0) << "Scan in state 3";
  // An address that no station holds counts as success and leaves the record unchanged.
  EXPECT_EQ(coop_ldn_reject(h.node, ip4(169, 254, 9, 9)), 0u) << "nobody has that address";
  EXPECT_EQ(h.info()[103], 1);
  EXPECT_EQ(coop_ldn_open_station(h.node), 0x40CBu);
  // Called while hosting: the access point can be closed without destroying the network first, and
  // the node goes straight from state 3 to 1.
  EXPECT_EQ(coop_ldn_close_ap(h.node), 0u);
  EXPECT_EQ(h.state(), 1);
  EXPECT_EQ(coop_ldn_network_info(h.node, info.data()), 0x40CBu) << "the network went with the access point";

  // A node in host mode has no host to ask.
  ASSERT_EQ(coop_ldn_open_station(h.node), 0u);
  const auto start = Clock::now();
  found = 5;
  EXPECT_EQ(coop_ldn_scan(h.node, info.data(), &found, 1, nullptr), 0u);
  EXPECT_EQ(found, 0) << "Scan in host mode";
  // The bound is far below the time a scan spends waiting for answers, so the call must return
  // without waiting.
  EXPECT_LT(ms_since(start), 200);
  EXPECT_EQ(coop_ldn_finalize(h.node), 0u);
  EXPECT_EQ(h.state(), 0);
  EXPECT_EQ(h.lock_held_in_state_hook.load(), 0) << "the state hook runs without the node lock";
  // Without this the zero above would also hold if the hook had never run.
  EXPECT_GT(h.state_calls.load(), 0);
}

// Two nodes: the station scans the host's network, joins it, reads the same
// record, and is sent back to state 4 with reason 3 when the network ends.
TEST(CoopLdnNodes, TwoNodesScanJoinAndDestroy) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  // Port 0 lets the system pick a port, so the host has to be up before its listen port can be
  // read and handed to the station.
  Peer s(join_mode(h.listen_port()), 2);
  ASSERT_EQ(s.station(), 0u);
  Info scanned{};
  ASSERT_EQ(s.scan_for(&scanned), 1) << s.dump();
  EXPECT_EQ(std::memcmp(scanned.data(), h.info().data(), 32), 0);
  const UserCfg u = user("station");
  const SecCfg sec = security();
  ASSERT_EQ(coop_ldn_connect(s.node, scanned.data(), sec.data(), u.data(), 1), 0u) << s.dump() << h.dump();
  EXPECT_EQ(s.state(), 5);
  EXPECT_TRUE(s.logged("ldn: Connect (LocalCommunicationVersion 1) -> 0, joined"));
  uint32_t a = 0, m = 0;
  ASSERT_EQ(coop_ldn_ipv4(s.node, &a, &m), 0u);
  const uint32_t base = coopkit::get32(scanned.data() + 104) & 0xFFFFFF00u;
  // The host has .1, so the first station, node 1, gets .2 in the same subnet.
  EXPECT_EQ(a, base | 2);
  EXPECT_TRUE(eventually([&] { return h.info()[103] == 2; })) << "the host lists the station";
  EXPECT_TRUE(eventually([&] { return s.info()[103] == 2; }));
  // Eight bytes take in the terminator, so a longer name that begins the same way would fail.
  EXPECT_EQ(std::memcmp(s.info().data() + 104 + 64 + 12, "station", 8), 0);
  uint8_t config[32];
  // The station was never given a network config, so these values have to come from the record it
  // received.
  ASSERT_EQ(coop_ldn_network_config(s.node, config), 0u);
  const NetCfg want = net_config();
  EXPECT_EQ(std::memcmp(config, want.data(), 16), 0);
  EXPECT_EQ(config[18], 8);
  EXPECT_EQ(coopkit::get32(config + 16) & 0xFFFF, 6u);
  EXPECT_EQ(config[20], 1);

  ASSERT_EQ(coop_ldn_destroy_network(h.node), 0u);
  EXPECT_EQ(h.state(), 2);
  ASSERT_TRUE(eventually([&] { return s.state() == 4; })) << s.dump();
  EXPECT_EQ(coop_ldn_disconnect_reason(s.node), 3u);
  EXPECT_EQ(coop_ldn_network_info(s.node, scanned.data()), 0x40CBu);
  EXPECT_TRUE(s.logged("ldn: left the network (disconnect reason 3)"));
}

// The scan line tells changes only: a first scan that finds nothing, and a
// scan that finds what the last logged one found, say nothing.
TEST(CoopLdnNodes, TheScanLineIsLoggedWhenItsCountsChange) {
  Peer lone("join:127.0.0.1:1", 3);
  ASSERT_EQ(lone.station(), 0u);
  EXPECT_EQ(lone.scan_for(nullptr, 2), 0);
  EXPECT_EQ(lone.count("ldn: Scan:"), 0) << lone.dump();

  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  Peer s(join_mode(h.listen_port()), 2);
  ASSERT_EQ(s.station(), 0u);
  ASSERT_EQ(s.scan_for(nullptr), 1) << s.dump();
  EXPECT_EQ(s.scan_for(nullptr, 1), 1);
  EXPECT_EQ(s.count("ldn: Scan: 1 network(s) found, 1 host(s) asked"), 1) << s.dump();
  ASSERT_EQ(coop_ldn_destroy_network(h.node), 0u);
  // The station may need several scans before the network is gone. Once it is, further empty scans
  // must add no line, which the count of exactly one checks.
  ASSERT_TRUE(eventually([&] { return s.scan_for(nullptr, 1) == 0; }));
  EXPECT_EQ(s.count("ldn: Scan: 0 network(s) found"), 1) << s.dump();
}

// Reject kicks the station that holds the address (reason 5) and drops its
// link; the host lists it no more.
TEST(CoopLdnNodes, RejectKicksTheStationWithReason5) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  Peer s(join_mode(h.listen_port()), 2);
  ASSERT_EQ(s.station(), 0u);
  ASSERT_EQ(s.join(), 0u) << s.dump() << h.dump();
  ASSERT_TRUE(eventually([&] { return h.info()[103] == 2; }));
  uint32_t a = 0, m = 0;
  ASSERT_EQ(coop_ldn_ipv4(s.node, &a, &m), 0u);
  ASSERT_EQ(coop_ldn_reject(h.node, a), 0u);
  EXPECT_TRUE(h.logged("ldn: Reject " + std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                       std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + " (node 1)"));
  ASSERT_TRUE(eventually([&] { return s.state() == 4; })) << s.dump();
  EXPECT_EQ(coop_ldn_disconnect_reason(s.node), 5u);
  EXPECT_EQ(h.info()[103], 1) << "the link is dropped at once";
  EXPECT_EQ(coopkit::get32(h.info().data() + 104 + 64), 0u) << "node 1's entry is empty again";
  EXPECT_EQ(h.state(), 3);
}

// While hosting, new advertise data and a new accept policy reach every
// admitted station's NetworkInfo.
TEST(CoopLdnNodes, AdvertiseDataAndAcceptPolicyWhileHostingReachTheStations) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  Peer s(join_mode(h.listen_port()), 2);
  ASSERT_EQ(s.station(), 0u);
  ASSERT_EQ(s.join(), 0u) << s.dump() << h.dump();
  ASSERT_EQ(coop_ldn_set_advertise(h.node, reinterpret_cast<const uint8_t*>("xyz"), 3), 0u);
  // The host's own record changes before the call returns; the station's copy follows over the
  // link, hence the polling below.
  EXPECT_EQ(u16_at(h.info().data() + 618), 3u);
  ASSERT_TRUE(eventually([&] {
    // One snapshot serves both tests, so the size and the data are taken from the same version of
    // the record.
    const Info i = s.info();
    return u16_at(i.data() + 618) == 3 && std::memcmp(i.data() + 620, "xyz", 3) == 0;
  })) << s.dump();
  ASSERT_EQ(coop_ldn_set_accept_policy(h.node, 1), 0u);
  EXPECT_EQ(h.info()[98], 1);
  ASSERT_TRUE(eventually([&] { return s.info()[98] == 1; })) << s.dump();
  EXPECT_EQ(s.state(), 5) << "an admitted station stays";
  Peer late(join_mode(h.listen_port()), 3);
  ASSERT_EQ(late.station(), 0u);
  EXPECT_EQ(late.join(), 0x86CBu) << "policy 1 refuses the next JOIN";
}

TEST(CoopLdnNodes, AWrongPassphraseIsRefusedByTheHost) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(net_config(), security("right")), 0u);
  Peer s(join_mode(h.listen_port()), 2);
  ASSERT_EQ(s.station(), 0u);
  EXPECT_EQ(s.join(security("wrong")), 0x86CBu);
  // After a refusal the station is back in state 4 and can try again without reopening. The next
  // attempt has the right passphrase but version 3 against the host's 1, so it now fails as a
  // higher version.
  EXPECT_EQ(s.state(), 4);
  EXPECT_EQ(s.join(security("right"), "station", 3), 0xE4CBu);
}

// Three nodes: the second station gets node id 2; a leave frees id 1 for
// the next station; losing the host sends both stations to state 4.
TEST(CoopLdnNodes, ThreeNodesAndTheLossOfTheHost) {
  Peer h("host:0", 1);
  ASSERT_EQ(h.host(), 0u);
  const uint16_t port = h.listen_port();
  // The stations join one after the other and not in parallel, which fixes their ids: a is node 1
  // and b is node 2, with address .3.
  Peer a(join_mode(port), 2), b(join_mode(port), 3);
  ASSERT_EQ(a.station(), 0u);
  ASSERT_EQ(a.join(), 0u) << a.dump();
  ASSERT_EQ(b.station(), 0u);
  ASSERT_EQ(b.join(), 0u) << b.dump();
  uint32_t addr = 0, mask = 0;
  ASSERT_EQ(coop_ldn_ipv4(b.node, &addr, &mask), 0u);
  EXPECT_EQ(addr & 255, 3u);
  EXPECT_TRUE(eventually([&] { return h.info()[103] == 3; }));
  EXPECT_TRUE(eventually([&] { return a.info()[103] == 3; })) << "the first station hears of the second";

  ASSERT_EQ(coop_ldn_disconnect(a.node), 0u);
  EXPECT_EQ(a.state(), 4);
  EXPECT_EQ(coop_ldn_disconnect_reason(a.node), 1u);
  // The host must have freed id 1 before a joins again. Otherwise the lowest free id would be 3
  // and the address would end in .4.
  EXPECT_TRUE(eventually([&] { return h.info()[103] == 2; }));
  ASSERT_EQ(a.join(), 0u) << a.dump();
  ASSERT_EQ(coop_ldn_ipv4(a.node, &addr, &mask), 0u);
  EXPECT_EQ(addr & 255, 2u) << "the lowest free id again";

  h.stop();  // the host's process goes: its links drop without a KICK
  EXPECT_TRUE(eventually([&] { return a.state() == 4 && b.state() == 4; })) << a.dump();
  EXPECT_NE(coop_ldn_disconnect_reason(a.node), 0u);
  EXPECT_TRUE(a.logged("ldn: left the network (disconnect reason"));
  EXPECT_EQ(coop_ldn_ipv4(a.node, &addr, &mask), 0x40CBu);
}

TEST(CoopLdnNodes, ConnectWithoutAnAnswer) {
  uint8_t hosted[1152];
  coopkit::make_info(hosted, ip4(169, 254, 5, 0), {});
  // This host answers scans with the prepared record but leaves every JOIN unanswered, so Connect
  // has to run into its own time limit.
  SilentHost quiet(hosted);
  Peer s(join_mode(quiet.port()), 2);
  ASSERT_EQ(s.station(), 0u);
  Info info{};
  ASSERT_EQ(s.scan_for(&info), 1) << s.dump();

  Info unknown = info;
  unknown[20] ^= 0xFF;
  const SecCfg sec = security();
  const UserCfg u = user("station");
  EXPECT_EQ(coop_ldn_connect(s.node, unknown.data(), sec.data(), u.data(), 1), 0x82CBu);
  EXPECT_TRUE(s.logged("ldn: Connect: no known host has that network"));

  auto start = Clock::now();
  EXPECT_EQ(coop_ldn_connect(s.node, info.data(), sec.data(), u.data(), 1), 0x84CBu);
  // Connect gives up after about four seconds; the margins allow for rounding below and a loaded
  // machine above.
  EXPECT_GE(ms_since(start), 3900);
  EXPECT_LT(ms_since(start), 6000);
  // A single JOIN in total: the unknown network was refused without sending one, and the wait does
  // not repeat it.
  EXPECT_EQ(quiet.joins.load(), 1);
  EXPECT_EQ(s.state(), 4);

  // Finalize from another thread ends a waiting Connect at its next step.
  uint32_t result = 0;
  start = Clock::now();
  std::thread game([&] { result = coop_ldn_connect(s.node, info.data(), sec.data(), u.data(), 1); });
  // The second JOIN shows that Connect has reached its wait, so Finalize interrupts it there and
  // does not run ahead of it.
  ASSERT_TRUE(eventually([&] { return quiet.joins.load() == 2; }));
  EXPECT_EQ(coop_ldn_finalize(s.node), 0u);
  game.join();
  // Well under the four-second limit, so it was Finalize that ended the call. The code differs as
  // well: 0x82CB here, 0x84CB when time runs out.
  EXPECT_LT(ms_since(start), 2500);
  EXPECT_EQ(result, 0x82CBu);
  EXPECT_EQ(s.state(), 0);
}

// Internet play: the link proves the room code before anything else; a
// station with another code never sees the network.
TEST(CoopLdnNodes, InternetPlayWithTheRoomCode) {
  Peer h("host:0", 1, true, coopkit::kCode);
  ASSERT_EQ(h.host(), 0u) << h.dump();
  const uint16_t port = h.listen_port();
  Peer s(join_mode(port), 2, true, coopkit::kCode);
  ASSERT_EQ(s.station(), 0u);
  ASSERT_EQ(s.join(), 0u) << s.dump() << h.dump();
  EXPECT_EQ(s.state(), 5);
  EXPECT_TRUE(eventually([&] { return h.info()[103] == 2; }));

  Peer wrong(join_mode(port), 3, true, "FEDCBA9876543210");
  ASSERT_EQ(wrong.station(), 0u);
  EXPECT_EQ(wrong.scan_for(nullptr, 3), 0);
  // Taken directly from the host, since this station's scans find nothing. Even with a genuine
  // network id its Connect must fail.
  const Info hosted = h.info();
  const SecCfg sec = security();
  const UserCfg u = user("intruder");
  EXPECT_EQ(coop_ldn_connect(wrong.node, hosted.data(), sec.data(), u.data(), 1), 0x82CBu);
  EXPECT_TRUE(h.logged("did not prove the room code")) << h.dump();
  EXPECT_EQ(h.info()[103], 2) << "the network is as it was";
}

// In auto mode a station role begins with OpenStation (or the first Scan):
// the scan waits out the DNS-SD window, and opening an access point drops
// the role.
TEST(CoopLdnNodes, AutoModeStationRoleAndTheDiscoveryWindow) {
  Peer p("auto:47931", 4);
  cdisc_set_backend(p.node, nullptr);  // no DNS-SD daemon: nothing leaves the machine
  ASSERT_EQ(p.station(), 0u);
  EXPECT_TRUE(p.locked([&] { return p.t()->ldn.station_role; }));
  Info buf{};
  int found = 7;
  // The clock starts after OpenStation, when part of the window has already passed, which is why
  // the bound below is 1300 and not 1500.
  const auto start = Clock::now();
  ASSERT_EQ(coop_ldn_scan(p.node, buf.data(), &found, 1, nullptr), 0u);
  EXPECT_EQ(found, 0);
  EXPECT_GE(ms_since(start), 1300) << "the window runs 1500 ms from OpenStation";
  EXPECT_LT(ms_since(start), 3500);
  const auto again = Clock::now();
  ASSERT_EQ(coop_ldn_scan(p.node, buf.data(), &found, 1, nullptr), 0u);
  EXPECT_LT(ms_since(again), 1000) << "once the window is over a scan takes its own deadline";
  ASSERT_EQ(coop_ldn_close_station(p.node), 0u);
  EXPECT_TRUE(p.locked([&] { return p.t()->ldn.station_role; })) << "CloseStation keeps the role";
  ASSERT_EQ(coop_ldn_open_ap(p.node), 0u);
  EXPECT_FALSE(p.locked([&] { return p.t()->ldn.station_role; }));
}

}  // namespace
