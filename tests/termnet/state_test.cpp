/*
 * Checks that a relay's enrolment result survives restarts and that a half-finished save is not
 * taken for one. saveState and loadState go through real files in a temporary directory, and
 * ensureIdentity chooses between loading them and calling Enroll on the coordination client,
 * scripted here. identity.json marks a directory as enrolled: without it loadState reports nothing
 * found, while a missing wg.key beside it is an error. The final test reads a certificate's
 * lifetime and feeds the expiry gauge.
 */
#include "termnet/state.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/log.h"
#include "crypto/key.h"
#include "pki.h"
#include "termnet/coord_client.h"
#include "termnet/metrics.h"

namespace velmor::termnet {
namespace {

using namespace std::chrono_literals;

// Owns one fresh directory and removes it with its contents on destruction, which also happens
// when an ASSERT leaves the test early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique suffix into its argument, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/termnet-state-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails instead of throwing.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next call reads it.
void Put(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

// Sorted because readdir promises no order. Dot files other than "." and ".." are kept, so
// leftover temporary files show up, and a missing directory gives an empty list.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Returns the permission bits alone. The buffer starts zeroed, so a path that cannot be read gives
// 0, which matches none of the expected modes.
int Mode(const std::string& path) {
  struct stat sb {};
  ::stat(path.c_str(), &sb);
  return sb.st_mode & 0777;
}

// Each call generates a new WireGuard key, so two samples differ even with the same relay id. The
// certificate members are plain text, which is enough for saving and loading.
relayState SampleState(std::string relayID = "relay-1") {
  relayState s;
  s.ID = Identity{relayID, "100.96.0.2", "https://console.example", tokenHash("join-1")};
  s.WGKey = *crypto::GenerateKey();
  s.CertPEM = "CERT\n";
  s.KeyPEM = "KEY\n";
  s.CAPEM = "CA\n";
  return s;
}

TEST(TokenHash, EmptyStaysEmptyOtherwiseSha256Hex) {
  // An empty token maps to an empty hash and not to the SHA-256 of no bytes, so an identity
  // without a recorded token can be told apart.
  EXPECT_EQ(tokenHash(""), "");
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(WriteFile0600, ReplacesAtomicallyAndLeavesNoTemporaryFiles) {
  TempDir dir;
  Put(dir.file("wg.key"), "old");
  ::chmod(dir.file("wg.key").c_str(), 0644);
  ASSERT_FALSE(writeFile0600(dir.path(), "wg.key", "new contents"));
  EXPECT_EQ(Slurp(dir.file("wg.key")), "new contents");
  // The old file had mode 0644, so 0600 shows that the mode is not inherited from the file being
  // replaced.
  EXPECT_EQ(Mode(dir.file("wg.key")), 0600);
  EXPECT_EQ(List(dir.path()), std::vector<std::string>{"wg.key"});

  // A target that cannot be replaced (a non-empty directory) fails at the rename, naming the file,
  // and the temporary file is gone.
  ::mkdir(dir.file("client.crt").c_str(), 0700);
  Put(dir.file("client.crt") + "/x", "");
  auto err = writeFile0600(dir.path(), "client.crt", "pem");
  ASSERT_TRUE(err);
  // Searching with rfind from position 0 is a test for a prefix. The rest of the message holds
  // paths and system text, so only the start is fixed.
  EXPECT_EQ(err.Message().rfind("termnet: 落 client.crt: rename ", 0), 0u) << err.Message();
  EXPECT_EQ(List(dir.path()), (std::vector<std::string>{"client.crt", "wg.key"}));

  // A missing directory fails when the temporary file is created.
  err = writeFile0600(dir.file("missing"), "wg.key", "x");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("termnet: 写 wg.key: open ", 0), 0u) << err.Message();
  EXPECT_NE(err.Message().find("no such file or directory"), std::string::npos) << err.Message();
}

TEST(StateDir, SaveThenLoadRoundTrips) {
  TempDir tmp;
  // Neither level exists yet, so saveState has to create the parent as well as the directory
  // itself.
  std::string dir = tmp.file("nested/state");
  relayState s = SampleState();
  ASSERT_FALSE(saveState(dir, s));
  EXPECT_EQ(Mode(dir), 0700);
  EXPECT_EQ(List(dir), (std::vector<std::string>{"client.crt", "client.key", "coord-ca.crt", "identity.json", "wg.key"}));
  // The certificates get the same owner-only mode as the two private keys.
  for (const auto& f : List(dir)) EXPECT_EQ(Mode(dir + "/" + f), 0600) << f;
  // Compared byte for byte, so member order and the lack of spaces count too. Only the token's
  // hash is stored, not the token.
  EXPECT_EQ(Slurp(dir + "/identity.json"),
            R"({"relayId":"relay-1","virtualIP":"100.96.0.2","consoleOrigin":"https://console.example","tokenHash":")" +
                tokenHash("join-1") + R"("})");
  // The key is stored as text with a closing newline, which loadState has to strip again.
  EXPECT_EQ(Slurp(dir + "/wg.key"), s.WGKey.Base64() + "\n");

  auto loaded = loadState(dir);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  ASSERT_TRUE(loaded->found);
  EXPECT_EQ(loaded->state.ID, s.ID);
  EXPECT_EQ(loaded->state.WGKey, s.WGKey);
  EXPECT_EQ(loaded->state.CertPEM, "CERT\n");
  EXPECT_EQ(loaded->state.KeyPEM, "KEY\n");
  EXPECT_EQ(loaded->state.CAPEM, "CA\n");

  // Empty members are written too.
  ASSERT_FALSE(saveIdentity(dir, "r", "100.96.0.9", "", ""));
  EXPECT_EQ(Slurp(dir + "/identity.json"), R"({"relayId":"r","virtualIP":"100.96.0.9","consoleOrigin":"","tokenHash":""})");
}

TEST(StateDir, LoadRules) {
  TempDir tmp;
  // Every case starts from a complete directory and then spoils one thing, so the error can only
  // come from that. EXPECT is used because ASSERT returns without a value, which a lambda
  // returning a string does not allow.
  auto fresh = [&](const std::string& name) {
    std::string d = tmp.file(name);
    EXPECT_FALSE(saveState(d, SampleState()));
    return d;
  };
  auto loaded = loadState(tmp.file("absent"));
  ASSERT_TRUE(loaded.ok());
  // A directory that does not exist is the normal first start, not a failure.
  EXPECT_FALSE(loaded->found);

  std::string d = fresh("nokey");
  ::unlink((d + "/wg.key").c_str());
  loaded = loadState(d);
  ASSERT_FALSE(loaded.ok());
  // identity.json is still there, so the directory counts as enrolled and the lost key must be
  // reported rather than treated as a first start.
  EXPECT_EQ(loaded.error().Message(), "termnet: 读 wg.key: open " + d + "/wg.key: no such file or directory");

  d = fresh("novip");
  Put(d + "/identity.json", R"({"relayId":"relay-1","virtualIP":""})");
  EXPECT_EQ(loadState(d).error().Message(), "termnet: identity.json 缺 relayId 或 virtualIP");

  d = fresh("badjson");
  Put(d + "/identity.json", R"({"relayId":"relay-1",)");
  // Only the prefix is compared, as the JSON parser's own text follows it.
  EXPECT_EQ(loadState(d).error().Message().rfind("termnet: identity.json 解不出: ", 0), 0u);

  d = fresh("spaces");
  auto key = *crypto::GenerateKey();
  Put(d + "/wg.key", "\n\n  " + key.Base64() + "  \n\n");
  loaded = loadState(d);
  ASSERT_TRUE(loaded.ok()) << loaded.error().Message();
  // Blanks and empty lines around the key are trimmed before decoding.
  EXPECT_EQ(loaded->state.WGKey, key);

  d = fresh("shortkey");
  // This is 44 characters of well-formed base64: eleven groups of three bytes make 33, less two
  // for the padding, so 31. Decoding succeeds and the length check does the refusing.
  Put(d + "/wg.key", std::string(42, 'A') + "==\n");  // 31 bytes
  EXPECT_EQ(loadState(d).error().Message(), "termnet: wg.key 解不出: private key must be 32 bytes");

  d = fresh("noca");
  ::unlink((d + "/coord-ca.crt").c_str());
  EXPECT_EQ(loadState(d).error().Message().rfind("termnet: 读 coord-ca.crt: open ", 0), 0u);
}

TEST(StateDir, AnInterruptedSaveNeverCountsAsEnrolled) {
  TempDir tmp;
  // A fresh enrolment cut short (client.key cannot be written) leaves no identity.json.
  std::string d = tmp.file("fresh");
  ::mkdir(d.c_str(), 0700);
  ::mkdir((d + "/client.key").c_str(), 0700);
  // With a non-empty directory in its place, client.key cannot be replaced, which stops the save
  // partway through.
  Put(d + "/client.key/block", "");
  ASSERT_TRUE(saveState(d, SampleState()));
  auto loaded = loadState(d);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->found);

  // A re-enrolment cut short must not leave the old identity beside the new key.
  std::string r = tmp.file("reenrol");
  ASSERT_FALSE(saveState(r, SampleState("relay-old")));
  ::unlink((r + "/client.key").c_str());
  ::mkdir((r + "/client.key").c_str(), 0700);
  Put(r + "/client.key/block", "");
  // This directory held a complete relay-old. Had its identity.json survived the failed save, the
  // next load could pair the old id with files from relay-new; reporting nothing found avoids that
  // mix.
  ASSERT_TRUE(saveState(r, SampleState("relay-new")));
  loaded = loadState(r);
  ASSERT_TRUE(loaded.ok());
  EXPECT_FALSE(loaded->found);
  for (const auto& f : List(r)) EXPECT_NE(f[0], '.') << "temporary file left: " << f;
}

// A scripted coordination server for the identity set-up.
class ScriptedCoord : public relayCoord {
 public:
  // Set this before Enroll is called, since calling an empty std::function throws.
  std::function<base::Result<TermRelayEnrollResponse>(const TermRelayEnrollRequest&)> enroll;
  std::vector<TermRelayEnrollRequest> calls;
  base::Result<TermRelayEnrollResponse> Enroll(const base::Context&, const TermRelayEnrollRequest& req) override {
    // Recorded before the answer is produced, so failed enrolments count as calls too.
    calls.push_back(req);
    return enroll(req);
  }
  base::Result<TermRelayPeerList> RelayPeers(const base::Context&, const std::string&) override {
    // ensureIdentity only needs Enroll; an error from the other queries would surface if it began
    // to depend on them.
    return base::Error::New("unused");
  }
  base::Result<ClientCertBundle> RenewCert(const base::Context&) override { return base::Error::New("unused"); }
  base::Result<std::vector<DerpRegion>> DerpRegions(const base::Context&) override { return base::Error::New("unused"); }
  base::Error setClientCert(std::string_view, std::string_view) override { return {}; }
};

// A complete answer that ensureIdentity accepts, from which the failure cases spoil one member at
// a time. The certificate texts are not real PEM, so enrolling does not depend on their being
// parseable.
TermRelayEnrollResponse GoodAnswer() {
  TermRelayEnrollResponse r;
  r.RelayID = "relay-7";
  r.VirtualIP = "100.96.0.8";
  r.ClientCert = {"CERT7\n", "KEY7\n", "CA7\n", *ParseRFC3339("2027-03-01T00:00:00Z")};
  r.DevTermKeys = {{"k1", "PUB", "active"}};
  r.ConsoleOrigin = "https://console.example";
  return r;
}

TEST(EnsureIdentity, ReusesEnrolsAndRefuses) {
  TempDir tmp;
  Config cfg{tmp.file("state"), "https://coord.example", "/ca.pem", "join-A", 51825, "203.0.113.7:41641", "fra"};
  ScriptedCoord coord;
  coord.enroll = [](const TermRelayEnrollRequest&) { return GoodAnswer(); };

  // Nothing stored and no token.
  Config noToken = cfg;
  noToken.JoinToken = "";
  auto r = ensureIdentity(base::Context::Background(), coord, noToken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "termnet: 状态目录里没有注册结果,也没有加入令牌(VELMOR_RELAY_JOIN_TOKEN);到控制台「服务器」页为本中转发一张");

  // First start enrols with a fresh key and remembers the token's hash.
  base::LogCapture logs;
  r = ensureIdentity(base::Context::Background(), coord, cfg);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Exactly one call so far also proves that the refusal above, without a token, never reached the
  // server.
  ASSERT_EQ(coord.calls.size(), 1u);
  EXPECT_EQ(coord.calls[0].Token, "join-A");
  // The public key sent must belong to the private key that was kept, or the enrolled relay could
  // not use its own tunnel key.
  EXPECT_EQ(coord.calls[0].WGPublicKey, r->state.WGKey.Public().Base64());
  EXPECT_EQ(coord.calls[0].StaticEndpoint, "203.0.113.7:41641");
  EXPECT_EQ(coord.calls[0].HomeRegionID, "fra");
  EXPECT_EQ(r->keys.size(), 1u);
  EXPECT_EQ(r->state.ID.TokenHash, tokenHash("join-A"));
  EXPECT_TRUE(logs.Contains("termnet: 已注册为中转 relay-7(VIP 100.96.0.8)"));
  std::string firstKey = Slurp(cfg.StateDir + "/wg.key");

  // Later starts with no token or the same token reuse the directory.
  for (const std::string& tok : {std::string(), std::string("join-A")}) {
    Config c = cfg;
    c.JoinToken = tok;
    r = ensureIdentity(base::Context::Background(), coord, c);
    ASSERT_TRUE(r.ok());
    // The terminal keys come with the enrolment answer and are not among the saved files, so a
    // reused identity has none.
    EXPECT_TRUE(r->keys.empty());
    EXPECT_EQ(coord.calls.size(), 1u);
  }

  // A different token enrols again with a new key.
  Config other = cfg;
  other.JoinToken = "join-B";
  r = ensureIdentity(base::Context::Background(), coord, other);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(coord.calls.size(), 2u);
  // join-B does not match the stored hash, so the relay enrols again, and the new key replaces the
  // old one on disk.
  EXPECT_NE(Slurp(cfg.StateDir + "/wg.key"), firstKey);
}

TEST(EnsureIdentity, EnrolmentFailures) {
  TempDir tmp;
  Config cfg{tmp.file("state"), "https://coord.example", "/ca.pem", "join-A", 51825, "", "fra"};
  ScriptedCoord coord;
  coord.enroll = [](const TermRelayEnrollRequest&) -> base::Result<TermRelayEnrollResponse> {
    // The 401 is wrapped in another error, so recognising a refused token has to look through the
    // wrapping and not only at the outermost error.
    return base::Errorf("wrapped: {}", MakeHTTPError(401, "invalid_join_token"));
  };
  auto r = ensureIdentity(base::Context::Background(), coord, cfg);
  EXPECT_EQ(r.error().Message(),
            "termnet: 加入令牌无效、已用或已过期(wrapped: termnet: coord 回 HTTP 401(invalid_join_token));到控制台重发一张,换进环境文件再重启");

  // Any status that is not about the token gets the general message, with no advice to issue a new
  // one.
  coord.enroll = [](const TermRelayEnrollRequest&) -> base::Result<TermRelayEnrollResponse> { return MakeHTTPError(500, ""); };
  EXPECT_EQ(ensureIdentity(base::Context::Background(), coord, cfg).error().Message(),
            "termnet: 注册失败: termnet: coord 回 HTTP 500");

  struct Bad {
    std::function<void(TermRelayEnrollResponse&)> spoil;
    std::string want;
  };
  // The virtual IP must be plain IPv4, and the mapped form is not. The message prints only the id
  // and the address, so in the missing-key case both look fine although the answer is refused.
  for (const auto& b : std::vector<Bad>{
           {[](auto& a) { a.VirtualIP = "::ffff:100.96.0.8"; }, R"((relayId="relay-7" virtualIP="::ffff:100.96.0.8"))"},
           {[](auto& a) { a.VirtualIP = "fd00::8"; }, R"((relayId="relay-7" virtualIP="fd00::8"))"},
           {[](auto& a) { a.ClientCert.KeyPEM.clear(); }, R"((relayId="relay-7" virtualIP="100.96.0.8"))"},
           {[](auto& a) { a.RelayID.clear(); }, R"((relayId="" virtualIP="100.96.0.8"))"},
       }) {
    coord.enroll = [&](const TermRelayEnrollRequest&) -> base::Result<TermRelayEnrollResponse> {
      auto a = GoodAnswer();
      b.spoil(a);
      return a;
    };
    r = ensureIdentity(base::Context::Background(), coord, cfg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), "termnet: 注册回包不完整" + b.want);
    // Holds as well if the state directory was never created, because List gives an empty result
    // for a missing one.
    EXPECT_TRUE(List(cfg.StateDir).empty()) << "nothing may be written";
  }
}

TEST(ClientCert, ParseLeafAndExpiryGauge) {
  auto now = std::chrono::system_clock::now();
  // The validity starts an hour back, so the certificates are already valid when the test runs.
  auto ca = coord::NewCA("test CA", now - 1h, 24h * 10);
  ASSERT_TRUE(ca.ok());
  auto leaf = coord::IssueClientCert(*ca, "relay-1", now - 1h, 24h * 90);
  ASSERT_TRUE(leaf.ok());
  // The leaf comes first and the CA after it, so the first certificate in the text must be the one
  // that is read.
  auto parsed = parseLeaf(leaf->certPEM + ca->certPEM);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->NotAfter, leaf->notAfter);
  EXPECT_EQ(parsed->NotBefore, leaf->notBefore);

  EXPECT_EQ(parseLeaf("no pem here").error().Message(), "termnet: 客户端证书不是 PEM");
  // The PEM frame is fine here but its contents are no certificate, which is a later failure with
  // its own message.
  EXPECT_EQ(parseLeaf("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n").error().Message(),
            "termnet: 客户端证书解不出: x509: malformed certificate");

  noteCertExpiry(leaf->certPEM);
  double want = double(std::chrono::duration_cast<std::chrono::seconds>(leaf->notAfter.time_since_epoch()).count());
  EXPECT_EQ(nodeMetrics().certNotAfter.Value(), want);
  // Unreadable text leaves the gauge at the last good expiry instead of resetting it to zero.
  noteCertExpiry("garbage");
  EXPECT_EQ(nodeMetrics().certNotAfter.Value(), want);
}

}  // namespace
}  // namespace velmor::termnet
