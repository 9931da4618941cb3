// The velmor-coord program end to end: started as a process with a fresh state directory, driven
// with curl (an independent HTTPS client) through its admin API and console endpoints, and by the
// relay's coordination client. Tickets it signs are checked by our verifiers and by the openssl CLI.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "crypto/key.h"
#include "termnet/coord_client.h"
#include "token/devterm.h"
#include "token/issuer.h"

namespace velmor::termnet {
namespace {

using namespace std::chrono_literals;

// Runs the command through the shell and collects its standard output until end of file. The exit
// status is not passed on, so callers judge a command by its text; a pipe that cannot be opened
// looks the same as a command that prints nothing.
std::string Shell(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf;
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
  }
  return out;
}

std::string Lower(std::string s) {
  // The cast to unsigned char matters because tolower is undefined for negative values other than
  // EOF, which a plain char may hold.
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A missing or unreadable file gives an empty string instead of an error, so callers test the
// content.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Asks Python to bind port 0 and report what the kernel chose. If Python prints nothing, atoi
// turns the empty text into 0.
int FreePort() {
  // Port numbers handed out by the kernel for an ephemeral bind are free right after closing.
  std::string out = Shell("python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); print(s.getsockname()[1])'");
  return std::atoi(out.c_str());
}

// Gives each test its own directory, port and running program. SetUp writes the input files, forks
// the program and waits until it answers; TearDown stops it and then removes the directory.
class CoordProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/coord-prog-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    port_ = FreePort();
    origin_ = "https://127.0.0.1:" + std::to_string(port_);
    std::string bin = VELMOR_COORD_BIN;
    std::string devices = dir_ + "/devices.json";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the program is started to read it.
    std::ofstream(devices) << R"([{"deviceId":"dev-1","publicKey":")" << crypto::GenerateKey()->Public().Base64()
                           << R"(","virtualIP":"100.64.0.2","homeRegionID":"fra"}])";
    std::ofstream(dir_ + "/regions.json") << R"([{"regionId":"fra","regionName":"F","hostname":"127.0.0.1","port":3340}])";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("COORD_ADMIN_TOKEN", "admin-test-token", 1);
      ::setenv("VELMOR_SECRET", "0123456789abcdef0123456789abcdef", 1);
      // These strings stay in named variables because execl receives raw pointers into them. The
      // _exit after it is reached only if exec fails, and it keeps the forked copy of the test
      // process from carrying on with the tests.
      std::string listen = "--listen=127.0.0.1:" + std::to_string(port_);
      std::string state = "--state-dir=" + dir_ + "/coord";
      std::string console = "--console-origin=" + origin_;
      std::string page = "--relay-page=https://relay.test:8444";
      std::string regions = "--derp-regions=" + dir_ + "/regions.json";
      std::string devs = "--devices=" + devices;
      std::string join = "--join-token-file=" + dir_ + "/join-token";
      ::execl(bin.c_str(), bin.c_str(), listen.c_str(), state.c_str(), console.c_str(), page.c_str(), regions.c_str(),
              devs.c_str(), join.c_str(), "--long-poll=1s", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Readiness means a 200 from the console page. Curl needs the CA file from the state
    // directory, so early tries fail until that exists as well. After 200 tries the loop simply
    // ends, and the test body reports the failure.
    for (int i = 0; i < 200 && Shell(Curl("/ui/admin/devterm", "-o /dev/null -w '%{http_code}'")) != "200"; i++) {
      std::this_thread::sleep_for(50ms);
    }
  }
  void TearDown() override {
    // The check keeps -1 away from kill, where it would signal every process the user may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // Waiting reaps the child and makes sure it has exited before its directory is deleted.
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Only builds the command line; Shell runs it. The URL is in single quotes so that characters
  // such as # and & reach curl untouched, while extra is pasted in raw and must bring its own
  // quoting.
  std::string Curl(const std::string& path, const std::string& extra = "") const {
    return "curl -s --max-time 10 --cacert " + dir_ + "/coord/ca.crt " + extra + " '" + origin_ + path + "'";
  }
  // Posts the body with the same bearer that SetUp put in the child's environment. The body sits
  // inside single quotes, so it must not contain one. A reply that is not a JSON object records a
  // test failure and yields an empty object, which lets the caller continue.
  boost::json::object Admin(const std::string& path, const std::string& body) const {
    std::string out = Shell(Curl(path, "-X POST -H 'Authorization: Bearer admin-test-token' -d '" + body + "'"));
    auto v = base::JsonParseExact(out);
    EXPECT_TRUE(v.ok() && v->is_object()) << path << ": " << out;
    return v.ok() && v->is_object() ? v->get_object() : boost::json::object{};
  }

  std::string dir_, origin_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(CoordProgram, RelayEnrolsAndTheConsoleRenewsTicketsForTheRelayPage) {
  // The relay enrols with the token the program wrote, trusting only the program's CA.
  auto pool = std::make_shared<CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(Slurp(dir_ + "/coord/ca.crt")));
  auto client = *coordClient::newCoordClient(origin_, pool);
  std::string token = Slurp(dir_ + "/join-token");
  while (!token.empty() && token.back() == '\n') token.pop_back();
  auto enrolled = client->Enroll(base::Context::Background(), {token, crypto::GenerateKey()->Public().Base64(), "", "fra"});
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().Message();
  // The result converts to true on error, hence ASSERT_FALSE. The client certificate from
  // enrolment is installed before the relay calls that follow.
  ASSERT_FALSE(client->setClientCert(enrolled->ClientCert.CertPEM, enrolled->ClientCert.KeyPEM));
  auto peers = client->RelayPeers(base::Context::Background(), "");
  ASSERT_TRUE(peers.ok()) << peers.error().Message();
  // The state directory is new for each test, so a single enrolment leaves exactly one peer.
  ASSERT_EQ(peers->Peers.size(), 1u);
  EXPECT_EQ(peers->ConsoleOrigin, origin_);
  auto regions = client->DerpRegions(base::Context::Background());
  ASSERT_TRUE(regions.ok());
  EXPECT_EQ(regions->at(0).RegionID, "fra");

  // Verification keys come from the relay's own view of its peers, indexed by key id, so the
  // tickets below are checked with what a relay would receive.
  std::unordered_map<std::string, token::Ed25519PublicKey> keys;
  for (const auto& k : peers->DevTermKeys) {
    auto raw = *base::Base64Decode(k.Pub);
    std::copy(raw.begin(), raw.end(), keys[k.Kid].begin());
  }
  auto set = token::NewDevtermKeySet(keys);

  // The console mints an open ticket (with its device ticket) and a renew ticket.
  auto minted = Admin("/admin/devterm/open", R"({"relayId":")" + enrolled->RelayID +
                                                 R"(","deviceId":"dev-1","viewer":"alice","slot":2})");
  std::string open = base::JsonString(minted, "open"), renew = base::JsonString(minted, "renew");
  // One instant serves the three checks below; it is taken after minting, so the tickets are not
  // judged by an earlier clock reading.
  auto now = std::chrono::system_clock::now();
  auto oc = token::VerifyDevtermOpen(set.get(), open, enrolled->RelayID, now);
  ASSERT_TRUE(oc.ok()) << oc.error().Message();
  EXPECT_EQ(oc->Slot, 2);
  EXPECT_EQ(oc->DeviceVIP, "100.64.0.2");
  auto dc = token::VerifyDevtermDevice(set.get(), oc->DeviceTicket, "dev-1", now);
  ASSERT_TRUE(dc.ok()) << dc.error().Message();
  // The device ticket travels inside the open ticket and names its id, which ties the two
  // together.
  EXPECT_EQ(dc->OpenJTI, oc->JTI);
  ASSERT_TRUE(token::VerifyDevtermRenew(set.get(), renew, now).ok());
  // rfind with position 0 tries only the start of the string, so a result of 0 means "starts
  // with". What follows # is a fragment, which browsers do not send to the server.
  EXPECT_EQ(base::JsonString(minted, "url").rfind("https://relay.test:8444/dt/#t=", 0), 0u);

  // Independent check of the Ed25519 signature with the openssl CLI.
  {
    // The last dot separates the signed text from the signature: for "a.b.c" the input is "a.b"
    // and the signature is "c". The key id is read from the header before the first dot.
    auto dot = open.rfind('.');
    std::ofstream(dir_ + "/input", std::ios::binary) << open.substr(0, dot);
    std::ofstream(dir_ + "/sig", std::ios::binary) << *base::Base64Decode(open.substr(dot + 1), base::Base64::kRawURL);
    auto kid = base::JsonString(base::JsonParseExact(*base::Base64Decode(open.substr(0, open.find('.')), base::Base64::kRawURL))->get_object(), "kid");
    auto* pub = set->Find(kid);
    ASSERT_NE(pub, nullptr);
    // The length 12 is explicit because the prefix ends in a zero byte, where a plain C string
    // would stop short. With the 32 key bytes this makes 44 bytes, or 60 base64 characters, which
    // fit on one PEM line.
    std::string der = std::string("\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12) +
                      std::string(reinterpret_cast<const char*>(pub->data()), 32);
    std::ofstream(dir_ + "/pub.pem") << "-----BEGIN PUBLIC KEY-----\n" << base::Base64Encode(der) << "\n-----END PUBLIC KEY-----\n";
    // Ed25519 signs the message itself, so -rawin passes the input without a digest made
    // beforehand. Standard error is merged in so that a failure explains itself in the assertion.
    std::string verdict = Shell("openssl pkeyutl -verify -pubin -inkey " + dir_ + "/pub.pem -rawin -in " + dir_ +
                              "/input -sigfile " + dir_ + "/sig 2>&1");
    EXPECT_NE(verdict.find("Signature Verified Successfully"), std::string::npos) << verdict;
  }

  // The launch link logs the browser into the console and sends it to the relay page.
  std::string launch = base::JsonString(minted, "launch");
  // Curl puts the origin in front again, so the link must start with it before that part is cut
  // off.
  ASSERT_EQ(launch.rfind(origin_, 0), 0u);
  std::string jar = dir_ + "/cookies";
  // Headers go to standard output and cookies to the jar. Curl does not follow the redirect, so
  // the Location header itself can be examined. Lowercasing makes the searches independent of
  // header case.
  std::string headers = Lower(Shell(Curl(launch.substr(origin_.size()), "-D - -o /dev/null -c " + jar)));
  EXPECT_NE(headers.find("http/1.1 303"), std::string::npos) << headers;
  EXPECT_NE(headers.find("location: https://relay.test:8444/dt/#t="), std::string::npos) << headers;
  // The relay page is on another site than the console, so the browser sends this cookie along
  // only with SameSite=None, which in turn requires Secure.
  EXPECT_NE(headers.find("httponly; secure; samesite=none"), std::string::npos) << headers;
  // The code is single-use.
  EXPECT_EQ(Shell(Curl(launch.substr(origin_.size()), "-o /dev/null -w '%{http_code}'")), "404");

  const std::string page = "-H 'Origin: https://relay.test:8444'";
  std::string preflight = Lower(Shell(Curl("/ui/admin/devterm/renew", "-X OPTIONS -D - -o /dev/null " + page +
                                                                  " -H 'Access-Control-Request-Method: POST'")));
  EXPECT_NE(preflight.find("http/1.1 204"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("access-control-allow-origin: https://relay.test:8444"), std::string::npos) << preflight;
  // A browser shares a credentialed answer only if this header is present and the allowed origin
  // is spelled out, not a wildcard.
  EXPECT_NE(preflight.find("access-control-allow-credentials: true"), std::string::npos) << preflight;
  EXPECT_NE(preflight.find("x-devterm-renew"), std::string::npos) << preflight;

  // Appends a space and the HTTP status to the body, so the last three characters of the result
  // are always the status, as in "{...} 200".
  auto renewCall = [&](const std::string& extra) {
    return Shell(Curl("/ui/admin/devterm/renew", "-X POST -w ' %{http_code}' -H 'Content-Type: application/json' " + extra +
                                                   " -d '{\"renew\":\"" + renew + "\"}'"));
  };
  std::string answer = renewCall(page + " -H 'X-Devterm-Renew: 1' -b " + jar);
  ASSERT_EQ(answer.substr(answer.size() - 3), "200") << answer;
  // The status still trails the JSON here, so the exact parser used in Admin would not fit.
  auto fresh = base::JsonParseFirst(answer);
  ASSERT_TRUE(fresh.ok());
  // The clock is read again because this ticket was issued after the earlier instant.
  auto renewed = token::VerifyDevtermOpen(set.get(), base::JsonString(fresh->get_object(), "ticket"), enrolled->RelayID,
                                          std::chrono::system_clock::now());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_EQ(renewed->Viewer, "alice");
  EXPECT_NE(renewed->JTI, oc->JTI);

  struct Refusal {
    std::string extra, status;
  };
  // Each row departs from the successful call in one respect: no cookie, no marker header, or a
  // different origin.
  for (const auto& r : std::vector<Refusal>{
           {page + " -H 'X-Devterm-Renew: 1'", "401"},                                    // no console login
           {page + " -b " + jar, "400"},                                                    // marker header missing
           {"-H 'Origin: https://evil.test' -H 'X-Devterm-Renew: 1' -b " + jar, "403"},     // foreign page
       }) {
    std::string got = renewCall(r.extra);
    EXPECT_EQ(got.substr(got.size() - 3), r.status) << r.extra << " -> " << got;
  }
  // Another account's console session may not renew alice's ticket.
  std::string bob = base::JsonString(Admin("/admin/console-session", R"({"account":"bob"})"), "cookie");
  // Everything matches the successful call except whose session cookie is sent, so the 403 comes
  // from the account.
  std::string got = renewCall(page + " -H 'X-Devterm-Renew: 1' -H 'Cookie: " + bob + "'");
  EXPECT_EQ(got.substr(got.size() - 3), "403") << got;

  // The admin API needs its bearer.
  EXPECT_EQ(Shell(Curl("/admin/join-token", "-X POST -o /dev/null -w '%{http_code}'")), "401");
}

TEST_F(CoordProgram, GatewayTicketsVerifyWithTheSharedSecret) {
  // Uses the same secret that SetUp gives the program, so tickets are verified locally without
  // asking the program.
  auto issuer = token::Issuer::NewIssuerWithSecrets({"0123456789abcdef0123456789abcdef"});
  auto open = Admin("/admin/gateway/open", R"({"host":"host-1","account":"alice","args":["main"],"gateway":"https://gw.test"})");
  auto claims = issuer->VerifyVelmorOpen(base::JsonString(open, "ticket"), "host-1");
  ASSERT_TRUE(claims.ok()) << claims.error().Message();
  EXPECT_EQ(claims->Sub, "alice");
  EXPECT_EQ(claims->Args, std::vector<std::string>{"main"});
  EXPECT_EQ(base::JsonString(open, "url").rfind("https://gw.test/open?arg=main&ticket=", 0), 0u);
  EXPECT_FALSE(issuer->VerifyVelmorOpen(base::JsonString(open, "ticket"), "host-2").ok());
  auto bearer = Admin("/admin/gateway/bearer", R"({"host":"host-1"})");
  // Unlike VerifyVelmorOpen, this returns an error value that is false on success, so EXPECT_FALSE
  // means the token was accepted.
  EXPECT_FALSE(issuer->VerifyVelmorInternal(base::JsonString(bearer, "token"), "host-1"));

  // A snapshot push reaches the gateway's /api/acl with a bearer for that gateway.
  int gwPort = FreePort();
  // The stub gateway writes path, Authorization header and body here, separated by newlines,
  // before it answers; once a push reports 200 the record is there. It serves one request and
  // exits.
  std::string seen = dir_ + "/seen";
  std::string script =
      "import http.server,sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "  def do_POST(self):\n"
      "    body=self.rfile.read(int(self.headers['Content-Length']))\n"
      "    open(sys.argv[2],'w').write(self.path+'\\n'+self.headers['Authorization']+'\\n'+body.decode())\n"
      "    self.send_response(200); self.send_header('Content-Length','2'); self.end_headers(); self.wfile.write(b'{}')\n"
      "  def log_message(self,*a): pass\n"
      "http.server.HTTPServer(('127.0.0.1',int(sys.argv[1])),H).handle_request()\n";
  std::ofstream(dir_ + "/gw.py") << script;
  pid_t gw = ::fork();
  if (gw == 0) {
    ::execlp("python3", "python3", (dir_ + "/gw.py").c_str(), std::to_string(gwPort).c_str(), seen.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  boost::json::object pushed;
  // The stub may not be listening yet, so the push is repeated up to 40 times. It must stop at the
  // first 200, since the stub is gone after one request.
  for (int i = 0; i < 40; i++) {
    pushed = Admin("/admin/gateway/acl", R"({"gateway":"http://127.0.0.1:)" + std::to_string(gwPort) +
                                              R"(","host":"host-1","snapshot":{"version":3,"devices":[]}})");
    // The order matters: at() throws on a missing key and get_int64 needs an integer, so both are
    // checked first.
    if (pushed.contains("status") && pushed.at("status").is_int64() && pushed.at("status").get_int64() == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(gw, SIGTERM);  // gone already when the push arrived
  int status = 0;
  ::waitpid(gw, &status, 0);
  std::string got = Slurp(seen);
  // With an empty file nl1 is npos, nl1 + 1 wraps to 0 and the second search also gives npos, so
  // the assertion below catches it.
  auto nl1 = got.find('\n'), nl2 = got.find('\n', nl1 + 1);
  ASSERT_NE(nl2, std::string::npos) << got;
  EXPECT_EQ(got.substr(0, nl1), "/api/acl");
  std::string auth = got.substr(nl1 + 1, nl2 - nl1 - 1);
  ASSERT_EQ(auth.rfind("Bearer ", 0), 0u);
  // Seven is the length of "Bearer " including the space; the rest is the token, which must be
  // valid for host-1.
  EXPECT_FALSE(issuer->VerifyVelmorInternal(auth.substr(7), "host-1"));
  // This compares text, not parsed JSON, so the snapshot has to arrive with the same key order and
  // no added spaces.
  EXPECT_EQ(got.substr(nl2 + 1), R"({"version":3,"devices":[]})");
}

}  // namespace
}  // namespace velmor::termnet
