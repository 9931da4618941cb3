// The allowed-IPs table: prefixes owned by peers, looked up by longest prefix. Outbound packets
// are routed to the owner of their destination; inbound packets must come from a source their
// peer owns. A binary trie per address family; not synchronised (the device guards it).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "wireguard/ip.h"

namespace velmor::wireguard {

template <class Owner>  // a pointer-like value, compared by ==, "empty" when false
class AllowedIps {
 public:
  // Gives `prefix` to `owner`, taking it from any previous owner.
  void Insert(const Prefix& prefix, Owner owner) {
    Node* n = Root(prefix.addr.v6);
    for (int i = 0; i < prefix.bits; ++i) {
      auto& child = n->child[Bit(prefix.addr, i)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    n->owner = std::move(owner);
  }

  // The owner of the longest prefix containing `addr`, or an empty Owner.
  Owner Lookup(const IpAddr& addr) const {
    const Node* n = addr.v6 ? &v6_ : &v4_;
    Owner best = n->owner;
    for (int i = 0; i < addr.BitLen() && n != nullptr; ++i) {
      n = n->child[Bit(addr, i)].get();
      if (n != nullptr && n->owner) best = n->owner;
    }
    return best;
  }

  void RemoveByOwner(const Owner& owner) {
    Prune(v4_, owner);
    Prune(v6_, owner);
  }

  // The prefixes of `owner`, IPv4 first, each family in address order.
  std::vector<Prefix> EntriesFor(const Owner& owner) const {
    std::vector<Prefix> out;
    Prefix path;
    Collect(v4_, owner, path, out);
    path = Prefix{};
    path.addr.v6 = true;
    Collect(v6_, owner, path, out);
    return out;
  }

 private:
  struct Node {
    std::array<std::unique_ptr<Node>, 2> child;
    Owner owner{};
  };

  static int Bit(const IpAddr& a, int i) { return (a.bytes[i / 8] >> (7 - i % 8)) & 1; }
  Node* Root(bool v6) { return v6 ? &v6_ : &v4_; }

  // Clears `owner` below `n`; true when `n` became useless.
  static bool Prune(Node& n, const Owner& owner) {
    if (n.owner && n.owner == owner) n.owner = Owner{};
    for (auto& c : n.child) {
      if (c && Prune(*c, owner)) c.reset();
    }
    return !n.owner && !n.child[0] && !n.child[1];
  }

  static void Collect(const Node& n, const Owner& owner, Prefix& path, std::vector<Prefix>& out) {
    if (n.owner && n.owner == owner) out.push_back(path);
    for (int b = 0; b < 2; ++b) {
      if (!n.child[b]) continue;
      const int i = path.bits;
      if (b) path.addr.bytes[i / 8] |= static_cast<std::uint8_t>(0x80u >> (i % 8));
      ++path.bits;
      Collect(*n.child[b], owner, path, out);
      --path.bits;
      path.addr.bytes[i / 8] &= static_cast<std::uint8_t>(~(0x80u >> (i % 8)));
    }
  }

  Node v4_;
  Node v6_;
};

}  // namespace velmor::wireguard
