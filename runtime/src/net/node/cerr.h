// Error numbers the co-op module returns (negated) to the socket service.
// They are the console's BSD numbers, written out: the host's <errno.h>
// differs (Linux's EAGAIN is 11, the console's 35).
#pragma once

namespace zolt::coop {

inline constexpr int kErrBadDescriptor = 9;
inline constexpr int kErrInvalid = 22;
inline constexpr int kErrTooManyOpen = 24;
inline constexpr int kErrWouldBlock = 35;
inline constexpr int kErrNeedAddress = 39;
inline constexpr int kErrMessageSize = 40;
inline constexpr int kErrAddressInUse = 48;
inline constexpr int kErrAddressUnavailable = 49;
inline constexpr int kErrNetworkDown = 50;
inline constexpr int kErrNetworkUnreachable = 51;

}  // namespace zolt::coop
