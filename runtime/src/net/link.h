// Links carry virtual datagrams between the virtual sockets and whatever
// takes them off the machine. One link per process is current: the socket
// stack sends through it and it delivers into the stack's inbound function.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "net/wire.h"

namespace zolt::vnet {

using Receiver = std::function<void(const Datagram&)>;

class Link {
 public:
  Link() = default;
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  virtual ~Link() = default;

  // Own virtual IPv4, 0 when the link has none.
  virtual uint32_t local_ip() const = 0;
  // True when the datagram went out.
  virtual bool send(const Datagram& d) = 0;

  // An empty function removes the receiver.
  void set_receiver(Receiver fn);
  // Runs the receiver with the link's lock held: a receiver must not call
  // set_receiver or deliver on the same link.
  void deliver(const Datagram& d);

 private:
  std::mutex lock_;
  Receiver receiver_;
};

// Becomes current; the old link loses its receiver, the new one gets the
// inbound function. Setting the current link again changes nothing.
void set_current_link(std::shared_ptr<Link> link);
std::shared_ptr<Link> current_link();
// Stored, and installed on the current link if there is one.
void set_inbound(Receiver fn);

// "169.254.1.2" for 0xA9FE0102.
std::string ip_str(uint32_t ip);

}  // namespace zolt::vnet
