// The cross-platform configuration text: IpcSet applies "key=value" lines, IpcGet reports the
// configuration and per-peer state the same way.
#include <charconv>

#include "wireguard/device_impl.h"

namespace velmor::wireguard {
namespace {

base::Error Fail(std::string_view what, std::string_view detail) {
  return base::Error::New(fmt::format("{}: {}", what, detail));
}

// Accepts the text only if all of it is one decimal number that fits T. from_chars stops at the
// first character it can't use, so the end check turns "51820x" into nullopt. For a 16-bit T,
// "70000" fails as out of range, and a leading sign is refused too.
template <class T>
std::optional<T> ParseUint(std::string_view v) {
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// What the lines after a public_key line apply to.
struct PeerSection {
  PeerPtr peer;
  bool dummy = false;    // our own key, or a removed / update-only peer: lines are ignored
  // Lets update_only tell a peer that this section's public_key line added from one that was
  // already there.
  bool created = false;  // created by this section
  // The interval went from zero to non-zero in this section; finish_section then sends a keepalive
  // at once.
  bool keepalive_on = false;
};

}  // namespace

// Writes each byte as two lowercase digits, high half first: 0xa7 becomes "a7".
std::string HexKey(const Key& k) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : k) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// Reverses HexKey, but takes capitals as well. Text of any length other than 64, or with a non-hex
// character, gives nullopt.
std::optional<Key> ParseHexKey(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k;
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7", hi is 10 and lo is 7, so the byte is 10 * 16 + 7 = 167.
    k[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return k;
}

// Applies each line as it is read. Lines before the first public_key configure the interface; each
// public_key opens a section that the following lines fill in. An error returns at once, and the
// lines already applied stay in effect.
base::Error Device::Impl::IpcSetLocked(std::string_view text) {
  std::optional<PeerSection> section;

  // Starts a peer that was configured while the device is up.
  auto finish_section = [&] {
    if (!section || section->dummy || !section->peer) return;
    // While the device is down the section only stores its settings, and nothing is started or
    // sent here.
    if (up.load()) {
      section->peer->Start();
      if (section->keepalive_on) section->peer->SendKeepalive();
      section->peer->SendStagedPackets();
    }
    section.reset();
  };

  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack its newline: find then gives npos, line takes the whole rest, and
    // text becomes empty so the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;  // a blank line ends the operation
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return Fail("failed to parse line", fmt::format("{:?}", std::string(line)));
    // Splits at the first '=', so a value may itself contain one.
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);

    if (key == "public_key") {
      // The previous peer is finished only here or at the end of the text, so all its lines have
      // been applied before it starts.
      finish_section();
      auto pk = ParseHexKey(value);
      if (!pk) return Fail("failed to get peer by public key", "invalid key");
      section.emplace();
      {
        std::shared_lock l(identity_mu);
        if (identity.set && identity.public_key == *pk) {
          section->dummy = true;  // configuring ourselves as a peer is ignored
          continue;
        }
      }
      // Exclusive, because the lookup may be followed by an insert; no other writer can add the
      // same key in between.
      std::unique_lock l(peers_mu);
      auto it = peers.find(*pk);
      if (it != peers.end()) {
        section->peer = it->second;
      } else {
        // The limit applies to new peers only. With the table full, existing ones can still be
        // reconfigured.
        if (peers.size() >= kMaxPeers) return Fail("failed to create new peer", "too many peers");
        section->peer = NewPeerLocked(*pk);
        section->created = true;
      }
      continue;
    }

    // Once a public_key line has been seen, section stays set. An interface key after that point
    // reaches the peer branch, where it is refused as invalid or, in a dummy section, skipped.
    if (!section) {  // interface lines
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k) return Fail("failed to set private_key", "invalid key");
        std::unique_lock l(peers_mu);
        SetPrivateKey(*k);
      } else if (key == "listen_port") {
        auto port = ParseUint<std::uint16_t>(value);
        if (!port) return Fail("failed to parse listen_port", std::string(value));
        std::lock_guard l(state_mu);
        listen_port = *port;
        // A running device rebinds right away, under the same lock as the port change. Otherwise
        // the port is just stored.
        if (up.load()) {
          if (auto err = BindUpdateLocked()) return base::Errorf("failed to set listen_port: {}", err);
        }
      } else if (key == "fwmark") {
        auto mark = ParseUint<std::uint32_t>(value);
        if (!mark) return Fail("invalid fwmark", std::string(value));
        if (auto err = bind->SetMark(*mark)) return base::Errorf("failed to update fwmark: {}", err);
      } else if (key == "replace_peers") {
        if (value != "true") return Fail("failed to set replace_peers, invalid value", std::string(value));
        std::unique_lock l(peers_mu);
        RemoveAllPeersLocked();
      } else {
        return Fail("invalid UAPI device key", std::string(key));
      }
      continue;
    }

    // Peer lines.
    if (key == "update_only") {
      if (value != "true") return Fail("failed to set update_only, invalid value", std::string(value));
      // An existing peer passes through untouched. One added by this section's public_key line is
      // taken out again, so update_only never leaves a new peer behind.
      if (section->created && !section->dummy) {
        std::unique_lock l(peers_mu);
        RemovePeerLocked(section->peer->public_key);
        section->peer.reset();
        section->dummy = true;
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return Fail("failed to set remove, invalid value", std::string(value));
      if (!section->dummy) {
        std::unique_lock l(peers_mu);
        RemovePeerLocked(section->peer->public_key);
        // The key is read through this pointer for the removal, so the reset comes after it.
        // Setting dummy then keeps later lines of the section from dereferencing the null peer.
        section->peer.reset();
        section->dummy = true;
      }
      continue;
    }
    // Lines of a dummy section are dropped before their values are parsed, so a malformed endpoint
    // here is no error.
    if (section->dummy) continue;
    Peer& peer = *section->peer;
    if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k) return Fail("failed to set preshared_key", "invalid key");
      std::lock_guard l(peer.hs_mu);
      peer.handshake.preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = bind->ParseEndpoint(value);
      if (!ep.ok()) return base::Errorf("failed to set endpoint {}: {}", std::string(value), ep.error());
      std::lock_guard l(peer.endpoint_mu);
      peer.endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto secs = ParseUint<std::uint16_t>(value);
      if (!secs) return Fail("failed to set persistent keepalive interval", std::string(value));
      // exchange returns the old interval in the same atomic step. Going from 0 to 25 sets
      // keepalive_on; going from 25 to 30 does not.
      const std::uint32_t old = peer.persistent_keepalive.exchange(*secs);
      section->keepalive_on = old == 0 && *secs != 0;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Fail("failed to replace allowedips, invalid value", std::string(value));
      std::unique_lock l(allowed_mu);
      // Clears only the prefixes owned by this peer. It acts at its place in the text, so
      // allowed_ip lines after it survive and those before it are lost.
      allowed_ips.RemoveByOwner(section->peer);
    } else if (key == "allowed_ip") {
      auto prefix = Prefix::Parse(value);
      if (!prefix) return Fail("failed to set allowed ip", std::string(value));
      std::unique_lock l(allowed_mu);
      allowed_ips.Insert(*prefix, section->peer);
    } else if (key == "protocol_version") {
      if (value != "1") return Fail("invalid protocol version", std::string(value));
    } else {
      return Fail("invalid UAPI peer key", std::string(key));
    }
  }
  finish_section();
  return {};
}

// Builds the report in the order IpcSetLocked expects: interface lines first, then one block per
// peer opened by its public_key.
std::string Device::Impl::IpcGetLocked() {
  std::string out;
  auto line = [&out](std::string_view k, std::string_view v) {
    out.append(k).append("=").append(v).append("\n");
  };
  {
    std::shared_lock l(identity_mu);
    if (identity.set) line("private_key", HexKey(identity.private_key));
  }
  {
    std::lock_guard l(state_mu);
    // While up, the port reported is actual_port rather than the configured one. Zero is left out.
    const std::uint16_t port = up.load() ? actual_port : listen_port;
    if (port != 0) line("listen_port", std::to_string(port));
  }
  // Held to the end so the peer set can't change during the walk. hs_mu and allowed_mu are taken
  // inside it, which fixes the lock order: peers_mu first.
  std::shared_lock l(peers_mu);
  for (const Key& pk : peer_order) {
    // at() throws for an unknown key, so each key in peer_order must also be in peers.
    const PeerPtr& peer = peers.at(pk);
    line("public_key", HexKey(pk));
    {
      std::lock_guard hl(peer->hs_mu);
      line("preshared_key", HexKey(peer->handshake.preshared_key));
    }
    line("protocol_version", "1");
    if (auto ep = peer->Endpoint()) line("endpoint", ep->DstToString());
    const std::int64_t ns = peer->last_handshake_ns.load();
    // Splits one nanosecond count into two fields: 5'250'000'000 gives 5 seconds and 250'000'000
    // nanoseconds. A stored 0 gives 0 in both.
    line("last_handshake_time_sec", std::to_string(ns / 1'000'000'000));
    line("last_handshake_time_nsec", std::to_string(ns % 1'000'000'000));
    line("tx_bytes", std::to_string(peer->tx_bytes.load()));
    line("rx_bytes", std::to_string(peer->rx_bytes.load()));
    line("persistent_keepalive_interval", std::to_string(peer->persistent_keepalive.load()));
    std::shared_lock al(allowed_mu);
    for (const Prefix& p : allowed_ips.EntriesFor(peer)) line("allowed_ip", p.ToString());
  }
  return out;
}

}  // namespace velmor::wireguard
