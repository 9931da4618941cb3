/*
 * Serves shells in pseudo-terminals to WebSocket pages. ServeConn checks the upgrade request,
 * finds or starts the Shell for the ticket's slot, attaches the page to it and then feeds the
 * page's frames to the terminal. For each shell PumpOutput moves terminal output into a bounded
 * history and on to the attached page, while WatchExit reaps the process; the pump ends the
 * session once both terminal and process are finished. A Shell outlives its connections, so a
 * later page can take it over. None of this state is locked: it relies on handlers never running
 * concurrently.
 */
#include "testbed/agent/agent.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/object.hpp>

#include <grp.h>
#include <pty.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <vector>

#include "base/close_from.h"
#include "base/json.h"
#include "devtermproto/frame.h"
#include "devtermproto/hello.h"
#include "relay/relay.h"

namespace velmor::testbed {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace dp = devtermproto;
using asio::awaitable;
using asio::use_awaitable;
using boost::system::error_code;

namespace {

using WS = websocket::stream<relay::ConnStream>;

// Output waiting to go out to a page beyond which the shell's output is not read.
constexpr std::size_t kQueueLimit = 1 << 20;

// One WebSocket attached to a shell, with an ordered send queue.
struct Attachment : std::enable_shared_from_this<Attachment> {
  explicit Attachment(relay::ConnStream s) : ws(std::move(s)) {}
  WS ws;
  std::deque<std::string> queue;
  // Counts only frames still in the queue; the one being written has already been subtracted.
  std::size_t queuedBytes = 0;  // the shell's output pauses while this is above kQueueLimit
  // Set while a Writer runs. A WebSocket stream allows one write at a time, so there must never be
  // two.
  bool writing = false;
  bool done = false;
  // Acted on once the queue is empty, so frames queued before the close still go out.
  std::optional<websocket::close_reason> closeAfter;

  void Send(std::string frame) {
    if (done) return;
    queuedBytes += frame.size();
    queue.push_back(std::move(frame));
    Kick();
  }
  // A snapshot covers all output before it, and the page ignores output until the snapshot
  // arrives: output frames still waiting to go out are dropped in its favour.
  void SendSnapshot(std::string frame) {
    std::erase_if(queue, [this](const std::string& f) {
      const bool output = !f.empty() && f[0] == static_cast<char>(dp::kFrameOutput);
      // Dropped frames must come off the count as well, or the pump would go on waiting for bytes
      // that will never be sent.
      if (output) queuedBytes -= f.size();
      return output;
    });
    Send(std::move(frame));
  }
  void CloseWith(int code, std::string_view reason) {
    if (done) return;
    closeAfter = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
    Kick();
  }
  void Kick() {
    // A running Writer checks the queue and closeAfter again after each write, so it picks up new
    // work by itself.
    if (writing) return;
    writing = true;
    asio::co_spawn(ws.get_executor(), Writer(shared_from_this()), asio::detached);
  }
  // Static, with the owner passed by value: the coroutine frame holds a reference, so the
  // attachment lives until its last frame is out even after ServeConn has returned.
  static awaitable<void> Writer(std::shared_ptr<Attachment> self) {
    error_code ec;
    while (!self->queue.empty() && !ec) {
      // Moved into the coroutine frame because async_write only refers to the bytes. The queue may
      // change during the write, as SendSnapshot does.
      std::string frame = std::move(self->queue.front());
      self->queue.pop_front();
      self->queuedBytes -= frame.size();
      self->ws.binary(true);
      co_await self->ws.async_write(asio::buffer(frame), asio::redirect_error(use_awaitable, ec));
    }
    if (!ec && self->closeAfter && !self->done) {
      // Set before the wait, so that Send and CloseWith do nothing during the closing handshake.
      self->done = true;
      co_await self->ws.async_close(*self->closeAfter, asio::redirect_error(use_awaitable, ec));
    }
    if (ec) self->done = true;
    self->writing = false;
  }
};

std::string JSONFrame(dp::FrameType t, const boost::json::object& o) { return dp::MakeFrame(t, base::JsonEncode(o)); }

// Lays out a frame as the type byte, the position as AppendPosition encodes it, then the raw
// bytes.
std::string PositionFrame(dp::FrameType t, uint64_t pos, std::string_view data) {
  std::string f(1, static_cast<char>(t));
  dp::AppendPosition(f, pos);
  f.append(data);
  return f;
}

}  // namespace

// One running shell and its terminal. ServeConn, PumpOutput and WatchExit share it through
// shared_ptr, so it stays alive while a coroutine still uses it, with or without a page attached.
struct Agent::Shell : std::enable_shared_from_this<Agent::Shell> {
  Shell(asio::any_io_executor ex) : master(ex), reaped(ex, asio::steady_timer::time_point::max()) {}
  std::string sid;
  std::string user;
  pid_t pid = -1;
  asio::posix::stream_descriptor master;
  std::string kept;         // the newest output
  // Grows by what is trimmed from the front of kept, so positions keep counting from the shell's
  // first byte.
  uint64_t keptStart = 0;   // output position of kept[0]
  std::shared_ptr<Attachment> attached;
  bool exited = false;
  std::optional<int> waitStatus;  // the shell's, once reaped
  // Never expires on its own; it serves as a signal that the pump can wait on.
  asio::steady_timer reaped;      // cancelled when waitStatus is set

  // The position just past the newest byte: with keptStart 1000 and 500 bytes kept it is 1500,
  // which is also where the next output frame starts.
  uint64_t End() const { return keptStart + kept.size(); }
  void Snapshot() {
    if (attached) attached->SendSnapshot(PositionFrame(dp::kFrameSnapshot, End(), kept));
  }
};

Agent::Agent(asio::any_io_executor ex, AgentConfig cfg) : ex_(std::move(ex)), cfg_(std::move(cfg)) {
  if (!cfg_.Now) cfg_.Now = [] { return std::chrono::system_clock::now(); };
}

Agent::~Agent() {
  for (auto& [key, sh] : shells_) {
    // A pid that has been reaped may belong to another process by now, so only shells without a
    // waitStatus are signalled.
    if (sh->pid > 0 && !sh->exited && !sh->waitStatus) ::kill(sh->pid, SIGHUP);
  }
}

std::size_t Agent::Sessions() const { return shells_.size(); }

namespace {

struct Refusal {
  http::status status;
  std::string_view category;
};

// Starts `shell` as `pw` in a new pseudo-terminal of the given size.
base::Result<std::pair<pid_t, int>> Spawn(const std::string& shell, const passwd& pw, uint16_t cols, uint16_t rows) {
  // Everything the child needs is prepared before fork: only exec-safe calls run after it.
  std::string home = std::string("HOME=") + pw.pw_dir;
  std::string userEnv = std::string("USER=") + pw.pw_name;
  std::string shellEnv = "SHELL=" + shell;
  // Holds pointers into the strings above, which must stay alive and unchanged until execve. The
  // shell gets just these variables, not the agent's own environment.
  std::vector<char*> envp{home.data(), userEnv.data(), shellEnv.data(), const_cast<char*>("TERM=xterm-256color"),
                          // The browser terminal speaks UTF-8; without a locale, shells take typed
                          // multibyte characters for meta keys.
                          const_cast<char*>("LANG=C.UTF-8"),
                          const_cast<char*>("PATH=/usr/local/bin:/usr/bin:/bin"), nullptr};
  std::vector<char*> argv{const_cast<char*>(shell.c_str()), nullptr};
  // Only root can change user. Without a switch the shell runs with the agent's own ids.
  bool switchUser = ::geteuid() == 0 && pw.pw_uid != 0;
  std::vector<gid_t> groups(64);
  int ngroups = static_cast<int>(groups.size());
  // On success ngroups becomes the real count, so setgroups later passes only the entries that
  // were filled in.
  if (switchUser && getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) < 0) {
    groups.resize(static_cast<std::size_t>(ngroups));  // it said how many there are
    if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &ngroups) < 0) return base::Error::New("getgrouplist failed");
  }
  std::string dir = pw.pw_dir;
  winsize ws{};
  ws.ws_col = cols;
  ws.ws_row = rows;
  int master = -1;
  // The child gets the terminal's other end as descriptors 0 to 2 and as its controlling terminal,
  // with the size already set. The parent gets the master.
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return base::Error::New("forkpty failed");
  if (pid == 0) {
    if (switchUser) {
      // The order matters: after setuid the process may no longer change its groups. Any failure
      // ends the child rather than running the shell with the wrong rights.
      if (setgroups(static_cast<size_t>(ngroups), groups.data()) != 0 || setgid(pw.pw_gid) != 0 ||
          setuid(pw.pw_uid) != 0) {
        _exit(126);
      }
    }
    // A missing or unreadable home directory doesn't stop the shell; it starts in "/" instead.
    if (chdir(dir.c_str()) != 0 && chdir("/") != 0) _exit(126);
    // Nothing of the agent's reaches the shell: not its sockets, not other sessions' terminals.
    if (base::CloseFrom(3) != 0) _exit(126);
    execve(shell.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. WatchExit reaps this status like any other, so the page gets
    // an exit frame with code 127.
    _exit(127);
  }
  // The caller now owns the descriptor and has to reap the process.
  return std::make_pair(pid, master);
}

// Answers with plain HTTP and a JSON category, then closes. A failed write is ignored, since the
// connection ends either way.
awaitable<void> Refuse(relay::ConnStream& s, unsigned version, Refusal r) {
  http::response<http::string_body> res{r.status, version};
  res.set(http::field::content_type, "application/json");
  boost::json::object body{{"category", r.category}};
  res.body() = base::JsonEncode(body);
  res.prepare_payload();
  res.keep_alive(false);
  error_code ec;
  co_await http::async_write(s, res, asio::redirect_error(use_awaitable, ec));
  s.Close();
}

// Looks through repeated headers and comma-separated lists alike. For "a, b" it compares "a", then
// "b" with its space trimmed; only an exact match counts.
bool Offers(const http::request<http::string_body>& req, std::string_view proto) {
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view v = it->value();
    while (!v.empty()) {
      auto comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (item == proto) return true;
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace

awaitable<void> Agent::ServeConn(std::unique_ptr<relay::Conn> conn) {
  relay::ConnStream stream(ex_, std::move(conn));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec;
  co_await http::async_read(stream, buf, req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;

  std::optional<Refusal> refusal;
  dp::DeviceClaims claims;
  dp::Hello hello;
  passwd pw{};
  // The strings in pw point into this buffer, so it has to live until Spawn and the copy of the
  // user name are done.
  std::vector<char> pwbuf(16384);
  if (req.target() != "/devterm/v1/attach") {
    refusal = Refusal{http::status::not_found, "unsupported"};
  } else if (!websocket::is_upgrade(req) || !Offers(req, relay::kSubprotocol)) {
    refusal = Refusal{http::status::bad_request, "unsupported"};
  } else {
    std::string_view auth = req[http::field::authorization];
    // Without a Bearer prefix nothing is verified and the result is an invalid ticket. The key set
    // returned by Keys() is a temporary that lives until this statement ends, long enough for the
    // check.
    auto verified = auth.starts_with("Bearer ")
                        ? token::VerifyDevtermDevice(cfg_.Keys ? cfg_.Keys().get() : nullptr, auth.substr(7),
                                                     cfg_.DeviceID, cfg_.Now())
                        : base::Result<dp::DeviceClaims>(token::ErrDevtermInvalidTicket);
    auto h = dp::DecodeHelloHeader(req["X-Devterm-Hello"]);
    // The ticket is judged before the hello, so a caller with a bad ticket gets 401 whatever its
    // hello says.
    if (!verified.ok()) {
      const auto& err = verified.error();
      refusal = Refusal{http::status::unauthorized, err.Is(token::ErrExpired)                      ? "ticket_expired_or_used"
                                                    : err.Is(token::ErrDevtermUnknownSigningKey) ? "device_not_synced"
                                                                                                  : "ticket_invalid"};
    } else if (!h.ok()) {
      refusal = Refusal{http::status::bad_request, "unsupported"};
    } else {
      claims = *verified;
      hello = *h;
      passwd* found = nullptr;
      if (claims.ShellUser.empty()) {
        // A ticket that names no user gets the account the agent runs as.
        getpwuid_r(::geteuid(), &pw, pwbuf.data(), pwbuf.size(), &found);
      } else {
        getpwnam_r(claims.ShellUser.c_str(), &pw, pwbuf.data(), pwbuf.size(), &found);
        // An agent that isn't root can't switch users, so the named account must be its own.
        if (found && ::geteuid() != 0 && found->pw_uid != ::geteuid()) found = nullptr;
      }
      if (!found) refusal = Refusal{http::status::forbidden, "user_unavailable"};
    }
  }
  if (refusal) {
    co_await Refuse(stream, req.version(), *refusal);
    co_return;
  }

  auto att = std::make_shared<Attachment>(std::move(stream));
  att->ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
    res.erase(http::field::server);
    // The subprotocol is confirmed only on a successful upgrade, not on an error response.
    if (res.result() == http::status::switching_protocols) res.set(http::field::sec_websocket_protocol, relay::kSubprotocol);
  }));
  att->ws.read_message_max(dp::kMaxFrameSize);
  co_await att->ws.async_accept(req, asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;

  // The session of this slot: the running one (taken over, resumed) or a new shell.
  auto key = dp::KeyOf(claims);
  std::shared_ptr<Shell> sh;
  // From this lookup until attached is set there is no co_await, so two connections for one slot
  // can't both start a shell.
  if (auto it = shells_.find(key); it != shells_.end() && !it->second->exited) sh = it->second;
  bool fresh = !sh;
  if (fresh) {
    auto spawned = Spawn(cfg_.Shell, pw, hello.Cols, hello.Rows);
    if (!spawned.ok()) {
      // The Writer holds its own reference to the attachment, so the close still goes out after
      // this return.
      att->CloseWith(4500, "internal");
      co_return;
    }
    sh = std::make_shared<Shell>(ex_);
    sh->sid = fmt::format("{}-{}-{}", cfg_.DeviceID, ::getpid(), nextID_++);
    sh->user = pw.pw_name;
    sh->pid = spawned->first;
    sh->master.assign(spawned->second);
    shells_[key] = sh;
    // Both coroutines hold the shell themselves and go on when this page leaves; the shell keeps
    // running for the next one.
    asio::co_spawn(ex_, PumpOutput(sh, key), asio::detached);
    asio::co_spawn(ex_, WatchExit(sh), asio::detached);
  } else {
    // The old page's loop may still be reading. The attached == att tests make its input and
    // resizes no-ops from here on.
    if (sh->attached) sh->attached->CloseWith(4009, "taken_over");
    winsize ws{};
    ws.ws_col = hello.Cols;
    ws.ws_row = hello.Rows;
    ::ioctl(sh->master.native_handle(), TIOCSWINSZ, &ws);
  }
  sh->attached = att;
  att->Send(JSONFrame(dp::kFrameWelcome, {{"sid", sh->sid}, {"user", sh->user}}));
  // The browser draws nothing before a snapshot; a resumed session gets the kept output.
  sh->Snapshot();

  beast::flat_buffer in;
  for (;;) {
    in.clear();
    co_await att->ws.async_read(in, asio::redirect_error(use_awaitable, ec));
    if (ec || att->done) break;
    std::string_view f(static_cast<const char*>(in.cdata().data()), in.size());
    // The frame check comes first because the code below reads f[0] and cuts off the type byte.
    if (!att->ws.got_binary() || dp::CheckFrame(f)) {
      att->CloseWith(4500, "internal");
      break;
    }
    std::string_view payload = f.substr(1);
    switch (static_cast<dp::FrameType>(f[0])) {
      case dp::kFrameInput:
        if (sh->attached == att && !sh->exited) {
          // payload points into in, which is cleared only on the next round. Waiting here keeps
          // the bytes valid and the input in order.
          co_await asio::async_write(sh->master, asio::buffer(payload.data(), payload.size()),
                                     asio::redirect_error(use_awaitable, ec));
        }
        break;
      case dp::kFrameResize: {
        uint16_t cols = 0, rows = 0;
        if (dp::ReadResize(payload, cols, rows) && cols > 0 && rows > 0 && sh->attached == att) {
          winsize ws{};
          ws.ws_col = cols;
          ws.ws_row = rows;
          ::ioctl(sh->master.native_handle(), TIOCSWINSZ, &ws);
        }
        break;
      }
      case dp::kFrameAck:
        break;  // output is kept by size, not by acknowledgement
      case dp::kFrameResync:
        // A resync is answered with the whole kept output, not just the part that was missed.
        if (sh->attached == att) sh->Snapshot();
        break;
      default:
        att->CloseWith(4500, "internal");
        break;
    }
  }
  // Detaches only if no newer page has taken the slot. The shell itself is left running.
  if (sh->attached == att) sh->attached.reset();
}

// Reaps the shell when it exits; the session then ends with it even if a job it left behind
// still holds the terminal (after a moment for the output already written to come through).
awaitable<void> Agent::WatchExit(std::shared_ptr<Shell> sh) {
  asio::steady_timer tick(sh->master.get_executor());
  for (;;) {
    int status = 0;
    // Polls for this one pid without blocking the executor; 0 means it is still running.
    const pid_t w = ::waitpid(sh->pid, &status, WNOHANG);
    if (w == sh->pid || (w < 0 && errno != EINTR)) {
      // If waitpid fails for a reason other than EINTR, a status of 0 is recorded, so the pump
      // isn't left waiting for one that can't arrive.
      sh->waitStatus = w == sh->pid ? status : 0;
      sh->reaped.cancel();
      break;
    }
    error_code ec;
    tick.expires_after(std::chrono::milliseconds(100));
    co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  error_code ec;
  tick.expires_after(std::chrono::milliseconds(200));
  co_await tick.async_wait(asio::redirect_error(use_awaitable, ec));
  sh->master.close(ec);  // ends the output pump if the terminal is still held
}

awaitable<void> Agent::PumpOutput(std::shared_ptr<Shell> sh, devtermproto::SessionKey key) {
  std::vector<char> buf(16 * 1024);
  asio::steady_timer pause(sh->master.get_executor());
  for (;;) {
    error_code ec;
    // A page that reads slower than the shell writes holds the shell back, as a terminal does.
    while (sh->attached && !sh->attached->done && sh->attached->queuedBytes > kQueueLimit) {
      // Checks again every 5 ms, including whether the page is still there: if it leaves or its
      // stream ends, reading resumes and the output is just kept.
      pause.expires_after(std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
    }
    std::size_t n = co_await sh->master.async_read_some(asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) break;  // EIO once the shell is gone
    // Taken before the append, so it is the position of this chunk's first byte.
    uint64_t pos = sh->End();
    sh->kept.append(buf.data(), n);
    if (sh->kept.size() > cfg_.KeepBytes) {
      // With 262144 bytes allowed and 270000 held, the oldest 7856 go and keptStart moves up by as
      // much, which leaves End() unchanged.
      std::size_t drop = sh->kept.size() - cfg_.KeepBytes;
      sh->kept.erase(0, drop);
      sh->keptStart += drop;
    }
    if (sh->attached) sh->attached->Send(PositionFrame(dp::kFrameOutput, pos, std::string_view(buf.data(), n)));
  }
  // The terminal can end before the shell does (it let go of it) and after (a job it left holds
  // it): the session ends once both have, waited for without holding up the loop.
  if (!sh->waitStatus) {
    error_code ec;
    co_await sh->reaped.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  const int status = *sh->waitStatus;
  // Follows the shell convention: exit 3 gives 3, and death by signal 9 gives 128 + 9 = 137.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  sh->exited = true;
  error_code ignored;
  sh->master.close(ignored);
  if (sh->attached) {
    // Queued behind the remaining output, and the close follows once the queue is empty, so the
    // page sees output, exit code and close in that order.
    sh->attached->Send(JSONFrame(dp::kFrameExit, {{"code", code}}));
    sh->attached->CloseWith(1000, "");
  }
  // Removes the slot only if it still holds this shell, so a successor under the same key would be
  // kept.
  if (auto it = shells_.find(key); it != shells_.end() && it->second == sh) shells_.erase(it);
}

}  // namespace velmor::testbed
