// A Bind over one dual-stack UDP socket, for tools, tests and interoperability.
#pragma once

#include <memory>
#include <mutex>

#include "wireguard/bind.h"

namespace velmor::wireguard {

// Pairs a remote address, fixed at construction, with an optional source address that ClearSrc can
// forget.
class UdpEndpoint final : public Endpoint {
 public:
  explicit UdpEndpoint(AddrPort dst, std::optional<IpAddr> src = std::nullopt) : dst_(dst), src_(src) {}
  void ClearSrc() override;
  std::string SrcToString() const override;
  std::string DstToString() const override { return dst_.ToString(); }
  std::vector<std::uint8_t> DstToBytes() const override;
  std::optional<IpAddr> DstIP() const override { return dst_.addr; }
  std::optional<IpAddr> SrcIP() const override;
  const AddrPort& Dst() const { return dst_; }

 private:
  AddrPort dst_;
  // Guards src_ alone; dst_ never changes, so it is read without a lock. Mutable so that const
  // getters can take it.
  mutable std::mutex mu_;
  std::optional<IpAddr> src_;
};

class StdNetBind final : public Bind {
 public:
  // Listens on all local addresses, or only on `listen_addr`.
  explicit StdNetBind(std::optional<IpAddr> listen_addr = std::nullopt) : listen_addr_(listen_addr) {}
  ~StdNetBind() override;

  base::Result<OpenedBind> Open(std::uint16_t port) override;
  base::Error Close() override;
  base::Error SetMark(std::uint32_t mark) override;
  base::Error Send(std::span<const std::span<const std::uint8_t>> bufs, const EndpointPtr& ep) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Each receive call fills one slot, so RunReceiver allocates a single buffer.
  int BatchSize() const override { return 1; }

 private:
  struct Socket;
  const std::optional<IpAddr> listen_addr_;
  std::mutex mu_;
  // Null while closed. Open's receive function holds a second reference, so resetting this one
  // does not close the descriptor under it.
  std::shared_ptr<Socket> socket_;
};

}  // namespace velmor::wireguard
