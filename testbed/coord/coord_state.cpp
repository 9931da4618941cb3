/*
 * Issues and checks the credentials that tie relays, devices and console users together, keeping
 * all of its state in memory. A join token is spent in Enroll, which creates a relay and its
 * client certificate; Authenticate then accepts only the serial stored with that relay.
 * MintDevterm signs terminal tickets with the active Ed25519 key, and RenewDevterm turns a renew
 * ticket back into a fresh open ticket through the same path. One non-recursive mutex guards the
 * mutable state: methods ending in Locked expect it held, while Changed and the public methods
 * that lock must be called without it.
 */
#include "coord_state.h"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "crypto/key.h"
#include "crypto/primitives.h"
#include "termnet/netaddr.h"
#include "token/devterm.h"
#include "token/issuer.h"
#include "token/jws.h"

namespace velmor::coord {

namespace json = boost::json;
using termnet::ClientCertBundle;

namespace {

std::string Sha256Hex(std::string_view s) {
  auto d = crypto::Sha256(s);
  return base::Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

// Drops the fraction of a second, since the ticket claims iat and exp are whole seconds.
int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Builds a compact JWS: encoded header, dot, encoded claims, dot, MAC. The MAC covers the encoded
// text, so the exact string that was signed has to be the one sent; encoding the claims a second
// time could break verification.
std::string SignHS256(const std::string& secret, const json::object& claims) {
  std::string input = token::EncodeSegment(R"({"alg":"HS256","typ":"JWT"})") + "." +
                      token::EncodeSegment(base::JsonEncode(claims));
  return input + "." + token::EncodeSegment(token::HmacJws("HS256", secret, input));
}

}  // namespace

// The result has two characters per byte, so RandomHex(16) gives 32 characters.
std::string RandomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  (void)crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(raw.data()), raw.size()));
  return base::Hex(raw);
}

Answer Answer::Json(const json::value& v, int status) { return Answer{status, base::JsonEncode(v)}; }
Answer Answer::Error(int status, std::string code, std::string message) {
  return Json(termnet::ToJson(termnet::ErrorBody{std::move(code), std::move(message)}), status);
}

CoordState::CoordState(CertKey ca, Options opts, const base::Clock& clock)
    : ca_(std::move(ca)), opts_(std::move(opts)), clock_(clock) {
  // With no keys yet, this rotation only adds the first active key. SignEd25519Locked depends on
  // it, because it uses the active key without a null check. It also moves the list version from 1
  // to 2 before any callback can be set.
  RotateDevtermKeys();
}

void CoordState::SetOnChange(std::function<void()> fn) {
  std::lock_guard l(mu_);
  onChange_ = std::move(fn);
}

// Must be called with mu_ released, because it locks the mutex itself. The callback is copied
// under the lock and run after it, so it may call back into this object, for example Version(),
// without deadlock.
void CoordState::Changed() {
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    version_++;
    fn = onChange_;
  }
  if (fn) fn();
}

std::string CoordState::NewJoinToken() {
  std::string tok = "vjt_" + RandomHex(24);
  std::lock_guard l(mu_);
  // Only the hash is stored, so the plain token exists nowhere but in the return value and can't
  // be listed later. Enroll hashes what it receives to find the entry.
  joinTokens_[Sha256Hex(tok)] = clock_.Now() + opts_.joinTokenTTL;
  return tok;
}

base::Error CoordState::UpsertDevice(const TermRelayPeer& device) {
  if (device.DeviceID.empty()) return base::Error::New("device id missing");
  {
    std::lock_guard l(mu_);
    // Replaces the whole record of a known device id. The version goes up even when the new record
    // equals the old one.
    devices_[device.DeviceID] = device;
  }
  Changed();
  return {};
}

bool CoordState::RemoveDevice(const std::string& id) {
  {
    std::lock_guard l(mu_);
    // An unknown id returns before Changed, so the version stays put and no callback runs.
    if (devices_.erase(id) == 0) return false;
  }
  Changed();
  return true;
}

// Changes no peer list, so the version isn't raised. It takes effect through the flag:
// Authenticate answers 401 and RenewDevterm answers 409 from then on. Disabling a relay twice
// still returns true.
bool CoordState::DisableRelay(const std::string& id) {
  std::lock_guard l(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return false;
  it->second.disabled = true;
  return true;
}

std::optional<Relay> CoordState::FindRelay(const std::string& id) const {
  std::lock_guard l(mu_);
  auto it = relays_.find(id);
  if (it == relays_.end()) return std::nullopt;
  return it->second;
}

std::vector<Relay> CoordState::Relays() const {
  std::lock_guard l(mu_);
  std::vector<Relay> out;
  // The map sorts ids as text, so relay-10 comes before relay-2.
  for (const auto& [id, r] : relays_) out.push_back(r);
  return out;
}

std::string CoordState::DevtermKeysText() const {
  std::lock_guard l(mu_);
  std::string out;
  for (const auto& k : PublishedKeysLocked()) {
    if (k.State == "active" || k.State == "verify") out += k.Kid + " " + k.Pub + "\n";
  }
  return out;
}

void CoordState::SetConsoleOrigin(std::string origin) {
  {
    std::lock_guard l(mu_);
    opts_.consoleOrigin = std::move(origin);
  }
  Changed();
}

void CoordState::SetStandby(bool standby) {
  std::lock_guard l(mu_);
  opts_.standby = standby;
}

// Example over two rotations: A active becomes A verify, B active; then A retired, B verify, C
// active. Tickets signed by A therefore still renew after the first rotation but not after the
// second.
void CoordState::RotateDevtermKeys() {
  {
    std::lock_guard l(mu_);
    for (auto& k : keys_) {
      // This test must come before the next one. In the other order an active key would turn to
      // verify and then to retired in the same pass, and tickets just signed with it would stop
      // verifying.
      if (k.state == "verify") k.state = "retired";
      if (k.state == "active") k.state = "verify";
    }
    SigningKey k;
    (void)crypto::RandomBytes(k.seed);
    k.kid = "dtk-" + RandomHex(6);
    k.state = "active";
    keys_.push_back(k);
  }
  Changed();
}

// Returns retired keys too, marked by their state; DevtermKeysText filters them out, the relay
// answers don't. The public half is derived from the seed on each call, so the seed itself never
// enters the result.
std::vector<DevTermKey> CoordState::PublishedKeysLocked() const {
  std::vector<DevTermKey> out;
  for (const auto& k : keys_) {
    auto pub = crypto::Ed25519PublicFromSeed(k.seed);
    out.push_back({k.kid, base::Base64Encode(std::string_view(reinterpret_cast<const char*>(pub.data()), pub.size())),
                   k.state});
  }
  return out;
}

// Requires mu_ held and an active key, which the constructor and each rotation provide. The kid in
// the header tells a verifier which published key to use.
std::string CoordState::SignEd25519Locked(const json::object& claims) const {
  const SigningKey* active = nullptr;
  for (const auto& k : keys_) {
    if (k.state == "active") active = &k;
  }
  json::object header{{"alg", "EdDSA"}, {"kid", active->kid}, {"typ", "JWT"}};
  std::string input = token::EncodeSegment(base::JsonEncode(header)) + "." + token::EncodeSegment(base::JsonEncode(claims));
  auto sig = crypto::Ed25519Sign(active->seed, input);
  return input + "." + token::EncodeSegment(std::string_view(reinterpret_cast<const char*>(sig.data()), sig.size()));
}

// Builds three tickets under one lock, so one active key signs them all. The device ticket is
// nested inside the open ticket, and the renew ticket stands apart with its own longer life. Fails
// only for a device that isn't registered; the relay id isn't checked here.
base::Result<std::pair<std::string, std::string>> CoordState::MintDevterm(const DevtermOpen& r) {
  std::lock_guard l(mu_);
  auto dev = devices_.find(r.deviceId);
  if (dev == devices_.end()) return base::Error::New("unknown device");
  auto now = clock_.Now();
  int64_t iat = Unix(now), exp = Unix(now + opts_.openTicketTTL);
  // Drawn first because two tickets carry it: as jti in the open ticket and as ojti in the device
  // ticket, which binds the pair together.
  std::string openJTI = RandomHex(16);
  json::object device{{"v", 1},           {"aud", "devterm-device"}, {"jti", RandomHex(16)},
                      {"iat", iat},        {"exp", exp},              {"dev", r.deviceId},
                      {"oacct", r.owner.empty() ? r.viewer : r.owner},
                      {"vacct", r.viewer}, {"role", r.role},          {"share", r.share},
                      {"relay", r.relayId}, {"slot", r.slot},         {"ojti", openJTI}};
  // Optional claims have to be added before the open ticket is built below, since that step signs
  // the device claims as they stand.
  if (!r.user.empty()) device["user"] = r.user;
  if (r.pick) device["pick"] = true;
  json::object open{{"v", 1},
                    {"aud", "devterm-open"},
                    {"jti", openJTI},
                    {"iat", iat},
                    {"exp", exp},
                    {"vacct", r.viewer},
                    {"role", r.role},
                    {"share", r.share},
                    {"dev", r.deviceId},
                    {"relay", r.relayId},
                    {"slot", r.slot},
                    {"dn", r.deviceName.empty() ? r.deviceId : r.deviceName},
                    {"rn", r.relayName.empty() ? r.relayId : r.relayName},
                    {"vip", dev->second.VirtualIP},
                    {"dt", SignEd25519Locked(device)}};
  if (!r.remark.empty()) open["remark"] = r.remark;
  if (!r.user.empty()) open["user"] = r.user;
  json::object renew{{"v", 1},           {"aud", "devterm-renew"}, {"jti", RandomHex(16)},
                     {"iat", iat},        {"exp", Unix(now + opts_.renewTicketTTL)},
                     {"vacct", r.viewer}, {"role", r.role},         {"share", r.share},
                     {"dev", r.deviceId}, {"slot", r.slot},         {"relay", r.relayId}};
  if (!r.user.empty()) renew["user"] = r.user;
  if (r.pick) renew["pick"] = true;
  // The owner of a device rides along in the renew ticket only implicitly; remember it here.
  if (!r.owner.empty()) renew["oacct"] = r.owner;
  return std::pair{SignEd25519Locked(open), SignEd25519Locked(renew)};
}

base::Result<std::string> CoordState::MintGatewayOpen(const std::string& hostID, const std::string& account,
                                                      const std::vector<std::string>& args) {
  // Guards the front() call below, which is undefined on an empty vector. No lock is taken: the
  // setters of this class change only the console origin and the standby flag, not the secrets.
  if (opts_.gatewaySecrets.empty()) return base::Error::New("no gateway secret configured");
  auto now = clock_.Now();
  json::object c{{"sub", account}, {"aud", token::kAudOpen}, {"thost", hostID},
                 {"iat", Unix(now)}, {"exp", Unix(now + std::chrono::seconds(60))}, {"jti", RandomHex(16)}};
  // Without arguments the claim is left out altogether instead of being sent as an empty array.
  if (!args.empty()) {
    json::array a;
    for (const auto& s : args) a.emplace_back(s);
    c["args"] = std::move(a);
  }
  return SignHS256(opts_.gatewaySecrets.front(), c);
}

base::Result<std::string> CoordState::MintGatewayBearer(const std::string& hostID) {
  if (opts_.gatewaySecrets.empty()) return base::Error::New("no gateway secret configured");
  auto now = clock_.Now();
  json::object c{{"sub", "coord"}, {"aud", token::kAudInternal}, {"thost", hostID},
                 {"iat", Unix(now)}, {"exp", Unix(now + std::chrono::seconds(300))}, {"jti", RandomHex(16)}};
  return SignHS256(opts_.gatewaySecrets.front(), c);
}

// Requires mu_ held. Storing the new serial in the relay is what retires the previous certificate,
// since Authenticate compares against that single value. On failure the relay is left untouched
// and err is set, so callers must test err before using the bundle.
ClientCertBundle CoordState::IssueLocked(const std::string& relayID, Relay& relay, base::Error& err) {
  auto now = clock_.Now();
  // Starting validity five minutes in the past lets a peer whose clock runs slightly behind accept
  // the new certificate at once.
  auto cert = IssueClientCert(ca_, relayID, now - std::chrono::minutes(5), opts_.clientCertValidity);
  if (!cert) {
    err = cert.error();
    return {};
  }
  relay.certSerial = cert->serial;
  return ClientCertBundle{cert->certPEM, cert->keyPEM, ca_.certPEM, termnet::DateTimeOf(cert->notAfter)};
}

Answer CoordState::Enroll(const std::string& body) {
  termnet::TermRelayEnrollRequest req;
  auto v = base::JsonParseFirst(body);
  if (!v || termnet::FromJson(*v, req)) return Answer::Error(400, "bad_request", "enrolment request is not JSON");
  std::lock_guard l(mu_);
  auto it = joinTokens_.find(Sha256Hex(req.Token));
  // A token is already expired at the exact moment of its expiry time.
  if (req.Token.empty() || it == joinTokens_.end() || clock_.Now() >= it->second) {
    return Answer::Error(401, "invalid_join_token", "join token invalid, used or expired");
  }
  if (!crypto::ParsePublicKeyBase64(req.WGPublicKey)) return Answer::Error(400, "bad_wg_key", "wgPublicKey is not a key");
  // Erased only after the key check, so a malformed key doesn't cost the token. The lookup and the
  // erase share one lock, so two requests with the same token can't both enrol.
  joinTokens_.erase(it);
  uint64_t n = nextRelay_++;
  Relay relay;
  relay.id = fmt::format("relay-{}", n);
  relay.vip = fmt::format("100.96.{}.{}", n / 250, n % 250 + 1);
  relay.wgPublicKey = req.WGPublicKey;
  relay.staticEndpoint = req.StaticEndpoint;
  relay.homeRegion = req.HomeRegionID;
  base::Error err;
  termnet::TermRelayEnrollResponse resp;
  resp.ClientCert = IssueLocked(relay.id, relay, err);
  if (err) return Answer::Error(500, "internal", err.Message());
  resp.RelayID = relay.id;
  resp.VirtualIP = relay.vip;
  resp.DevTermKeys = PublishedKeysLocked();
  resp.ConsoleOrigin = opts_.consoleOrigin;
  // Stored only once the certificate exists, so a failed issue leaves no half-made relay behind.
  relays_[relay.id] = relay;
  return Answer::Json(termnet::ToJson(resp));
}

// An empty optional means the relay is accepted; otherwise the answer holds the reason for
// refusal.
std::optional<Answer> CoordState::Authenticate(const std::string& relayID, const std::string& serial) const {
  if (relayID.empty()) return Answer::Error(401, "client_cert_required", "a relay client certificate is required");
  std::lock_guard l(mu_);
  auto it = relays_.find(relayID);
  if (it == relays_.end()) return Answer::Error(401, "unknown_relay", "no such relay");
  if (it->second.disabled) return Answer::Error(401, "relay_disabled", "relay disabled");
  if (it->second.certSerial != serial) return Answer::Error(401, "cert_superseded", "certificate replaced or revoked");
  return std::nullopt;
}

std::string CoordState::Version() const {
  std::lock_guard l(mu_);
  return fmt::format("v{}", version_);
}

Answer CoordState::Peers(const std::string& /*relayID*/) const {
  std::lock_guard l(mu_);
  termnet::TermRelayPeerList list;
  // Version and contents are read under the same lock, so the number always matches the list sent
  // with it.
  list.Version = fmt::format("v{}", version_);
  for (const auto& [id, d] : devices_) list.Peers.push_back(d);
  list.DevTermKeys = PublishedKeysLocked();
  list.ConsoleOrigin = opts_.consoleOrigin;
  return Answer::Json(termnet::ToJson(list));
}

Answer CoordState::RenewCert(const std::string& relayID) {
  std::lock_guard l(mu_);
  if (opts_.standby) return Answer::Error(503, "standby", "this coord is a standby");
  auto it = relays_.find(relayID);
  if (it == relays_.end()) return Answer::Error(401, "unknown_relay", "no such relay");
  base::Error err;
  // Works on the stored relay, so the old certificate is refused by Authenticate as soon as this
  // succeeds.
  termnet::RenewCertResponse resp{IssueLocked(relayID, it->second, err)};
  if (err) return Answer::Error(500, "internal", err.Message());
  return Answer::Json(termnet::ToJson(resp));
}

Answer CoordState::Regions() const {
  std::lock_guard l(mu_);
  return Answer::Json(termnet::ToJson(opts_.regions));
}

std::string CoordState::NewConsoleSession(const std::string& account) {
  std::string id = RandomHex(32);
  std::lock_guard l(mu_);
  consoleSessions_[id] = {account, clock_.Now() + opts_.consoleSessionTTL};
  return id;
}

std::string CoordState::ConsoleAccount(const std::string& session) const {
  std::lock_guard l(mu_);
  auto it = consoleSessions_.find(session);
  if (it == consoleSessions_.end() || clock_.Now() >= it->second.second) return {};
  return it->second.first;
}

std::string CoordState::NewLaunchCode(const std::string& account, const std::string& target) {
  std::string code = RandomHex(24);
  std::lock_guard l(mu_);
  launchCodes_[code] = {account, target};
  return code;
}

std::optional<std::pair<std::string, std::string>> CoordState::TakeLaunchCode(const std::string& code) {
  std::lock_guard l(mu_);
  auto it = launchCodes_.find(code);
  if (it == launchCodes_.end()) return std::nullopt;
  // Copied before the erase invalidates the iterator. Both happen under one lock, so a code is
  // handed out once even to simultaneous callers.
  auto out = it->second;
  launchCodes_.erase(it);
  return out;
}

Answer CoordState::RenewDevterm(const std::string& account, const std::string& body) {
  auto v = base::JsonParseFirst(body);
  if (!v || !v->is_object()) return Answer::Error(400, "bad_request", "body must be {\"renew\": ticket}");
  std::string renew = base::JsonString(v->get_object(), "renew");
  if (renew.empty()) return Answer::Error(400, "bad_request", "renew ticket missing");

  // The lock is confined to this block because FindRelay and MintDevterm lock mu_ themselves and
  // would deadlock otherwise. Retired keys are left out, so tickets they signed are refused.
  std::unordered_map<std::string, token::Ed25519PublicKey> pubs;
  {
    std::lock_guard l(mu_);
    for (const auto& k : keys_) {
      if (k.state == "active" || k.state == "verify") pubs[k.kid] = crypto::Ed25519PublicFromSeed(k.seed);
    }
  }
  auto set = token::NewDevtermKeySet(std::move(pubs));
  auto claims = token::VerifyDevtermRenew(set.get(), renew, clock_.Now());
  if (!claims) return Answer::Error(409, "renew_invalid", "renew ticket expired or invalid; reopen from the console");
  if (claims->Viewer != account) return Answer::Error(403, "forbidden", "the renew ticket belongs to another account");
  auto relay = FindRelay(claims->Relay);
  if (!relay || relay->disabled) return Answer::Error(409, "relay_gone", "the relay is no longer available");

  // The owner account is only in the renew ticket's claim set, which the verifier does not keep.
  std::string owner = claims->Viewer;
  // Read only after the signature has been verified over this same string. When oacct is absent,
  // the viewer counts as the owner, matching the fallback in MintDevterm.
  if (auto parsed = token::ParseCompact(renew)) owner = base::JsonString(parsed->claims, "oacct", owner);
  // Device name, relay name and remark aren't carried over, so the new ticket shows the ids in
  // place of the names and has no remark.
  DevtermOpen req;
  req.relayId = claims->Relay;
  req.deviceId = claims->Device;
  req.viewer = claims->Viewer;
  req.owner = owner;
  req.role = claims->Role;
  req.share = claims->Share;
  req.user = claims->ShellUser;
  req.pick = claims->UserPicked;
  req.slot = claims->Slot;
  auto minted = MintDevterm(req);
  if (!minted) return Answer::Error(409, "device_gone", minted.error().Message());
  // Only the open ticket is returned and the newly minted renew ticket is dropped. The caller
  // keeps using the first one, so renewals end at its original expiry, 12 hours after opening by
  // default.
  return Answer::Json(json::object{{"ticket", minted->first}});
}

}  // namespace velmor::coord
