// A WireGuard device over a loopback UDP bind and an in-memory TUN, for tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "wireguard/channel_tun.h"
#include "wireguard/crypto.h"
#include "wireguard/device.h"
#include "wireguard/std_net_bind.h"

namespace velmor::wireguard::testing {

// Builds WireGuard nodes that talk over loopback UDP, and supplies helpers to configure, feed and
// inspect them. Constructing a Node generates its keys, configures the device and brings it up;
// AddPeer then passes one node's public key and current port to another through the text
// configuration interface. Packets made by Udp can go in through the in-memory TUN, PayloadOf
// unwraps what comes out, and Eventually waits for results that arrive asynchronously.
inline std::string HexOf(const Key& k) {
  static constexpr char d[] = "0123456789abcdef";
  std::string s;
  for (auto x : k) {
    s.push_back(d[x >> 4]);
    s.push_back(d[x & 15]);
  }
  return s;
}

// Values of the get text, by key; repeated keys keep the last value (tests read single peers).
inline std::map<std::string, std::string> ParseGet(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    // A last line without a newline still counts: for "a=1\nb=2", pos goes 0, 4, then 7, which
    // ends the loop.
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto eq = line.find('=');
    // Splits at the first '=', so a value may itself contain '='; lines without one are skipped.
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct Node {
  explicit Node(DeviceOptions options = {}, std::shared_ptr<Bind> custom_bind = nullptr)
      : priv(GeneratePrivateKey()), pub(PublicFromPrivate(priv)) {
    tun = std::make_shared<ChannelTun>(1420);
    bind = custom_bind ? custom_bind : std::make_shared<StdNetBind>(IpAddr::Parse("127.0.0.1"));
    // WG_TEST_VERBOSE=1 shows the devices' log lines.
    const char* verbose = std::getenv("WG_TEST_VERBOSE");
    Logger log = verbose && std::string(verbose) == "1" ? MakeLogger(LogLevel::kVerbose, "wg/" + HexOf(pub).substr(0, 4) + ": ")
                                                        : Logger{};
    device = std::make_unique<Device>(tun, bind, log, options);
    // Port 0 lets the system choose a free port, so nodes can coexist on one host; Port() reads
    // back the choice.
    EXPECT_FALSE(device->IpcSet("private_key=" + HexOf(priv) + "\nlisten_port=0\n"));
    EXPECT_FALSE(device->Up());
  }

  int Port() {
    auto get = ParseGet(*device->IpcGet());
    return std::stoi(get["listen_port"]);
  }

  std::map<std::string, std::string> Get() { return ParseGet(*device->IpcGet()); }

  // Adds `other` as a peer owning `allowed`, reachable on loopback (or without endpoint).
  void AddPeer(Node& other, const std::string& allowed, bool with_endpoint = true, const std::string& extra = "") {
    // A non-empty `extra` must end in a newline, or the endpoint line would run into it.
    std::string text = "public_key=" + HexOf(other.pub) + "\nallowed_ip=" + allowed + "\n" + extra;
    if (with_endpoint) text += "endpoint=127.0.0.1:" + std::to_string(other.Port()) + "\n";
    ASSERT_FALSE(device->IpcSet(text));
  }

  // Declaration order matters: pub is computed from priv, so priv must be initialized first.
  Key priv, pub;
  std::shared_ptr<ChannelTun> tun;
  std::shared_ptr<Bind> bind;
  std::unique_ptr<Device> device;
};

// Both addresses must parse as IPv4, since the results are dereferenced unchecked; the source port
// is always 40000.
inline ChannelTun::Packet Udp(const char* src, const char* dst, std::uint16_t dport, const std::string& payload) {
  auto a = *IpAddr::Parse(src), b = *IpAddr::Parse(dst);
  return MakeUdp4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]}, 40000, {b.bytes[0], b.bytes[1], b.bytes[2], b.bytes[3]},
                  dport, {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
}

// Skips 20 bytes of IPv4 header without options and 8 of UDP; the packet must hold at least 28
// bytes.
inline std::string PayloadOf(const ChannelTun::Packet& p) { return std::string(p.begin() + 28, p.end()); }

// Polls `cond` until it holds or `timeout` passes.
template <class F>
bool Eventually(F cond, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check catches a condition that became true during the final sleep.
  return cond();
}

}  // namespace velmor::wireguard::testing
