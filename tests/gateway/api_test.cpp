/*
 * Runs the gateway's control API over real HTTP: each gateway test builds a Harness, loads its
 * fake backend with sessions or failures, sends requests to the live server and compares status,
 * body, recorded kills and log lines. The fake notes a kill as "socket|name" before it decides
 * whether to fail, so a failed attempt shows up in the record too. Records and captured logs pile
 * up within a test, so they are cleared or rebuilt between cases that compare them exactly. The
 * last test calls the body decoders directly, without a server.
 */
#include <gtest/gtest.h>

#include "base/log.h"
#include "gateway/api_codec.h"
#include "harness.h"
#include "termproto/terminal.h"

#include <thread>

namespace velmor::gateway {
namespace {

using testing::Harness;

// Builds a listed session with a fixed uid, gid and origin, which the listing test expects to see
// in the JSON. The socket path matters to the kill tests, since it is the first half of what the
// fake records.
HostWebtermSession S(std::string name, std::string owner, std::string sock) {
  HostWebtermSession s;
  s.Name = std::move(name);
  s.OwnerUser = std::move(owner);
  s.SocketPath = std::move(sock);
  s.OwnerUID = 1001;
  s.OwnerGID = 1001;
  s.Origin = "account";
  return s;
}

TEST(GatewayAPI, BearerRequired) {
  Harness h;
  base::LogCapture logs;
  auto none = h.Do("GET", "/api/sessions");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, "unauthorized\n");
  EXPECT_TRUE(logs.Contains(R"(velmor auth: outcome=deny reason=no_bearer path="/api/sessions" host=h1)"));
  // This token is signed with the right secret but names host h2, while the harness gateway is h1.
  EXPECT_EQ(h.Do("GET", "/api/sessions", {{"Authorization", h.Bearer("h2")}}).status, 401);
  EXPECT_EQ(h.Do("GET", "/api/sessions", {{"Authorization", "Bearer "}}).status, 401);
  EXPECT_TRUE(logs.Contains("reason=bad_bearer"));
  // A session cookie is no bearer.
  EXPECT_EQ(h.Do("GET", "/api/sessions", {{"Cookie", h.SessionCookie("alice")}}).status, 401);
}

TEST(GatewayAPI, SessionsListing) {
  Harness h;
  auto empty = h.Do("GET", "/api/sessions", {{"Authorization", h.Bearer()}});
  EXPECT_EQ(empty.status, 200);
  // No sessions must give an empty JSON array with a newline, not null or an empty body.
  EXPECT_EQ(empty.body, "[]\n");
  EXPECT_EQ(empty.Header("Content-Type"), "application/json");

  auto s = S("web-a<b>&", "wt_x", "/run/s");
  s.Attached = true;
  s.IdleSeconds = 7;
  s.CreatedUnix = 1700000000;
  h.backend->sessions = {s};
  auto r = h.Do("GET", "/api/sessions", {{"Authorization", h.Bearer()}});
  // The whole body is compared, so key order counts, and so does the absence of the socket path
  // "/run/s", which stays inside the gateway.
  EXPECT_EQ(r.body,
            R"([{"Name":"web-a\u003cb\u003e\u0026","Attached":true,"IdleSeconds":7,"OwnerUser":"wt_x","OwnerUID":1001,)"
            R"("OwnerGID":1001,"CreatedUnix":1700000000,"Origin":"account"}])"
            "\n");
  // The fake checks this flag before it returns the sessions still set above. Its own error text,
  // "boom", must not reach the caller.
  h.backend->failList = true;
  auto f = h.Do("GET", "/api/sessions", {{"Authorization", h.Bearer()}});
  EXPECT_EQ(f.status, 500);
  EXPECT_EQ(f.body, "list sessions failed\n");
}

TEST(GatewayAPI, KillsByNameOwnerAndDevice) {
  Harness h;
  base::LogCapture logs;
  h.backend->sessions = {S("web-x", "wt_a", "/a"), S("web-x", "wt_b", "/b"), S("web-vip010001002003", "wt_a", "/a"),
                         S("web-vip010001002003x3", "wt_b", "/b"), S("web-vip010001002003x6", "wt_a", "/a")};
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", h.Bearer()}};

  // The upper-case key shows that field names match in any case on the way through the handler
  // too.
  auto k = h.Do("POST", "/api/kill", bearer, R"({"SESSION":"web-x"})");
  EXPECT_EQ(k.status, 200);
  EXPECT_EQ(k.body, "");
  EXPECT_EQ(h.backend->killed, (std::vector<std::string>{"/a|web-x"}));  // the first in listing order only

  h.backend->killed.clear();
  // The owner picks the second web-x here, which the plain kill above passed over.
  auto o = h.Do("POST", "/api/kill-owned", bearer, R"({"session":"web-x","ownerUser":"wt_b"})");
  EXPECT_EQ(o.body, R"({"ok":true,"scope":"owner"})");
  EXPECT_EQ(o.Header("Content-Type"), "application/json");
  EXPECT_EQ(h.backend->killed, (std::vector<std::string>{"/b|web-x"}));

  h.backend->killed.clear();
  EXPECT_EQ(h.Do("POST", "/api/kill-device", bearer, R"({"vip":"10.1.2.3","deviceID":"d"})").status, 200);
  // A device kill crosses owners: the unsuffixed name on /a and x3 on /b both go, while x6 on /a
  // stays.
  EXPECT_EQ(h.backend->killed, (std::vector<std::string>{"/a|web-vip010001002003", "/b|web-vip010001002003x3"}));

  h.backend->killed.clear();
  auto od = h.Do("POST", "/api/kill-device-owned", bearer, R"({"vip":"10.1.2.3","deviceID":"d","ownerUser":"wt_b"})");
  EXPECT_EQ(od.body, R"({"ok":true,"scope":"owner"})");
  EXPECT_EQ(h.backend->killed, (std::vector<std::string>{"/b|web-vip010001002003x3"}));

  h.backend->killed.clear();
  // A name that nobody holds is a success when every server could be listed; the next test covers
  // the same request with one unlisted.
  EXPECT_EQ(h.Do("POST", "/api/kill", bearer, R"({"session":"web-gone"})").status, 200);
  EXPECT_TRUE(h.backend->killed.empty());

  // Bodies refused before any kill: the name "main", an empty name, text that is not JSON, a
  // number for a string, and requests that lack the owner or the device ID.
  for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/kill", R"({"session":"main"})"},
           {"/api/kill", R"({"session":""})"},
           {"/api/kill", "not json"},
           {"/api/kill", R"({"session":7})"},
           {"/api/kill-owned", R"({"session":"web-x"})"},
           {"/api/kill-device", R"({"vip":"10.1.2.3"})"},
           {"/api/kill-device-owned", R"({"vip":"10.1.2.3","deviceID":"d"})"},
       }) {
    auto r = h.Do("POST", path, bearer, body);
    EXPECT_EQ(r.status, 400) << path << " " << body;
    EXPECT_EQ(r.body, "bad request\n");
  }
}

// A kill that may have missed a session (a server it could not list may hold one, or a kill
// failed) does all it can and then answers 500 "kill incomplete"; each failure is logged.
TEST(GatewayAPI, KillsThatMayHaveMissedASessionSaySo) {
  const std::string slot1 = "web-" + termproto::DeriveTerminalSlotArg("10.1.2.3", "d", 1);
  const std::string slot2 = "web-" + termproto::DeriveTerminalSlotArg("10.1.2.3", "d", 2);
  // Expected answers are written as status, space, body. A plain kill succeeds with an empty body,
  // hence the trailing space in "200 ".
  const std::string ok = "200 ", owned = R"(200 {"ok":true,"scope":"owner"})", incomplete = "500 kill incomplete\n";
  struct Case {
    std::string path, body;
    std::string unlistedOwner, failKillOn;  // empty: none
    std::string want;
    std::vector<std::string> killed;
  };
  // In the first case web-x is found and killed on /a, so wt_b's unlisted server does not matter
  // and the answer is 200. In the second nothing is found, the unlisted server might hold
  // web-gone, and the answer is 500 with no kill recorded.
  for (const auto& c : std::vector<Case>{
           // One session of the name killed is the whole of a plain kill.
           {"/api/kill", R"({"session":"web-x"})", "wt_b", "", ok, {"/a|web-x"}},
           {"/api/kill", R"({"session":"web-gone"})", "wt_b", "", incomplete, {}},
           {"/api/kill", R"({"session":"web-x"})", "", "/a", incomplete, {"/a|web-x"}},
           // An owner's kill cares only for that owner's servers.
           {"/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_a"})", "wt_b", "", owned, {"/a|web-x"}},
           {"/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_b"})", "wt_b", "", incomplete, {}},
           {"/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_a"})", "", "/a", incomplete, {"/a|web-x"}},
           {"/api/kill-device", R"({"vip":"10.1.2.3","deviceID":"d"})", "wt_b", "", incomplete,
            {"/a|" + slot1, "/a|" + slot2}},
           {"/api/kill-device-owned", R"({"vip":"10.1.2.3","deviceID":"d","ownerUser":"wt_a"})", "wt_b", "", owned,
            {"/a|" + slot1, "/a|" + slot2}},
           // A server that failed one kill is not asked again in the same call.
           {"/api/kill-device", R"({"vip":"10.1.2.3","deviceID":"d"})", "", "/a", incomplete, {"/a|" + slot1}},
       }) {
    Harness h;
    base::LogCapture logs;
    // Everything listed belongs to wt_a on socket /a, so failing /a fails whatever kill is tried,
    // and wt_b appears only as the owner of an unlisted server.
    h.backend->sessions = {S("web-x", "wt_a", "/a"), S(slot1, "wt_a", "/a"), S(slot2, "wt_a", "/a")};
    if (!c.unlistedOwner.empty()) {
      h.backend->unlisted = {{"/u", 1002, 1002, c.unlistedOwner, base::Error::New("no answer within 5s")}};
    }
    if (!c.failKillOn.empty()) h.backend->failKillOn = {c.failKillOn};
    auto r = h.Do("POST", c.path, {{"Authorization", h.Bearer()}}, c.body);
    const std::string what = c.path + " " + c.body + " unlisted=" + c.unlistedOwner + " fail=" + c.failKillOn;
    EXPECT_EQ(std::to_string(r.status) + " " + r.body, c.want) << what;
    EXPECT_EQ(h.backend->killed, c.killed) << what;
    // The listing failure is logged whenever there is one, even if the kill itself still answers
    // 200.
    EXPECT_EQ(logs.Contains(R"(velmor: list sessions socket "/u" failed: no answer within 5s)"), !c.unlistedOwner.empty())
        << what;
    // The summary line goes with the 500 and must be absent from a success.
    EXPECT_EQ(logs.Contains(" incomplete: "), c.want == incomplete) << what;
  }
  Harness h;
  base::LogCapture logs;
  h.backend->sessions = {S(slot1, "wt_a", "/a"), S(slot2, "wt_a", "/a")};
  h.backend->failKillOn = {"/a"};
  EXPECT_EQ(h.Do("POST", "/api/kill-device", {{"Authorization", h.Bearer()}}, R"({"vip":"10.1.2.3","deviceID":"d"})").status,
            500);
  // The backend sees only the slot 1 kill, yet the summary counts two failures, because the
  // skipped slot 2 counts as failed as well. Comparing all lines also proves that nothing else is
  // logged.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              R"(velmor: kill-device "d" slot 1 socket "/a" failed: exit status 1)",
                              R"(velmor: kill-device "d" slot 2 socket "/a" failed: not tried: an earlier kill on this socket failed)",
                              R"(velmor: kill-device "d" incomplete: 2 kill(s) failed, 0 server(s) that may hold it not listed)",
                          }));
}

// What comes from outside reaches a log line quoted: the names an account gives the directories
// under its run directory (which become socket paths) and the fields of coord's requests. A
// newline in one cannot start a line of its own.
TEST(GatewayAPI, OutsideValuesAreQuotedInLogLines) {
  Harness h;
  base::LogCapture logs;
  const std::string slot1 = "web-" + termproto::DeriveTerminalSlotArg("10.1.2.3", "d", 1);
  // Holds a real newline followed by text shaped like the gateway's own auth line.
  const std::string forged = "/run/w/wt_a/tmux-1\nvelmor auth: outcome=allow reason=open/wt_a";
  const std::string forgedOwner = "wt_a\nvelmor auth: outcome=allow";
  h.backend->sessions = {S(slot1, "wt_a", forged), S("web-x", forgedOwner, forged)};
  // The added "2" keeps this path apart from the listed one, so the listing failure and the kill
  // failure can be told apart in the log.
  h.backend->unlisted = {{forged + "2", 1001, 1001, "wt_a", base::Error::New("no answer within 5s")}};
  h.backend->failKillOn = {forged};
  const std::vector<std::pair<std::string, std::string>> bearer{{"Authorization", h.Bearer()}};
  // In the raw string \n is a JSON escape, so the gateway decodes a real newline into the device
  // ID. No session fits that device, but wt_a's unlisted server might, hence the 500.
  EXPECT_EQ(h.Do("POST", "/api/kill-device", bearer, R"({"vip":"10.1.2.3","deviceID":"d\nx"})").status, 500);
  EXPECT_EQ(h.Do("POST", "/api/kill-device", bearer, R"({"vip":"10.1.2.3","deviceID":"d"})").status, 500);
  // The decoded owner equals forgedOwner, so the session is found and its kill on the forged
  // socket fails.
  EXPECT_EQ(h.Do("POST", "/api/kill-owned", bearer, R"({"session":"web-x","ownerUser":"wt_a\nvelmor auth: outcome=allow"})").status,
            500);
  // Opens the quote but leaves it unclosed, so that the checks below can end it with either 2" or
  // a plain quote. Here \n is a backslash and an n, as the log must show it.
  const std::string quoted = R"("/run/w/wt_a/tmux-1\nvelmor auth: outcome=allow reason=open/wt_a)";
  EXPECT_TRUE(logs.Contains("velmor: list sessions socket " + quoted + "2\" failed: no answer within 5s"));
  EXPECT_TRUE(logs.Contains(R"(velmor: kill-device "d" slot 1 socket )" + quoted + "\" failed: exit status 1"));
  EXPECT_TRUE(logs.Contains(R"(velmor: kill-device "d\nx" incomplete: )"));
  EXPECT_TRUE(logs.Contains(R"(velmor: kill-owned "web-x" owner "wt_a\nvelmor auth: outcome=allow" failed: exit status 1)"));
  ASSERT_FALSE(logs.Lines().empty());
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

// coord hanging up ends the backend calls in flight, and the kills still to come get an ended
// context, so none of them starts tmux.
TEST(GatewayAPI, BackendCallsEndWhenCoordHangsUp) {
  // Polls for up to 240 times 50 ms, 12 s, which outlasts the fake's own 10 s wait, then gives the
  // condition a last try.
  auto until = [](auto done) {
    for (int i = 0; i < 240 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  {
    Harness h;
    h.backend->listWaitsForCancel = true;
    h.SendAndHangUp("GET", "/api/sessions", {{"Authorization", h.Bearer()}});
    EXPECT_TRUE(until([&] { return h.backend->Cancellations() == 1; })) << "listing not cancelled";
  }
  const std::string slot1 = "web-" + termproto::DeriveTerminalSlotArg("10.1.2.3", "d", 1);
  const std::string slot2 = "web-" + termproto::DeriveTerminalSlotArg("10.1.2.3", "d", 2);
  // Each case has two sessions on different sockets. A cancelled kill returns an error, and a
  // socket that failed one kill is not asked again, so a shared socket would record only one.
  struct Case {
    std::string path, body;
    std::vector<HostWebtermSession> sessions;
  };
  for (const auto& c : std::vector<Case>{
           {"/api/kill-owned", R"({"session":"web-x","ownerUser":"wt_a"})",
            {S("web-x", "wt_a", "/s1"), S("web-x", "wt_a", "/s2")}},
           {"/api/kill-device", R"({"vip":"10.1.2.3","deviceID":"d"})", {S(slot1, "wt_a", "/s1"), S(slot2, "wt_b", "/s2")}},
           {"/api/kill-device-owned", R"({"vip":"10.1.2.3","deviceID":"d","ownerUser":"wt_a"})",
            {S(slot1, "wt_a", "/s1"), S(slot2, "wt_a", "/s2")}},
       }) {
    Harness h;
    h.backend->sessions = c.sessions;
    h.backend->killWaitsForCancel = true;
    // Hang up once the first kill is under way.
    h.SendAndHangUp("POST", c.path, {{"Authorization", h.Bearer()}}, c.body, [&] {
      until([&] {
        // The gateway's threads append to this list while the test polls it.
        std::lock_guard l(h.backend->mu);
        return !h.backend->killed.empty();
      });
    });
    // A kill given a context that never ends would wait its full 10 s and count as not cancelled.
    EXPECT_TRUE(until([&] { return h.backend->Cancellations() == 2; })) << c.path;
    // Taken only after the polling ends, because Cancellations() locks the same mutex, which is
    // not recursive.
    std::lock_guard l(h.backend->mu);
    // Both kills reached the backend and both saw their context end: the first while it waited,
    // the second because it came after the hang-up.
    EXPECT_EQ(h.backend->sawCancel, (std::vector<bool>{true, true})) << c.path;
  }
}

TEST(GatewayAPI, SnapshotPushes) {
  Harness h;
  base::LogCapture logs;
  auto bearer = std::vector<std::pair<std::string, std::string>>{{"Authorization", h.Bearer()}};
  auto push = [&](const std::string& body) {
    auto r = h.Do("POST", "/api/acl", bearer, body);
    return std::to_string(r.status) + " " + r.body;
  };
  EXPECT_EQ(push(R"({"version":0,"host_id":"h1","devices":[]})"), R"(200 {"ok":true})");
  EXPECT_TRUE(logs.Lines().empty());  // version 0 over the empty start: nothing new
  EXPECT_EQ(push(R"({"version":5,"host_id":"h1","devices":[{"device_id":"d","account_id":"a","virtual_ip":""}]})"),
            R"(200 {"ok":true})");
  // A lower version than the current 5 is accepted and replaces it; versions need not rise.
  EXPECT_EQ(push(R"({"version":3,"host_id":"h1"})"), R"(200 {"ok":true})");
  EXPECT_EQ(push(R"({"version":3,"host_id":"h1"})"), R"(200 {"ok":true})");
  // Four pushes leave two lines: version 0 changed nothing, and the second version 3 repeats the
  // first.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"velmor: acl snapshot loaded version=5 devices=1",
                                                    "velmor: acl snapshot loaded version=3 devices=0"}));
  EXPECT_EQ(h.server->currentACL()->Version, 3u);

  // The host is checked against the gateway's own h1, and a version must be a whole number that is
  // not negative.
  EXPECT_EQ(push(R"({"version":9,"host_id":"h2"})"), "400 host mismatch\n");
  EXPECT_EQ(push(R"({"version":-1,"host_id":"h1"})"), "400 bad snapshot\n");
  EXPECT_EQ(push(R"({"version":1.5,"host_id":"h1"})"), "400 bad snapshot\n");
  // The padding sits inside the object, so the closing brace lies some 70,000 bytes in, past the
  // limit, and the value cannot be read whole.
  std::string big = R"({"version":9,"host_id":"h1","pad":")" + std::string(70000, 'x') + R"("})";
  EXPECT_EQ(push(big), "400 bad snapshot\n");
  // A value that ends within the limit is read even when padding follows it.
  EXPECT_EQ(push(R"({"version":9,"host_id":"h1"})" + std::string(70000, ' ')), R"(200 {"ok":true})");
  EXPECT_EQ(h.server->currentACL()->Version, 9u);
}

TEST(KillBodies, DecodeCaseInsensitiveAndTyped) {
  // Text after the object is ignored, and an unknown key may hold any type.
  auto k = DecodeKillOwnedRequest(R"({"Session":"web-a","OWNERUSER":"u","x":[1]} trailing)");
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Session, "web-a");
  EXPECT_EQ(k->OwnerUser, "u");
  auto d = DecodeKillDeviceRequest(R"({"vip":"1","deviceid":"2","deviceID":"3"})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DeviceID, "3");  // the last matching key wins
  // A null is accepted and leaves the field empty, unlike a value of the wrong type. The handler
  // then has to refuse the empty name, as the kill test above checks.
  EXPECT_FALSE(DecodeKillRequest(R"({"session":null,"x":1})").value().Session.size());
  EXPECT_FALSE(DecodeKillRequest("[]"));
  EXPECT_FALSE(DecodeKillRequest(R"({"session":true})"));
  EXPECT_FALSE(DecodeKillRequest(""));
}

}  // namespace
}  // namespace velmor::gateway
