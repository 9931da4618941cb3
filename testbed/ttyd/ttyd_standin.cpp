// A small stand-in for the ttyd web terminal, for tests and the demo: HTTP and WebSocket on a
// unix socket or TCP port; each WebSocket runs the configured command in a pseudo-terminal with
// the request's "arg" values appended, speaking ttyd's message format ('0' input/output, '1'
// resize, a JSON hello first). One thread per connection keeps it simple.
//
//   ttyd-standin (--unix PATH | --listen HOST:PORT) [--xterm-dir DIR] -- COMMAND [ARGS...]
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using Stream = asio::generic::stream_protocol::socket;

namespace {

// Both globals are set by main before the first connection thread starts and only read afterwards,
// so the threads use them without a lock.
std::vector<std::string> g_command;
std::string g_xterm_dir;

// The page's links are relative and its query string is passed on to the WebSocket: /t/1?arg=x
// connects to /t/ws?arg=x. The terminal size assumes cells of 9 by 17 pixels with a floor of 20
// columns and 5 rows, so a 1200 by 600 window gives 133 by 35.
const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>ttyd</title>
<link rel="stylesheet" href="xterm.css">
<style>html,body{margin:0;height:100%;background:#000}#t{height:100%}</style></head>
<body><div id="t"></div>
<script src="xterm.js"></script>
<script>
const term = new Terminal({cursorBlink: true});
term.open(document.getElementById('t'));
const cols = () => Math.max(20, Math.floor(window.innerWidth / 9));
const rows = () => Math.max(5, Math.floor(window.innerHeight / 17));
term.resize(cols(), rows());
const url = new URL('ws' + location.search, location.href);
url.protocol = location.protocol === 'https:' ? 'wss:' : 'ws:';
const ws = new WebSocket(url, ['tty']);
ws.binaryType = 'arraybuffer';
const enc = new TextEncoder(), dec = new TextDecoder();
ws.onopen = () => {
  ws.send(enc.encode(JSON.stringify({AuthToken: '', columns: term.cols, rows: term.rows})));
  document.title = 'ttyd (connected)';
};
ws.onmessage = (ev) => {
  const data = new Uint8Array(ev.data);
  if (data[0] === 0x30) term.write(data.subarray(1));
  if (data[0] === 0x31) document.title = dec.decode(data.subarray(1));
};
ws.onclose = () => term.write('\r\n[connection closed]\r\n');
term.onData((d) => ws.readyState === 1 && ws.send(enc.encode('0' + d)));
term.onResize(({cols, rows}) => ws.readyState === 1 && ws.send(enc.encode('1' + JSON.stringify({columns: cols, rows: rows}))));
window.onresize = () => term.resize(cols(), rows());
term.focus();
</script></body></html>
)";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Collects the decoded values of the arg parameters in the order given and drops other names. For
// /ws?arg=a%20b&x=1&arg=c+d the result is "a b" and "c d"; arg= adds an empty string, while arg
// without = adds nothing.
std::vector<std::string> QueryArgs(std::string_view target) {
  std::vector<std::string> out;
  auto q = target.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = target.substr(q + 1);
  auto unescape = [](std::string_view s) {
    std::string r;
    for (std::size_t i = 0; i < s.size(); i++) {
      if (s[i] == '+') {
        r.push_back(' ');
      } else if (s[i] == '%' && i + 2 < s.size()) {
        // stoi throws when the two characters hold no hex number, as in %zz, and the catch in
        // Serve then ends the connection. A % with fewer than two characters after it is kept as
        // it is.
        r.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
        i += 2;
      } else {
        r.push_back(s[i]);
      }
    }
    return r;
  };
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    // The last pair needs its own case: npos + 1 wraps to 0, so substr would return the whole
    // query again and the loop would never end.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == "arg") out.push_back(unescape(pair.substr(eq + 1)));
  }
  return out;
}

// Runs the command for one connection until reading the socket fails. This thread carries input
// and resizes to the pseudo-terminal while a second one carries output back, sharing this
// function's locals.
void RunTerminal(websocket::stream<Stream>& ws, std::vector<std::string> args) {
  ws.binary(true);
  beast::flat_buffer buf;
  ws.read(buf);  // the JSON hello: {"AuthToken":..., "columns":..., "rows":...}
  // 24 rows by 80 columns stay in force when the hello can't be used. The fields are set one at a
  // time, so a hello with 120 columns and no rows gives 24 by 120.
  winsize wsz{24, 80, 0, 0};
  try {
    auto hello = boost::json::parse(beast::buffers_to_string(buf.data())).as_object();
    wsz.ws_col = static_cast<unsigned short>(hello.at("columns").to_number<int>());
    wsz.ws_row = static_cast<unsigned short>(hello.at("rows").to_number<int>());
  } catch (...) {
  }
  buf.clear();

  std::vector<std::string> argv_s = g_command;
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers refer into argv_s, so it must not change from here until execvp.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &wsz);
  if (pid < 0) return;
  if (pid == 0) {
    setenv("TERM", "xterm-256color", 1);
    execvp(argv[0], argv.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stream flushing copied
    // from the parent, and 127 is the shell's status for a command not found.
    _exit(127);
  }
  std::mutex write_mu;
  std::thread out([&] {
    char data[8192];
    for (;;) {
      ssize_t n = read(master, data, sizeof data);
      if (n <= 0) break;
      std::string msg = "0" + std::string(data, static_cast<std::size_t>(n));
      std::lock_guard l(write_mu);
      beast::error_code ec;
      ws.write(asio::buffer(msg), ec);
      if (ec) break;
    }
    std::lock_guard l(write_mu);
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
  });
  for (;;) {
    beast::error_code ec;
    ws.read(buf, ec);
    if (ec) break;
    std::string msg = beast::buffers_to_string(buf.data());
    buf.clear();
    if (msg.empty()) continue;
    if (msg[0] == '0') {
      const char* p = msg.data() + 1;
      std::size_t left = msg.size() - 1;
      while (left > 0) {
        ssize_t n = write(master, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    } else if (msg[0] == '1') {
      try {
        auto r = boost::json::parse(msg.substr(1)).as_object();
        wsz.ws_col = static_cast<unsigned short>(r.at("columns").to_number<int>());
        wsz.ws_row = static_cast<unsigned short>(r.at("rows").to_number<int>());
        // Runs only when both numbers were read; otherwise the session goes on at its old size. A
        // changed size makes the kernel send SIGWINCH to the terminal's foreground process group.
        ioctl(master, TIOCSWINSZ, &wsz);
      } catch (...) {
      }
    }
  }
  // The hangup comes first because waitpid blocks until the command ends. The child hasn't been
  // reaped yet, so its pid can't have passed to another process even if it has already exited.
  kill(pid, SIGHUP);
  int status;
  waitpid(pid, &status, 0);
  close(master);  // ends the output thread's read
  out.join();
}

void Serve(Stream sock) {
  // Kept across requests, since a read may already have taken in the start of the next one.
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(sock, buf, req, ec);
    if (ec) return;
    std::string target(req.target());
    std::string path = target.substr(0, target.find('?'));
    if (websocket::is_upgrade(req)) {
      websocket::stream<Stream> ws(std::move(sock));
      ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
        res.set(http::field::sec_websocket_protocol, "tty");
      }));
      ws.accept(req, ec);
      if (ec) return;
      try {
        RunTerminal(ws, QueryArgs(target));
      } catch (const std::exception&) {
      }
      return;
    }
    http::response<http::string_body> res{http::status::ok, req.version()};
    auto slash = path.rfind('/');
    // Only the last path segment counts, so /t/1/xterm.js and /xterm.js get the same file, and a
    // path ending in an unknown segment gets the page.
    std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    if (leaf == "xterm.js" || leaf == "xterm.css") {
      res.body() = ReadFile(g_xterm_dir + (leaf == "xterm.js" ? "/lib/xterm.js" : "/css/xterm.css"));
      res.set(http::field::content_type, leaf == "xterm.js" ? "application/javascript" : "text/css");
      if (res.body().empty()) res.result(http::status::not_found);
    } else if (leaf == "token") {
      res.set(http::field::content_type, "application/json;charset=utf-8");
      res.body() = R"({"token": ""})";
    } else {
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = kIndex;
    }
    res.keep_alive(req.keep_alive());
    // Sets Content-Length from the body, so it has to follow the last change to the body; a
    // kept-alive client needs it to find the end.
    res.prepare_payload();
    http::write(sock, res, ec);
    if (ec || !req.keep_alive()) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string unix_path, listen;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a == "--unix" && i + 1 < argc) {
      unix_path = argv[++i];
    } else if (a == "--listen" && i + 1 < argc) {
      listen = argv[++i];
    } else if (a == "--xterm-dir" && i + 1 < argc) {
      g_xterm_dir = argv[++i];
    } else {
      std::cerr << "usage: ttyd-standin (--unix PATH | --listen HOST:PORT) [--xterm-dir DIR] -- COMMAND [ARGS...]\n";
      return 2;
    }
  }
  for (; i < argc; i++) g_command.emplace_back(argv[i]);
  // Without -- the loop above leaves i at argc and the command empty. The two empty() results are
  // equal when both or neither of --unix and --listen were given, which is refused as well.
  if (g_command.empty() || (unix_path.empty() == listen.empty())) {
    std::cerr << "usage: ttyd-standin (--unix PATH | --listen HOST:PORT) [--xterm-dir DIR] -- COMMAND [ARGS...]\n";
    return 2;
  }
  // Otherwise a write to a socket the client has closed would kill the whole process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  asio::io_context ioc;
  asio::basic_socket_acceptor<asio::generic::stream_protocol> acceptor(ioc);
  try {
    if (!unix_path.empty()) {
      ::unlink(unix_path.c_str());
      asio::local::stream_protocol::endpoint ep(unix_path);
      acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>(ioc, asio::generic::stream_protocol::endpoint(ep));
    } else {
      // Splits at the last colon, so ::1:7681 gives ::1 and 7681. The host has to be a numeric
      // address; make_address throws on a name and main returns 1.
      auto colon = listen.rfind(':');
      asio::ip::tcp::endpoint ep(asio::ip::make_address(listen.substr(0, colon)),
                                 static_cast<unsigned short>(std::stoi(listen.substr(colon + 1))));
      acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol>(ioc, asio::generic::stream_protocol::endpoint(ep));
    }
  } catch (const std::exception& e) {
    std::cerr << "ttyd-standin: listen: " << e.what() << "\n";
    return 1;
  }
  std::cerr << "ttyd-standin: listening on " << (unix_path.empty() ? listen : unix_path) << "\n";
  for (;;) {
    Stream sock(ioc);
    beast::error_code ec;
    acceptor.accept(sock, ec);
    if (ec) continue;
    // The thread owns its socket, which still refers to ioc; ioc outlives it because this loop
    // doesn't end.
    std::thread(Serve, std::move(sock)).detach();
  }
}
