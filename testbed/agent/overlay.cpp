/*
 * Joins the device to the overlay and keeps it attached to its single peer, the relay. Join checks
 * the configuration first, then starts the WireGuard engine, whose open hook builds the network
 * stack, dials the DERP region, hands that client to the engine and only then writes the peer. A
 * background thread writes the same peer again until the Impl is destroyed, which stops the thread
 * before the client and the engine it works beside. ParseDerpURL and LoadOrCreateKey turn text and
 * a key file into the values such a join needs.
 */
#include "testbed/agent/overlay.h"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "derp/client.h"
#include "netstack/netstack.h"
#include "wg/userspace.h"

namespace velmor::testbed {

namespace asio = boost::asio;

namespace {

// How often the relay peer is written again: the engine moves a peer to whatever path its last
// authenticated packet came over, and writing the peer again moves it back to the configured one.
constexpr auto kRepinPeriod = std::chrono::seconds(5);
// The device starts a handshake at once and keeps the path warm, as a device behind NAT must.
constexpr int kRelayKeepaliveSeconds = 25;
constexpr auto kDerpDialTimeout = std::chrono::seconds(5);

// Every datagram to the relay goes through the device's one home region.
class homeRegion final : public wg::RelaySelector {
 public:
  explicit homeRegion(std::string id) : id_(std::move(id)) {}
  std::string RelayForSend(const derp::Key&) const override { return id_; }

 private:
  std::string id_;
};

std::string errnoText(const std::string& op, const std::string& path) {
  return fmt::format("{} {}: {}", op, path, base::ErrnoText(errno));
}

}  // namespace

base::Result<DerpTarget> ParseDerpURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return base::Errorf("bad DERP URL {}: {}", url, u.error().message());
  DerpTarget t;
  const std::string scheme(u->scheme());
  if (scheme == "derps" || scheme == "https") {
    t.TLS = true;
  } else if (scheme != "derp" && scheme != "http") {
    return base::Errorf("bad DERP URL {}: scheme must be derp, derps, http or https", url);
  }
  std::string host(u->encoded_host());
  if (host.empty() || !u->has_port() || u->port_number() == 0) {
    return base::Errorf("bad DERP URL {}: host and port required", url);
  }
  t.Hostname = host;
  // Brackets belong in the dialled address, where they separate an IPv6 host from its port, but
  // not in a TLS server name.
  if (host.size() > 2 && host.front() == '[') t.Hostname = host.substr(1, host.size() - 2);
  t.Addr = host + ":" + std::string(u->port());
  return t;
}

// A file that exists but can't be read or parsed is an error and is left as it is, because
// replacing it would silently change the device's identity. `created` becomes true only once the
// new key is completely on disk.
base::Result<crypto::PrivateKey> LoadOrCreateKey(const std::string& path, bool& created) {
  created = false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::ifstream in(path);
    if (!in) return base::Error::New(errnoText("open", path));
    std::string text;
    std::getline(in, text);
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
    auto key = crypto::ParsePrivateKey(text);
    if (!key) return base::Errorf("{}: {}", path, key.error());
    return *key;
  }
  if (errno != ENOENT) return base::Error::New(errnoText("stat", path));
  auto key = crypto::GenerateKey();
  if (!key) return key.error();
  // O_EXCL makes the open fail if another process created the file after the stat above, so
  // neither overwrites the other's key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error::New(errnoText("create", path));
  const std::string text = key->Base64() + "\n";
  // A short write counts as failure, and the fsync runs only after a full one.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  // close comes first in the condition so that the descriptor is released even when the write
  // failed. Removing the file keeps the next start from reading a truncated key.
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    return base::Error::New(errnoText("write", path));
  }
  created = true;
  return *key;
}

struct Overlay::Impl {
  std::shared_ptr<wg::Userspace> tun;
  std::shared_ptr<netstack::Net> net;
  std::shared_ptr<derp::Client> derp;
  // Set before the thread starts and not changed afterwards, which is why Repin reads it without
  // the mutex.
  std::vector<wg::Peer> peers;  // the relay, as configured

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::thread repin;

  // Runs on the `repin` thread. The mutex guards only `stopping` and is released around the engine
  // calls, so the destructor can set the flag while one is in progress. The path is logged only
  // when it differs from the last one seen.
  void Repin() {
    std::string lastPath;
    std::unique_lock l(mu);
    while (!stopping) {
      l.unlock();
      if (auto set = tun->SetPeers(peers); !set) base::Logf("velmor-testbed-agent: writing the relay peer: {}", set.error());
      if (auto infos = tun->Peers(); infos && !infos->empty() && (*infos)[0].Endpoint != lastPath) {
        lastPath = (*infos)[0].Endpoint;
        if (!lastPath.empty()) base::Logf("velmor-testbed-agent: relay path {}", lastPath);
      }
      l.lock();
      // The predicate is tested before sleeping, so a stop requested during the engine calls ends
      // the loop at once instead of after a full period.
      cv.wait_for(l, kRepinPeriod, [this] { return stopping; });
    }
  }

  ~Impl() {
    {
      std::lock_guard l(mu);
      stopping = true;
    }
    cv.notify_all();
    // Repin uses `tun`, so the thread has to be gone before anything below is shut down. After a
    // Join that failed early there is no thread to join, and `derp` may still be null.
    if (repin.joinable()) repin.join();
    if (derp) (void)derp->Close();
    if (tun) tun->Stop();
  }
};

Overlay::Overlay(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Overlay::~Overlay() = default;

std::shared_ptr<netstack::Net> Overlay::Net() const { return impl_->net; }

std::string Overlay::RelayPath() const {
  auto infos = impl_->tun->Peers();
  if (!infos || infos->empty()) return {};
  return (*infos)[0].Endpoint;
}

base::Result<std::unique_ptr<Overlay>> Overlay::Join(const OverlayConfig& cfg) {
  boost::system::error_code ec;
  const auto vip = asio::ip::make_address(cfg.VIP, ec);
  if (ec || !vip.is_v4()) return base::Errorf("--vip {} is not an IPv4 address", cfg.VIP);
  const auto relayVIP = asio::ip::make_address(cfg.RelayVIP, ec);
  if (ec || !relayVIP.is_v4()) return base::Errorf("--relay-vip {} is not an IPv4 address", cfg.RelayVIP);
  auto relayKey = crypto::ParsePublicKeyBase64(cfg.RelayKey);
  if (!relayKey) return base::Errorf("--relay-key: {}", relayKey.error());
  auto target = ParseDerpURL(cfg.DerpURL);
  if (!target) return target.error();
  if (cfg.DerpRegion.empty()) return base::Error::New("--derp-region is required");

  auto impl = std::make_unique<Impl>();
  // The stack comes into being only when the engine calls the hook with its MTU, so this shared
  // slot carries it back out. It is filled during Start and read right after it.
  auto net = std::make_shared<std::shared_ptr<netstack::Net>>();
  wg::Userspace::OpenTUNHook open = [net, vip](int mtu) -> base::Result<std::shared_ptr<wireguard::TunDevice>> {
    auto created = netstack::CreateNetTUN(std::span(&vip, 1), mtu);
    if (!created) return base::Errorf("netstack: {}", created.error());
    *net = created->net;
    return std::shared_ptr<wireguard::TunDevice>(std::move(created->device));
  };
  impl->tun = std::make_shared<wg::Userspace>(wg::Config{cfg.Key.Base64(), cfg.WGPort, 0}, std::move(open));
  // Here a value means failure, the reverse of the `!set` tests on SetPeers.
  if (auto err = impl->tun->Start()) return base::Errorf("start WireGuard: {}", err);
  impl->net = *net;

  std::optional<derp::TlsConfig> tls;
  if (target->TLS) tls = derp::TlsConfig{target->Hostname, TLS1_2_VERSION, cfg.DerpRootsPEM, true};
  auto dialCtx = base::Context::WithTimeout(base::Context::Background(), kDerpDialTimeout);
  auto client = derp::Client::DialWithPoP(dialCtx, target->Addr, tls ? &*tls : nullptr, target->TLS, cfg.DerpRegion,
                                          cfg.Key.Public(), cfg.Key);
  dialCtx.Cancel();
  if (!client) return base::Errorf("DERP region {} ({}): {}", cfg.DerpRegion, target->Addr, client.error());
  impl->derp = *client;
  // The DERP client has to be attached before the peer is written, because writing the peer starts
  // a handshake that may have to go through it.
  impl->tun->Bind()->SetDerpClients({{cfg.DerpRegion, impl->derp}}, std::make_shared<homeRegion>(cfg.DerpRegion));

  wg::Peer relay;
  relay.PublicKey = relayKey->Base64();
  relay.Endpoint = cfg.RelayEndpoint.empty() ? "derp:" + relay.PublicKey : cfg.RelayEndpoint;
  relay.AllowedIPs = {relayVIP.to_string() + "/32"};
  relay.PersistentKeepalive = kRelayKeepaliveSeconds;
  impl->peers = {relay};
  if (auto set = impl->tun->SetPeers(impl->peers); !set) return base::Errorf("configure the relay peer: {}", set.error());
  // The raw pointer stays valid when `impl` is moved into the Overlay, since only the owning
  // pointer moves, and ~Impl joins the thread before the object goes away.
  impl->repin = std::thread([p = impl.get()] { p->Repin(); });
  return std::unique_ptr<Overlay>(new Overlay(std::move(impl)));
}

}  // namespace velmor::testbed
