/*
 * Fixes the formats and rules of the terminal protocol: hello headers, typed frames, close codes,
 * single-use ticket ids and session keys. Most checks compare exact JSON, bytes or message text,
 * so a change in encoding shows up here. Tests that depend on time pass `now` in explicitly and
 * never sleep.
 */
#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "devtermproto/category.h"
#include "devtermproto/claims.h"
#include "devtermproto/frame.h"
#include "devtermproto/hello.h"
#include "devtermproto/jti_set.h"

namespace velmor::devtermproto {
namespace {

// Encodes any JSON text as a header, unpadded base64url, so that tests can send content
// EncodeHelloHeader would not produce from a Hello.
std::string Header(std::string_view json) { return base::Base64Encode(json, base::Base64::kRawURL); }

TEST(HelloHeader, RoundTripDropsTicketAndPadding) {
  Hello h;
  h.V = 1;
  h.Ticket = "secret.ticket.x";
  h.Cols = 120;
  h.Rows = 40;
  h.Resume = Resume{"s-<1>", 5120};
  h.Client.UA = "mac";
  EXPECT_EQ(HelloJSON(h), R"({"v":1,"ticket":"secret.ticket.x","cols":120,"rows":40,"resume":{"sid":"s-\u003c1\u003e","seq":5120},"client":{"ua":"mac"}})");
  for (int extra = 0; extra < 3; extra++) {  // vary the length so every padding case occurs
    h.Client.UA = std::string(extra + 1, 'a');
    std::string header = EncodeHelloHeader(h);
    EXPECT_EQ(header.find('='), std::string::npos);
    auto back = DecodeHelloHeader(header);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // The header leaves the ticket out, so the expected value is h with only that field cleared.
    Hello want = h;
    want.Ticket.clear();
    EXPECT_EQ(*back, want);
  }
  // An unset Resume drops its key entirely instead of writing null. The ticket is still set on h
  // here, yet it is missing from the decoded header.
  h.Resume.reset();
  h.Client.UA = "mac";
  EXPECT_EQ(*base::Base64Decode(EncodeHelloHeader(h), base::Base64::kRawURL),
            R"({"v":1,"cols":120,"rows":40,"client":{"ua":"mac"}})");
}

TEST(HelloHeader, Refusals) {
  // A header of exactly 4096 characters is decoded; one more is too long.
  std::string pad(4096, ' ');
  std::string json = R"({"v":1,"cols":1,"rows":1,"client":{"ua":""}})";
  // Base64 turns 3 bytes into 4 characters, so 3072 bytes fill the limit exactly.
  std::size_t target = 4096 / 4 * 3;  // raw bytes giving exactly 4096 characters
  // The 7 balances the additions: the opening of the "x" member is 6 characters and the closing
  // quote and brace are 2, less the one brace cut from json.
  std::string big = json.substr(0, json.size() - 1) + ",\"x\":\"" + std::string(target - json.size() - 7, 'x') + "\"}";
  ASSERT_EQ(Header(big).size(), 4096u);
  EXPECT_TRUE(DecodeHelloHeader(Header(big)).ok());
  std::string big1 = big.substr(0, big.size() - 2) + "xx\"}";
  // Two more bytes make the header 4099 characters, cut here to one above the limit. That cut is
  // not valid base64 either, so the message shows that length is checked before decoding.
  EXPECT_EQ(DecodeHelloHeader(Header(big1).substr(0, 4097)).error().Message(), "devtermproto: hello header too long");

  // The rows follow the decoding stages: padding fails as base64; a wrong shape, a cols of 70000
  // or a quoted number fails as JSON; a wrong version or a zero size decodes first and is refused
  // afterwards.
  struct Case {
    std::string header;
    std::string want;
  } cases[] = {
      {"eyJ2Ijox=", "devtermproto: hello header base64: "},
      {Header("[1]"), "devtermproto: hello header json: "},
      {Header(R"({"v":1,"cols":70000,"rows":1})"), "devtermproto: hello header json: "},
      {Header(R"({"v":1,"cols":"80","rows":1})"), "devtermproto: hello header json: "},
      {Header(R"({"v":2,"cols":80,"rows":24})"), "devtermproto: hello v=2, want 1"},
      {Header(R"({"v":1,"cols":80,"rows":0})"), "devtermproto: hello cols/rows must be non-zero"},
  };
  for (const auto& c : cases) {
    auto got = DecodeHelloHeader(c.header);
    ASSERT_FALSE(got.ok()) << c.header;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  // Key names match regardless of case and unknown keys are ignored. A ticket sent in a header is
  // discarded without an error.
  auto withTicket = DecodeHelloHeader(Header(R"({"V":1,"ticket":"t","Cols":80,"rows":24,"extra":true})"));
  ASSERT_TRUE(withTicket.ok());
  EXPECT_EQ(withTicket->Ticket, "");
  EXPECT_EQ(withTicket->Cols, 80);
}

TEST(Frames, JSONAndPositions) {
  EXPECT_TRUE(ParseJSONFrame("", kFrameHello).error().Is(ErrMalformedFrame));
  EXPECT_TRUE(ParseJSONFrame(std::string(kMaxFrameSize + 1, 'H'), kFrameHello).error().Is(ErrFrameTooLarge));
  // A wrong type byte gives the bare sentinel, so == holds. Broken JSON behind the right byte,
  // below, adds detail to the message, so it is matched with Is and a prefix.
  EXPECT_TRUE(ParseJSONFrame("I{}", kFrameHello).error() == ErrMalformedFrame);
  auto bad = ParseJSONFrame("H{", kFrameHello);
  EXPECT_TRUE(bad.error().Is(ErrMalformedFrame));
  EXPECT_TRUE(bad.error().Message().starts_with("devtermproto: malformed frame: "));
  auto ok = ParseJSONFrame(R"(W{"sid":"a"})", kFrameWelcome);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("sid").as_string(), "a");

  std::string f = MakeFrame(kFrameOutput, "");
  AppendPosition(f, 0x0102030405060708);
  // The type byte is followed by the 64-bit position, most significant byte first, 9 bytes in all.
  EXPECT_EQ(f, std::string("O\x01\x02\x03\x04\x05\x06\x07\x08", 9));
  // ReadPosition and ReadResize take the body only, so the type byte is cut off before each call.
  EXPECT_EQ(*ReadPosition(std::string_view(f).substr(1)), 0x0102030405060708u);
  EXPECT_TRUE(ReadPosition("1234567").error().Is(ErrMalformedFrame));
  uint16_t cols = 0, rows = 0;
  // 300 needs both bytes of its field, so swapped byte order would be noticed.
  ASSERT_TRUE(ReadResize(std::string_view(ResizeFrame(300, 2)).substr(1), cols, rows));
  EXPECT_EQ(cols, 300);
  EXPECT_EQ(rows, 2);
}

TEST(Categories, TablesAndCloseRule) {
  EXPECT_EQ(CategoryCode("no_user_mac"), 4007);
  EXPECT_EQ(CategoryCode("internal"), 4500);
  EXPECT_EQ(CategoryCode("nope"), std::nullopt);
  // Several categories can share a code: no_user_mac also maps to 4007, but the way back gives
  // no_user_linux. The code alone therefore loses detail that the close reason has to carry.
  EXPECT_EQ(CodeCategory(4007), "no_user_linux");
  EXPECT_EQ(CodeCategory(4015), "user_unavailable");
  EXPECT_EQ(CodeCategory(4016), std::nullopt);
  struct Case {
    int code;
    const char* reason;
    const char* want;
  } cases[] = {
      {4007, "no_user_mac", "no_user_mac"}, {4007, "", "no_user_linux"}, {1000, "", "exited"},
      {4999, "whatever", "internal"},       {4012, "ended_by_console", "ended_by_console"},
      {1000, "taken_over", "taken_over"},
  };
  // A known category in the reason wins over the code, so 1000 with "taken_over" is not "exited".
  // With an empty reason the code decides, and an unknown pair such as 4999 with "whatever"
  // becomes "internal".
  for (const auto& c : cases) EXPECT_EQ(CategoryFromClose(c.code, c.reason), c.want) << c.code << c.reason;
  EXPECT_EQ(CloseFor("slots_full").code, 4008);
  EXPECT_EQ(CloseFor("bogus").code, 4500);
  EXPECT_EQ(CloseFor("bogus").reason, "internal");
}

TEST(JTISet, SingleUseUntilExpiryPlusLeeway) {
  JTISet set;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  auto exp = now + std::chrono::seconds(60);
  // An empty id is refused and leaves nothing in the set.
  EXPECT_FALSE(set.Use("", exp, now));
  EXPECT_EQ(set.Len(), 0u);
  EXPECT_TRUE(set.Use("a", exp, now));
  // The expiry is now + 60 s and the id stays spent for 15 s more: at 74 s it is still refused, at
  // 75 s it is accepted again. Len stays at 1 because the new use takes the old one's place.
  EXPECT_FALSE(set.Use("a", exp, now + std::chrono::seconds(74)));
  EXPECT_TRUE(set.Use("a", exp, now + std::chrono::seconds(75)));
  EXPECT_EQ(set.Len(), 1u);

  // Two tasks presenting the same id at once: exactly one wins.
  std::atomic<int> wins{0};
  // All eight threads present the same id, expiry and time, so only the set's own locking can
  // decide the winner.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) threads.emplace_back([&] { wins += set.Use("race", exp, now) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), 1);
}

// Tickets may name expiries past the clock's range; such an id stays spent.
TEST(JTISet, FarFutureExpiriesStaySpent) {
  JTISet set;
  auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  // A 64-bit nanosecond clock ends near 9.22e9 s, below both expiries, so a plain conversion would
  // overflow and could land in the past.
  for (int64_t exp : {int64_t{10'000'000'000}, int64_t{9'007'199'254'740'992}}) {
    auto at = TicketTime(exp);
    EXPECT_GT(at, now) << exp;
    std::string id = std::to_string(exp);
    EXPECT_TRUE(set.Use(id, at, now));
    // 200 years on is about 8.0e9 s, still within such a clock's range, and the id must remain
    // spent.
    EXPECT_FALSE(set.Use(id, at, now + std::chrono::hours(24 * 365 * 200))) << exp;
  }
  // A time too far in the past becomes the earliest the clock can hold, and an ordinary one
  // converts exactly.
  EXPECT_EQ(TicketTime(-9'007'199'254'740'992), std::chrono::system_clock::time_point::min());
  EXPECT_EQ(TicketTime(1'700'000'000), now);
}

TEST(SessionKey, FromDeviceClaims) {
  DeviceClaims d;
  d.Viewer = "w";
  d.Role = "grantee";
  d.Share = "s1";
  d.Slot = 3;
  d.OwnerAccount = "o";
  // OwnerAccount is set above but has no place in the key, so it does not affect which session is
  // meant.
  EXPECT_EQ(KeyOf(d), (SessionKey{"w", "grantee", "s1", 3}));
  // Keys are ordered, and with the other parts equal the slot decides: 3 comes before 4.
  EXPECT_LT(KeyOf(d), (SessionKey{"w", "grantee", "s1", 4}));
}

}  // namespace
}  // namespace velmor::devtermproto
