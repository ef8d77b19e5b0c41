// The Winsock calls that have no POSIX twin: start-up, two socket controls,
// a select that ignores its first argument, and the list of network
// interfaces. Socket errors are reported through errno.
#pragma once

#include <sys/select.h>
#include <sys/time.h>

#include <cstddef>

#include "win/types.h"

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  char szDescription[257];
  char szSystemStatus[129];
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
};

// The adapter record as GetAdaptersAddresses lays it out (112 bytes).
struct IP_ADAPTER_UNICAST_ADDRESS;
struct IP_ADAPTER_ADDRESSES {
  DWORD Length;
  DWORD IfIndex;
  IP_ADAPTER_ADDRESSES* Next;
  char* AdapterName;
  IP_ADAPTER_UNICAST_ADDRESS* FirstUnicastAddress;
  void* FirstAnycastAddress;
  void* FirstMulticastAddress;
  void* FirstDnsServerAddress;
  wchar_t* DnsSuffix;
  wchar_t* Description;
  wchar_t* FriendlyName;
  BYTE PhysicalAddress[8];
  DWORD PhysicalAddressLength;
  DWORD Flags;
  DWORD Mtu;
  DWORD IfType;
  DWORD OperStatus;
  DWORD Reserved;
};
static_assert(sizeof(IP_ADAPTER_ADDRESSES) == 112);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, FriendlyName) == 72);
static_assert(offsetof(IP_ADAPTER_ADDRESSES, IfType) == 100);

struct SOCKET_ADDRESS {
  struct sockaddr* lpSockaddr;
  int iSockaddrLength;
};

// The unicast record (48 bytes), followed at once by its socket address.
struct IP_ADAPTER_UNICAST_ADDRESS {
  DWORD Length;
  DWORD Flags;
  IP_ADAPTER_UNICAST_ADDRESS* Next;
  SOCKET_ADDRESS Address;
  BYTE OnLinkPrefixLength;
  BYTE Reserved[15];
};
static_assert(sizeof(IP_ADAPTER_UNICAST_ADDRESS) == 48);
static_assert(offsetof(IP_ADAPTER_UNICAST_ADDRESS, OnLinkPrefixLength) == 32);

struct tcp_keepalive {
  ULONG onoff;
  ULONG keepalivetime;
  ULONG keepaliveinterval;
};

constexpr DWORD SIO_KEEPALIVE_VALS = 0x98000004u;
constexpr DWORD SIO_UDP_CONNRESET = 0x9800000Cu;

constexpr DWORD IF_TYPE_OTHER = 1;
constexpr DWORD IF_TYPE_ETHERNET_CSMACD = 6;
constexpr DWORD IF_TYPE_SOFTWARE_LOOPBACK = 24;
constexpr DWORD IfOperStatusUp = 1;
constexpr DWORD IfOperStatusDown = 2;

constexpr ULONG ERROR_BUFFER_OVERFLOW = 111;

extern "C" {
int WSAStartup(WORD version, WSADATA* data);
int WSACleanup();
int WSAIoctl(int socket, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned,
             void* overlapped, void* routine);
// select over the three sets; the first argument is ignored and the
// highest descriptor is found in the sets. The timeout is never changed.
int zwin_ws_select(int count, fd_set* read, fd_set* write, fd_set* error, const timeval* timeout);
ULONG GetAdaptersAddresses(ULONG family, ULONG flags, void* reserved, void* buffer, ULONG* size);
}
