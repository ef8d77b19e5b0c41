// An in-memory DNS-SD daemon for the discovery tests: one registry of
// services that every node's connection sees, address-lookup answers the
// test chooses per host name, and errors it can inject. Each connection has
// an eventfd the I/O thread polls; any change wakes every connection.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "net/node/cdisc.h"

namespace coopkit {

// The c_ functions only queue operations on their connection; c_process answers them. It collects
// the due answers under mu and delivers them after unlocking. Changes to the services or lookups
// end in wake(), which takes mu itself, so callers must have released it. The fake owns every Conn
// that a backend table points to and must outlive the nodes using it.
class FakeDnsSd {
 public:
  struct Service {
    std::string name;
    uint16_t port;
    std::vector<uint8_t> txt;
    void* owner;  // the registering connection, or null for the test's own
  };

  // 0 means no error. The three _error values are returned by the start call itself; the two
  // _answer values arrive later through the callback, after a start that succeeded. They are
  // atomic because tests set them while node threads read them.
  std::atomic<int> open_error{0}, reg_error{0}, browse_error{0}, reg_answer{0}, browse_answer{0};
  // Counted before the injected error is looked at, so refused attempts count too. The retry tests
  // depend on that.
  std::atomic<int> opens{0}, regs{0}, browses{0};

  // A backend table for one node.
  zolt::coop::CDiscBackend backend() {
    // Each call makes a separate connection with its own operations, while the services are
    // shared. It stays closed until c_open runs.
    auto* c = new Conn;
    c->net = this;
    conns_owned.emplace_back(c);
    return zolt::coop::CDiscBackend{c, c_open, c_close, c_fds, c_process, c_reg, c_browse, c_resolve, c_addr, c_release};
  }

  // The inner block ends the lock before wake(), which locks the same non-recursive mutex and
  // would otherwise deadlock. The null owner keeps the entry out of registered().
  void add(const std::string& name, uint16_t port, const std::vector<uint8_t>& txt) {
    {
      std::lock_guard<std::mutex> g(mu);
      services.push_back({name, port, txt, nullptr});
    }
    wake();
  }
  void remove(const std::string& name) {
    {
      std::lock_guard<std::mutex> g(mu);
      // Drops every service of that name, whoever added it. Browsers hear of it at their next
      // c_process, when the name is missing from the new set.
      services.erase(std::remove_if(services.begin(), services.end(), [&](const Service& s) { return s.name == name; }),
                     services.end());
    }
    wake();
  }
  void answer(const std::string& name, std::vector<uint32_t> addrs) {
    {
      std::lock_guard<std::mutex> g(mu);
      // Stored under the host name that a resolve reports, so "x" becomes "x.local.". A later call
      // replaces the list, but addresses already reported are not withdrawn.
      lookups[host_of(name)] = std::move(addrs);
    }
    wake();
  }
  std::vector<Service> registered() {
    std::lock_guard<std::mutex> g(mu);
    std::vector<Service> out;
    for (const Service& s : services) {
      if (s.owner != nullptr) out.push_back(s);
    }
    return out;
  }
  ~FakeDnsSd() {
    for (auto& c : conns_owned) {
      if (c->efd >= 0) ::close(c->efd);
    }
  }

 private:
  // Its address is the handle the node holds, so operations live behind unique_ptr and stay put
  // when the vector grows. The field answered limits a reply to one; seen and told record what a
  // browse or lookup has already reported.
  struct Op {
    int kind;  // 1 reg, 2 browse, 3 resolve, 4 lookup
    std::string name, host;
    bool answered = false;
    std::set<std::string> seen;
    std::set<uint32_t> told;
  };
  struct Conn {
    FakeDnsSd* net;
    int efd = -1;
    bool open = false;
    std::vector<std::unique_ptr<Op>> ops;
  };

  static std::string host_of(const std::string& name) { return name + ".local."; }

  void wake() {
    std::lock_guard<std::mutex> g(mu);
    for (auto& c : conns_owned) {
      // A connection that was never opened has no eventfd yet, so closed ones are skipped. Several
      // writes before a read simply add up to one wake-up.
      if (c->open) {
        const uint64_t one = 1;
        (void)!::write(c->efd, &one, sizeof one);
      }
    }
  }

  static int c_open(void* ctx) {
    auto* c = static_cast<Conn*>(ctx);
    ++c->net->opens;
    // A refused open returns before anything is created. The eventfd is made once and kept across
    // c_close, so opening again reuses it; the destructor closes it.
    if (const int e = c->net->open_error.load()) return e;
    if (c->efd < 0) c->efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard<std::mutex> g(c->net->mu);
    c->open = true;
    return 0;
  }
  static void c_close(void* ctx) {
    auto* c = static_cast<Conn*>(ctx);
    std::vector<std::unique_ptr<Op>> ops;
    {
      std::lock_guard<std::mutex> g(c->net->mu);
      c->open = false;
      // The operations are moved out under the lock and their services withdrawn after it, because
      // remove() locks mu again. The handles die when this function returns.
      ops.swap(c->ops);
    }
    for (auto& o : ops) {
      if (o->kind == 1) c->net->remove(o->name);
    }
  }
  static int c_fds(void* ctx, int* out, int max) {
    auto* c = static_cast<Conn*>(ctx);
    if (!c->open || max < 1) return 0;
    out[0] = c->efd;
    return 1;
  }
  // Wakes this one connection so that its new operation is processed. It takes no lock, so callers
  // may hold mu, which wake() does not allow.
  static void poke(Conn* c) {
    const uint64_t one = 1;
    (void)!::write(c->efd, &one, sizeof one);
  }
  static int c_reg(void* ctx, const char* name, const char*, uint16_t port, const uint8_t* txt, size_t size,
                   void** op) {
    auto* c = static_cast<Conn*>(ctx);
    ++c->net->regs;
    if (const int e = c->net->reg_error.load()) return e;
    auto o = std::make_unique<Op>();
    o->kind = 1;
    o->name = name;
    *op = o.get();
    {
      std::lock_guard<std::mutex> g(c->net->mu);
      c->net->services.push_back({name, port, std::vector<uint8_t>(txt, txt + size), c});
      c->ops.push_back(std::move(o));
    }
    // Wakes all connections, since the others may have a browse that must report the new service.
    c->net->wake();
    return 0;
  }
  static int c_browse(void* ctx, const char*, void** op) {
    auto* c = static_cast<Conn*>(ctx);
    ++c->net->browses;
    if (const int e = c->net->browse_error.load()) return e;
    auto o = std::make_unique<Op>();
    o->kind = 2;
    *op = o.get();
    std::lock_guard<std::mutex> g(c->net->mu);
    c->ops.push_back(std::move(o));
    poke(c);
    return 0;
  }
  static int c_resolve(void* ctx, const char* name, const char*, const char*, uint32_t, void** op) {
    auto* c = static_cast<Conn*>(ctx);
    auto o = std::make_unique<Op>();
    o->kind = 3;
    o->name = name;
    *op = o.get();
    std::lock_guard<std::mutex> g(c->net->mu);
    c->ops.push_back(std::move(o));
    poke(c);
    return 0;
  }
  static int c_addr(void* ctx, const char* host, uint32_t, void** op) {
    auto* c = static_cast<Conn*>(ctx);
    auto o = std::make_unique<Op>();
    o->kind = 4;
    o->host = host;
    *op = o.get();
    std::lock_guard<std::mutex> g(c->net->mu);
    c->ops.push_back(std::move(o));
    poke(c);
    return 0;
  }
  static void c_release(void* ctx, void* op) {
    auto* c = static_cast<Conn*>(ctx);
    // The name is copied out because erasing destroys the operation, and remove() can only run
    // once mu is released. An unknown handle is ignored.
    std::string removed;
    {
      std::lock_guard<std::mutex> g(c->net->mu);
      for (auto it = c->ops.begin(); it != c->ops.end(); ++it) {
        if (it->get() != op) continue;
        if ((*it)->kind == 1) removed = (*it)->name;
        c->ops.erase(it);
        break;
      }
    }
    if (!removed.empty()) c->net->remove(removed);
  }

  // Answers what is due. Callbacks run without the fake's lock: they may
  // start or release operations.
  static int c_process(void* ctx, zolt::coop::coop_node* node) {
    auto* c = static_cast<Conn*>(ctx);
    // The eventfd is cleared before the lists are read. A change that comes later makes it
    // readable again, so no change is lost between the two.
    uint64_t v = 0;
    (void)!::read(c->efd, &v, sizeof v);
    // Holds copies of the strings and TXT bytes, since services and operations may change once the
    // lock is gone. The op pointer is only passed on as a handle and is not followed here.
    struct Call {
      int kind;
      void* op;
      bool add;
      std::string name, host;
      uint16_t port;
      std::vector<uint8_t> txt;
      uint32_t addr;
      int err;
    };
    std::vector<Call> calls;
    {
      std::lock_guard<std::mutex> g(c->net->mu);
      for (auto& o : c->ops) {
        if (o->kind == 1 && !o->answered) {
          o->answered = true;
          calls.push_back({1, o.get(), true, o->name, "", 0, {}, 0, c->net->reg_answer.load()});
        } else if (o->kind == 2) {
          if (const int e = c->net->browse_answer.load()) {
            if (!o->answered) calls.push_back({2, o.get(), false, "", "", 0, {}, 0, e});
            o->answered = true;
            continue;
          }
          // The difference from the last report becomes the answer: with A and B seen and B and C
          // present now, C is added and A is reported gone.
          std::set<std::string> now;
          for (const Service& s : c->net->services) now.insert(s.name);
          for (const std::string& n : now) {
            if (!o->seen.count(n)) calls.push_back({2, o.get(), true, n, "", 0, {}, 0, 0});
          }
          for (const std::string& n : o->seen) {
            if (!now.count(n)) calls.push_back({2, o.get(), false, n, "", 0, {}, 0, 0});
          }
          o->seen = now;
        } else if (o->kind == 3 && !o->answered) {
          o->answered = true;
          bool got = false;
          for (const Service& s : c->net->services) {
            if (s.name != o->name) continue;
            calls.push_back({3, o.get(), true, s.name, host_of(s.name), s.port, s.txt, 0, 0});
            got = true;
            break;
          }
          // A resolve is answered once, even when it fails. A service that appears later under
          // this name needs a new resolve.
          if (!got) calls.push_back({3, o.get(), false, o->name, "", 0, {}, 0, -65554});
        } else if (o->kind == 4) {
          auto it = c->net->lookups.find(o->host);
          // No answer chosen yet: the lookup stays pending until answer() fills it in and wakes
          // the connection.
          if (it == c->net->lookups.end()) continue;
          for (uint32_t a : it->second) {
            // True only the first time an address is inserted, so a list that changes from 1, 2 to
            // 2, 3 reports just 3.
            if (o->told.insert(a).second) calls.push_back({4, o.get(), true, "", o->host, 0, {}, a, 0});
          }
        }
      }
    }
    for (const Call& k : calls) {
      switch (k.kind) {
        case 1:
          zolt::coop::cdisc_reg_cb(node, k.op, k.err, k.name.c_str());
          break;
        case 2:
          zolt::coop::cdisc_browse_cb(node, k.op, k.err, k.add, k.name.c_str(), zolt::coop::kDiscServiceType,
                                      "local.", 1);
          break;
        case 3:
          zolt::coop::cdisc_resolve_cb(node, k.op, k.err, k.add ? k.host.c_str() : nullptr, k.port, k.txt.data(),
                                       k.txt.size());
          break;
        case 4:
          zolt::coop::cdisc_gai_cb(node, k.op, 0, true, k.addr);
          break;
        default:
          break;
      }
    }
    return 0;
  }

  std::mutex mu;
  std::vector<Service> services;
  std::map<std::string, std::vector<uint32_t>> lookups;
  std::vector<std::unique_ptr<Conn>> conns_owned;
};

}  // namespace coopkit
