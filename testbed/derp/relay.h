// A small but real relay server for the overlay's relayed datagrams: clients register their key
// (optionally proving they hold it), SEND frames are forwarded as RECV frames tagged with the
// sender's key, echoes are answered (busy when the client's delivery queue is backing up), and
// every client gets CLOSE when the relay stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "derp/conn.h"
#include "derp/frame.h"

using SSL_CTX = struct ssl_ctx_st;

namespace velmor::derp::testbed {

enum class PopMode {
  Off,      // acknowledge REGISTER at once
  Grace,    // challenge; admit a missing or bad proof (counted)
  Enforce,  // challenge; refuse a missing or bad proof
};

struct RelayOptions {
  std::string region;
  PopMode pop = PopMode::Enforce;
  std::chrono::milliseconds register_timeout{5000};
  std::chrono::milliseconds proof_timeout{5000};
  std::size_t queue_len = 256;        // frames waiting for one client before it counts as slow
  std::size_t busy_threshold = 128;   // queue depth from which ECHO is answered with ECHO_BUSY
  std::shared_ptr<SSL_CTX> tls;       // serve TLS when set
};

// An SSL_CTX for a PEM certificate chain and key.
base::Result<std::shared_ptr<SSL_CTX>> LoadServerTLS(const std::string& cert_file, const std::string& key_file);

class Relay {
 public:
  // Listens on addr ("host:port"; port 0 picks one) and starts accepting.
  static base::Result<std::unique_ptr<Relay>> Start(const std::string& addr, RelayOptions opts);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Addr() const;
  std::size_t Clients() const;
  // Sends CLOSE to every client and disconnects it; the relay keeps listening.
  void DisconnectAll();
  // Stops listening, sends CLOSE to every client and joins every thread. Idempotent.
  void Stop();

 private:
  struct Peer;
  class Forwarder;
  Relay(int listen_fd, std::uint16_t port, RelayOptions opts);
  void acceptLoop();
  void serve(int fd);
  bool handshake(Peer& p);
  void readLoop(const std::shared_ptr<Peer>& p);

  int listen_fd_;
  int wake_fd_;
  std::uint16_t port_;
  RelayOptions opts_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  std::vector<std::shared_ptr<Peer>> all_;  // every live connection, registered or not
  // One thread serves each connection; the accept loop joins those that have returned, Stop the rest.
  std::map<std::uint64_t, std::thread> serving_;
  std::vector<std::uint64_t> finished_;  // numbers of serving threads that have returned
  std::uint64_t next_serving_ = 0;
  std::thread acceptor_;
};

}  // namespace velmor::derp::testbed
