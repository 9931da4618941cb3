// The relay's client of the coordination server: HTTPS with mutual TLS, trusting only the
// coordination CA, presenting the client certificate current at each handshake, one connection
// per request (no keep-alives, HTTP/1.1 only), no redirects, answers read through an 8 MiB limit.
//
// Calls block the calling thread until they finish, fail or the caller's context ends; every call
// runs on its own connection, so the node's loops may call concurrently.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "termnet/protocol.h"

namespace velmor::termnet {

inline constexpr std::size_t kCoordAnswerLimit = 8 << 20;
inline constexpr std::size_t kCoordErrorBodyLimit = 4096;
inline constexpr std::chrono::seconds kEnrollDeadline{20};
// coord may hold a peer-list request up to 45 s before it answers an unchanged list; the deadline
// gives that answer time to arrive, so a full hold is no failure.
inline constexpr std::chrono::seconds kCoordLongPollHold{45};
inline constexpr std::chrono::seconds kPeersDeadline = kCoordLongPollHold + std::chrono::seconds(15);
inline constexpr std::chrono::seconds kRenewDeadline{20};
inline constexpr std::chrono::seconds kRegionsDeadline{20};
inline constexpr std::chrono::seconds kCoordConnectLimit{30};
inline constexpr std::chrono::seconds kCoordHandshakeLimit{10};

// Trust roots: X.509 certificates, kept as DER.
class CertPool {
 public:
  // Adds every parsable CERTIFICATE block; true when at least one was added.
  bool AppendCertsFromPEM(std::string_view pem);
  std::size_t Len() const { return der_.size(); }
  const std::vector<std::string>& DER() const { return der_; }

 private:
  std::vector<std::string> der_;
};

// A non-2xx answer of coord.
struct httpError {
  int Status = 0;
  std::string Code;  // "code" of the JSON error body, or empty
};
base::Error MakeHTTPError(int status, std::string code);

// A failed network operation, the way Go's net package reports one. Op "remote error" is a TLS
// alert that the peer sent; ErrText is then the alert's own text ("tls: bad certificate").
struct netOpError {
  std::string Op;
  std::string ErrText;
};

// What the node uses of the client; coordClient is the implementation.
class relayCoord {
 public:
  virtual ~relayCoord() = default;
  virtual base::Result<TermRelayEnrollResponse> Enroll(const base::Context& ctx, const TermRelayEnrollRequest& req) = 0;
  virtual base::Result<TermRelayPeerList> RelayPeers(const base::Context& ctx, const std::string& since) = 0;
  virtual base::Result<ClientCertBundle> RenewCert(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<DerpRegion>> DerpRegions(const base::Context& ctx) = 0;
  virtual base::Error setClientCert(std::string_view certPEM, std::string_view keyPEM) = 0;
};

class coordClient final : public relayCoord {
 public:
  // Refuses anything but https://host[:port] (optionally with a trailing "/") and an absent pool.
  static base::Result<std::shared_ptr<coordClient>> newCoordClient(std::string_view url,
                                                                  std::shared_ptr<const CertPool> pool);
  ~coordClient() override;

  base::Result<TermRelayEnrollResponse> Enroll(const base::Context& ctx, const TermRelayEnrollRequest& req) override;
  base::Result<TermRelayPeerList> RelayPeers(const base::Context& ctx, const std::string& since) override;
  base::Result<ClientCertBundle> RenewCert(const base::Context& ctx) override;
  base::Result<std::vector<DerpRegion>> DerpRegions(const base::Context& ctx) override;
  base::Error setClientCert(std::string_view certPEM, std::string_view keyPEM) override;

  // "https://host[:port]"; request paths are appended to it.
  const std::string& base() const;

  // One request: `body` (already encoded JSON) or none, the answer decoded into `decode` on 2xx.
  // The path may carry a query.
  base::Error do_(const base::Context& ctx, std::string_view method, std::string_view path, const std::string* body,
                  const std::function<base::Error(const boost::json::value&)>& decode);

  struct Impl;

 private:
  explicit coordClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Identity rejections: ("http_401", message) for a 401 answer, ("tls", message) for a TLS alert
// from coord, ("", "") for anything else.
struct CoordRejection {
  std::string layer;
  std::string message;
};
CoordRejection classifyCoordErr(const base::Error& err);
// Counts and logs an identity rejection; false (and nothing done) for any other failure.
bool noteCoordRejection(std::string_view what, const base::Error& err);

}  // namespace velmor::termnet
