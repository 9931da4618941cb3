// The terminal WebSocket: browser leg accepted here, device leg dialled through the node, frames
// relayed both ways until either side ends. Every step of one session runs on one executor, one
// handler at a time (see SessionStrand), so the session state needs no locks.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>

#include "audit/relay_audit.h"
#include "base/gofmt.h"
#include "base/json.h"
#include "base/log.h"
#include "devtermproto/category.h"
#include "devtermproto/claims.h"
#include "devtermproto/dial_refusal.h"
#include "devtermproto/frame.h"
#include "devtermproto/hello.h"
#include "metrics/metrics.h"
#include "relay/agent_answer.h"
#include "relay/relay.h"
#include "relay/text_messages.h"

namespace velmor::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace dp = devtermproto;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kPeerPoll = std::chrono::milliseconds(200);
constexpr std::size_t kAgentBodyLimit = 1024;
constexpr std::size_t kSmallMaskBuffer = 4096;        // Beast's default
constexpr std::size_t kLargeMaskBuffer = 64 * 1024;  // a socket write's usual largest piece

struct RelayMetrics {
  metrics::CounterVec& reject = metrics::MustNewCounterVec(
      "vpn_velmor_devterm_reject_total",
      "Device-terminal relay: connections refused or closed by the relay, by problem category.", {"category"});
  metrics::Gauge& conns = metrics::MustNewGauge("vpn_velmor_devterm_conns",
                                                "Device-terminal relay: browser WebSocket connections currently open.");
  metrics::Counter& connsTotal = metrics::MustNewCounter(
      "vpn_velmor_devterm_conns_total", "Device-terminal relay: browser WebSocket connections accepted since start.");
  metrics::CounterVec& bytes = metrics::MustNewCounterVec(
      "vpn_velmor_devterm_bytes_total",
      "Device-terminal relay: forwarded WebSocket message bytes, by direction (to_device / to_browser).", {"dir"});
  metrics::CounterVec& badFrame = metrics::MustNewCounterVec(
      "vpn_velmor_devterm_bad_frame_total",
      "Device-terminal relay: frames outside the per-link allowed table (roadmap C2), by direction.", {"dir"});
};

RelayMetrics& Metrics() {
  static RelayMetrics m;
  return m;
}

enum class PumpEnd { kBrowserGone, kDeviceGone, kDeviceClosed, kBrowserBadFrame, kDeviceBadFrame };

struct PumpResult {
  PumpEnd end;
  int code = 0;
  std::string reason;
};

struct CloseAction {
  bool now = false;
  int code = 0;
  std::string reason;
};

CloseAction DropAtOnce() { return CloseAction{true, 0, {}}; }
CloseAction CloseWith(int code, std::string_view reason) { return CloseAction{false, code, std::string(reason)}; }

// (browser action, device action) for the way a relayed session ended.
std::pair<CloseAction, CloseAction> resolvePumpEnd(const PumpResult& r) {
  switch (r.end) {
    case PumpEnd::kBrowserGone:
      return {DropAtOnce(), CloseWith(1000, "")};
    case PumpEnd::kDeviceGone:
      return {CloseWith(4004, dp::kRelayDeviceUnreachable), DropAtOnce()};
    case PumpEnd::kDeviceClosed: {
      auto cf = dp::CloseFor(dp::CategoryFromClose(r.code, r.reason));
      return {CloseWith(cf.code, cf.reason), DropAtOnce()};
    }
    case PumpEnd::kBrowserBadFrame:
      return {CloseWith(4500, dp::kInternal), CloseWith(1000, "")};
    case PumpEnd::kDeviceBadFrame:
      break;
  }
  return {CloseWith(4500, dp::kInternal), DropAtOnce()};
}

using AllowedFrames = std::array<bool, 256>;
constexpr AllowedFrames MakeAllowed(std::initializer_list<dp::FrameType> types) {
  AllowedFrames a{};
  for (auto t : types) a[t] = true;
  return a;
}
constexpr AllowedFrames kToDeviceFrames =
    MakeAllowed({dp::kFrameInput, dp::kFrameResize, dp::kFrameAck, dp::kFrameResync});
constexpr AllowedFrames kToBrowserFrames =
    MakeAllowed({dp::kFrameWelcome, dp::kFrameSnapshot, dp::kFrameOutput, dp::kFrameExit});

using WS = websocket::stream<ConnStream>;

websocket::stream_base::timeout Timeouts(std::chrono::nanoseconds handshake) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(handshake);
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  return t;
}

// One WebSocket leg with its keep-alive state.
struct Leg {
  Leg(asio::any_io_executor ex, std::unique_ptr<Conn> c)
      : ws(ex, std::move(c)), pingTimer(ex), closeGuard(ex) {}
  WS ws;
  asio::steady_timer pingTimer;
  asio::steady_timer closeGuard;
  uint64_t pongs = 0;
  uint64_t pingsSent = 0;
  uint64_t reads = 0;  // reads that brought bytes of a message from the peer
  bool pinging = false;  // a ping is waiting to go out

  void Drop() { ws.next_layer().Close(); }
};

bool OffersSubprotocol(const httpx::Request& req) {
  for (auto it = req.find(http::field::sec_websocket_protocol); it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (item == kSubprotocol) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The WebSocket layer's own same-origin rule: the Origin's host[:port] as written equals Host.
bool OriginMatchesHost(const httpx::Request& req) {
  auto it = req.find(http::field::origin);
  if (it == req.end()) return true;
  auto u = boost::urls::parse_uri(it->value());
  if (!u) return false;
  return EqualFold(u->encoded_host_and_port(), req[http::field::host]);
}

// Where a session taken over from its connection runs: on the connection's executor, which the
// server keeps to one handler at a time (a single-threaded context, or a strand). A strand over
// an io_context is swapped for one built on the context's own executor, small enough for the
// inline storage of an any_io_executor: every handler of a relayed frame copies the executor,
// and a strand of a type-erased executor costs a heap allocation per hop.
asio::any_io_executor SessionStrand(asio::any_io_executor ex) {
  if (const auto* s = ex.target<asio::strand<asio::any_io_executor>>()) {
    const asio::any_io_executor inner = s->get_inner_executor();
    if (const auto* io = inner.target<asio::io_context::executor_type>()) return asio::make_strand(*io);
  }
  return ex;
}

std::string JoinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

void DeclareRelayMetrics() {
  (void)Metrics();
  audit::RelayAudit::DeclareMetrics();
}

void Relay::reject(std::string_view xff, std::string_view category, std::string_view stage, std::string_view dev) {
  Metrics().reject.WithLabelValues({std::string(category)}).Inc();
  auto v = logs_.allow(std::string(category), std::chrono::steady_clock::now());
  if (v.allowed) {
    base::Logf("velmor relay: reject category={} stage={} dev={} xff={} (+{} suppressed)", category, stage,
               base::Quote(dev), base::Quote(xff), v.suppressed);
  }
}

struct Relay::Session : std::enable_shared_from_this<Relay::Session> {
  Session(Relay& r, asio::any_io_executor e, std::string x)
      : relay(r), ex(std::move(e)), xff(std::move(x)), helloTimer(ex), pumpDone(ex) {}

  Relay& relay;
  asio::any_io_executor ex;
  std::string xff;
  std::unique_ptr<Leg> browser;
  TextMessages* browserText = nullptr;  // the browser leg's connection
  std::unique_ptr<Leg> device;
  asio::steady_timer helloTimer;
  bool helloDone = false;
  bool helloTimerFired = false;
  std::optional<PumpResult> first;
  asio::steady_timer pumpDone;
  bool pumpStopped = false;
  std::unique_ptr<audit::RelaySession> auditor;  // from the dial on

  void reject(std::string_view category, std::string_view stage, std::string_view dev) {
    relay.reject(xff, category, stage, dev);
  }

  awaitable<void> closeLeg(Leg& leg, int code, std::string_view reason) {
    // The close frame waits behind a message still being written, and the WebSocket's own close
    // time-out starts only once the frame is out: a peer that stopped reading would hold the
    // session, its buffers and its socket for as long as the kernel keeps the connection.
    leg.closeGuard.expires_after(relay.cfg_.CloseWait);
    leg.closeGuard.async_wait([self = shared_from_this(), &leg](error_code ec) {
      if (!ec) leg.Drop();
    });
    error_code ec;
    co_await leg.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                                asio::redirect_error(use_awaitable, ec));
    leg.closeGuard.cancel();
    if (ec) leg.Drop();
  }

  awaitable<void> closeBrowser(std::string_view category, std::string_view stage, std::string_view dev) {
    reject(category, stage, dev);
    auto cf = dp::CloseFor(category);
    co_await closeLeg(*browser, cf.code, cf.reason);
  }

  static awaitable<void> helloWatch(std::shared_ptr<Session> self) {
    error_code ec;
    co_await self->helloTimer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (ec || self->helloDone) co_return;
    self->helloTimerFired = true;
    co_await self->closeBrowser(dp::kTicketInvalid, "hello_timeout", "");
  }

  struct HelloRead {
    error_code ec;
    bool tooBig = false;
    bool binary = false;
    std::string bytes;
  };

  // The hello has a limit of its own: at most the limit and one byte of it are read, whatever
  // size its frames announce (the leg's message limit comes into force after it).
  awaitable<HelloRead> readHello() {
    HelloRead r;
    beast::flat_buffer buf;
    auto& ws = browser->ws;
    ws.read_message_max(0);  // no limit
    for (;;) {
      std::size_t room = kRelayHelloLimit + 1 - buf.size();
      co_await ws.async_read_some(buf, room, asio::redirect_error(use_awaitable, r.ec));
      if (r.ec) co_return r;
      if (buf.size() > kRelayHelloLimit) {
        r.tooBig = true;
        co_return r;
      }
      if (ws.is_message_done()) break;
    }
    ws.read_message_max(dp::kMaxFrameSize);
    r.binary = !browserText->NextWasText();
    r.bytes = beast::buffers_to_string(buf.data());
    co_return r;
  }

  // The hello, or the category to refuse it with.
  static std::string_view parseHello(bool binary, std::string_view bytes, dp::Hello& out) {
    if (!binary) return dp::kTicketInvalid;
    if (bytes.empty() || bytes.size() > dp::kMaxFrameSize || bytes[0] != static_cast<char>(dp::kFrameHello)) {
      return dp::kTicketInvalid;
    }
    auto v = dp::ParseJSONFrame(bytes, dp::kFrameHello);
    if (!v.ok() || dp::DecodeHello(*v, out)) return dp::kTicketInvalid;
    if (out.V != dp::kProtocolVersion) return dp::kUnsupported;
    if (out.Ticket.empty() || out.Cols == 0 || out.Rows == 0) return dp::kTicketInvalid;
    if (out.Client.UA.size() > 32) out.Client.UA.resize(32);
    return {};
  }

  static std::string_view verifyErrCategory(const base::Error& err) {
    if (err.Is(token::ErrExpired)) return dp::kTicketExpiredOrUsed;
    if (err.Is(token::ErrDevtermUnknownSigningKey)) return dp::kDeviceNotSynced;
    return dp::kTicketInvalid;
  }

  std::string_view verifyTickets(const std::string& ticket, dp::OpenClaims& open) {
    auto now = relay.cfg_.Now();
    auto keys = relay.cfg_.Keys->Keys();
    auto o = token::VerifyDevtermOpen(keys.get(), ticket, relay.cfg_.RelayID, now);
    if (!o.ok()) return verifyErrCategory(o.error());
    open = *o;
    if (!relay.jtis_.Use(open.JTI, dp::TicketTime(open.ExpiresAt), now)) return dp::kTicketExpiredOrUsed;
    auto d = token::VerifyDevtermDevice(keys.get(), open.DeviceTicket, open.Device, now);
    if (!d.ok()) return verifyErrCategory(d.error());
    if (d->Device != open.Device || d->Viewer != open.Viewer || d->Role != open.Role || d->Share != open.Share ||
        d->Slot != open.Slot || d->Relay != open.Relay || d->OpenJTI != open.JTI) {
      return dp::kTicketInvalid;
    }
    return {};
  }

  awaitable<std::optional<std::string>> waitPeer(const std::string& dev) {
    auto deadline = std::chrono::steady_clock::now() + relay.cfg_.PeerWait;
    asio::steady_timer t(ex);
    for (;;) {
      if (auto addr = relay.cfg_.Peers->Has(dev)) co_return addr;
      if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
      t.expires_after(kPeerPoll);
      error_code ec;
      co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
      if (ec) co_return std::nullopt;
    }
  }

  std::string_view dialFailureCategory(const base::Error& err, const std::string& address) {
    if (const auto* refusal = err.As<dp::RelayDialRefusal>()) {
      auto v = relay.logs_.allow("dial_refused:" + refusal->reason, std::chrono::steady_clock::now());
      if (v.allowed) {
        base::Logf("velmor relay: dial refused reason={} vip={} (+{} suppressed)", base::Quote(refusal->reason),
                   address, v.suppressed);
      }
      return refusal->reason == "port" ? dp::kInternal : dp::kRelayDeviceUnreachable;
    }
    return dp::kRelayDeviceUnreachable;
  }

  // The category of an agent's refusal, from the start of its body (at most kAgentBodyLimit bytes).
  static std::string_view agentRejectCategory(std::string_view body) {
    if (body.empty()) return dp::kInternal;
    auto v = base::JsonParseFirst(body.substr(0, kAgentBodyLimit));
    if (!v.ok() || !v->is_object()) return dp::kInternal;
    const auto* cat = base::JsonFindFold(v->get_object(), "category");
    if (cat == nullptr || !cat->is_string()) return dp::kInternal;
    std::string_view c = cat->get_string();
    if (c == dp::kExited) return dp::kInternal;
    auto cf = dp::CloseFor(c);
    return cf.code == 4500 ? dp::kInternal : cf.reason;
  }

  awaitable<std::string_view> dialDevice(const std::string& address, const std::string& deviceTicket,
                                         const dp::Hello& hello) {
    std::string header = dp::EncodeHelloHeader(hello);
    if (!dp::DecodeHelloHeader(header).ok()) co_return dp::kTicketInvalid;
    const auto& cfg = relay.cfg_;
    std::string hostport = JoinHostPort(address, cfg.DevicePort);

    auto ctx = base::Context::WithTimeout(base::Context::Background(), cfg.DialTimeout);
    auto conn = co_await cfg.Dialer->DialContext(ctx, hostport);
    ctx.Cancel();
    if (!conn.ok()) co_return dialFailureCategory(conn.error(), address);

    auto gate = std::make_unique<AnswerGate>(std::move(*conn), ex, kAgentBodyLimit);
    const AnswerGate& answer = *gate;
    device = std::make_unique<Leg>(ex, std::move(gate));
    auto& ws = device->ws;
    ws.set_option(Timeouts(cfg.DialTimeout));
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
      req.erase(http::field::user_agent);
      req.set(http::field::authorization, "Bearer " + deviceTicket);
      req.set("X-Devterm-Hello", header);
      req.set(http::field::sec_websocket_protocol, kSubprotocol);
    }));
    websocket::response_type res;
    error_code ec;
    co_await ws.async_handshake(res, hostport, "/devterm/v1/attach", asio::redirect_error(use_awaitable, ec));
    if (ec) {
      device->Drop();
      if (answer.Refusal()) co_return agentRejectCategory(answer.Refusal()->body);
      if (ec == websocket::condition::handshake_failed) co_return dp::kUnsupported;
      co_return dialFailureCategory({}, address);
    }
    if (res[http::field::sec_websocket_protocol] != kSubprotocol) {
      device->Drop();
      co_return dp::kUnsupported;
    }
    ws.set_option(Timeouts(relay.cfg_.CloseWait));
    ws.read_message_max(dp::kMaxFrameSize);
    co_return std::string_view();
  }

  void report(PumpResult r) {
    if (first) return;
    first = std::move(r);
    pumpDone.cancel();
  }

  // One relayed direction. Its reader takes whole messages off the source leg; each goes out
  // unchanged on the destination leg at once when no write is in progress, or else waits in the
  // one-message slot while the reader waits for the slot to be taken. So reading the next message
  // overlaps writing the previous one and at most two messages of a direction are in memory.
  // Buffers move and are reused; only the start of each message, read into `head`, is copied
  // once. A reader's end goes through the slot too, so it takes effect after the messages before it.
  struct Handoff {
    beast::flat_buffer data;
    std::optional<PumpResult> end;
  };
  struct Direction {
    Direction(asio::any_io_executor ex, bool toDevice)
        : toDevice(toDevice),
          bytes(&Metrics().bytes.WithLabelValues({toDevice ? "to_device" : "to_browser"})),
          slotTaken(std::move(ex)) {}
    const bool toDevice;
    metrics::Counter* bytes;
    Leg* dst = nullptr;
    bool writing = false;
    bool failed = false;             // a write failed: the reader stops
    beast::flat_buffer writingData;  // the message being written
    std::optional<Handoff> slot;
    asio::steady_timer slotTaken;  // wakes the reader once the slot is empty again
    beast::flat_buffer spare;      // a written message's buffer, for the next one
    // Each message starts here, so that an idle reader holds no large buffer while it waits.
    std::array<char, 2048> head;
  };
  Direction toDevice{ex, true};
  Direction toBrowser{ex, false};

  void forward(Direction& d, Handoff item) {
    if (d.writing) {
      d.slot = std::move(item);
      return;
    }
    if (item.end) {
      report(std::move(*item.end));
      return;
    }
    d.writing = true;
    d.writingData = std::move(item.data);
    // The device leg masks what it sends through a buffer of its own, one socket write per
    // buffer. It stays allocated between messages, so it is small for keystrokes (the usual
    // traffic of an idle-looking session) and large only while bulk input flows.
    if (d.toDevice) d.dst->ws.write_buffer_bytes(d.writingData.size() <= kSmallMaskBuffer ? kSmallMaskBuffer : kLargeMaskBuffer);
    d.dst->ws.async_write(d.writingData.cdata(), [self = shared_from_this(), &d](error_code ec, std::size_t n) {
      self->written(d, ec, n);
    });
  }

  void written(Direction& d, error_code ec, std::size_t n) {
    d.writing = false;
    if (ec) {
      d.failed = true;
      d.slotTaken.cancel();
      report(PumpResult{d.toDevice ? PumpEnd::kDeviceGone : PumpEnd::kBrowserGone, 0, {}});
      return;
    }
    d.bytes->Add(static_cast<double>(n));
    if (auditor) auditor->Relayed(d.toDevice, {static_cast<const char*>(d.writingData.cdata().data()), n});
    d.writingData.clear();
    d.spare = std::move(d.writingData);
    if (d.slot) {
      Handoff next = std::move(*d.slot);
      d.slot.reset();
      d.slotTaken.cancel();
      forward(d, std::move(next));
    }
  }

  static awaitable<void> readFrames(std::shared_ptr<Session> self, Leg& src, Direction& d) {
    const AllowedFrames& allowed = d.toDevice ? kToDeviceFrames : kToBrowserFrames;
    metrics::Counter& bad = Metrics().badFrame.WithLabelValues({d.toDevice ? "to_device" : "to_browser"});
    for (;;) {
      Handoff item;
      error_code ec;
      std::size_t n = co_await src.ws.async_read_some(asio::buffer(d.head), asio::redirect_error(use_awaitable, ec));
      if (!ec) {
        src.reads++;
        item.data = std::move(d.spare);
        item.data.clear();
        item.data.commit(asio::buffer_copy(item.data.prepare(n), asio::buffer(d.head.data(), n)));
        // The rest piece by piece, as a whole-message read would take it, so that the leg's
        // keep-alive sees a long message arriving.
        while (!ec && !src.ws.is_message_done()) {
          co_await src.ws.async_read_some(item.data, src.ws.read_size_hint(item.data),
                                          asio::redirect_error(use_awaitable, ec));
          if (!ec) src.reads++;
        }
      }
      // A browser's text messages reach the WebSocket layer as binary (see TextMessages); a
      // device's text message with invalid UTF-8 fails its read, and is the text message it is.
      bool binary = src.ws.got_binary();
      if (d.toDevice && !ec) {
        binary = !self->browserText->NextWasText();
      } else if (!d.toDevice && ec == websocket::error::bad_frame_payload) {
        ec = {};
        binary = false;
      }
      if (ec) {
        if (d.toDevice) {
          item.end = PumpResult{PumpEnd::kBrowserGone, 0, {}};
        } else if (ec == websocket::error::closed) {
          const auto& cr = src.ws.reason();
          item.end = PumpResult{PumpEnd::kDeviceClosed, cr.code, std::string(cr.reason.data(), cr.reason.size())};
        } else {
          item.end = PumpResult{PumpEnd::kDeviceGone, 0, {}};
        }
      } else if (const auto size = item.data.size(); !binary || size == 0 || size > dp::kMaxFrameSize ||
                                                   !allowed[static_cast<const uint8_t*>(item.data.data().data())[0]]) {
        bad.Inc();
        item.end = PumpResult{d.toDevice ? PumpEnd::kBrowserBadFrame : PumpEnd::kDeviceBadFrame, 0, {}};
      }
      if (d.failed || self->pumpStopped) co_return;
      const bool last = item.end.has_value();
      self->forward(d, std::move(item));
      if (last) co_return;
      while (d.slot && !d.failed && !self->pumpStopped) {
        d.slotTaken.expires_at(asio::steady_timer::time_point::max());
        co_await d.slotTaken.async_wait(asio::redirect_error(use_awaitable, ec));
      }
      if (d.failed || self->pumpStopped) co_return;
    }
  }

  // Pings `leg` on every tick of a periodic timer that starts at `tick`; a ping's round lasts
  // until the next tick, and three failed rounds in a row end the session with `end`, so a dead
  // leg is noticed three to four intervals after its last pong. A ping waits behind any message
  // being written to the leg, so one not sent within its round fails the round (and no second
  // ping queues behind it): a peer that stopped reading is noticed however busy the other
  // direction is. Pongs are seen only while the leg is read, so a round whose ping went out
  // unanswered while `reader` (the reader of this leg) was waiting for the other leg to take a
  // message counts for nothing: the pong may be sitting unread, and the stalled leg is the other
  // one. Nor does a round in which bytes of a message kept arriving: a peer cannot send a pong in
  // the middle of a frame, and a big one on a slow link (a paste from a phone) takes many rounds.
  // Both legs' timers start at the same tick.
  static awaitable<void> keepalive(std::shared_ptr<Session> self, Leg& leg, const Direction& reader, PumpEnd end,
                                   std::chrono::steady_clock::time_point tick) {
    const auto interval = self->relay.cfg_.PingInterval;
    int failures = 0;
    bool inRound = false;
    uint64_t pongsBefore = 0, sentBefore = 0, readsBefore = 0;
    for (;;) {
      // Ticks missed while the executor was held up are dropped, not crowded in.
      const auto now = std::chrono::steady_clock::now();
      do {
        tick += interval;
      } while (tick <= now);
      error_code ec;
      leg.pingTimer.expires_at(tick);
      co_await leg.pingTimer.async_wait(asio::redirect_error(use_awaitable, ec));
      if (ec || self->pumpStopped || self->first) co_return;
      if (inRound) {
        if (leg.pongs != pongsBefore) {
          failures = 0;
        } else if (leg.pingsSent == sentBefore || (!reader.slot && leg.reads == readsBefore)) {
          failures++;
        }
        if (failures >= 3) {
          self->report(PumpResult{end, 0, {}});
          co_return;
        }
      }
      // Buffers kept for the next message go back to the heap after a ping interval, so a
      // session that went quiet after bulk output holds none.
      self->toDevice.spare = {};
      self->toBrowser.spare = {};
      pongsBefore = leg.pongs;
      sentBefore = leg.pingsSent;
      readsBefore = leg.reads;
      inRound = true;
      if (!leg.pinging) {
        leg.pinging = true;
        leg.ws.async_ping({}, [self, &leg](error_code ec) {
          leg.pinging = false;
          if (!ec) leg.pingsSent++;
        });
      }
    }
  }

  awaitable<void> apply(Leg& leg, const CloseAction& a) {
    if (a.now) {
      leg.Drop();
      co_return;
    }
    co_await closeLeg(leg, a.code, a.reason);
  }

  // The ended line: which side's event ended the session, and what the browser got.
  void auditEnd(const PumpResult& r, const CloseAction& b) {
    bool shutdown;
    {
      std::lock_guard l(relay.sessionsMu_);
      shutdown = relay.closingSessions_;
    }
    const bool byBrowser = r.end == PumpEnd::kBrowserGone || r.end == PumpEnd::kBrowserBadFrame;
    const std::string_view by = shutdown ? "relay" : byBrowser ? "browser" : "device";
    if (r.end == PumpEnd::kBrowserGone) {
      auditor->Ended(by, "browser_gone", browser->ws.reason().code);
    } else {
      auditor->Ended(by, b.reason, b.code);
    }
  }

  awaitable<void> pump() {
    auto self = shared_from_this();
    for (Leg* leg : {browser.get(), device.get()}) {
      leg->ws.control_callback([leg](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        leg->pongs++;
      });
    }
    // Whole messages, each as one WebSocket frame: the relay never splits them into fragments.
    browser->ws.auto_fragment(false);
    device->ws.auto_fragment(false);
    browser->ws.binary(true);
    device->ws.binary(true);
    toDevice.dst = device.get();
    toBrowser.dst = browser.get();
    if (auditor) auditor->Started();
    asio::co_spawn(ex, readFrames(self, *browser, toDevice), asio::detached);
    asio::co_spawn(ex, readFrames(self, *device, toBrowser), asio::detached);
    const auto start = std::chrono::steady_clock::now();
    asio::co_spawn(ex, keepalive(self, *browser, toDevice, PumpEnd::kBrowserGone, start), asio::detached);
    asio::co_spawn(ex, keepalive(self, *device, toBrowser, PumpEnd::kDeviceGone, start), asio::detached);
    if (!first) {
      pumpDone.expires_at(asio::steady_timer::time_point::max());
      error_code ec;
      co_await pumpDone.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    auto [b, d] = resolvePumpEnd(*first);
    if (auditor) auditEnd(*first, b);
    co_await (apply(*browser, b) && apply(*device, d));
    pumpStopped = true;
    toDevice.slotTaken.cancel();
    toBrowser.slotTaken.cancel();
    for (Leg* leg : {browser.get(), device.get()}) leg->pingTimer.cancel();
  }

  awaitable<void> accept(httpx::Request request) {
    auto& ws = browser->ws;
    bool offered = false;
    error_code ec;
    {
      // The request goes with this block: the frame lasts as long as the session.
      const httpx::Request req = std::move(request);
      offered = OffersSubprotocol(req);
      ws.set_option(Timeouts(relay.cfg_.CloseWait));
      ws.set_option(websocket::stream_base::decorator([offered](websocket::response_type& res) {
        res.erase(http::field::server);
        if (offered && res.result() == http::status::switching_protocols) {
          res.set(http::field::sec_websocket_protocol, kSubprotocol);
        }
      }));
      ws.read_message_max(dp::kMaxFrameSize);
      co_await ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) {
      reject(dp::kTicketInvalid, "handshake", "");
      browser->Drop();
      co_return;
    }
    Metrics().conns.Inc();
    Metrics().connsTotal.Inc();
    struct GaugeDown {
      ~GaugeDown() { Metrics().conns.Dec(); }
    } down;
    co_await run(offered);
  }

  awaitable<void> run(bool offered) {
    const bool opened = co_await openLegs(offered);
    if (opened) co_await pump();
  }

  // Hello, tickets, peer and dial: true once both legs are open. What it reads (the hello, the
  // tickets) is let go of when it returns, not kept for the session.
  awaitable<bool> openLegs(bool offered) {
    if (!offered) {
      co_await closeBrowser(dp::kUnsupported, "subprotocol", "");
      co_return false;
    }
    helloTimer.expires_after(relay.cfg_.HelloTimeout);
    asio::co_spawn(ex, helloWatch(shared_from_this()), asio::detached);
    HelloRead r = co_await readHello();
    helloDone = true;
    helloTimer.cancel();
    if (helloTimerFired) co_return false;
    if (r.tooBig) {
      co_await closeBrowser(dp::kTicketInvalid, "hello_too_big", "");
      co_return false;
    }
    if (r.ec) {
      browser->Drop();
      co_return false;
    }
    dp::Hello hello;
    if (auto cat = parseHello(r.binary, r.bytes, hello); !cat.empty()) {
      co_await closeBrowser(cat, "hello", "");
      co_return false;
    }
    dp::OpenClaims open;
    if (auto cat = verifyTickets(hello.Ticket, open); !cat.empty()) {
      co_await closeBrowser(cat, "ticket", open.Device);
      co_return false;
    }
    auto addr = co_await waitPeer(open.Device);
    if (!addr) {
      co_await closeBrowser(dp::kRelayDeviceUnreachable, "not_in_peer_set", open.Device);
      co_return false;
    }
    auditor = relay.audit_->Begin(audit::InfoOf(open, hello, xff));
    if (auto cat = co_await dialDevice(*addr, open.DeviceTicket, hello); !cat.empty()) {
      co_await closeBrowser(cat, "device", open.Device);
      co_return false;
    }
    co_return true;
  }
};

awaitable<void> Relay::serveWS(httpx::Exchange& ex) {
  auto& req = ex.request();
  std::string xff(req["X-Forwarded-For"]);
  if (!sameOriginAsHost(req[http::field::origin], req[http::field::host])) {
    reject(xff, dp::kForbidden, "origin", "");
    auto res = httpx::TextResponse(http::status::forbidden, "forbidden", req.version());
    setPageHeaders(res, req, cfg_.Keys->ConsoleOrigin(), "no-store");
    (void)co_await ex.Respond(std::move(res));
    co_return;
  }
  if (!OriginMatchesHost(req)) {
    reject(xff, dp::kTicketInvalid, "handshake", "");
    auto res = httpx::TextResponse(http::status::forbidden, "websocket: request origin not allowed", req.version());
    (void)co_await ex.Respond(std::move(res));
    co_return;
  }
  std::string prefix;  // read past the request; the server's read buffer goes with this block
  auto socket = [&] {
    beast::flat_buffer buffered;
    auto s = ex.TakeOver(buffered);
    prefix = beast::buffers_to_string(buffered.data());
    return s;
  }();
  // Everything of this session, its tasks included, runs on one executor, one handler at a time.
  asio::any_io_executor strand = SessionStrand(socket.get_executor());
  auto session = std::make_shared<Session>(*this, strand, std::move(xff));
  auto conn = std::make_unique<TextMessages>(NewSocketConn(std::move(socket), std::move(prefix)), strand);
  session->browserText = conn.get();
  session->browser = std::make_unique<Leg>(strand, std::move(conn));
  track(session);
  co_await asio::co_spawn(strand, session->accept(std::move(req)), use_awaitable);
}

void Relay::track(const std::shared_ptr<Session>& s) {
  std::lock_guard l(sessionsMu_);
  std::erase_if(sessions_, [](const std::weak_ptr<Session>& w) { return w.expired(); });
  sessions_.push_back(s);
  if (closingSessions_) asio::post(s->ex, [s] { s->browser->Drop(); });
}

void Relay::CloseSessions() {
  std::lock_guard l(sessionsMu_);
  closingSessions_ = true;
  for (const auto& w : sessions_) {
    if (auto s = w.lock()) asio::post(s->ex, [s] { s->browser->Drop(); });
  }
}

std::size_t Relay::OpenSessions() const {
  std::lock_guard l(sessionsMu_);
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const std::weak_ptr<Session>& w) { return !w.expired(); }));
}

}  // namespace velmor::relay
