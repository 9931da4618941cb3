/*
 * Runs a relay node: Start settles its identity, brings up the tunnel, fills in a Node and starts
 * three threads for peer lists, DERP regions and certificate renewal. Each applied peer list
 * becomes three lookup tables, swapped together under mu_, which dialling, disco replies and the
 * choice of a peer's DERP region then consult. Each connected DERP client gets a further thread
 * that answers disco pings. Close cancels and joins these threads before it stops the tunnel.
 */
#include "termnet/node.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>

#include "base/gofmt.h"
#include "base/log.h"
#include "devtermproto/origin.h"
#include "termnet/metrics.h"
#include "wg/disco.h"

namespace velmor::termnet {

namespace asio = boost::asio;

// How this tunnel's engine is named in operator messages.
constexpr std::string_view kEngineName = "userspace WireGuard";

// The tables, key set and origin start empty but never null, so lookups can dereference them
// before the first peer list arrives.
Node::Node()
    : keys_(token::NewDevtermKeySet({})),
      console_(std::make_shared<const std::string>()),
      byDevice_(std::make_shared<const std::unordered_map<std::string, peerEntry>>()),
      byVIP_(std::make_shared<const std::map<std::array<std::uint8_t, 16>, peerEntry>>()),
      byPub_(std::make_shared<const std::map<std::array<std::uint8_t, 32>, peerEntry>>()) {}

// A node has to live in a shared_ptr, because connectDERP calls shared_from_this.
std::shared_ptr<Node> Node::newBareNode() { return std::shared_ptr<Node>(new Node()); }

// The threads use a raw this, so they must be joined before the members go away.
Node::~Node() { (void)Close(); }

// --- lookups ---

std::optional<IPAddr> Node::Has(const std::string& device) const {
  std::shared_lock l(mu_);
  auto it = byDevice_->find(device);
  if (it == byDevice_->end()) return std::nullopt;
  return it->second.VIP;
}

bool Node::knownPub(const std::array<std::uint8_t, 32>& key) const {
  std::shared_lock l(mu_);
  return byPub_->count(key) != 0;
}

// Gives the DERP region through which the peer with this key is reached; an unknown key yields an
// empty string.
std::string Node::RelayForSend(const derp::Key& key) const {
  std::shared_lock l(mu_);
  auto it = byPub_->find(key);
  return it == byPub_->end() ? std::string() : it->second.Region;
}

// --- dialling ---

namespace {
std::string addrPortText(const IPAddr& a, std::uint16_t port) {
  return a.v4 ? fmt::format("{}:{}", a.String(), port) : fmt::format("[{}]:{}", a.String(), port);
}
asio::ip::address toAsio(const IPAddr& a) {
  if (a.v4) return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  return asio::ip::address_v6(a.bytes);
}
}  // namespace

// Gate for outgoing connections: only the device-terminal port on the VIP of a current peer
// passes, and a refusal comes before any network activity.
base::Result<std::shared_ptr<netstack::Net>> Node::dialTarget(const IPAddr& addr, std::uint16_t port) const {
  if (port != kDeviceTerminalPort) {
    return base::Errorf("{} {},拒绝 {}", errRefusePort, kDeviceTerminalPort, addrPortText(addr, port));
  }
  {
    std::shared_lock l(mu_);
    if (!addr.v4 || byVIP_->count(addr.bytes) == 0) {
      return base::Errorf("{}: {}", errRefuseNotPeer, addr.String());
    }
  }
  if (!tnet) return errRefuseTunnelDown;
  return tnet;
}

asio::awaitable<base::Result<netstack::TcpStream>> Node::DialContext(asio::any_io_executor ex, base::Context ctx,
                                                                    IPAddr addr, std::uint16_t port) {
  auto net = dialTarget(addr, port);
  if (!net) co_return net.error();
  // as_tuple delivers a failed dial as an error value instead of an exception.
  auto [err, stream] = co_await (*net)->DialContextTCPAddrPort(ex, ctx, toAsio(addr), port,
                                                               asio::as_tuple(asio::use_awaitable));
  if (err) co_return err;
  co_return std::move(stream);
}

// --- disco ---

std::optional<DiscoReply> Node::pongFor(std::span<const std::uint8_t> datagram, const derp::Key& sender) const {
  auto msg = wg::disco::Decode(datagram);
  // Senders outside the peer table get no answer. The lookup comes last, so mu_ is taken only for
  // datagrams that decode as pings.
  if (!msg || msg->Type != wg::disco::kTypePing || !knownPub(sender)) return std::nullopt;
  // The pong repeats the ping's TxID and carries this node's own public key.
  return wg::disco::Encode({wg::disco::kTypePong, msg->TxID, pub.bytes});
}

void Node::onDiscoUDP(const derp::Key& sender, std::span<const std::uint8_t> datagram, const wg::AddrPort& src) {
  auto reply = pongFor(datagram, sender);
  if (reply && bind) (void)bind->SendDiscoUDP(src, *reply);
}

// Answers disco pings that arrive through one DERP client until the client or the context ends.
void Node::serveDiscoDERP(const base::Context& ctx, std::shared_ptr<derp::Client> client) {
  auto queue = client->DiscoRecv();
  if (!queue) return;
  std::mutex m;
  std::condition_variable cv;
  bool wake = false;
  auto poke = [&] {
    std::lock_guard l(m);
    wake = true;
    cv.notify_one();
  };
  // These registrations are declared after the mutex, condition variable and flag that poke refers
  // to, so they are destroyed before them.
  auto w = derp::Queue<derp::DiscoIn>::Watch(queue, poke);
  auto r1 = ctx.OnDone(poke);
  auto r2 = client->Done().OnDone(poke);
  while (true) {
    {
      std::unique_lock l(m);
      cv.wait(l, [&] { return wake; });
      // Cleared before the queue is drained: a poke that comes during the drain sets it again and
      // the next wait returns at once. Clearing it afterwards could lose that poke.
      wake = false;
    }
    while (auto in = queue->TryPop()) {
      if (ctx.Done() || client->Done().Done()) break;
      if (auto reply = pongFor(in->Payload, in->Src)) (void)client->Send(in->Src, *reply);
    }
    if (ctx.Done() || client->Done().Done() || queue->Exhausted()) return;
  }
}

// --- applying coord's answers ---

base::Error Node::applyPeers(const std::vector<TermRelayPeer>& peers) {
  TranslatedPeers t = translatePeers(peers);
  for (const auto& reason : t.skipped) base::Logf("termnet: 跳过一条中转对端:{}", reason);

  // The tunnel is written first. If that fails, the function returns before touching the tables,
  // so lookups keep the previous list. The setWGPeers hook, when set, takes the place of the
  // tunnel.
  base::Result<bool> set = setWGPeers ? setWGPeers(t.wgPeers)
                           : tun     ? tun->SetPeers(t.wgPeers)
                                     : base::Result<bool>(wg::ErrTunnelNotRunning);
  if (!set) return base::Errorf("termnet: 写 {} 对端失败(查表保持上一份): {}", kEngineName, set.error());

  // The new maps are built without the lock; readers wait only for the three pointer assignments
  // below and never see tables from two different lists.
  auto byVIP = std::make_shared<std::map<std::array<std::uint8_t, 16>, peerEntry>>();
  auto byPub = std::make_shared<std::map<std::array<std::uint8_t, 32>, peerEntry>>();
  for (const auto& [device, entry] : t.byDevice) {
    (*byVIP)[entry.VIP.bytes] = entry;
    (*byPub)[entry.Pub] = entry;
  }
  auto byDevice = std::make_shared<const std::unordered_map<std::string, peerEntry>>(std::move(t.byDevice));
  // Read now, because the move below leaves byDevice null.
  const auto accepted = byDevice->size();
  {
    std::unique_lock l(mu_);
    byDevice_ = std::move(byDevice);
    byVIP_ = std::move(byVIP);
    byPub_ = std::move(byPub);
  }
  nodeMetrics().peers.Set(static_cast<double>(accepted));
  return {};
}

// Replaces the whole key set, so a key missing from the latest answer is gone. When keySetFrom
// yields no set, an empty one is stored and keys_ stays non-null.
void Node::applyKeys(const std::vector<DevTermKey>& keys) {
  KeySetResult r = keySetFrom(keys);
  if (r.skipped > 0) base::Logf("termnet: 公钥集里跳过 {} 条(retired 或坏)", r.skipped);
  keys_.store(r.set ? r.set : token::NewDevtermKeySet({}));
}

// True only when the stored origin changed. One that cannot be normalised leaves the previous
// value in place, and is logged unless it was empty.
bool Node::setConsoleOrigin(const std::string& origin) {
  auto norm = devtermproto::NormalizeOrigin(origin);
  if (!norm) {
    if (!origin.empty()) {
      base::Logf("termnet: coord 给的控制台源 {} 规范化不过,丢弃: {}", base::Quote(origin), norm.error());
    }
    return false;
  }
  // Comparing and storing are separate steps, so calls must not overlap: Start calls this before
  // the loops run, and afterwards the peer-list loop does.
  if (*norm == *console_.load()) return false;
  console_.store(std::make_shared<const std::string>(*norm));
  return true;
}

// Keys and origin take effect even when applying the peers then fails; that error makes syncLoop
// keep its cursor and ask again. The identity is saved only on a changed origin, so an ordinary
// refresh does not write it.
base::Error Node::applyPeerList(const TermRelayPeerList& list) {
  applyKeys(list.DevTermKeys);
  if (setConsoleOrigin(list.ConsoleOrigin) && !stateDir.empty()) {
    if (auto err = saveIdentity(stateDir, id.RelayID, id.VirtualIP, ConsoleOrigin(), id.TokenHash)) {
      base::Logf("termnet: 写回控制台源失败: {}", err);
    }
  }
  return applyPeers(list.Peers);
}

// --- DERP regions ---

int Node::connectDERP(const base::Context& ctx, const std::vector<DerpRegion>& regions) {
  // Returns how many regions have a client in total, not how many were added: with three regions
  // and one failed dial it returns 2, and 3 once a later call reaches the last one.
  std::lock_guard l(derpMu_);
  if (!derpClients_) derpClients_.emplace();
  int added = 0;
  for (const auto& region : regions) {
    // A region that already has a client is left alone, so the periodic call dials just the new
    // regions and those that failed before.
    if (region.RegionID.empty() || derpClients_->count(region.RegionID) != 0) continue;
    // Each region gets its own time limit, so an unreachable one does not use up the time of the
    // next. A derpDialTimeout of zero or less selects the default.
    auto bound = base::Context::WithTimeout(ctx, derpDialTimeout > std::chrono::nanoseconds(0)
                                                     ? derpDialTimeout
                                                     : std::chrono::nanoseconds(kDerpDialTimeout));
    const std::string addr = region.DialAddr();
    std::optional<derp::TlsConfig> tls;
    if (region.TLS) {
      tls = derp::TlsConfig{region.Hostname, TLS1_2_VERSION, derpRootsPEM, true};
    }
    DerpDialFunc dial = derpDial;
    if (!dial) {
      dial = [](const base::Context& c, const std::string& a, const derp::TlsConfig* t, bool useTLS,
                const std::string& expect, const crypto::PublicKey& pk, const crypto::PrivateKey& sk) {
        return derp::Client::DialWithPoP(c, a, t, useTLS, expect, pk, sk);
      };
    }
    auto client = dial(bound, addr, tls ? &*tls : nullptr, region.TLS, region.RegionID, pub, priv);
    bound.Cancel();
    if (!client) {
      base::Logf("termnet: 连不上 DERP 区域 {}({}): {}", region.RegionID, addr, client.error());
      continue;
    }
    (*client)->EnableDisco();
    {
      std::lock_guard pl(pumpsMu_);
      std::shared_ptr<derp::Client> c = *client;
      // The pump takes the caller's ctx, not bound, which has been cancelled by now; ctx and
      // client are captured by value because the thread outlives this iteration.
      pumps_.emplace_back([this, ctx, c] { serveDiscoDERP(ctx, c); });
    }
    (*derpClients_)[region.RegionID] = *client;
    added++;
  }
  if (added > 0 && bind) {
    wg::DerpClientMap all;
    // The bind is handed the full set, including clients from earlier calls, not just the
    // additions.
    for (const auto& [rid, c] : *derpClients_) all[rid] = c;
    // This shared_ptr points at the node as a RelaySelector but shares ownership of the whole
    // node, so the node stays alive until closeDERP clears it.
    bind->SetDerpClients(std::move(all), std::shared_ptr<wg::RelaySelector>(shared_from_this(), this));
  }
  return static_cast<int>(derpClients_ ? derpClients_->size() : 0);
}

void Node::closeDERP() {
  std::lock_guard l(derpMu_);
  if (!derpClients_) return;
  for (auto& [rid, c] : *derpClients_) (void)c->Close();
  derpClients_->clear();
  // The bind holds the clients and the node (as its relay selector): let go of both, or the node
  // and its clients would keep each other alive.
  if (bind) bind->SetDerpClients({}, nullptr);
}

// --- loops ---

bool Node::pause(const base::Context& ctx, std::chrono::nanoseconds d) const {
  return sleep ? sleep(ctx, d) : sleepCtx(ctx, d);
}

// The first fetch happens at once, later ones every kRegionPeriod. A failed fetch keeps the
// existing clients and waits the same period, with no back-off.
void Node::derpLoop(const base::Context& ctx) {
  do {
    auto regions = coord->DerpRegions(ctx);
    if (!regions) {
      if (!ctx.Done() && !noteCoordRejection("拉 DERP 区域表", regions.error())) {
        base::Logf("termnet: 拉 DERP 区域表失败: {}", regions.error());
      }
    } else {
      bool home = false;
      for (const auto& r : *regions) home = home || r.RegionID == homeRegion;
      // A missing home region only causes a warning; the listed regions are still connected.
      if (!home) {
        base::Logf(
            "termnet: home region {} 不在 coord 的 DERP 区域表里,设备经 DERP 发给本中转的包会丢;改 "
            "VELMOR_RELAY_HOME_REGION",
            base::Quote(homeRegion));
      }
      connectDERP(ctx, *regions);
    }
  } while (pause(ctx, kRegionPeriod));
}

void Node::renewLoop(const base::Context& ctx) {
  // The renewer is local to this thread and needs no lock. It takes the start-up certificate from
  // certPEM and tracks later ones itself; the node's field is not updated.
  CertRenewer renewer(*coord, stateDir, certPEM);
  do {
    renewer.pass(ctx, std::chrono::system_clock::now());
  } while (pause(ctx, kRenewCheckPeriod));
}

// The threads read the node's fields without a lock, so Start must have filled them in before this
// call.
void Node::startLoops() {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  loopsCtx_ = ctx;
  loops_.emplace_back([this, ctx] {
    syncLoop(ctx, *coord, [this](const TermRelayPeerList& l) { return applyPeerList(l); },
             [this](const base::Context& c, std::chrono::nanoseconds d) { return pause(c, d); });
  });
  loops_.emplace_back([this, ctx] { derpLoop(ctx); });
  loops_.emplace_back([this, ctx] { renewLoop(ctx); });
}

// The order matters: once the loops are joined, none of them can add a DERP client or pump;
// closing the clients and the cancelled context then let the pumps finish, and the tunnel stops
// last. It must not be called from one of these threads, since a thread cannot join itself.
base::Error Node::Close() {
  if (loopsCtx_) loopsCtx_->Cancel();
  for (auto& t : loops_) {
    if (t.joinable()) t.join();
  }
  loops_.clear();
  closeDERP();
  {
    std::vector<std::thread> pumps;
    {
      std::lock_guard l(pumpsMu_);
      // Swapped out so that the joins below run without holding pumpsMu_.
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) {
      if (t.joinable()) t.join();
    }
  }
  if (!tun) return {};
  tun->Stop();
  return {};
}

// --- start-up ---

base::Result<StartedTunnel> startTunnel(const IPAddr& addr, int64_t port, const crypto::PrivateKey& key) {
  if (!addr.v4) return base::Errorf("termnet: 中转 VIP {} 不是 IPv4", addr.String());
  // A shared slot through which the hook hands the network stack out. The hook is moved into the
  // tunnel object and may outlive this call, so it cannot refer to a local; the slot is read only
  // after Start succeeds.
  auto net = std::make_shared<std::shared_ptr<netstack::Net>>();
  const asio::ip::address a = toAsio(addr);
  wg::Userspace::OpenTUNHook open = [net, a](int mtu) -> base::Result<std::shared_ptr<wireguard::TunDevice>> {
    auto created = netstack::CreateNetTUN(std::span(&a, 1), mtu);
    if (!created) return base::Errorf("netstack: {}", created.error());
    *net = created->net;
    return std::shared_ptr<wireguard::TunDevice>(std::move(created->device));
  };
  auto tun = std::make_shared<wg::Userspace>(wg::Config{key.Base64(), static_cast<int>(port), 0}, std::move(open));
  if (auto err = tun->Start()) return base::Errorf("termnet: 起 {}: {}", kEngineName, err);
  return StartedTunnel{std::move(tun), *net};
}

// Each step that can fail comes before the node is created, so an error leaves no loops behind,
// and a tunnel that has started always gets an owner.
base::Result<std::shared_ptr<Node>> Start(const base::Context& ctx, const Config& cfg) {
  if (auto err = cfg.validate()) return err;
  auto ca = readFile(cfg.CoordCA);
  if (!ca) return base::Errorf("termnet: 读 coord CA: {}", ca.error());
  const std::string& caPEM = *ca;
  auto pool = std::make_shared<CertPool>();
  if (!pool->AppendCertsFromPEM(caPEM)) return base::Errorf("termnet: {} 里没有证书", cfg.CoordCA);
  auto client = coordClient::newCoordClient(cfg.Coord, pool);
  if (!client) return client.error();
  auto ensured = ensureIdentity(ctx, **client, cfg);
  if (!ensured) return ensured.error();
  const relayState& st = ensured->state;
  // Has to follow ensureIdentity, whose state supplies the certificate and key.
  if (auto err = (*client)->setClientCert(st.CertPEM, st.KeyPEM)) return err;
  noteCertExpiry(st.CertPEM);
  auto vip = ParseAddr(st.ID.VirtualIP);
  if (!vip) return base::Errorf("termnet: 状态目录里的 VIP {} 坏: {}", base::Quote(st.ID.VirtualIP), vip.error());
  auto tunnel = startTunnel(*vip, cfg.WGPort, st.WGKey);
  if (!tunnel) return tunnel.error();

  auto node = Node::newBareNode();
  node->id = st.ID;
  node->priv = st.WGKey;
  node->pub = st.WGKey.Public();
  node->vip = *vip;
  node->tun = tunnel->tun;
  node->tnet = tunnel->net;
  node->bind = tunnel->tun->Bind();
  node->coord = *client;
  node->stateDir = cfg.StateDir;
  node->homeRegion = cfg.HomeRegion;
  node->certPEM = st.CertPEM;
  node->derpRootsPEM = caPEM;  // on top of the system roots
  node->applyKeys(ensured->keys);
  node->setConsoleOrigin(st.ID.ConsoleOrigin);
  // The node owns the bind and the bind owns the handler, so a strong pointer here would keep the
  // node alive for good. A datagram that arrives after the node is gone is dropped.
  std::weak_ptr<Node> weak = node;
  node->bind->SetDiscoHandler([weak](const derp::Key& sender, std::vector<std::uint8_t> datagram, const wg::AddrPort& src) {
    if (auto n = weak.lock()) n->onDiscoUDP(sender, datagram, src);
  });
  node->startLoops();
  return node;
}

}  // namespace velmor::termnet
