// The transport under a Device: whatever carries encrypted datagrams to and from peers (a UDP
// socket, a relay, a test double).
//
// The device opens the bind when it comes up and runs one thread per receive function; it sends
// from several threads at once. Endpoints are created by the bind (ParseEndpoint, or attached to
// each received datagram) and are opaque to the device beyond the accessors below.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "wireguard/ip.h"

namespace velmor::wireguard {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the local source address pinned for replies (after a failed handshake).
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  // The destination as configuration text shows it ("1.2.3.4:51820").
  virtual std::string DstToString() const = 0;
  // Destination bytes identifying the sender for cookies (address bytes and port).
  virtual std::vector<std::uint8_t> DstToBytes() const = 0;
  virtual std::optional<IpAddr> DstIP() const = 0;
  virtual std::optional<IpAddr> SrcIP() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Blocks until datagrams arrive; fills bufs[i], sizes[i] and eps[i] for each and returns the
// count. An error means the bind was closed or the transport failed; the thread then ends.
using ReceiveFunc = std::function<base::Result<int>(std::span<const std::span<std::uint8_t>> bufs,
                                                    std::span<std::size_t> sizes, std::span<EndpointPtr> eps)>;

struct OpenedBind {
  std::vector<ReceiveFunc> receivers;
  std::uint16_t port = 0;  // the actual local port
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Port 0 asks for any free port.
  virtual base::Result<OpenedBind> Open(std::uint16_t port) = 0;
  // Ends every receive function; idempotent.
  virtual base::Error Close() = 0;
  virtual base::Error SetMark(std::uint32_t mark) = 0;
  virtual base::Error Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // The most datagrams one receive call may return.
  virtual int BatchSize() const = 0;
};

}  // namespace velmor::wireguard
