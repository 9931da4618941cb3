// The records of the coordination API the relay speaks (JSON over HTTPS), with their JSON rules:
// keys exactly as below, "omitempty" members left out when empty, and decoding that ignores
// unknown members, matches keys case-insensitively (exact match preferred) and leaves absent
// members empty.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace velmor::termnet {

struct TermRelayEnrollRequest {
  std::string Token;           // "token"
  std::string WGPublicKey;     // "wgPublicKey"
  std::string StaticEndpoint;  // "staticEndpoint", omitted when empty
  std::string HomeRegionID;    // "homeRegionID", omitted when empty
};

struct ClientCertBundle {
  std::string CertPEM;   // "certPem"
  std::string KeyPEM;    // "keyPem"
  std::string CAPEM;     // "caPem"
  std::string NotAfter;  // "notAfter", RFC 3339 as received
  bool operator==(const ClientCertBundle&) const = default;
};

struct DevTermKey {
  std::string Kid;    // "kid"
  std::string Pub;    // "pub", standard base64 of an Ed25519 public key
  std::string State;  // "state": "active", "verify", "retired", ...
  bool operator==(const DevTermKey&) const = default;
};

struct TermRelayEnrollResponse {
  std::string RelayID;    // "relayId"
  std::string VirtualIP;  // "virtualIP"
  ClientCertBundle ClientCert;          // "clientCert"
  std::vector<DevTermKey> DevTermKeys;  // "devTermKeys"
  std::string ConsoleOrigin;            // "consoleOrigin"
};

struct TermRelayPeer {
  std::string DeviceID;      // "deviceId"
  std::string PublicKey;     // "publicKey"
  std::string VirtualIP;     // "virtualIP"
  std::string Endpoint;      // "endpoint", omitted when empty
  std::string HomeRegionID;  // "homeRegionID", omitted when empty
  bool operator==(const TermRelayPeer&) const = default;
};

struct TermRelayPeerList {
  std::string Version;                  // "version"
  std::vector<TermRelayPeer> Peers;     // "peers"
  std::vector<DevTermKey> DevTermKeys;  // "devTermKeys"
  std::string ConsoleOrigin;            // "consoleOrigin"
};

struct RenewCertResponse {
  ClientCertBundle ClientCert;  // "clientCert"
};

struct ErrorBody {
  std::string Code;     // "code"
  std::string Message;  // "message"
};

struct DerpRegion {
  std::string RegionID;    // "regionId"
  std::string RegionName;  // "regionName"
  std::string Hostname;    // "hostname"
  int64_t Port = 0;        // "port"
  bool TLS = false;        // "tls", omitted when false
  std::string DialHost;    // "dialHost", omitted when empty
  int64_t DialPort = 0;    // "dialPort", omitted when 0
  bool operator==(const DerpRegion&) const = default;

  // "host:port" to dial: the dial override when both of its members are set, else hostname and
  // port; IPv6 literals in brackets.
  std::string DialAddr() const;
};

// Encoding (key order as declared). The coordination server encodes every record; the relay
// only the enrolment request.
boost::json::value ToJson(const TermRelayEnrollRequest& r);
boost::json::value ToJson(const ClientCertBundle& r);
boost::json::value ToJson(const DevTermKey& r);
boost::json::value ToJson(const TermRelayEnrollResponse& r);
boost::json::value ToJson(const TermRelayPeer& r);
boost::json::value ToJson(const TermRelayPeerList& r);
boost::json::value ToJson(const RenewCertResponse& r);
boost::json::value ToJson(const ErrorBody& r);
boost::json::value ToJson(const DerpRegion& r);
boost::json::value ToJson(const std::vector<DerpRegion>& r);

// Decoding. A member of the wrong JSON type is an error (as it is for Go's decoder); null
// leaves the member empty.
base::Error FromJson(const boost::json::value& v, TermRelayEnrollRequest& out);
base::Error FromJson(const boost::json::value& v, ClientCertBundle& out);
base::Error FromJson(const boost::json::value& v, DevTermKey& out);
base::Error FromJson(const boost::json::value& v, TermRelayEnrollResponse& out);
base::Error FromJson(const boost::json::value& v, TermRelayPeer& out);
base::Error FromJson(const boost::json::value& v, TermRelayPeerList& out);
base::Error FromJson(const boost::json::value& v, RenewCertResponse& out);
base::Error FromJson(const boost::json::value& v, ErrorBody& out);
base::Error FromJson(const boost::json::value& v, DerpRegion& out);
base::Error FromJson(const boost::json::value& v, std::vector<DerpRegion>& out);

}  // namespace velmor::termnet
