// Interoperability with an independent implementation: Debian's wireguard-go runs in a network
// namespace created by the test, with a TUN interface configured by `wg` and `ip`. Our device
// runs its UDP socket inside the same namespace (loopback only) over an in-memory TUN that
// answers ICMP echo and echoes UDP.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "base/base64.h"
#include "test_node.h"

extern char** environ;

namespace velmor::wireguard {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::HexOf;

bool OnPath(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
    if (::access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

pid_t Spawn(const std::vector<std::string>& args, const char* log_path = "/dev/null") {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int RunCommand(const std::vector<std::string>& args) {
  pid_t pid = Spawn(args);
  if (pid < 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Capture(const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return out;
}

// Runs `fn` on a thread that has entered the namespace; sockets it creates stay there.
template <class F>
auto InNamespace(const std::string& ns, F fn) {
  return std::async(std::launch::async, [ns, fn]() mutable {
           int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
           if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) throw std::runtime_error("setns " + ns);
           ::close(fd);
           return fn();
         })
      .get();
}

std::string Base64Key(const Key& k) {
  return base::Base64Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

constexpr int kPeerPort = 51820;

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    if (!OnPath("wireguard-go") || !OnPath("wg") || !OnPath("ip")) {
      GTEST_SKIP() << "needs wireguard-go, wg and ip (apt install wireguard-go wireguard-tools iproute2)";
    }
    const std::string id = std::to_string(::getpid() % 100000) + std::to_string(counter_++);
    ns_ = "vwgns" + id;
    ifname_ = "vwg" + id;
    ASSERT_EQ(RunCommand({"ip", "netns", "add", ns_}), 0);
    ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", "lo", "up"}), 0);

    peer_priv_ = GeneratePrivateKey();
    peer_pub_ = PublicFromPrivate(peer_priv_);
    key_file_ = "/tmp/" + ns_ + ".key";
    std::ofstream(key_file_) << Base64Key(peer_priv_) << "\n";

    // Our side: a device whose socket lives in the namespace.
    DeviceOptions options;
    options.timings = timings_;
    // No automatic up event: Up() must run inside the namespace so the socket is created there.
    tun_ = std::make_shared<ChannelTun>(1420, "chan0", /*post_up=*/false);
    tun_->SetHandler([this](ChannelTun::Packet p) {
      if (auto reply = EchoReply(p)) tun_->Inject(std::move(*reply));
    });
    priv_ = GeneratePrivateKey();
    pub_ = PublicFromPrivate(priv_);
    const char* verbose = std::getenv("WG_TEST_VERBOSE");
    Logger log = verbose && std::string(verbose) == "1" ? MakeLogger(LogLevel::kVerbose, "ours: ") : Logger{};
    device_ = std::make_unique<Device>(tun_, std::make_shared<StdNetBind>(IpAddr::Parse("127.0.0.1")), log, options);
    ASSERT_FALSE(device_->IpcSet("private_key=" + HexOf(priv_) + "\npublic_key=" + HexOf(peer_pub_) +
                                 "\nallowed_ip=10.77.0.1/32\nendpoint=127.0.0.1:" + std::to_string(kPeerPort) + "\n"));
    ASSERT_FALSE(InNamespace(ns_, [this] { return device_->Up(); }));
    port_ = std::stoi(testing::ParseGet(*device_->IpcGet())["listen_port"]);
    StartPeer(kPeerPort);
  }

  void TearDown() override {
    if (device_) device_->Close();
    StopPeer();
    if (!ns_.empty()) RunCommand({"ip", "netns", "del", ns_});
    if (!key_file_.empty()) ::unlink(key_file_.c_str());
  }

  void StartPeer(int listen_port) {
    // WG_TEST_PEER_LOG=<file> collects the peer's verbose log.
    const char* peer_log = std::getenv("WG_TEST_PEER_LOG");
    // wireguard-go keeps its control socket in /run/wireguard, shared by every namespace, and once
    // exited at start ("Failed to listen on uapi socket") while another test's wireguard-go started
    // or stopped beside it: a start that exits is tried again.
    bool configured = false;
    for (int attempt = 0; attempt < 3 && !configured; ++attempt) {
      peer_pid_ = peer_log ? Spawn({"ip", "netns", "exec", ns_, "env", "LOG_LEVEL=verbose", "wireguard-go", "-f", ifname_}, peer_log)
                           : Spawn({"ip", "netns", "exec", ns_, "wireguard-go", "-f", ifname_});
      ASSERT_GT(peer_pid_, 0);
      bool exited = false;
      // The control socket appears a moment after the interface.
      Eventually([&] {
        int status;
        exited = ::waitpid(peer_pid_, &status, WNOHANG) == peer_pid_;
        configured = !exited && RunCommand({"ip", "netns", "exec", ns_, "wg", "set", ifname_, "private-key", key_file_,
                                            "listen-port", std::to_string(listen_port), "peer", Base64Key(pub_),
                                            "allowed-ips", "10.77.0.2/32", "endpoint",
                                            "127.0.0.1:" + std::to_string(port_)}) == 0;
        return exited || configured;
      }, 20s);
      if (exited) peer_pid_ = -1;
      else if (!configured) break;
    }
    ASSERT_TRUE(configured) << "wireguard-go did not take its configuration";
    ASSERT_EQ(RunCommand({"ip", "-n", ns_, "addr", "add", "10.77.0.1/24", "dev", ifname_}), 0);
    ASSERT_EQ(RunCommand({"ip", "-n", ns_, "link", "set", ifname_, "up"}), 0);
  }

  void StopPeer() {
    if (peer_pid_ <= 0) return;
    ::kill(peer_pid_, SIGTERM);
    int status;
    ::waitpid(peer_pid_, &status, 0);
    peer_pid_ = -1;
    Eventually([&] { return RunCommand({"ip", "-n", ns_, "link", "show", ifname_}) != 0; }, 2s);
  }

  // A UDP socket in the namespace on the peer's tunnel address.
  int NsSocket(std::uint16_t port) {
    return InNamespace(ns_, [port] {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(0x0a4d0001);  // 10.77.0.1
      if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
      timeval tv{0, 300'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      return fd;
    });
  }

  // Sends `payload` from the namespace through wireguard-go to our echo; true when it comes back.
  static bool EchoThroughTunnel(int fd, const std::string& payload) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(7);
    to.sin_addr.s_addr = htonl(0x0a4d0002);  // 10.77.0.2, our side
    ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[2048];
    for (int tries = 0; tries < 3; ++tries) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n >= 0 && std::string(buf, static_cast<std::size_t>(n)) == payload) return true;
    }
    return false;
  }

  std::map<std::string, std::string> OurState() { return testing::ParseGet(*device_->IpcGet()); }

  std::string PeerLatestHandshake() {
    return Capture({"ip", "netns", "exec", ns_, "wg", "show", ifname_, "latest-handshakes"});
  }

  static inline int counter_ = 0;
  Timings timings_;  // set before SetUp by tests that scale time
  std::string ns_, ifname_, key_file_;
  Key priv_{}, pub_{}, peer_priv_{}, peer_pub_{};
  int port_ = 0;
  pid_t peer_pid_ = -1;
  std::shared_ptr<ChannelTun> tun_;
  std::unique_ptr<Device> device_;
};

TEST_F(Interop, PeerInitiatesAndDataFlowsBothWays) {
  int fd = NsSocket(9000);
  ASSERT_GE(fd, 0);
  // Retries cover the peer's first packet, which waits for its handshake.
  EXPECT_TRUE(Eventually([&] { return EchoThroughTunnel(fd, "hello from the namespace"); }));
  EXPECT_TRUE(EchoThroughTunnel(fd, std::string(1300, 'x')));  // a full-size packet
  auto state = OurState();
  EXPECT_NE(state["last_handshake_time_sec"], "0");
  EXPECT_GT(std::stoull(state["rx_bytes"]), 0u);
  ::close(fd);
}

TEST_F(Interop, WeInitiateAndThePeerAnswers) {
  int fd = NsSocket(9001);
  ASSERT_GE(fd, 0);
  // Our stack speaks first: a datagram to 10.77.0.1:9001 triggers our handshake initiation.
  tun_->Inject(testing::Udp("10.77.0.2", "10.77.0.1", 9001, "from our side"));
  char buf[2048];
  std::string got;
  ASSERT_TRUE(Eventually([&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) got.assign(buf, static_cast<std::size_t>(n));
    return !got.empty();
  }));
  EXPECT_EQ(got, "from our side");
  EXPECT_NE(PeerLatestHandshake().find('\t'), std::string::npos);
  EXPECT_NE(OurState()["last_handshake_time_sec"], "0");
  ::close(fd);
}

class InteropFastRekey : public Interop {
 protected:
  void SetUp() override {
    timings_ = Timings{}.Scaled(40);  // rekey after 3 s
    Interop::SetUp();
  }
};

TEST_F(InteropFastRekey, RekeysWithoutLosingPackets) {
  int fd = NsSocket(9002);
  ASSERT_GE(fd, 0);
  // We initiate, so our rekey timer drives the next handshakes.
  tun_->Inject(testing::Udp("10.77.0.2", "10.77.0.1", 9002, "start"));
  char buf[64];
  ASSERT_TRUE(Eventually([&] { return ::recv(fd, buf, sizeof buf, 0) > 0; }));
  const std::string first = OurState()["last_handshake_time_sec"] + "." + OurState()["last_handshake_time_nsec"];
  int lost = 0;
  for (int i = 0; i < 70; ++i) {  // 7 s of traffic
    if (!EchoThroughTunnel(fd, "seq " + std::to_string(i))) ++lost;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(lost, 0);
  const std::string later = OurState()["last_handshake_time_sec"] + "." + OurState()["last_handshake_time_nsec"];
  EXPECT_NE(first, later) << "no rekey happened";
  ::close(fd);
}

TEST_F(Interop, SurvivesPeerRestart) {
  int fd = NsSocket(9003);
  ASSERT_TRUE(Eventually([&] { return EchoThroughTunnel(fd, "before restart"); }));
  ::close(fd);
  StopPeer();
  StartPeer(kPeerPort);  // same identity, fresh state
  fd = NsSocket(9003);
  EXPECT_TRUE(Eventually([&] { return EchoThroughTunnel(fd, "after restart"); }));
  ::close(fd);
}

TEST_F(Interop, FollowsThePeersNewSourcePort) {
  int fd = NsSocket(9004);
  ASSERT_TRUE(Eventually([&] { return EchoThroughTunnel(fd, "old port"); }));
  EXPECT_EQ(OurState()["endpoint"], "127.0.0.1:" + std::to_string(kPeerPort));
  ASSERT_EQ(RunCommand({"ip", "netns", "exec", ns_, "wg", "set", ifname_, "listen-port", "51999"}), 0);
  // Our replies must go to the port the authenticated packets now come from.
  EXPECT_TRUE(Eventually([&] { return EchoThroughTunnel(fd, "new port"); }));
  EXPECT_EQ(OurState()["endpoint"], "127.0.0.1:51999");
  ::close(fd);
}

}  // namespace
}  // namespace velmor::wireguard
