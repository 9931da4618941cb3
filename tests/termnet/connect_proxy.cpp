/*
 * Runs a proxy on one background thread: it accepts a connection, reads the request head, asks the
 * route callback for an address, then copies bytes both ways until one side ends. Waits for input
 * go through a poll that also watches an eventfd, so the destructor can stop the thread by writing
 * to it and then joining. The list of heads is shared with callers under a mutex. Socket and port
 * are set before the thread starts.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace velmor::termnet::testing {

namespace {

bool WriteAll(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // kill the whole test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

int Dial(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hostport.substr(colon + 1))));
  if (inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct ConnectProxy::Impl {
  Route route;
  int listen_fd = -1;
  // Nothing reads this counter back, so after the destructor's write it stays readable and each
  // later Wait returns false.
  int wake_fd = eventfd(0, EFD_CLOEXEC);
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<std::string> heads;
  std::thread thread;

  // Waits until one of the descriptors is readable; false when the proxy is stopping.
  bool Wait(std::initializer_list<int> fds, std::vector<short>& revents) {
    std::vector<pollfd> p;
    for (int fd : fds) p.push_back({fd, POLLIN, 0});
    p.push_back({wake_fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0 || p.back().revents != 0) return false;
    revents.clear();
    for (std::size_t i = 0; i + 1 < p.size(); i++) revents.push_back(p[i].revents);
    return true;
  }

  void Serve(int conn) {
    std::string head;
    char buf[16384];
    std::vector<short> ev;
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      if (!Wait({conn}, ev)) return;
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The head is stored before any answer goes out, so a client that has its answer will find
      // its head in heads().
      std::lock_guard l(mu);
      heads.push_back(head);
    }
    std::string target;
    // "CONNECT " is 8 characters: in "CONNECT coord.test:443 HTTP/1.1" the next space is at 22,
    // and the 14 characters between are the target.
    if (head.rfind("CONNECT ", 0) == 0) target = head.substr(8, head.find(' ', 8) - 8);
    std::string to = target.empty() ? "" : route(target);
    int up = to.empty() ? -1 : Dial(to);
    if (up < 0) {
      const std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
      WriteAll(conn, no.data(), no.size());
      return;
    }
    const std::string yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (WriteAll(conn, yes.data(), yes.size())) {
      for (bool open = true; open && Wait({conn, up}, ev);) {
        for (int i = 0; i < 2 && open; i++) {
          // A hang-up or error also sets revents; the recv below then returns 0 or less, which
          // ends the tunnel in both directions.
          if (ev[i] == 0) continue;
          int from = i == 0 ? conn : up, to_fd = i == 0 ? up : conn;
          ssize_t n = ::recv(from, buf, sizeof buf, 0);
          open = n > 0 && WriteAll(to_fd, buf, static_cast<std::size_t>(n));
        }
      }
    }
    ::close(up);
  }

  void Run() {
    std::vector<short> ev;
    while (Wait({listen_fd}, ev)) {
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      Serve(conn);
      ::close(conn);
    }
  }
};

ConnectProxy::ConnectProxy(Route route) : impl_(std::make_unique<Impl>()) {
  impl_->route = std::move(route);
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(impl_->listen_fd, 16);
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&sa), &len);
  impl_->port = ntohs(sa.sin_port);
  impl_->thread = std::thread([this] { impl_->Run(); });
}

ConnectProxy::~ConnectProxy() {
  std::uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  // Join before closing, or the thread could still be polling descriptors whose numbers have been
  // given to something else.
  impl_->thread.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake_fd);
}

std::string ConnectProxy::addr() const { return "127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::heads() const {
  std::lock_guard l(impl_->mu);
  return impl_->heads;
}

}  // namespace velmor::termnet::testing
