/*
 * Keeps the engine, its TUN and its bind as one unit, and turns a wanted peer list into the text
 * that gets the engine there. Start builds everything in locals and publishes it to the members
 * after the device is up, so running_ stands for a complete set. SetPeers compares the new list
 * with lastPeers_, re-pins endpoints that roamed, sends the text through ipcSet_ and then makes
 * the new list the next baseline. mu_ guards this state, and the STUN query runs after releasing
 * it.
 */
#include "wg/userspace.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "wireguard/kernel_tun.h"

namespace velmor::wg {
namespace {

constexpr int kDefaultMTU = 1280;

// Closes the wrapped device once; later calls return the first call's result.
class onceCloseTUN final : public wireguard::TunDevice {
 public:
  explicit onceCloseTUN(std::shared_ptr<wireguard::TunDevice> inner) : inner_(std::move(inner)) {}
  base::Result<int> Read(std::span<const std::span<std::uint8_t>> bufs, std::span<std::size_t> sizes,
                         std::size_t offset) override {
    return inner_->Read(bufs, sizes, offset);
  }
  base::Result<int> Write(std::span<const std::span<const std::uint8_t>> bufs, std::size_t offset) override {
    return inner_->Write(bufs, offset);
  }
  int BatchSize() const override { return inner_->BatchSize(); }
  base::Result<int> MTU() const override { return inner_->MTU(); }
  base::Result<std::string> Name() const override { return inner_->Name(); }
  int File() const override { return inner_->File(); }
  std::optional<wireguard::TunEvent> NextEvent() override { return inner_->NextEvent(); }
  base::Error Close() override {
    // A concurrent second caller waits here until the first has finished, so result_ is set before
    // it is read.
    std::call_once(once_, [this] { result_ = inner_->Close(); });
    return result_;
  }

 private:
  std::shared_ptr<wireguard::TunDevice> inner_;
  std::once_flag once_;
  base::Error result_;
};

}  // namespace

Userspace::Userspace(Config config, OpenTUNHook open_tun, wireguard::DeviceOptions options)
    : config_(std::move(config)),
      openTUNHook_(std::move(open_tun)),
      options_(std::move(options)),
      inbound_(std::make_shared<inboundFilter>()) {}

Userspace::~Userspace() { Stop(); }

base::Result<std::shared_ptr<wireguard::TunDevice>> Userspace::openTUN() {
  // Zero alone selects the default: 0 gives 1280, while 1420 stays 1420.
  effMTU_ = config_.MTU == 0 ? kDefaultMTU : config_.MTU;
  if (openTUNHook_) {
    auto tun = openTUNHook_(effMTU_);
    if (!tun.ok()) return tun.error();
    // The wrapper lets Start and Stop close the TUN after the device, even if the device has
    // already closed it.
    return std::shared_ptr<wireguard::TunDevice>(std::make_shared<onceCloseTUN>(std::move(*tun)));
  }
  return wireguard::CreateKernelTun("utun", effMTU_);
}

base::Error Userspace::Start() {
  std::lock_guard l(mu_);
  if (running_) return base::Error::New("wg.Userspace: already running");

  auto tun = openTUN();
  if (!tun.ok()) return base::Errorf("create TUN: {}", tun.error());
  auto name = (*tun)->Name();
  if (!name.ok()) {
    (void)(*tun)->Close();
    return base::Errorf("TUN name: {}", name.error());
  }
  name_ = *name;

  const char* verbose = std::getenv("WG_VERBOSE");
  const auto level = verbose != nullptr && std::strcmp(verbose, "1") == 0 ? wireguard::LogLevel::kVerbose
                                                                          : wireguard::LogLevel::kError;
  auto bind = std::make_shared<DualBind>();
  auto wrapper = std::make_shared<filterTUN>(*tun, inbound_);
  auto device = std::make_unique<wireguard::Device>(wrapper, bind, wireguard::MakeLogger(level, "wg/"), options_);

  // Undoes a partial start. The device runs on top of the TUN, so it closes first.
  auto fail = [&](base::Error err) {
    device->Close();
    (void)(*tun)->Close();
    return err;
  };
  // No peers yet; they arrive through SetPeers. The key and port go in before Up because the
  // device opens its bind when it comes up.
  auto text = buildUAPI(config_.PrivateKey, config_.ListenPort, {});
  if (!text.ok()) return fail(base::Errorf("build initial UAPI: {}", text.error()));
  if (auto err = device->IpcSet(*text)) return fail(base::Errorf("apply initial config: {}", err));
  if (auto err = device->Up()) return fail(base::Errorf("device up: {}", err));

  // The unique_ptr is moved away below, so the closures capture this raw pointer. It is valid
  // while device_ holds the device, which is why Stop clears both closures under the same lock.
  wireguard::Device* dev = device.get();
  tun_ = wrapper;
  device_ = std::move(device);
  bind_ = bind;
  // With no baseline, the first SetPeers treats all wanted peers as new, matching a device that
  // has none.
  lastPeers_.reset();
  running_ = true;
  liveEndpoints_ = [dev]() -> base::Result<LiveEndpoints> {
    auto state = dev->IpcGet();
    if (!state.ok()) return base::Errorf("IpcGet: {}", state.error());
    LiveEndpoints live;
    for (const auto& p : parseUAPIPeers(*state)) {
      // The parsed state carries base64 keys but LiveEndpoints is keyed by hex; a key that fails
      // to convert is left out.
      auto hex = base64ToHex(p.PublicKey);
      if (hex.ok()) live[*hex] = p.Endpoint;
    }
    return live;
  };
  ipcSet_ = [dev](std::string_view t) { return dev->IpcSet(t); };
  return {};
}

// Returns at once when not running, so the destructor may follow an explicit Stop. bind_ and name_
// are kept, so Bind and Name still answer afterwards.
void Userspace::Stop() {
  std::lock_guard l(mu_);
  if (!running_) return;
  device_->Close();
  (void)tun_->Close();
  device_.reset();
  tun_.reset();
  lastPeers_.reset();
  liveEndpoints_ = nullptr;
  ipcSet_ = nullptr;
  running_ = false;
}

namespace {
// Builds a new set, a's entries followed by b's, duplicates included. The inputs may already be in
// use by the filter, so they are not modified.
std::shared_ptr<const inboundRules> combined(const std::shared_ptr<const inboundRules>& a,
                                             const std::shared_ptr<const inboundRules>& b) {
  auto out = std::make_shared<inboundRules>(*a);
  out->entries.insert(out->entries.end(), b->entries.begin(), b->entries.end());
  return out;
}
}  // namespace

base::Result<bool> Userspace::SetPeers(const std::vector<Peer>& peers) {
  std::lock_guard l(mu_);
  if (!running_) return ErrTunnelNotRunning;

  PeerMap next;
  // When a public key occurs twice in the list, the later entry wins.
  for (const auto& p : peers) next[p.PublicKey] = p;
  const PeerMap prev = lastPeers_.value_or(PeerMap{});

  // Both rule sets apply while the peers change.
  const auto next_rules = inboundRulesOf(next);
  // Packets from old and new peers both pass while the engine switches over. If a later step
  // fails, this union stays in force and lastPeers_ keeps the old list, so the next call starts
  // from the same baseline.
  inbound_->p.store(combined(inboundRulesOf(prev), next_rules));

  auto diff = diffPeersUAPI(prev, next);
  if (!diff.ok()) return base::Errorf("build UAPI: {}", diff.error());
  std::vector<std::string> written = diffChangedKeys(prev, next);

  // Reading the live state means dumping and parsing the whole engine, so it is skipped when no
  // wanted peer has a configured endpoint. A failed read is logged and the plain difference is
  // still written.
  const bool any_endpoint = std::any_of(next.begin(), next.end(), [](auto& kv) { return !kv.second.Endpoint.empty(); });
  if (any_endpoint && liveEndpoints_) {
    auto live = liveEndpoints_();
    if (!live.ok()) {
      base::Logf("wg: SetPeers live-endpoint read failed, skipping roam reconcile: {}", live.error());
    } else {
      auto roamed = reconcileRoamedPeers(*diff, prev, next, *live);
      written.insert(written.end(), roamed.begin(), roamed.end());
    }
  }

  // Tested after the reconcile step, which can add text even when the two lists are equal. With
  // nothing to write, the rules still have to shrink from the union to the new set.
  if (!diff->changed) {
    lastPeers_ = std::move(next);
    inbound_->p.store(next_rules);
    return false;
  }
  std::string joined;
  for (const auto& w : written) joined += (joined.empty() ? "" : ",") + w;
  base::Logf("wg: SetPeers(N={}) changed=true wrote=[{}] n={} uapi_bytes={}", peers.size(), joined, written.size(),
             diff->text.size());
  if (auto err = ipcSet_(diff->text)) return err;
  // Reached once the engine has accepted the text; advancing the baseline earlier would hide a
  // failed write from the next comparison.
  lastPeers_ = std::move(next);
  inbound_->p.store(next_rules);
  return true;
}

std::shared_ptr<wg::Bind> Userspace::Bind() const {
  std::lock_guard l(mu_);
  if (bind_) return bind_;
  // Shared by all instances that have not been started.
  static const auto none = std::make_shared<noBind>();
  return none;
}

bool Userspace::IsRunning() const {
  std::lock_guard l(mu_);
  return running_;
}

std::string Userspace::Name() const {
  std::lock_guard l(mu_);
  return name_;
}

int Userspace::EffectiveMTU() const {
  std::lock_guard l(mu_);
  return effMTU_;
}

base::Result<std::vector<PeerInfo>> Userspace::Peers() const {
  std::lock_guard l(mu_);
  if (!running_) return ErrTunnelNotRunning;
  auto state = device_->IpcGet();
  if (!state.ok()) return base::Errorf("IpcGet: {}", state.error());
  return parseUAPIPeers(*state);
}

base::Result<wg::PeerStats> Userspace::PeerStats(std::string_view public_key_b64) const {
  std::lock_guard l(mu_);
  if (!running_) return ErrTunnelNotRunning;
  auto state = device_->IpcGet();
  if (!state.ok()) return base::Errorf("IpcGet: {}", state.error());
  auto stats = parseUAPIPeerStats(*state);
  auto it = stats.find(std::string(public_key_b64));
  if (it == stats.end()) return ErrPeerNotFound;
  return it->second;
}

base::Result<std::string> Userspace::DiscoverSTUNEndpoint(const base::Context& ctx, std::string_view server) const {
  std::shared_ptr<DualBind> bind;
  {
    std::lock_guard l(mu_);
    if (!running_) return ErrTunnelNotRunning;
    // Copying the pointer keeps the bind alive if Stop runs meanwhile, and releasing mu_ keeps a
    // slow query from blocking other calls.
    bind = bind_;
  }
  return bind->DiscoverSTUNEndpoint(ctx, server);
}

}  // namespace velmor::wg
