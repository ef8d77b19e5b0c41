#include "net/link.h"

#include <cstdio>
#include <utility>

namespace zolt::vnet {

void Link::set_receiver(Receiver fn) {
  std::lock_guard<std::mutex> g(lock_);
  receiver_ = std::move(fn);
}

void Link::deliver(const Datagram& d) {
  std::lock_guard<std::mutex> g(lock_);
  if (receiver_) receiver_(d);
}

namespace {

// The slot's lock comes before any link's lock.
struct CurrentSlot {
  std::mutex lock;
  std::shared_ptr<Link> link;
  Receiver inbound;
};

CurrentSlot& slot() {
  static CurrentSlot* s = new CurrentSlot;  // outlives every static that may still send
  return *s;
}

}  // namespace

void set_current_link(std::shared_ptr<Link> link) {
  CurrentSlot& s = slot();
  std::shared_ptr<Link> old;
  {
    std::lock_guard<std::mutex> g(s.lock);
    if (link == s.link) return;
    if (s.link) s.link->set_receiver({});
    if (link) link->set_receiver(s.inbound);
    old = std::exchange(s.link, std::move(link));
  }
  // The last reference may go here; its destructor takes no slot lock.
  old.reset();
}

std::shared_ptr<Link> current_link() {
  CurrentSlot& s = slot();
  std::lock_guard<std::mutex> g(s.lock);
  return s.link;
}

void set_inbound(Receiver fn) {
  CurrentSlot& s = slot();
  std::lock_guard<std::mutex> g(s.lock);
  s.inbound = std::move(fn);
  if (s.link) s.link->set_receiver(s.inbound);
}

std::string ip_str(uint32_t ip) {
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return text;
}

}  // namespace zolt::vnet
