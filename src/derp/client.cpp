/*
 * Keeps one registered connection to a relay alive and moves datagrams over it. The first dial
 * runs in the caller; after it, three threads take over: run reads and redials, keepaliveLoop
 * sends keepalives and drops a silent relay, and derpEchoLoop probes the data path. Others end a
 * connection by closing its stream, which makes run's read fail and leads to the redial. mu_
 * guards the connection and echo state and sendMu_ the write queue. Received datagrams go to
 * recvCh_, or to the disco queue when they carry its prefix.
 */
#include "derp/client.h"

#include <algorithm>

#include "base/gofmt.h"
#include "base/log.h"
#include "derp/metrics.h"
#include "derp/pop.h"
#include "derp/register.h"

namespace velmor::derp {
namespace {

constexpr auto kBackoffStart = 500ms;
constexpr auto kBackoffMax = 30s;
// A connection that lasted less than this did not prove the relay usable: when the one before it
// was as young, the redial after it backs off.
constexpr auto kStableConnection = 10s;
constexpr std::array<std::uint8_t, 4> kDiscoMagic = {0xFF, 0x00, 0xFF, 0x00};

// Real clock and real waits. WaitFor returns the predicate's value, so false means the time ran
// out with the condition still unmet.
class SystemTimers final : public Timers {
 public:
  const base::Clock& Clock() const override { return base::Clock::System(); }
  bool WaitFor(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, std::chrono::nanoseconds d,
               const std::function<bool()>& pred) override {
    return cv.wait_for(lk, d, pred);
  }
};

}  // namespace

std::shared_ptr<Timers> Timers::System() {
  static const auto t = std::make_shared<SystemTimers>();
  return t;
}

// Applies options in order, so a later one overrides an earlier one. Empty options are skipped,
// and a null Timers is replaced by the system's, so the client can use timers_ unchecked.
dialConfig resolveDialConfig(const std::vector<DialOption>& opts) {
  dialConfig cfg;
  cfg.timers = Timers::System();
  for (const auto& o : opts) {
    if (o) o(cfg);
  }
  if (!cfg.timers) cfg.timers = Timers::System();
  return cfg;
}

DialOption WithTuning(Tuning t) {
  return [t](dialConfig& c) { c.tuning = t; };
}
DialOption WithTimers(std::shared_ptr<Timers> t) {
  return [t = std::move(t)](dialConfig& c) { c.timers = t; };
}

std::string truncateRegion(const std::string& s) {
  constexpr std::size_t kMax = 64;
  if (s.size() <= kMax) return s;
  // s[i] is the first byte to be cut off. While it is a UTF-8 continuation byte the cut moves
  // back, so no character is split: with a two-byte character at 63 and 64, the cut moves to 63
  // and 63 bytes are kept.
  std::size_t i = kMax;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return s.substr(0, i) + "…(truncated)";
}

Client::Client(std::string addr, const TlsConfig* tls, bool use_tls, std::string expect_region,
               const crypto::PublicKey& pub, const crypto::PrivateKey& priv, const dialConfig& cfg)
    : addr_(std::move(addr)),
      pubKey_(pub.bytes),
      priv_(priv),
      hasTls_(tls != nullptr),
      tlsConfig_(tls ? *tls : TlsConfig{}),
      useTLS_(use_tls),
      expectRegion_(std::move(expect_region)),
      timers_(cfg.timers),
      recvCh_(std::make_shared<Queue<Message>>(kRecvQueueCap)),
      done_(base::Context::WithCancel(base::Context::Background())),
      deadAfter_(cfg.tuning.DeadAfter),
      writeTimeout_(cfg.tuning.WriteTimeout),
      redialHandshakeTimeout_(cfg.tuning.RedialHandshakeTimeout),
      echoInterval_(cfg.tuning.EchoInterval),
      echoTimeout_(cfg.tuning.EchoTimeout),
      echoWarmup_(cfg.tuning.EchoWarmup),
      echoFailK_(cfg.tuning.EchoFailK) {}

// A failure of the first dial goes back to the caller with no retry, and no thread has been
// started by then. Only later connections are redialled by run.
base::Result<std::shared_ptr<Client>> Client::DialWithPoP(const base::Context& ctx, const std::string& addr,
                                                         const TlsConfig* tls, bool use_tls,
                                                         const std::string& expect_region,
                                                         const crypto::PublicKey& pub, const crypto::PrivateKey& priv,
                                                         std::vector<DialOption> opts) {
  RegisterMetrics();
  auto cfg = resolveDialConfig(opts);
  std::shared_ptr<Client> c(new Client(addr, tls, use_tls, expect_region, pub, priv, cfg));
  auto conn = c->dialAndRegister(ctx);
  if (!conn) return conn.error();
  c->lastRecvNanos_ = c->nowNanos();
  c->onNewConnection();
  {
    std::lock_guard l(c->mu_);
    c->conn_ = std::move(*conn);
    c->connected_ = true;
  }
  base::Logf("derp: connected to {}", addr);
  // The tasks hold a plain pointer, because a shared_ptr would keep the client alive for as long
  // as they run. The destructor joins them before the members go away.
  Client* self = c.get();
  c->tasks_.emplace_back([self] { self->run(); });
  c->tasks_.emplace_back([self] { self->keepaliveLoop(); });
  c->tasks_.emplace_back([self] { self->derpEchoLoop(); });
  return c;
}

Client::~Client() {
  Close();
  for (auto& t : tasks_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the last owner let go from one of our own tasks
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::int64_t Client::nowNanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(timers_->Clock().Now().time_since_epoch()).count();
}

// Opens and registers a stream without touching conn_; the caller publishes it. On failure the
// stream is closed before the error is returned.
base::Result<std::shared_ptr<Conn>> Client::dialAndRegister(const base::Context& ctx) {
  auto dialed = dialConn(ctx, addr_, useTLS_, hasTls_ ? &tlsConfig_ : nullptr);
  if (!dialed) return base::Errorf("derp dial: {}", dialed.error());
  std::shared_ptr<Conn> conn = std::move(*dialed);
  // The handshake runs under the token's deadline; the stream leaves without one.
  conn->SetDeadline(ctx.Deadline());
  // Cancelling the token also ends a handshake that is waiting for the relay (an expired
  // deadline surfaces through the stream's own deadline instead).
  auto cancel = ctx.OnDone([conn, ctx] {
    if (!ctx.Err().Is(base::ErrDeadlineExceeded)) conn->Close();
  });
  auto fail = [&](base::Error err) -> base::Result<std::shared_ptr<Conn>> {
    cancel.Reset();
    conn->SetDeadline(std::nullopt);
    conn->Close();
    return err;
  };
  if (auto err = registerOn(*conn, *conn, pubKey_, priv_, expectRegion_, addr_)) return fail(err);
  cancel.Reset();
  // The cancel hook may have closed the stream just after registration succeeded, so a cancelled
  // token discards the connection even then.
  if (ctx.Err().Is(base::ErrCanceled)) return fail(base::Errorf("derp register: {}", ctx.Err()));
  conn->SetDeadline(std::nullopt);
  return conn;
}

void Client::onNewConnection() {
  auto now = nowNanos();
  {
    std::lock_guard l(mu_);
    echo_.supported = false;
    echo_.consecFail = 0;
    echo_.connectedAt = now;
    // An echo still waiting from the previous connection sees a changed generation and is not
    // counted as a failure of this one.
    ++echo_.replyGen;
  }
  // Starting both stamps at now makes the time limits run from this connection rather than from
  // the last reply on the old one.
  echo_.lastReplyNanos = now;
  echo_.lastDataRecvNanos = now;
}

// A busy answer also proves that the relay handles echoes, so it clears the failure count. It does
// not set everReplied or refresh lastReplyNanos, which stand for real replies only.
void Client::onEchoAnswer(bool busy) {
  auto now = nowNanos();
  {
    std::lock_guard l(mu_);
    echo_.supported = true;
    if (!busy) echo_.everReplied = true;
    echo_.consecFail = 0;
    ++echo_.replyGen;
  }
  (busy ? echo_.lastBusyNanos : echo_.lastReplyNanos) = now;
}

// The only place that installs a new connection after the first. Each turn dials if needed, reads
// until the stream ends, then decides whether to wait. `delay` spaces failed dials and youngDelay
// spaces connections that end early.
void Client::run() {
  auto delay = std::chrono::nanoseconds(kBackoffStart);
  // Connections that end young, one after another with no failed redial between them.
  auto youngDelay = std::chrono::nanoseconds(kBackoffStart);
  bool lastWasYoung = false;
  for (;;) {
    std::shared_ptr<Conn> conn;
    {
      std::lock_guard l(mu_);
      if (closed_) break;
      conn = conn_;
    }
    if (!conn) {
      // Bounded on its own, and cut short by Close so that closing never waits for a slow relay.
      auto ctx = base::Context::WithTimeout(done_, redialHandshakeTimeout_);
      auto dialed = dialAndRegister(ctx);
      ctx.Cancel();
      if (!dialed) {
        base::Error err = dialed.error();
        if (err.Is(ErrRegionMismatch)) {
          std::function<void(const base::Error&)> alarm;
          {
            std::lock_guard l(mu_);
            if (!closed_) alarm = onRegionMismatch_;
          }
          // Called without mu_, so the callback may use client methods that lock it.
          if (alarm) alarm(err);
        }
        // Clears only the flag; youngDelay keeps its value until a connection has lasted
        // kStableConnection.
        lastWasYoung = false;
        base::Logf("derp: redial {} failed: {} (retry in {})", addr_, err, base::FormatDuration(delay));
        {
          std::unique_lock l(mu_);
          // True means Close was called. Other notifications on cv_ leave the predicate false and
          // the wait goes on.
          if (timers_->WaitFor(l, cv_, delay, [&] { return closed_; })) break;
        }
        // Successive failures wait 500ms, 1s, 2s, 4s, 8s, 16s and then 30s each time.
        delay = std::min<std::chrono::nanoseconds>(delay * 2, kBackoffMax);
        continue;
      }
      conn = std::move(*dialed);
      lastRecvNanos_ = nowNanos();
      onNewConnection();
      std::function<void()> resolved;
      {
        std::lock_guard l(mu_);
        // Close may have run during the dial. It could not see this stream, which is not yet in
        // conn_, so the stream has to be closed here.
        if (closed_) {
          conn->Close();
          break;
        }
        conn_ = conn;
        connected_ = true;
        resolved = onRegionResolved_;
      }
      if (resolved) resolved();
      base::Logf("derp: reconnected to {}", addr_);
      delay = kBackoffStart;
    }
    const auto began = timers_->Clock().SteadyNow();
    readUntilError(conn);
    bool closed;
    {
      std::lock_guard l(mu_);
      connected_ = false;
      // dropConn and dropConnIf leave conn_ set, so it is cleared here; the next turn then dials.
      // Close may have emptied it already.
      if (conn_ == conn) conn_.reset();
      closed = closed_;
    }
    conn->Close();
    if (closed) break;
    // The first redial after a lost connection is immediate. But a relay that drops each
    // connection as soon as it is registered (or another holder of this key, whom the relay
    // prefers in turn) would be redialled in a tight loop: when connections keep ending young,
    // the redials after them back off as failed ones do.
    if (timers_->Clock().SteadyNow() - began >= kStableConnection) {
      youngDelay = kBackoffStart;
      lastWasYoung = false;
      continue;
    }
    // The first early end is redialled at once, the second in a row waits 500ms and the third 1s.
    if (!lastWasYoung) {
      lastWasYoung = true;
      continue;
    }
    base::Logf("derp: connection to {} ended at once again (retry in {})", addr_, base::FormatDuration(youngDelay));
    {
      std::unique_lock l(mu_);
      if (timers_->WaitFor(l, cv_, youngDelay, [&] { return closed_; })) break;
    }
    youngDelay = std::min<std::chrono::nanoseconds>(youngDelay * 2, kBackoffMax);
  }
  // The queue stays open across redials, so its readers see it end only when the client has closed
  // and the last batch is in.
  std::call_once(closeOnce_, [this] { recvCh_->Close(); });
}

void Client::readUntilError(const std::shared_ptr<Conn>& conn) {
  // Datagrams are handed to the queue in batches: everything that one read brought in goes in
  // with one lock and one wake-up, just before the reader would wait for the socket again.
  std::vector<Message> batch;
  auto deliver = [&] {
    if (batch.empty()) return;
    recvCh_->TryPushAll(std::span(batch));  // what does not fit is dropped
    batch.clear();
  };
  for (;;) {
    // A full batch is handed over even if more frames are buffered, as a larger one could not fit
    // even into an empty queue.
    if (!conn->FrameBuffered() || batch.size() == kRecvQueueCap) deliver();
    auto frame = conn->NextFrame();
    if (!frame) break;
    auto now = nowNanos();
    // Any frame counts as a sign of life, even of an unknown type. keepaliveLoop and Connected
    // measure silence from this stamp.
    lastRecvNanos_ = now;
    if (frame->type == CLOSE) break;
    switch (frame->type) {
      case RECV: {
        // Too short to hold the sender's key: the frame is skipped and the connection kept, since
        // this break leaves only the switch.
        if (frame->payload.size() < kKeyLen) break;
        echo_.lastDataRecvNanos = now;
        Message m;
        std::copy_n(frame->payload.begin(), kKeyLen, m.SrcKey.begin());
        auto datagram = frame->payload.subspan(kKeyLen);
        if (isDisco(datagram)) {
          deliver();  // everything before it is routed first
          routeDisco(m.SrcKey, datagram);
          break;
        }
        m.Payload.assign(datagram.begin(), datagram.end());
        batch.push_back(std::move(m));
        break;
      }
      case ECHO_REPLY:
        onEchoAnswer(false);
        break;
      case ECHO_BUSY:
        onEchoAnswer(true);
        break;
      default:
        break;
    }
  }
  deliver();
}

bool Client::isDisco(std::span<const std::uint8_t> datagram) {
  // The size test must come first, as std::equal reads the whole prefix from the datagram.
  return datagram.size() >= kDiscoMagic.size() && std::equal(kDiscoMagic.begin(), kDiscoMagic.end(), datagram.begin());
}

// Until EnableDisco has created the queue, these datagrams are dropped; they do not fall back to
// recvCh_.
void Client::routeDisco(const Key& src, std::span<const std::uint8_t> datagram) {
  std::shared_ptr<Queue<DiscoIn>> disco;
  {
    std::lock_guard l(mu_);
    disco = discoRecvCh_;
  }
  if (disco) disco->TryPush(DiscoIn{src, Bytes(datagram.begin(), datagram.end()), timers_->Clock().Now()});
}

// The body is only referenced, so the caller's bytes must stay valid until the write is finished.
// The length in the header covers the key, if any, plus the body.
Client::OutFrame::OutFrame(std::uint8_t type, std::span<const std::uint8_t> b, const Key* key) : body(b) {
  auto header = FrameHeader(type, (key ? kKeyLen : 0) + b.size());
  std::copy(header.begin(), header.end(), head.begin());
  if (key) {
    std::copy(key->begin(), key->end(), head.begin() + kHeaderLen);
    headLen += kKeyLen;
  }
}

// Writes the caller's frame together with the frames queued behind it for the same stream, in a
// single WriteAll, and stores each frame's result for its caller.
void Client::writeHeld(OutFrame& own) {
  // The caller took the send lock (sending_), so batch_ and bufs_ are ours; we release it.
  batch_.assign(1, &own);
  {
    std::lock_guard s(sendMu_);
    std::erase_if(waiting_, [&](OutFrame* f) {
      if (f->conn != own.conn) return false;  // meant for an earlier stream: its caller writes it
      batch_.push_back(f);
      return true;
    });
  }
  bufs_.clear();
  for (OutFrame* f : batch_) {
    bufs_.emplace_back(f->head.data(), f->headLen);
    if (!f->body.empty()) bufs_.push_back(f->body);
  }
  Conn& conn = *own.conn;
  // A timeout of zero or less leaves the write without a deadline.
  if (writeTimeout_ > 0ns) {
    conn.SetWriteDeadline(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(writeTimeout_));
  }
  std::size_t written = 0;
  base::Error err = conn.WriteAll(bufs_, &written);
  conn.SetWriteDeadline(std::nullopt);
  std::lock_guard s(sendMu_);
  // A frame that went out whole succeeded, even when a later one in the same write failed.
  for (OutFrame* f : batch_) {
    std::size_t n = f->headLen + f->body.size();
    // With frames of 100, 200 and 300 bytes and 250 written, the first succeeds and leaves 150;
    // the second needs 200 and fails, which leaves 0, so the third fails too.
    f->err = !err || written >= n ? base::Error{} : err;
    written -= std::min(written, n);
    f->done = true;
  }
  // Release the send lock; wake the callers whose frames went out, and those still waiting.
  sending_ = false;
  // All are woken, because a single wake-up could go to a caller whose frame is done while one
  // that must write its own sleeps on. The frames belong to their callers and must not be touched
  // once sendMu_ is released.
  if (batch_.size() > 1 || !waiting_.empty()) sendCv_.notify_all();
}

// Blocks until the frame is written or has failed. If another thread is writing, the frame is
// queued, and either that writer sends it or this thread wakes to find the send lock free and
// writes it itself.
base::Error Client::writeGuarded(OutFrame& f) {
  {
    std::lock_guard l(mu_);
    if (!connected_ || closed_ || !conn_) return ErrNotConnected;
    // Ties the frame to the present stream, so a reconnect during the wait cannot move it to
    // another one.
    f.conn = conn_;
  }
  {
    std::unique_lock s(sendMu_);
    if (sending_) {
      waiting_.push_back(&f);
      sendCv_.wait(s, [&] { return f.done || !sending_; });
      // Must leave the queue first, or writeHeld would collect the frame a second time.
      if (!f.done) std::erase(waiting_, &f);
    }
    if (!f.done) {
      sending_ = true;
      // writeHeld locks sendMu_ itself and may block on the socket. Meanwhile sending_ keeps other
      // writers out and lets them queue.
      s.unlock();
      writeHeld(f);
    }
  }
  if (f.err) dropConnIf(f.conn);
  return f.err;
}

// Returns false without waiting if a write is in progress. True means only that the write was
// tried; its outcome is in f.err.
bool Client::writeGuardedTry(const std::shared_ptr<Conn>& conn, OutFrame& f) {
  f.conn = conn;
  {
    std::unique_lock s(sendMu_);
    if (sending_) return false;
    sending_ = true;
  }
  writeHeld(f);
  if (f.err) dropConnIf(conn);
  return true;
}

base::Error Client::Send(const Key& dst, std::span<const std::uint8_t> datagram) {
  // An oversized datagram is refused before it can reach the stream, so it never costs the
  // connection; but a client without a connection says that first.
  if (datagram.size() > kMaxSendDatagram) {
    {
      std::lock_guard l(mu_);
      if (!connected_ || closed_ || !conn_) return ErrNotConnected;
    }
    return base::Errorf("derp: payload too large for SEND ({})", datagram.size());
  }
  OutFrame f(SEND, datagram, &dst);
  return writeGuarded(f);
}

base::Error Client::Ping() {
  OutFrame f(KEEPALIVE, {});
  return writeGuarded(f);
}

void Client::keepaliveLoop() {
  std::unique_lock l(mu_);
  for (;;) {
    // Clearing a change made while the lock was free loses nothing, because the wait below reads
    // keepaliveEvery_ afresh.
    retune_ = false;
    timers_->WaitFor(l, cv_, keepaliveEvery_, [&] { return closed_ || retune_; });
    if (closed_) return;
    if (retune_) continue;  // restart the wait with the new interval
    std::shared_ptr<Conn> conn = conn_;
    auto dead_after = deadAfter_;
    l.unlock();
    auto last = lastRecvNanos_.load();
    // Silence is checked only at each tick: with a 10s interval and a 25s limit, a relay silent
    // since 0s passes at 20s and is dropped at 30s.
    if (dead_after > 0ns && last != 0 && nowNanos() - last > dead_after.count()) {
      dropConnIf(conn);
    } else if (conn) {
      OutFrame f(KEEPALIVE, {});
      writeGuardedTry(conn, f);
    }
    l.lock();
  }
}

void Client::derpEchoLoop() {
  for (;;) {
    std::uint64_t gen;
    {
      std::unique_lock l(mu_);
      if (timers_->WaitFor(l, cv_, echoInterval_, [&] { return closed_; })) return;
      // Taken before sending, so an answer that arrives even before the wait below starts still
      // changes the generation.
      gen = echo_.replyGen;
    }
    std::uint64_t seq = ++echoSeq_;
    std::array<std::uint8_t, 8> nonce;
    // Big-endian sequence number: 258 ends in the bytes 1, 2. The answers are not matched against
    // it; any echo answer counts.
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<std::uint8_t>(seq >> (56 - 8 * i));
    OutFrame f(ECHO, nonce);
    // A probe that could not be sent says nothing about the data path, so it is not counted as a
    // failure.
    if (writeGuarded(f)) continue;
    std::unique_lock l(mu_);
    if (timers_->WaitFor(l, cv_, echoTimeout_, [&] { return closed_; })) return;
    auto last_data = echo_.lastDataRecvNanos.load();
    // Data received within the last echoTimeout_ shows that the path works, so a missing answer is
    // then not held against the relay.
    bool data_recent = last_data != 0 && nowNanos() - last_data <= echoTimeout_.count();
    if (echo_.replyGen == gen && !data_recent) ++echo_.consecFail;
  }
}

void Client::EnableDisco() {
  std::lock_guard l(mu_);
  if (!discoRecvCh_) discoRecvCh_ = std::make_shared<Queue<DiscoIn>>(kDiscoQueueCap);
}

std::shared_ptr<Queue<DiscoIn>> Client::DiscoRecv() const {
  std::lock_guard l(mu_);
  return discoRecvCh_;
}

bool Client::Connected() const {
  std::lock_guard l(mu_);
  if (!connected_ || closed_) return false;
  auto last = lastRecvNanos_.load();
  // A relay silent for too long is reported as not connected even before keepaliveLoop drops it. A
  // deadAfter_ of zero or less turns this test off.
  return deadAfter_ <= 0ns || last == 0 || nowNanos() - last <= deadAfter_.count();
}

// Does not wait for the threads; the destructor does. Repeated calls do nothing.
base::Error Client::Close() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard l(mu_);
    if (closed_) return {};
    // Set under mu_, so a loop about to wait either sees it or gets the notification.
    closed_ = true;
    connected_ = false;
    conn = std::move(conn_);
    cv_.notify_all();
  }
  // Cuts short a redial in progress, while closing the stream below ends a blocked read.
  done_.Cancel();
  if (conn) conn->Close();
  return {};
}

void Client::Reconnect() { dropConn(); }

void Client::dropConn() {
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard l(mu_);
    conn = conn_;
    connected_ = false;
  }
  if (conn) conn->Close();
}

// A late error from an old stream must not take down its successor, so nothing happens unless
// `conn` is still the current one.
void Client::dropConnIf(const std::shared_ptr<Conn>& conn) {
  if (!conn) return;
  {
    std::lock_guard l(mu_);
    if (conn_ != conn) return;
    connected_ = false;
  }
  conn->Close();
}

// Values of zero or less leave the setting as it was. retune_ makes keepaliveLoop start its wait
// again with the new interval.
void Client::SetLivenessTuning(std::chrono::nanoseconds keepalive_every, std::chrono::nanoseconds dead_after) {
  std::lock_guard l(mu_);
  if (keepalive_every > 0ns) keepaliveEvery_ = keepalive_every;
  if (dead_after > 0ns) deadAfter_ = dead_after;
  retune_ = true;
  cv_.notify_all();
}

// Both run on run's thread. on_resolved is called after every successful redial, whether or not a
// mismatch came before it, but not after the first dial.
void Client::SetRegionMismatchAlarm(std::function<void(const base::Error&)> on_mismatch,
                                    std::function<void()> on_resolved) {
  std::lock_guard l(mu_);
  onRegionMismatch_ = std::move(on_mismatch);
  onRegionResolved_ = std::move(on_resolved);
}

// True only if this connection has answered an echo, is past its warm-up, has missed enough probes
// in a row and has had no real reply within the window.
bool Client::DataPathStalled(std::chrono::nanoseconds window) const {
  std::lock_guard l(mu_);
  if (!echo_.supported) return false;
  auto now = nowNanos();
  return now - echo_.connectedAt >= echoWarmup_.count() && echo_.consecFail >= echoFailK_ &&
         now - echo_.lastReplyNanos.load() > window.count();
}

bool Client::RelayCongested(std::chrono::nanoseconds window) const {
  auto busy = echo_.lastBusyNanos.load();
  // Zero means no busy answer yet. The stamp outlives a reconnect, so an earlier connection's busy
  // answer counts until the window has passed.
  return busy != 0 && nowNanos() - busy < window.count();
}

// Covers the client's whole life, since a new connection does not reset it.
bool Client::EverReplied() const {
  std::lock_guard l(mu_);
  return echo_.everReplied;
}

}  // namespace velmor::derp
