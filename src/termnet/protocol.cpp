#include "termnet/protocol.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.h"
#include "termnet/json_reader.h"

namespace velmor::termnet {

namespace json = boost::json;

using jsonread::KindOf;
using jsonread::Reader;
using jsonread::ReadObject;

namespace {

template <class T>
json::array ToArray(const std::vector<T>& items) {
  json::array a;
  for (const auto& i : items) a.push_back(ToJson(i));
  return a;
}

}  // namespace

std::string DerpRegion::DialAddr() const {
  std::string host = Hostname;
  int64_t port = Port;
  if (!DialHost.empty() && DialPort != 0) {
    host = DialHost;
    port = DialPort;
  }
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

json::value ToJson(const TermRelayEnrollRequest& r) {
  json::object o;
  o["token"] = r.Token;
  o["wgPublicKey"] = r.WGPublicKey;
  if (!r.StaticEndpoint.empty()) o["staticEndpoint"] = r.StaticEndpoint;
  if (!r.HomeRegionID.empty()) o["homeRegionID"] = r.HomeRegionID;
  return o;
}

json::value ToJson(const ClientCertBundle& r) {
  return json::object{{"certPem", r.CertPEM}, {"keyPem", r.KeyPEM}, {"caPem", r.CAPEM}, {"notAfter", r.NotAfter}};
}

json::value ToJson(const DevTermKey& r) { return json::object{{"kid", r.Kid}, {"pub", r.Pub}, {"state", r.State}}; }

json::value ToJson(const TermRelayEnrollResponse& r) {
  json::object o;
  o["relayId"] = r.RelayID;
  o["virtualIP"] = r.VirtualIP;
  o["clientCert"] = ToJson(r.ClientCert);
  o["devTermKeys"] = ToArray(r.DevTermKeys);
  o["consoleOrigin"] = r.ConsoleOrigin;
  return o;
}

json::value ToJson(const TermRelayPeer& r) {
  json::object o;
  o["deviceId"] = r.DeviceID;
  o["publicKey"] = r.PublicKey;
  o["virtualIP"] = r.VirtualIP;
  if (!r.Endpoint.empty()) o["endpoint"] = r.Endpoint;
  if (!r.HomeRegionID.empty()) o["homeRegionID"] = r.HomeRegionID;
  return o;
}

json::value ToJson(const TermRelayPeerList& r) {
  json::object o;
  o["version"] = r.Version;
  o["peers"] = ToArray(r.Peers);
  o["devTermKeys"] = ToArray(r.DevTermKeys);
  o["consoleOrigin"] = r.ConsoleOrigin;
  return o;
}

json::value ToJson(const RenewCertResponse& r) { return json::object{{"clientCert", ToJson(r.ClientCert)}}; }

json::value ToJson(const ErrorBody& r) { return json::object{{"code", r.Code}, {"message", r.Message}}; }

json::value ToJson(const DerpRegion& r) {
  json::object o;
  o["regionId"] = r.RegionID;
  o["regionName"] = r.RegionName;
  o["hostname"] = r.Hostname;
  o["port"] = r.Port;
  if (r.TLS) o["tls"] = true;
  if (!r.DialHost.empty()) o["dialHost"] = r.DialHost;
  if (r.DialPort != 0) o["dialPort"] = r.DialPort;
  return o;
}

json::value ToJson(const std::vector<DerpRegion>& r) { return ToArray(r); }

base::Error FromJson(const json::value& v, TermRelayEnrollRequest& out) {
  return ReadObject(v, "TermRelayEnrollRequest", [&](Reader& r) {
    r.Str("token", out.Token);
    r.Str("wgPublicKey", out.WGPublicKey);
    r.Str("staticEndpoint", out.StaticEndpoint);
    r.Str("homeRegionID", out.HomeRegionID);
  });
}

base::Error FromJson(const json::value& v, ClientCertBundle& out) {
  return ReadObject(v, "ClientCertBundle", [&](Reader& r) {
    r.Str("certPem", out.CertPEM);
    r.Str("keyPem", out.KeyPEM);
    r.Str("caPem", out.CAPEM);
    r.Str("notAfter", out.NotAfter);
  });
}

base::Error FromJson(const json::value& v, DevTermKey& out) {
  return ReadObject(v, "DevTermKey", [&](Reader& r) {
    r.Str("kid", out.Kid);
    r.Str("pub", out.Pub);
    r.Str("state", out.State);
  });
}

base::Error FromJson(const json::value& v, TermRelayEnrollResponse& out) {
  return ReadObject(v, "TermRelayEnrollResponse", [&](Reader& r) {
    r.Str("relayId", out.RelayID);
    r.Str("virtualIP", out.VirtualIP);
    r.Obj("clientCert", out.ClientCert);
    r.List("devTermKeys", out.DevTermKeys);
    r.Str("consoleOrigin", out.ConsoleOrigin);
  });
}

base::Error FromJson(const json::value& v, TermRelayPeer& out) {
  return ReadObject(v, "TermRelayPeer", [&](Reader& r) {
    r.Str("deviceId", out.DeviceID);
    r.Str("publicKey", out.PublicKey);
    r.Str("virtualIP", out.VirtualIP);
    r.Str("endpoint", out.Endpoint);
    r.Str("homeRegionID", out.HomeRegionID);
  });
}

base::Error FromJson(const json::value& v, TermRelayPeerList& out) {
  return ReadObject(v, "TermRelayPeerList", [&](Reader& r) {
    r.Str("version", out.Version);
    r.List("peers", out.Peers);
    r.List("devTermKeys", out.DevTermKeys);
    r.Str("consoleOrigin", out.ConsoleOrigin);
  });
}

base::Error FromJson(const json::value& v, RenewCertResponse& out) {
  return ReadObject(v, "RenewCertResponse", [&](Reader& r) { r.Obj("clientCert", out.ClientCert); });
}

base::Error FromJson(const json::value& v, ErrorBody& out) {
  return ReadObject(v, "Error", [&](Reader& r) {
    r.Str("code", out.Code);
    r.Str("message", out.Message);
  });
}

base::Error FromJson(const json::value& v, DerpRegion& out) {
  return ReadObject(v, "DerpRegion", [&](Reader& r) {
    r.Str("regionId", out.RegionID);
    r.Str("regionName", out.RegionName);
    r.Str("hostname", out.Hostname);
    r.Int("port", out.Port);
    r.Bool("tls", out.TLS);
    r.Str("dialHost", out.DialHost);
    r.Int("dialPort", out.DialPort);
  });
}

base::Error FromJson(const json::value& v, std::vector<DerpRegion>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) {
    return base::Error::New(fmt::format("json: cannot unmarshal {} into Go value of type []protocol.DerpRegion", KindOf(v)));
  }
  out.clear();
  base::Error first;
  for (const auto& e : v.get_array()) {
    DerpRegion r;
    if (auto err = FromJson(e, r); err && !first) first = err;
    out.push_back(std::move(r));
  }
  return first;
}

}  // namespace velmor::termnet
