// One long-lived, registered connection to one relay region: sends datagrams to peers' keys,
// delivers what arrives to a data queue and a disco queue, notices dead or stalled connections
// (keepalive, silence, echo probes) and redials with back-off until closed.
//
// Each client runs three threads: the supervisor (reader and redial), the keepalive task and the
// echo task. Every method is safe to call from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "crypto/key.h"
#include "derp/conn.h"
#include "derp/frame.h"
#include "derp/queue.h"
#include "derp/timers.h"

namespace velmor::derp {

using namespace std::chrono_literals;

// Liveness and timing settings.
struct Tuning {
  std::chrono::nanoseconds EchoInterval = 10s;
  std::chrono::nanoseconds EchoTimeout = 2s;
  int EchoFailK = 3;
  std::chrono::nanoseconds EchoWarmup = 30s;
  std::chrono::nanoseconds WriteTimeout = 15s;  // 0 or less: none
  std::chrono::nanoseconds RedialHandshakeTimeout = 20s;
  std::chrono::nanoseconds DeadAfter = 15s;  // 0 or less: never dead from silence
};

struct dialConfig {
  Tuning tuning;
  std::shared_ptr<Timers> timers;  // the time source of all waits; the system's by default
};
using DialOption = std::function<void(dialConfig&)>;
dialConfig resolveDialConfig(const std::vector<DialOption>& opts);
DialOption WithTuning(Tuning t);
DialOption WithTimers(std::shared_ptr<Timers> t);

// A disco datagram (starts with FF 00 FF 00) received through the relay.
struct DiscoIn {
  Key Src{};
  Bytes Payload;
  std::chrono::system_clock::time_point RecvAt;
};

inline constexpr std::size_t kRecvQueueCap = 32;
inline constexpr std::size_t kDiscoQueueCap = 64;

// What the WireGuard transport needs of a relay client.
class DerpClient {
 public:
  virtual ~DerpClient() = default;
  virtual base::Error Close() = 0;
  virtual bool Connected() const = 0;
  virtual std::shared_ptr<Queue<Message>> Recv() = 0;
  virtual base::Error Send(const Key& dst, std::span<const std::uint8_t> datagram) = 0;
};

class Client final : public DerpClient {
 public:
  // Dials, registers (answering a proof-of-possession challenge) and starts the client's tasks.
  // Returns only after the first registration succeeded; its failure is returned unchanged.
  static base::Result<std::shared_ptr<Client>> DialWithPoP(const base::Context& ctx, const std::string& addr,
                                                           const TlsConfig* tls, bool use_tls,
                                                           const std::string& expect_region,
                                                           const crypto::PublicKey& pub,
                                                           const crypto::PrivateKey& priv, std::vector<DialOption> opts = {});
  ~Client() override;  // closes and joins the tasks
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  base::Error Send(const Key& dst, std::span<const std::uint8_t> datagram) override;
  // Closed once the supervisor has stopped after Close.
  std::shared_ptr<Queue<Message>> Recv() override { return recvCh_; }
  void EnableDisco();
  // Null before EnableDisco.
  std::shared_ptr<Queue<DiscoIn>> DiscoRecv() const;
  bool Connected() const override;
  base::Error Close() override;
  // Ends when Close is called.
  base::Context Done() const { return done_; }
  base::Error Ping();
  void Reconnect();
  // A value of 0 or less leaves that setting unchanged.
  void SetLivenessTuning(std::chrono::nanoseconds keepalive_every, std::chrono::nanoseconds dead_after);
  void SetRegionMismatchAlarm(std::function<void(const base::Error&)> on_mismatch, std::function<void()> on_resolved);
  bool DataPathStalled(std::chrono::nanoseconds window) const;
  bool RelayCongested(std::chrono::nanoseconds window) const;
  bool EverReplied() const;
  const Key& PubKey() const { return pubKey_; }
  bool UsesTLS() const { return useTLS_; }

 private:
  Client(std::string addr, const TlsConfig* tls, bool use_tls, std::string expect_region,
         const crypto::PublicKey& pub, const crypto::PrivateKey& priv, const dialConfig& cfg);

  base::Result<std::shared_ptr<Conn>> dialAndRegister(const base::Context& ctx);
  void run();
  void readUntilError(const std::shared_ptr<Conn>& conn);
  static bool isDisco(std::span<const std::uint8_t> datagram);
  void routeDisco(const Key& src, std::span<const std::uint8_t> datagram);
  void keepaliveLoop();
  void derpEchoLoop();
  void onNewConnection();
  void onEchoAnswer(bool busy);

  // One frame on its way out: header (and a SEND's key) here, the rest in the caller's memory.
  struct OutFrame {
    OutFrame(std::uint8_t type, std::span<const std::uint8_t> body, const Key* key = nullptr);
    std::array<std::uint8_t, kHeaderLen + kKeyLen> head{};
    std::size_t headLen = kHeaderLen;
    std::span<const std::uint8_t> body;
    std::shared_ptr<Conn> conn;  // the stream it is meant for
    bool done = false;           // written (or failed) by whoever held the send lock
    base::Error err;
  };
  // Frame writes. writeHeld runs with the send lock held and writes `own` together with the
  // frames that other callers left waiting for the same stream, in one write. writeGuardedTry
  // reports whether it wrote (or tried).
  void writeHeld(OutFrame& own);
  base::Error writeGuarded(OutFrame& f);
  bool writeGuardedTry(const std::shared_ptr<Conn>& conn, OutFrame& f);
  void dropConn();
  void dropConnIf(const std::shared_ptr<Conn>& conn);
  std::int64_t nowNanos() const;

  // Identity.
  const std::string addr_;
  const Key pubKey_;
  const crypto::PrivateKey priv_;
  const bool hasTls_;
  const TlsConfig tlsConfig_;
  const bool useTLS_;
  const std::string expectRegion_;

  const std::shared_ptr<Timers> timers_;
  const std::shared_ptr<Queue<Message>> recvCh_;
  base::Context done_;  // closeCh: cancelled by the first Close
  std::once_flag closeOnce_;

  mutable std::mutex mu_;
  std::condition_variable cv_;  // wakes the tasks on Close and retune
  std::shared_ptr<Conn> conn_;
  bool connected_ = false;
  bool closed_ = false;
  bool retune_ = false;  // retuneCh
  std::function<void(const base::Error&)> onRegionMismatch_;
  std::function<void()> onRegionResolved_;
  std::chrono::nanoseconds keepaliveEvery_ = 5s;
  std::chrono::nanoseconds deadAfter_;
  std::shared_ptr<Queue<DiscoIn>> discoRecvCh_;

  // Echo state; the plain fields under mu_.
  struct echoState {
    bool supported = false;
    int consecFail = 0;
    std::int64_t connectedAt = 0;
    bool everReplied = false;
    std::uint64_t replyGen = 0;
    std::atomic<std::int64_t> lastReplyNanos{0};
    std::atomic<std::int64_t> lastDataRecvNanos{0};
    std::atomic<std::int64_t> lastBusyNanos{0};
  } echo_;

  // The send lock: `sending_` under sendMu_. Callers that find it held leave their frame in
  // `waiting_` and sleep on sendCv_; the holder takes those frames along in its own write and
  // marks them done, so that concurrent senders share one write instead of queueing for one each.
  std::mutex sendMu_;
  std::condition_variable sendCv_;
  bool sending_ = false;
  std::vector<OutFrame*> waiting_;
  std::vector<OutFrame*> batch_;                     // the holder's frames
  std::vector<std::span<const std::uint8_t>> bufs_;  // and their buffers
  const std::chrono::nanoseconds writeTimeout_, redialHandshakeTimeout_, echoInterval_, echoTimeout_, echoWarmup_;
  const int echoFailK_;
  std::atomic<std::int64_t> lastRecvNanos_{0};
  std::atomic<std::uint64_t> echoSeq_{0};

  std::vector<std::thread> tasks_;
};

// Cuts a relay-reported region for display: at most 64 bytes on a UTF-8 boundary, then "…(truncated)".
std::string truncateRegion(const std::string& s);

}  // namespace velmor::derp
