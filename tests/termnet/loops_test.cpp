/*
 * Tests the loop that fetches relay peers, the sleep that a context can cut short, and the renewal
 * of the client certificate. A scripted coordinator replaces the network, and time is mostly
 * simulated: the loop tests record the pauses asked for instead of waiting, and the renewal tests
 * pass in the current time. A loop test ends when its recorder reaches its limit and cancels the
 * context, so the limit has to fit the script. The renewal tests share a temporary directory and a
 * fixed start time, and check the certificate in use, the files on disk and the log lines against
 * each other.
 */
#include "termnet/loops.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "base/log.h"
#include "crypto/key.h"
#include "pki.h"
#include "termnet/metrics.h"
#include "termnet/state.h"

namespace velmor::termnet {
namespace {

using namespace std::chrono_literals;

// A coordination server whose answers are scripted one call at a time.
class ScriptedCoord : public relayCoord {
 public:
  std::deque<base::Result<TermRelayPeerList>> peers;
  // The `since` argument of each fetch, in call order, including fetches that were answered with
  // an error.
  std::vector<std::string> cursors;
  // Must be set before anything calls RenewCert; calling an empty std::function throws.
  std::function<base::Result<ClientCertBundle>()> renew;
  std::vector<std::pair<std::string, std::string>> swapped;

  base::Result<TermRelayEnrollResponse> Enroll(const base::Context&, const TermRelayEnrollRequest&) override {
    return base::Error::New("unused");
  }
  base::Result<TermRelayPeerList> RelayPeers(const base::Context&, const std::string& since) override {
    cursors.push_back(since);
    // Running dry is one more failure for the loop to pause on, so the pause limit still ends the
    // test.
    if (peers.empty()) return base::Error::New("script exhausted");
    auto r = peers.front();
    peers.pop_front();
    return r;
  }
  base::Result<ClientCertBundle> RenewCert(const base::Context&) override { return renew(); }
  base::Result<std::vector<DerpRegion>> DerpRegions(const base::Context&) override { return base::Error::New("unused"); }
  base::Error setClientCert(std::string_view cert, std::string_view key) override {
    // Looks only for the PEM marker in the certificate and ignores the key. A refused pair is not
    // recorded, so `swapped` lists accepted pairs only.
    if (cert.find("BEGIN CERTIFICATE") == std::string_view::npos) return base::Error::New("tls: failed to find any PEM data in certificate input");
    swapped.emplace_back(cert, key);
    return {};
  }
};

// Records every pause and ends the loop after `limit` of them.
struct RecordingPause {
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  std::vector<std::chrono::nanoseconds> pauses;
  std::size_t limit;
  explicit RecordingPause(std::size_t n) : limit(n) {}
  PauseFunc fn() {
    // The closure keeps a pointer to this object, which must therefore stay in place until the
    // loop has returned.
    return [this](const base::Context&, std::chrono::nanoseconds d) {
      pauses.push_back(d);
      // The last pause is recorded before the cancel, so a limit of 3 leaves three entries. False
      // tells the loop that the wait was cut short.
      if (pauses.size() >= limit) {
        ctx.Cancel();
        return false;
      }
      return true;
    };
  }
};

TermRelayPeerList ListWithVersion(std::string v) {
  TermRelayPeerList l;
  l.Version = std::move(v);
  return l;
}

TEST(SyncLoop, UnreachableCoordBacksOffOneToThirtySeconds) {
  ScriptedCoord coord;
  for (int i = 0; i < 8; i++) coord.peers.push_back(MakeHTTPError(500, ""));
  RecordingPause pause(8);
  base::LogCapture logs;
  syncLoop(pause.ctx, coord, [](const TermRelayPeerList&) { return base::Error(); }, pause.fn());
  // The wait doubles from 1 s; the sixth would be 32 s and is capped at 30 s, where it stays.
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  EXPECT_EQ(pause.pauses, want);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[0], "termnet: 拉中转对端失败(termnet: coord 回 HTTP 500),1s 后重试");
  EXPECT_EQ(lines[5], "termnet: 拉中转对端失败(termnet: coord 回 HTTP 500),30s 后重试");
}

TEST(SyncLoop, IdentityRejectionWaitsAMinuteAndKeepsTheDoubling) {
  ScriptedCoord coord;
  coord.peers = {MakeHTTPError(500, ""), MakeHTTPError(500, ""), MakeHTTPError(401, "relay_disabled"),
                 MakeHTTPError(500, "")};
  auto& counter = nodeMetrics().coordRejected.WithLabelValues({"http_401"});
  // Read first and compared as a difference, so counts left by other tests in the process do not
  // matter.
  double before = counter.Value();
  RecordingPause pause(4);
  base::LogCapture logs;
  syncLoop(pause.ctx, coord, [](const TermRelayPeerList&) { return base::Error(); }, pause.fn());
  // The 401 is the third failure, whose turn in the doubling would be 4 s. It waits 60 s instead
  // but still uses up that step, so the next ordinary failure waits 8 s.
  EXPECT_EQ(pause.pauses, (std::vector<std::chrono::nanoseconds>{1s, 2s, 60s, 8s}));
  EXPECT_EQ(counter.Value(), before + 1);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // rfind with position 0 is a prefix test: it yields 0 only when the line starts with this text.
  EXPECT_EQ(lines[2].rfind("termnet: 拉中转对端失败:coord 拒绝本中转的证书(401)", 0), 0u) << lines[2];
}

TEST(SyncLoop, CursorPausesAndApplyFailures) {
  ScriptedCoord coord;
  coord.peers = {ListWithVersion(""), ListWithVersion("v1"), ListWithVersion("v2"), ListWithVersion("v3"),
                 MakeHTTPError(500, "")};
  std::vector<std::string> applied;
  RecordingPause pause(3);
  base::LogCapture logs;
  syncLoop(
      pause.ctx, coord,
      [&](const TermRelayPeerList& l) {
        // Recorded before the outcome is decided, so the rejected v2 shows up in `applied` as
        // well.
        applied.push_back(l.Version);
        return l.Version == "v2" ? base::Error::New("termnet: 写 tunnel 对端失败(查表保持上一份): boom") : base::Error();
      },
      pause.fn());
  // "" -> 5 s pause and no cursor; v1 -> next fetch carries it at once; v2 fails to apply -> retry
  // with the old cursor after 1 s; v3 applies; the 500 then waits 1 s again (reset by success).
  EXPECT_EQ(applied, (std::vector<std::string>{"", "v1", "v2", "v3"}));
  // The cursor is the last version that was applied. The first "v1" fetched v2, the second is the
  // retry after v2 failed and gets v3, and "v3" went with the fetch that got the 500.
  EXPECT_EQ(coord.cursors, (std::vector<std::string>{"", "", "v1", "v1", "v3"}));
  EXPECT_EQ(pause.pauses, (std::vector<std::chrono::nanoseconds>{5s, 1s, 1s}));
  EXPECT_TRUE(logs.Contains("termnet: 写 tunnel 对端失败(查表保持上一份): boom;1s 后重试"));
}

TEST(SleepCtx, EndsEarlyWhenTheContextEnds) {
  EXPECT_TRUE(sleepCtx(base::Context::Background(), 1ms));
  auto ctx = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.Cancel();
  });
  // The hour is far beyond what the test could wait, so returning at all shows that the cancel
  // woke the sleeper.
  EXPECT_FALSE(sleepCtx(ctx, 1h));
  canceller.join();
  // A context that has already ended must give false without starting the wait.
  EXPECT_FALSE(sleepCtx(ctx, 1h));
}

class Renewal : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this has to be a writable array.
    char tmpl[] = "/tmp/termnet-renew-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    // A fixed instant keeps the certificate dates, and so the due dates below, independent of the
    // host's clock.
    start_ = std::chrono::system_clock::from_time_t(1'800'000'000);
    ca_ = *coord::NewCA("ca", start_ - 1h, 24h * 3650);
    current_ = *coord::IssueClientCert(ca_, "relay-1", start_, 24h * 90);
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  // A file that cannot be opened reads as an empty string, so a missing file fails the comparison
  // with its expected content.
  std::string Read(const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string root_;
  std::chrono::system_clock::time_point start_;
  coord::CertKey ca_, current_;
};

TEST_F(Renewal, DueAfterTwoThirdsOfTheValidity) {
  // Two thirds of 90 days is day 60. The limit itself is not yet due; one second later is.
  EXPECT_FALSE(*renewDue(current_.certPEM, start_ + 24h * 59));
  EXPECT_FALSE(*renewDue(current_.certPEM, start_ + 24h * 60));
  EXPECT_TRUE(*renewDue(current_.certPEM, start_ + 24h * 60 + 1s));
  EXPECT_EQ(renewDue("junk", start_).error().Message(), "termnet: 客户端证书不是 PEM");
}

TEST_F(Renewal, UnwritableStateDirectoryKeepsThePendingCertificateUntilSaved) {
  ScriptedCoord coord;
  // Issued on day 61 for 90 days, this certificate falls due only after day 121, so the passes on
  // days 62 and 63 have no reason to renew it.
  auto next = *coord::IssueClientCert(ca_, "relay-1", start_ + 24h * 61, 24h * 90);
  int renewCalls = 0;
  coord.renew = [&]() -> base::Result<ClientCertBundle> {
    renewCalls++;
    return ClientCertBundle{next.certPEM, next.keyPEM, ca_.certPEM, DateTimeOf(next.notAfter)};
  };
  std::string dir = root_ + "/state";  // does not exist yet: every save fails
  CertRenewer renewer(coord, dir, current_.certPEM);
  auto ctx = base::Context::Background();

  // Not due: nothing happens.
  EXPECT_FALSE(renewer.renewOnce(ctx, start_ + 24h));
  EXPECT_EQ(renewCalls, 0);

  // The swap comes before the save, so a failed save still leaves the new certificate in use. The
  // error reports the save alone, and the pair is kept as pending for a later pass.
  auto err = renewer.renewOnce(ctx, start_ + 24h * 61);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("termnet: 新证书已换上,但落盘失败(termnet: 写 client.crt: open ", 0), 0u) << err.Message();
  ASSERT_EQ(coord.swapped.size(), 1u);
  EXPECT_EQ(coord.swapped[0].first, next.certPEM);
  EXPECT_EQ(renewer.certPEM(), next.certPEM);
  ASSERT_TRUE(renewer.pendingCert().has_value());
  // The gauge follows the certificate in use, not the one on disk, in whole seconds since the
  // epoch.
  EXPECT_EQ(nodeMetrics().certNotAfter.Value(),
            double(std::chrono::duration_cast<std::chrono::seconds>(next.notAfter.time_since_epoch()).count()));

  // Still unwritable: the next pass reports it again and does not renew a certificate that is new.
  {
    base::LogCapture logs;
    // A pass retries the pending save first; here that fails again and gives the single log line.
    renewer.pass(ctx, start_ + 24h * 62);
    ASSERT_EQ(logs.Lines().size(), 1u);
    EXPECT_EQ(logs.Lines()[0].rfind("termnet: 续期换上的新证书仍未落盘(termnet: 写 client.crt: open ", 0), 0u);
  }
  EXPECT_EQ(renewCalls, 1);
  EXPECT_TRUE(renewer.pendingCert().has_value());

  // Repaired: the next pass saves the pending certificate.
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  {
    base::LogCapture logs;
    renewer.pass(ctx, start_ + 24h * 63);
    EXPECT_EQ(logs.Lines(), std::vector<std::string>{"termnet: 续期换上的新证书已补落盘"});
  }
  // The pending slot is cleared only once the save has worked; all three files come from the
  // original answer, without another call to coord.
  EXPECT_FALSE(renewer.pendingCert().has_value());
  EXPECT_EQ(Read(dir + "/client.crt"), next.certPEM);
  EXPECT_EQ(Read(dir + "/client.key"), next.keyPEM);
  EXPECT_EQ(Read(dir + "/coord-ca.crt"), ca_.certPEM);
}

// The success line gives the answer's time in the answer's own offset, whatever the host's zone.
TEST_F(Renewal, SuccessLogsTheAnswersExpiryInItsOwnOffset) {
  ScriptedCoord coord;
  auto next = *coord::IssueClientCert(ca_, "relay-1", start_ + 24h * 61, 24h * 90);
  coord.renew = [&]() -> base::Result<ClientCertBundle> {
    // This expiry differs on purpose from the certificate's own, which lies in June 2027, so the
    // log line shows which of the two it was taken from.
    return ClientCertBundle{next.certPEM, next.keyPEM, ca_.certPEM, *ParseRFC3339("2027-03-01T08:00:00+08:00")};
  };
  const char* oldTZ = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer that getenv returned. Afterwards oldTZ serves
  // only to tell an unset variable from an empty one.
  const std::string savedTZ = oldTZ ? oldTZ : "";
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  CertRenewer renewer(coord, root_, current_.certPEM);
  base::LogCapture logs;
  EXPECT_FALSE(renewer.renewOnce(base::Context::Background(), start_ + 24h * 61));
  oldTZ ? ::setenv("TZ", savedTZ.c_str(), 1) : ::unsetenv("TZ");
  ::tzset();
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{"termnet: 客户端证书已续期,到期 2027-03-01T08:00:00+08:00"});
  EXPECT_EQ(Read(root_ + "/client.crt"), next.certPEM);
}

TEST_F(Renewal, AnUnusablePairIsNeitherSwappedNorSaved) {
  ScriptedCoord coord;
  coord.renew = [&]() -> base::Result<ClientCertBundle> { return ClientCertBundle{"garbage", "key", "ca", {}}; };
  std::string dir = root_;
  CertRenewer renewer(coord, dir, current_.certPEM);
  // Day 80 is past the day 60 limit, so coord is asked and its unusable pair reaches
  // setClientCert.
  auto err = renewer.renewOnce(base::Context::Background(), start_ + 24h * 80);
  EXPECT_EQ(err.Message(),
            "termnet: coord 续期回的证书对不能用,未换上、未落盘: tls: failed to find any PEM data in certificate input");
  // The client refuses the pair before anything else changes, so the old certificate stays in use,
  // nothing is pending and no file appears.
  EXPECT_EQ(renewer.certPEM(), current_.certPEM);
  EXPECT_FALSE(renewer.pendingCert().has_value());
  EXPECT_NE(::access((dir + "/client.crt").c_str(), F_OK), 0);

  // A refusal by coord is counted and logged with the operator message instead of the loop's line.
  coord.renew = [] () -> base::Result<ClientCertBundle> { return MakeHTTPError(401, ""); };
  base::LogCapture logs;
  // The old certificate is still in use and overdue, so this pass asks coord again.
  renewer.pass(base::Context::Background(), start_ + 24h * 80);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_EQ(logs.Lines()[0].rfind("termnet: 证书续期失败:coord 拒绝本中转的证书(401)", 0), 0u);
  coord.renew = [] () -> base::Result<ClientCertBundle> { return MakeHTTPError(503, "standby"); };
  logs.Clear();
  renewer.pass(base::Context::Background(), start_ + 24h * 80);
  // Unlike the 401, a 503 says nothing about the relay's identity, so it gets the ordinary retry
  // line with the full error appended.
  EXPECT_EQ(logs.Lines(), std::vector<std::string>{
                              "termnet: 证书续期失败(standby 上会是 503,稍后重试): termnet: coord 回 HTTP 503(standby)"});
}

}  // namespace
}  // namespace velmor::termnet
