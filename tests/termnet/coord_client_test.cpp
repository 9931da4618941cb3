// The coordination client against the testbed's coordination server (mutual TLS on loopback)
// and against a scripted server for answers the real one never gives.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/log.h"
#include "connect_proxy.h"
#include "coord_server.h"
#include "coord_state.h"
#include "crypto/key.h"
#include "fake_coord.h"
#include "pki.h"
#include "termnet/coord_client.h"
#include "termnet/metrics.h"

namespace velmor::termnet {
namespace {

using namespace std::chrono_literals;
using testing::CannedAnswer;
using testing::FakeCoord;
using testing::SeenRequest;

struct Pki {
  coord::CertKey ca, server;
  Pki() {
    auto now = std::chrono::system_clock::now();
    ca = *coord::NewCA("test coord CA", now - 1h, 24h * 30);
    server = *coord::IssueServerCert(ca, {"127.0.0.1", "localhost"}, now - 1h, 24h * 30);
  }
  std::shared_ptr<CertPool> pool() const {
    auto p = std::make_shared<CertPool>();
    p->AppendCertsFromPEM(ca.certPEM);
    return p;
  }
};

// Built on first use and then kept for the whole process, so clients and servers made in different
// tests agree on the same CA. It is const because a change would leak from one test into the next.
const Pki& SharedPki() {
  static Pki p;
  return p;
}

std::shared_ptr<coordClient> Client(const std::string& url) {
  auto c = coordClient::newCoordClient(url, SharedPki().pool());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return *c;
}

// A real coordination server over its own state, which tests reach into directly to make join
// tokens or change devices. The default hold of 60 seconds is far longer than the waits in these
// tests, so a held poll ends early through a change or a cancellation, not by running out. The
// server is declared after the state and is therefore destroyed first.
struct RunningCoord {
  std::shared_ptr<coord::CoordState> state;
  std::unique_ptr<coord::CoordServer> server;
  explicit RunningCoord(std::chrono::nanoseconds hold = 60s) {
    coord::Options opts;
    opts.consoleOrigin = "https://console.example";
    // The test region: "fra" matches the home region sent by EnrollReq, and host and port come
    // back as "derp.example:443" in the region check.
    opts.regions = {{"fra", "Frankfurt", "derp.example", 443, true, "", 0}};
    state = std::make_shared<coord::CoordState>(SharedPki().ca, opts);
    coord::ServerConfig cfg;
    cfg.longPollHold = hold;
    cfg.serverCert = SharedPki().server;
    server = std::make_unique<coord::CoordServer>(state, cfg);
    EXPECT_FALSE(server->Start());
  }
  std::string url() const { return "https://" + server->Addr(); }
};

// Makes a new key on each call, so enrolling twice with one token differs in the key and the
// second refusal comes from the token.
TermRelayEnrollRequest EnrollReq(const std::string& token) {
  return {token, crypto::GenerateKey()->Public().Base64(), "", "fra"};
}

// The accepted addresses are scheme, host and optional port, with at most a lone trailing slash;
// the scheme may be in capitals and the host an IPv6 literal. A path, query, fragment, user info,
// other scheme or missing host is refused with a message that quotes the input.
TEST(CoordClient, AcceptsOnlyABareHttpsAddress) {
  auto pool = SharedPki().pool();
  for (const char* ok : {"https://coord.example", "https://coord.example/", "HTTPS://coord.example:8443",
                         "https://[::1]:8443"}) {
    auto c = coordClient::newCoordClient(ok, pool);
    ASSERT_TRUE(c.ok()) << ok;
    // The trailing slash must be gone from base(), since the request paths begin with a slash of
    // their own.
    EXPECT_EQ((*c)->base().back() == '/', false) << ok;
  }
  EXPECT_EQ((*coordClient::newCoordClient("https://coord.example:8443/", pool))->base(), "https://coord.example:8443");
  for (const char* bad : {"http://coord.example", "https://coord.example/api", "https://coord.example?x=1",
                          "https://coord.example#frag", "https://user:pw@coord.example", "coord.example", "https://"}) {
    auto c = coordClient::newCoordClient(bad, pool);
    ASSERT_FALSE(c.ok()) << bad;
    EXPECT_EQ(c.error().Message(), "termnet: coord 地址必须是 https://主机[:端口],得到 \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(coordClient::newCoordClient("https://coord.example", nullptr).error().Message(),
            "termnet: coord CA 池为空(--coord-ca 读不出证书)");
  // A pool that exists but holds no certificate is refused just like a null one, so an unreadable
  // CA file shows up when the client is made and not at the first request.
  auto empty = std::make_shared<CertPool>();
  EXPECT_FALSE(empty->AppendCertsFromPEM("not a certificate"));
  EXPECT_TRUE(coordClient::newCoordClient("https://coord.example", empty).error());
}

// The steps build on each other and on one client: enrol, install the certificate, fetch, poll,
// try bad pairs, renew. Moving one changes which certificate is in use for those after it.
TEST(CoordClient, EnrolsFetchesAndRenewsOverMutualTLS) {
  RunningCoord coord;
  auto client = Client(coord.url());
  auto ctx = base::Context::Background();

  std::string token = coord.state->NewJoinToken();
  auto enrolled = client->Enroll(ctx, EnrollReq(token));
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().Message();
  EXPECT_EQ(enrolled->RelayID, "relay-1");
  EXPECT_EQ(enrolled->ConsoleOrigin, "https://console.example");
  EXPECT_EQ(enrolled->DevTermKeys.size(), 1u);
  EXPECT_EQ(enrolled->ClientCert.CAPEM, SharedPki().ca.certPEM);

  // The join token is spent.
  auto again = client->Enroll(ctx, EnrollReq(token));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "termnet: coord 回 HTTP 401(invalid_join_token)");

  // Without a certificate coord does not know the relay.
  auto anonymous = client->RelayPeers(ctx, "");
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(classifyCoordErr(anonymous.error()).layer, "http_401");

  // Enroll returns the certificate but does not put it to use, which is why the call above was
  // still anonymous. The error returned here converts to false on success.
  ASSERT_FALSE(client->setClientCert(enrolled->ClientCert.CertPEM, enrolled->ClientCert.KeyPEM));
  auto peers = client->RelayPeers(ctx, "");
  ASSERT_TRUE(peers.ok()) << peers.error().Message();
  EXPECT_TRUE(peers->Peers.empty());
  EXPECT_FALSE(peers->Version.empty());

  auto regions = client->DerpRegions(ctx);
  ASSERT_TRUE(regions.ok()) << regions.error().Message();
  ASSERT_EQ(regions->size(), 1u);
  EXPECT_EQ((*regions)[0].DialAddr(), "derp.example:443");

  // A long poll on the current version returns when the list changes.
  auto poll = std::async(std::launch::async, [&] { return client->RelayPeers(ctx, peers->Version); });
  // The poll runs on its own thread because RelayPeers blocks. Still waiting after 300 ms, against
  // a hold of 60 seconds, shows that the server holds a request whose version is current.
  EXPECT_EQ(poll.wait_for(300ms), std::future_status::timeout) << "the poll must be held while nothing changes";
  // Changing the state behind the server's back is what releases the poll; the new answer must
  // carry the device and a different version.
  ASSERT_FALSE(coord.state->UpsertDevice({"dev-1", crypto::GenerateKey()->Public().Base64(), "100.64.0.2", "", "fra"}));
  auto changed = poll.get();
  ASSERT_TRUE(changed.ok()) << changed.error().Message();
  ASSERT_EQ(changed->Peers.size(), 1u);
  EXPECT_EQ(changed->Peers[0].DeviceID, "dev-1");
  EXPECT_NE(changed->Version, peers->Version);

  // A bad pair is refused and the certificate in use stays.
  auto bad = client->setClientCert("junk", enrolled->ClientCert.KeyPEM);
  EXPECT_EQ(bad.Message(), "termnet: 客户端证书解不出: tls: failed to find any PEM data in certificate input");
  // Here the key is well formed but belongs to another certificate, so the refusal comes from
  // comparing the pair and not from parsing as with "junk".
  auto otherKey = coord::IssueClientCert(SharedPki().ca, "x", std::chrono::system_clock::now(), 1h);
  EXPECT_EQ(client->setClientCert(enrolled->ClientCert.CertPEM, otherKey->keyPEM).Message(),
            "termnet: 客户端证书解不出: tls: private key does not match public key");
  // Success here proves that the two failed calls left the earlier certificate in place.
  EXPECT_TRUE(client->RelayPeers(ctx, "").ok());

  // Renewal: the new certificate is presented from the next request on; the old one is refused.
  auto renewed = client->RenewCert(ctx);
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  EXPECT_NE(renewed->CertPEM, enrolled->ClientCert.CertPEM);
  // RenewCert does not install what it returns either. The client still presents the old
  // certificate, which coord has replaced by now, so a caller must call setClientCert before its
  // next request.
  auto stale = client->RelayPeers(ctx, "");
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Message(), "termnet: coord 回 HTTP 401(cert_superseded)");
  ASSERT_FALSE(client->setClientCert(renewed->CertPEM, renewed->KeyPEM));
  EXPECT_TRUE(client->RelayPeers(ctx, "").ok());
}

// A poll that runs out is a normal answer with the same version, not an error. The hold is cut to
// 200 ms so that the test need not wait a minute.
TEST(CoordClient, UnchangedListIsAnsweredAfterTheHold) {
  RunningCoord coord(200ms);
  auto client = Client(coord.url());
  auto enrolled = client->Enroll(base::Context::Background(), EnrollReq(coord.state->NewJoinToken()));
  ASSERT_TRUE(enrolled.ok());
  ASSERT_FALSE(client->setClientCert(enrolled->ClientCert.CertPEM, enrolled->ClientCert.KeyPEM));
  auto first = client->RelayPeers(base::Context::Background(), "");
  auto held = client->RelayPeers(base::Context::Background(), first->Version);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->Version, first->Version);
}

TEST(CoordClient, CancellationEndsALongPoll) {
  RunningCoord coord;
  auto client = Client(coord.url());
  auto enrolled = client->Enroll(base::Context::Background(), EnrollReq(coord.state->NewJoinToken()));
  ASSERT_TRUE(enrolled.ok());
  ASSERT_FALSE(client->setClientCert(enrolled->ClientCert.CertPEM, enrolled->ClientCert.KeyPEM));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The version is read straight from the state, so the poll starts on the current one and has
  // nothing to return until it is cancelled.
  auto poll = std::async(std::launch::async, [&] { return client->RelayPeers(ctx, coord.state->Version()); });
  EXPECT_EQ(poll.wait_for(200ms), std::future_status::timeout);
  ctx.Cancel();
  auto r = poll.get();
  ASSERT_FALSE(r.ok());
  // The cause must survive the wrapping done on the way up, so callers can tell their own
  // cancellation from a failure. It has no rejection layer either, because coord refused nothing.
  EXPECT_TRUE(r.error().Is(base::ErrCanceled)) << r.error().Message();
  EXPECT_EQ(classifyCoordErr(r.error()).layer, "");
}

TEST(CoordClient, CertificatesRefusedInTheHandshakeAreIdentityRejections) {
  RunningCoord coord;
  auto now = std::chrono::system_clock::now();
  auto foreignCA = coord::NewCA("someone else", now - 1h, 24h);
  struct Case {
    coord::CertKey cert;
    std::string alert;
  };
  // Each certificate has one thing wrong: the first is in date but signed by another CA, the
  // second is signed by the right CA but began 48 hours ago with a life of 24, so it ended a day
  // ago.
  std::vector<Case> cases = {
      {*coord::IssueClientCert(*foreignCA, "relay-1", now - 1h, 24h), "tls: unknown certificate authority"},
      {*coord::IssueClientCert(SharedPki().ca, "relay-1", now - 48h, 24h), "tls: expired certificate"},
  };
  for (const auto& c : cases) {
    auto client = Client(coord.url());
    // Installing succeeds for both, because the certificate and key do match; the refusal has to
    // come from the server during the request.
    ASSERT_FALSE(client->setClientCert(c.cert.certPEM, c.cert.keyPEM));
    auto r = client->RelayPeers(base::Context::Background(), "");
    ASSERT_FALSE(r.ok());
    // The alert is searched for inside the message, as the text around it is not fixed here.
    // "remote error" marks an alert sent by the other side, unlike a verdict reached by the client
    // itself.
    EXPECT_NE(r.error().Message().find("remote error: " + c.alert), std::string::npos) << r.error().Message();
    auto cls = classifyCoordErr(r.error());
    EXPECT_EQ(cls.layer, "tls");
    EXPECT_EQ(cls.message, "coord 在 TLS 握手层拒绝了本中转的客户端证书(" + c.alert +
                               "):多半是证书已过期(续期也要出示这张证书,自己好不了)或换过 coord CA;对端列表停在最后一份。"
                               "处理:控制台重发加入令牌,换进环境文件后重启本单元(docs/operations.md §3.2)");

    auto& counter = nodeMetrics().coordRejected.WithLabelValues({"tls"});
    // The counter belongs to the process and other tests raise it too, so the check is on the
    // difference and not on a total.
    double before = counter.Value();
    // Capture starts after the request, so the single line expected below is the one written by
    // noteCoordRejection.
    base::LogCapture logs;
    EXPECT_TRUE(noteCoordRejection("拉中转对端", r.error()));
    EXPECT_EQ(counter.Value(), before + 1);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0], "termnet: 拉中转对端失败:" + cls.message);
  }
}

// A coord certificate that the relay refuses is the relay's own verdict: an ordinary failure
// naming the cause, not coord refusing the relay (the alert in the handshake is ours).
TEST(CoordClient, CoordCertificatesTheRelayRefusesAreOrdinaryFailures) {
  auto now = std::chrono::system_clock::now();
  auto foreignCA = coord::NewCA("someone else", now - 1h, 24h);
  struct Case {
    const char* what;
    coord::CertKey serverCert;
    std::string cause;
  };
  // Three ways to fail verification: a signer outside the pool, a certificate that ended 24 hours
  // ago, and one for "coord.example" while the client dials 127.0.0.1. The canned "[]" would
  // decode as an empty region list, so a failure can't come from the answer.
  std::vector<Case> cases = {
      {"unknown CA", *coord::IssueServerCert(*foreignCA, {"127.0.0.1"}, now - 1h, 24h), "unable to get local issuer certificate"},
      {"expired", *coord::IssueServerCert(SharedPki().ca, {"127.0.0.1"}, now - 48h, 24h), "certificate has expired"},
      {"other name", *coord::IssueServerCert(SharedPki().ca, {"coord.example"}, now - 1h, 24h), "IP address mismatch"},
  };
  auto& counter = nodeMetrics().coordRejected.WithLabelValues({"tls"});
  for (const auto& c : cases) {
    FakeCoord fake(c.serverCert, [](const SeenRequest&) { return CannedAnswer{200, "[]", {}}; });
    auto client = Client(fake.url());
    auto r = client->DerpRegions(base::Context::Background());
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().Message(), "Get \"" + fake.url() + "/v1/derp/regions\": tls: failed to verify certificate: x509: " + c.cause)
        << c.what;
    EXPECT_EQ(classifyCoordErr(r.error()).layer, "") << c.what;
    double before = counter.Value();
    base::LogCapture logs;
    // Besides returning false it must leave no trace: no log line and no count, so the rejection
    // metric stays a measure of coord's own refusals.
    EXPECT_FALSE(noteCoordRejection("拉 DERP 区域表", r.error())) << c.what;
    EXPECT_TRUE(logs.Lines().empty()) << c.what;
    EXPECT_EQ(counter.Value(), before) << c.what;
  }
}

// Each certificate of the CA file anchors a chain: an intermediate CA given alone is enough.
TEST(CoordClient, AnIntermediateCAAloneIsATrustAnchor) {
  auto now = std::chrono::system_clock::now();
  auto root = coord::NewCA("root", now - 1h, 24h * 30);
  auto intermediate = coord::IssueIntermediateCA(*root, "intermediate", now - 1h, 24h * 30);
  auto server = coord::IssueServerCert(*intermediate, {"127.0.0.1"}, now - 1h, 24h);
  FakeCoord fake(*server, [](const SeenRequest&) { return CannedAnswer{200, "[]", {}}; });
  // The root is left out of this pool on purpose, so verification has to stop at the intermediate,
  // although that one is signed by another certificate.
  auto pool = std::make_shared<CertPool>();
  ASSERT_TRUE(pool->AppendCertsFromPEM(intermediate->certPEM));
  auto client = coordClient::newCoordClient(fake.url(), pool);
  ASSERT_TRUE(client.ok());
  auto r = (*client)->DerpRegions(base::Context::Background());
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

TEST(CoordClient, AnswersOutsideTwoHundredsAndOversizedBodies) {
  int calls = 0;
  CannedAnswer next;
  // The handler captures by reference, so assigning to next changes the answer to the following
  // request without a new server.
  FakeCoord fake(SharedPki().server, [&](const SeenRequest&) {
    calls++;
    return next;
  });
  auto client = Client(fake.url());
  auto ctx = base::Context::Background();

  // The redirect points back at the same fake server, so a client that followed it would raise
  // calls to 2.
  next = {302, "", {{"Location", fake.url() + "/elsewhere"}}};
  auto r = client->DerpRegions(ctx);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().As<httpError>(), nullptr);
  EXPECT_EQ(r.error().As<httpError>()->Status, 302);
  EXPECT_EQ(calls, 1) << "a redirect is not followed";

  // An HTML body holds no error code, so the message gives the status alone, and a 500 counts as
  // an ordinary failure and not as a rejection.
  next = {500, "<html><body>oops</body></html>", {{"Content-Type", "text/html"}}};
  r = client->DerpRegions(ctx);
  EXPECT_EQ(r.error().Message(), "termnet: coord 回 HTTP 500");
  EXPECT_EQ(classifyCoordErr(r.error()).layer, "");
  EXPECT_FALSE(noteCoordRejection("拉 DERP 区域表", r.error()));

  next = {401, R"({"code":"cert_revoked","message":"no"})", {{"Content-Type", "application/json"}}};
  r = client->DerpRegions(ctx);
  EXPECT_EQ(r.error().Message(), "termnet: coord 回 HTTP 401(cert_revoked)");
  // Wrapping the error once more checks that the classification looks through outer errors to the
  // HTTP status inside.
  auto cls = classifyCoordErr(base::Errorf("outer: {}", r.error()));
  EXPECT_EQ(cls.layer, "http_401");
  EXPECT_EQ(cls.message,
            "coord 拒绝本中转的证书(401):中转可能已被停用、重新注册过或证书已轮换;对端列表停在最后一份。处理:控制台重发加入令牌,换进环境文件后重启本单元(docs/operations.md §3.2)");
  auto& counter = nodeMetrics().coordRejected.WithLabelValues({"http_401"});
  double before = counter.Value();
  {
    base::LogCapture logs;
    EXPECT_TRUE(noteCoordRejection("证书续期", r.error()));
    EXPECT_TRUE(logs.Contains("termnet: 证书续期失败:coord 拒绝本中转的证书(401)"));
  }
  EXPECT_EQ(counter.Value(), before + 1);

  // A 2xx answer past the 8 MiB limit cannot be decoded.
  next = {200, R"({"version":")" + std::string(9 << 20, 'a') + R"("})", {}};
  // The filler alone is 9 MiB. The rfind at position 0 is a prefix test that leaves the decoder's
  // own wording open, and the substr keeps a failed check from printing megabytes.
  auto peers = client->RelayPeers(ctx, "");
  ASSERT_FALSE(peers.ok());
  EXPECT_EQ(peers.error().Message().rfind("termnet: GET /v1/term-relay/peers 回包解不出: ", 0), 0u)
      << peers.error().Message().substr(0, 200);
  // One just under the limit decodes; what follows the first value is not looked at.
  next = {200, R"({"version":")" + std::string((8 << 20) - 64, 'a') + R"("} {garbage)", {}};
  // The wrapping text and the garbage add 23 bytes to a filler of 8 MiB less 64, so the whole body
  // is 41 bytes under the limit and the garbage is not cut off by it.
  peers = client->RelayPeers(ctx, "");
  ASSERT_TRUE(peers.ok()) << peers.error().Message().substr(0, 200);
  EXPECT_EQ(peers->Version.size(), std::size_t((8 << 20) - 64));

  next = {200, "not json", {}};
  r = client->DerpRegions(ctx);
  EXPECT_EQ(r.error().Message().rfind("termnet: GET /v1/derp/regions 回包解不出: ", 0), 0u);

  // A certificate's end that is no date-time cannot be decoded either.
  next = {200, R"({"clientCert":{"certPem":"C","notAfter":""}})", {}};
  auto renewed = client->RenewCert(ctx);
  ASSERT_FALSE(renewed.ok());
  EXPECT_EQ(renewed.error().Message(), "termnet: POST /v1/term-relay/renew-cert 回包解不出: parsing time \"\" as "
                                       "\"2006-01-02T15:04:05Z07:00\": cannot parse \"\" as \"2006\"");

  // A chunk whose size line never ends is not waited out in memory either.
  fake.AnswerRawOnce("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;", 64 << 20);
  // After "1;" comes a chunk extension, which is part of the size line until a line end. None of
  // it counts as body, so the line needs a bound of its own besides the one on the body.
  r = client->DerpRegions(ctx);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(fake.filled(), std::size_t{8 << 20});
}

// Pins what goes over the wire: method, path, headers and exact body. A changed field name or
// order in the JSON fails here even if a lenient server would accept it.
TEST(CoordClient, RequestShapes) {
  CannedAnswer next{200, "{}", {}};
  FakeCoord fake(SharedPki().server, [&](const SeenRequest&) { return next; });
  auto client = Client(fake.url());
  auto ctx = base::Context::Background();

  ASSERT_TRUE(client->Enroll(ctx, {"tok", "KEY", "", "fra"}).ok());
  SeenRequest seen = fake.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/term-relay/enroll");
  EXPECT_EQ(seen.headers["accept"], "application/json");
  EXPECT_EQ(seen.headers["content-type"], "application/json");
  // The third field of the request was empty and is left out of the JSON instead of being sent as
  // an empty string.
  EXPECT_EQ(seen.body, R"({"token":"tok","wgPublicKey":"KEY","homeRegionID":"fra"})");
  EXPECT_EQ(seen.headers["host"], fake.url().substr(8));

  next = {200, R"({"clientCert":{"certPem":"C"}})", {}};
  auto renewed = client->RenewCert(ctx);
  ASSERT_TRUE(renewed.ok());
  EXPECT_EQ(renewed->CertPEM, "C");
  seen = fake.last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/term-relay/renew-cert");
  // The renewal is a POST without a body, so it announces no content type but still asks for JSON.
  EXPECT_FALSE(seen.has("content-type"));
  EXPECT_EQ(seen.headers["accept"], "application/json");
  EXPECT_EQ(seen.body, "");

  next = {200, "{}", {}};
  ASSERT_TRUE(client->RelayPeers(ctx, "").ok());
  EXPECT_EQ(fake.last().target, "/v1/term-relay/peers");
  EXPECT_FALSE(fake.last().has("content-type"));
  // The version is escaped as a query value: space becomes +, & becomes %26, / becomes %2F, and ~
  // stays. A raw & would end the value and start another parameter. The empty version above sends
  // no query at all.
  ASSERT_TRUE(client->RelayPeers(ctx, "a b&c/d~e").ok());
  EXPECT_EQ(fake.last().target, "/v1/term-relay/peers?since=a+b%26c%2Fd~e");

  next = {200, "[]", {}};
  ASSERT_TRUE(client->DerpRegions(ctx).ok());
  EXPECT_EQ(fake.last().method, "GET");
  EXPECT_EQ(fake.last().target, "/v1/derp/regions");
}

// HTTPS_PROXY: every request goes through a CONNECT tunnel of the proxy, except to loopback.
TEST(CoordClient, HttpsProxyTunnelsWithConnect) {
  auto now = std::chrono::system_clock::now();
  // The certificate names "coord.test" and no loopback address, so success through the tunnel
  // shows that the client checks the name it asked for and not the address the proxy dialled.
  auto named = coord::IssueServerCert(SharedPki().ca, {"coord.test"}, now - 1h, 24h);
  FakeCoord fake(*named, [](const SeenRequest&) { return CannedAnswer{200, "[]", {}}; });
  const std::string port = fake.url().substr(fake.url().rfind(':') + 1);
  const std::string target = "coord.test:" + port;
  bool refuse = false;
  // Stands in for name resolution: the one known target leads to the fake server's port on
  // loopback, and flipping refuse later makes the same proxy answer 403.
  testing::ConnectProxy proxy([&](const std::string& t) { return t == target && !refuse ? "127.0.0.1:" + port : ""; });
  ::setenv("https_proxy", ("http://relay:s3cret@" + proxy.addr()).c_str(), 1);
  auto client = Client("https://" + target);  // the name is known to the proxy alone
  auto r = client->DerpRegions(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(fake.last().target, "/v1/derp/regions");
  ASSERT_EQ(proxy.heads().size(), 1u);
  const std::string head = proxy.heads()[0];
  EXPECT_EQ(head.rfind("CONNECT " + target + " HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("\r\nHost: " + target + "\r\n"), std::string::npos) << head;
  // The user info of the proxy URL must arrive as Basic credentials, that is user and password
  // joined by a colon in base64.
  EXPECT_NE(head.find("\r\nProxy-Authorization: Basic cmVsYXk6czNjcmV0\r\n"), std::string::npos) << head;

  refuse = true;
  // The proxy serves one connection at a time, so it can read this second CONNECT once the first
  // tunnel has closed.
  r = client->DerpRegions(base::Context::Background());
  ASSERT_FALSE(r.ok());
  // "Forbidden" is the reason phrase of the proxy's 403 line, reported in place of an answer from
  // coord.
  EXPECT_EQ(r.error().Message(), "Get \"https://" + target + "/v1/derp/regions\": Forbidden");

  // Loopback is reached directly, proxy or not.
  FakeCoord local(SharedPki().server, [](const SeenRequest&) { return CannedAnswer{200, "[]", {}}; });
  auto direct = Client(local.url());
  EXPECT_TRUE(direct->DerpRegions(base::Context::Background()).ok());
  // The two heads are the tunnel that worked and the one refused; the direct request has added
  // none.
  EXPECT_EQ(proxy.heads().size(), 2u);
  ::unsetenv("https_proxy");
}

TEST(CoordClient, UnreachableCoordIsAPlainTransportError) {
  // A port that nothing listens on: bind one, then close it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is zero, so the kernel picks a free one; getsockname reads it back before the
  // socket is closed.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  // Making the client succeeds with nobody listening, so an unreachable coord shows up at the
  // first request.
  auto client = Client("https://" + addr);
  auto r = client->DerpRegions(base::Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "Get \"https://" + addr + "/v1/derp/regions\": dial tcp " + addr + ": connect: connection refused");
  // A refused connection never reached coord, so it must not be reported as coord rejecting this
  // relay.
  EXPECT_EQ(classifyCoordErr(r.error()).layer, "");
}

}  // namespace
}  // namespace velmor::termnet
