// Relay mode's command line: flags and environment, refused gateway variables, the order of the
// checks, and the unix socket's path rules, stale-socket handling and mode.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "cmd/relay_entry.h"

namespace velmor::cmd {
namespace {

// Replaces the real environment. The lambda owns a copy of the map, so a temporary may be passed
// in, and a name that is not in the map reads as empty.
RelayGetenv Env(std::map<std::string, std::string> m) {
  return [m](const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

// The settings without which validate refuses. The CA path does not exist and still passes, so
// validate does not open the file.
const std::map<std::string, std::string> kComplete = {{"VELMOR_RELAY_COORD", "https://coord.test:8444"},
                                                      {"VELMOR_RELAY_COORD_CA", "/nonexistent/ca.pem"},
                                                      {"VELMOR_RELAY_HOME_REGION", "r1"}};

// The flags as relay mode would see them, and the check's verdict.
std::string Check(std::map<std::string, std::string> env, std::vector<std::string> args) {
  base::FlagSet fs("velmor relay");
  // Registration turns the environment into flag defaults and Parse then overrides them, so Values
  // must be read after Parse for a flag to win.
  auto refs = registerRelayFlags(fs, Env(env));
  EXPECT_EQ(fs.Parse(args).outcome, base::FlagSet::Outcome::kOk);
  return validate(refs.Values()).Message();
}

TEST(RelayCli, EarlyRefusalsInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string want;
  };
  // Says that the variable belongs to ttyd mode and that relay mode refuses to start; the cases
  // put the variable's name in front.
  const std::string refusedTail =
      " 已设置:这是 ttyd 模式的配置,中转模式拒绝启动(docs/operations.md §3.1);中转的环境文件是 /etc/kalto/velmor-relay.env";
  // The pairs of faults show the order. A stray word is reported before a refused variable, and a
  // refused variable before a missing --coord. An empty variable counts as unset, and
  // VELMOR_CREDENTIAL is named ahead of VELMOR_INSECURE_COOKIE when both are set.
  const Case cases[] = {
      {{"extra"}, {{"VELMOR_SECRET", "s"}}, "unexpected argument \"extra\" (velmor relay takes flags only)"},
      {{"--coord", "https://c:8444", "extra", "--listen", "/x.sock"}, {},
       "unexpected argument \"extra\" (velmor relay takes flags only)"},
      {{}, {{"VELMOR_SECRET", "s"}}, "VELMOR_SECRET" + refusedTail},
      {{}, {{"VELMOR_SECRET", ""}, {"VELMOR_INSECURE_COOKIE", "1"}, {"VELMOR_CREDENTIAL", "c"}},
       "VELMOR_CREDENTIAL" + refusedTail},
      {{}, {{"VELMOR_COORD_ENTRY", "x"}}, "VELMOR_COORD_ENTRY" + refusedTail},
      {{}, {{"VELMOR_SECRET", ""}}, "--coord / VELMOR_RELAY_COORD is required"},
      {{"--no-such-flag"}, {}, "flag provided but not defined: -no-such-flag"},
  };
  for (const auto& c : cases) {
    base::Error err = runRelayWith(c.args, Env(c.env));
    EXPECT_EQ(err.Message(), c.want);
  }
  // Help is a success here: the returned Error is empty and tests false.
  EXPECT_FALSE(runRelayWith({"-h"}, Env({})));
  EXPECT_FALSE(runRelayWith({"--help"}, Env({})));
}

TEST(RelayCli, ValidateChecksInOrder) {
  // Lays the extra variables over a copy of kComplete, so that only the setting under test can be
  // refused.
  auto with = [](std::map<std::string, std::string> extra) {
    auto env = kComplete;
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  };
  EXPECT_EQ(Check({}, {}), "--coord / VELMOR_RELAY_COORD is required");
  EXPECT_EQ(Check({{"VELMOR_RELAY_COORD", "https://c"}}, {}), "--coord-ca / VELMOR_RELAY_COORD_CA is required");
  EXPECT_EQ(Check({{"VELMOR_RELAY_COORD", "https://c"}, {"VELMOR_RELAY_COORD_CA", "/ca"}}, {}),
            "--home-region / VELMOR_RELAY_HOME_REGION is required");
  EXPECT_EQ(Check(kComplete, {}), "");  // the defaults pass
  // The flag wins over the environment.
  EXPECT_EQ(Check(kComplete, {"--coord="}), "--coord / VELMOR_RELAY_COORD is required");

  struct PortCase {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string want;
  };
  const std::string bad = "--wg-port / VELMOR_RELAY_WG_PORT must be 1-65535, got ";
  // An environment value that is no number, or is too large, becomes -1 and fails the range check
  // under that value, while -5 is reported as it is. The -1 is only a default, so a good --wg-port
  // still replaces it.
  const PortCase ports[] = {
      {{{"VELMOR_RELAY_WG_PORT", "abc"}}, {}, bad + "-1"},
      {{{"VELMOR_RELAY_WG_PORT", "abc"}}, {"--wg-port", "51830"}, ""},
      {{{"VELMOR_RELAY_WG_PORT", "+51830"}}, {}, ""},
      {{{"VELMOR_RELAY_WG_PORT", "-5"}}, {}, bad + "-5"},
      {{{"VELMOR_RELAY_WG_PORT", "99999999999999999999"}}, {}, bad + "-1"},
      {{}, {"--wg-port", "0"}, bad + "0"},
      {{}, {"--wg-port", "65536"}, bad + "65536"},
      {{}, {"--wg-port", "1"}, ""},
      {{}, {"-wg-port=65535"}, ""},
  };
  for (const auto& c : ports) EXPECT_EQ(Check(with(c.env), c.args), c.want) << c.env.size();

  // The suffix must be the very end: "/run/x/http.socket" contains .sock but does not end in it.
  // Nothing is required before the suffix, so "/.sock" passes below.
  for (std::string path : {"relay.sock", "/run/x/http.socket", "", ".sock", "/a.soc"}) {
    EXPECT_EQ(Check(kComplete, {"--listen", path}),
              "--listen must be an absolute path ending in .sock, got \"" + path + "\"");
  }
  EXPECT_EQ(Check(with({{"VELMOR_RELAY_LISTEN", "/tmp/r.sock"}}), {}), "");
  EXPECT_EQ(Check(kComplete, {"--listen", "/.sock"}), "");
}

TEST(RelayCli, UsageNamesTheSetAndEveryFlag) {
  base::FlagSet fs("velmor relay");
  // No Parse is needed: registration has already made 51900 the default that Usage prints.
  registerRelayFlags(fs, Env({{"VELMOR_RELAY_WG_PORT", "51900"}}));
  const std::string usage = fs.Usage();
  EXPECT_EQ(usage.rfind("Usage of velmor relay:", 0), 0u) << usage;
  // The space after -coord keeps the -coord-ca entry from satisfying this search.
  for (const char* flag : {"-listen", "-state-dir", "-coord ", "-coord-ca", "-static-endpoint", "-home-region",
                           "-metrics-addr", "-wg-port"}) {
    EXPECT_NE(usage.find(flag), std::string::npos) << flag;
  }
  EXPECT_NE(usage.find("(default 51900)"), std::string::npos) << usage;
}

// Gives each test an empty directory and a socket path in it that does not exist yet. ioc only
// supplies an executor and is not run. The acceptors are locals of the tests, so they are
// destroyed before the ioc they depend on.
class RelaySocket : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("relay-sock-" + std::to_string(::getpid()));
    // The name holds the process ID, which the system can reuse, so a directory left by an aborted
    // run is cleared first.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "http.sock").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::string path;
  boost::asio::io_context ioc;
};

TEST_F(RelaySocket, ReplacesStaleSocketWithMode0660) {
  {
    // A leftover socket file from an earlier run.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // sa is zeroed and one byte is held back, so the path stays null-terminated even if it has to
    // be cut.
    std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
    // bind creates the file and closing the descriptor does not remove it, so a real socket file
    // with no owner remains.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    ::close(fd);
  }
  auto acc = listenRelaySocket(ioc.get_executor(), path);
  ASSERT_TRUE(acc.ok()) << acc.error().Message();
  struct stat st {};
  // lstat looks at the path itself, so a symlink to a socket would not pass for one.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask drops the file type bits. 0660 lets the owner and the group connect and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0660u);

  // It accepts connections.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof(sa.sun_path) - 1);
  // The kernel completes the connection from the listen queue, so this works without an accept and
  // shows that the socket is listening, not merely bound.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ::close(fd);
}

TEST_F(RelaySocket, RefusesToRemoveWhatIsNotASocket) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // listener looks at the path.
  std::ofstream(path) << "precious";
  auto acc = listenRelaySocket(ioc.get_executor(), path);
  ASSERT_FALSE(acc.ok());
  EXPECT_EQ(acc.error().Message(), path + " exists and is not a socket; refusing to remove it");
  std::ifstream in(path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "precious");

  std::filesystem::remove(path);
  // The target does not exist, so a check that followed the link would see nothing there. The link
  // must survive the refusal.
  std::filesystem::create_symlink(dir / "elsewhere.sock", path);  // a dangling link is not a socket either
  acc = listenRelaySocket(ioc.get_executor(), path);
  ASSERT_FALSE(acc.ok());
  EXPECT_TRUE(std::filesystem::is_symlink(path));

  // The missing parent directory is not created; the attempt fails with the listen error.
  auto missingParent = listenRelaySocket(ioc.get_executor(), (dir / "no" / "http.sock").string());
  ASSERT_FALSE(missingParent.ok());
  EXPECT_NE(missingParent.error().Message().find("listen unix"), std::string::npos);
}

}  // namespace
}  // namespace velmor::cmd
