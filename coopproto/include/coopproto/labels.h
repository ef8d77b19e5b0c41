// The fixed texts that enter the room-code derivations, proofs and link keys.
// Both ends of every link must use these exact bytes: changing any of them
// (or its length) splits builds into groups that cannot prove the same code,
// so a change here needs a new coop protocol version.
#pragma once

#include <cstddef>
#include <string_view>

namespace coopproto {

inline constexpr std::string_view kRoomKeyDomain = "brenvia-coop-room-v3";
inline constexpr std::string_view kAuthKeyLabel = "auth";
inline constexpr std::string_view kRelayRoomIdLabel = "relay-room-id";
inline constexpr std::string_view kStationProofLabel = "coop station proof";
inline constexpr std::string_view kHostProofLabel = "coop host proof";
inline constexpr std::string_view kTcpHostToStationLabel = "tcp h2s";
inline constexpr std::string_view kTcpStationToHostLabel = "tcp s2h";
inline constexpr std::string_view kUdpHostToStationLabel = "udp h2s";
inline constexpr std::string_view kUdpStationToHostLabel = "udp s2h";

static_assert(kRoomKeyDomain.size() == 20);
static_assert(kAuthKeyLabel.size() == 4);
static_assert(kRelayRoomIdLabel.size() == 13);
static_assert(kStationProofLabel.size() == 18);
static_assert(kHostProofLabel.size() == 15);
static_assert(kTcpHostToStationLabel.size() == 7 && kTcpStationToHostLabel.size() == 7);
static_assert(kUdpHostToStationLabel.size() == 7 && kUdpStationToHostLabel.size() == 7);

}  // namespace coopproto
