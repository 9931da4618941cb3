// The records of the coordination API the relay speaks (JSON over HTTPS), with their JSON rules:
// keys exactly as below, "omitempty" members left out when empty, and decoding that ignores
// unknown members, matches keys case-insensitively (exact match preferred) and leaves absent
// members empty.
#pragma once

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace velmor::termnet {

struct TermRelayEnrollRequest {
  std::string Token;           // "token"
  std::string WGPublicKey;     // "wgPublicKey"
  std::string StaticEndpoint;  // "staticEndpoint", omitted when empty
  std::string HomeRegionID;    // "homeRegionID", omitted when empty
};

// A date-time of the API: RFC 3339 text on the wire, kept with the zone offset it was written
// with. The default is the zero time (0001-01-01T00:00:00Z), what an absent member leaves.
struct DateTime {
  std::chrono::sys_seconds Seconds{std::chrono::sys_days{std::chrono::year{1} / 1 / 1}};
  std::int32_t Nanos = 0;
  std::int32_t Offset = 0;  // seconds east of UTC
  bool operator==(const DateTime&) const = default;

  // "2006-01-02T15:04:05Z07:00" in its own offset ("Z" for none).
  std::string RFC3339() const;
  // The same with the fraction of the second, trailing zeros dropped (how it is encoded).
  std::string RFC3339Nano() const;
};
// A time point in UTC.
DateTime DateTimeOf(std::chrono::system_clock::time_point t);
// Reads RFC 3339 text the way Go's time.Parse does, with its error texts.
base::Result<DateTime> ParseRFC3339(std::string_view text);

struct ClientCertBundle {
  std::string CertPEM;  // "certPem"
  std::string KeyPEM;   // "keyPem"
  std::string CAPEM;    // "caPem"
  DateTime NotAfter;    // "notAfter"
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
