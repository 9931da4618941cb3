// Conversions between Asio's addresses and the stack layer's.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "netstack/lwip_core.h"

namespace velmor::netstack {

inline lwip::IpAddr ToIpAddr(const boost::asio::ip::address& a) {
  lwip::IpAddr out;
  if (a.is_v6()) {
    out.v6 = true;
    // The scope id is not carried over: a link-local address with scope 3 comes back from
    // FromIpAddr with scope 0.
    out.bytes = a.to_v6().to_bytes();
  } else {
    auto b = a.to_v4().to_bytes();
    // IPv4 fills only the first four of the 16 bytes, in network order.
    std::copy(b.begin(), b.end(), out.bytes.begin());
  }
  return out;
}

inline boost::asio::ip::address FromIpAddr(const lwip::IpAddr& a) {
  // The flag alone decides, so an IPv4-mapped address stays IPv6.
  if (a.v6) return boost::asio::ip::address_v6(a.bytes);
  return boost::asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
}

}  // namespace velmor::netstack
