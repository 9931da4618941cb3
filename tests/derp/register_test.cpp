/*
 * Runs relay registration over loopback TCP: a ScriptedRelay handler built by Registrar consumes
 * REGISTER and then plays a scripted reply, while Dial drives the client against it under a
 * deadline. Outcomes are judged by the error's text and sentinel, or by a connected client. Dial
 * refusal and the TLS defaults are checked without any handshake.
 */
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/log.h"
#include "derp/client.h"
#include "derp/pop.h"
#include "helpers.h"

namespace velmor::derp {
namespace {

using testing::ScriptedRelay;

// The order of the fields matters: initialisers run in declaration order, and pub is computed from
// priv.
struct Keys {
  crypto::PrivateKey priv = *crypto::GenerateKey();
  crypto::PublicKey pub = priv.Public();
};

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The timeout limits the context handed to DialWithPoP. Tests whose relay stays silent pass a
// short one, so they fail in milliseconds instead of waiting 5 s.
base::Result<std::shared_ptr<Client>> Dial(const std::string& addr, const std::string& region, const Keys& k,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  return Client::DialWithPoP(ctx, addr, nullptr, false, region, k.pub, k.priv);
}

// A relay that reads REGISTER, optionally challenges and checks the proof, then answers `ack`.
ScriptedRelay::Handler Registrar(std::function<void(Conn&, const Key& client)> after_register) {
  return [after_register](Conn& c, int) {
    auto reg = DecodeFrame(c);
    // Of the 33 payload bytes only the first 32 are used, as the client key a proof is later
    // verified against. Any other first frame ends the handler without a reply.
    if (!reg || reg->type != REGISTER || reg->payload.size() != 33) return;
    Key client;
    std::copy_n(reg->payload.begin(), 32, client.begin());
    after_register(c, client);
    // Drains whatever the client still sends. The loop ends when decoding fails, at the latest
    // after ~ScriptedRelay closes the connection, which it does before joining this thread.
    while (DecodeFrame(c)) {
    }
  };
}

TEST(Register, ChallengeProofAndRegionChecks) {
  struct Case {
    const char* name;
    bool challenge;
    std::string reported;
    std::string expected;
    std::string err;  // empty: registration succeeds
  };
  std::string long_region(70, 'r');
  // Byte 64 falls inside the 2-byte "é" that starts at byte 63.
  std::string cut_region = std::string(63, 'x') + "é" + std::string(10, 'y');
  // {addr} is a placeholder because the port is unknown until the relay listens. The mismatch text
  // keeps at most 64 bytes of the reported region: 70 r's shrink to 64, while the last name stops
  // at 63 because a cut at 64 would split the two-byte character.
  const std::vector<Case> cases = {
      {"direct ack", false, "a", "a", ""},
      {"challenge then ack", true, "a", "a", ""},
      {"empty reported region", true, "", "a", ""},
      {"no expectation", true, "b", "", ""},
      {"mismatch", true, "b", "a",
       "derp: relay region mismatch: dialed {addr} expecting region \"a\" but relay reports \"b\""},
      {"long region", false, long_region, "a",
       "derp: relay region mismatch: dialed {addr} expecting region \"a\" but relay reports \"" +
           std::string(64, 'r') + "…(truncated)\""},
      {"cut on character boundary", false, cut_region, "a",
       "derp: relay region mismatch: dialed {addr} expecting region \"a\" but relay reports \"" +
           std::string(63, 'x') + "…(truncated)\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k;
    // Written on the relay's handler thread and read on the test's, hence atomic. It is declared
    // before the relay so that it outlives the threads the relay's destructor joins.
    std::atomic<bool> proof_ok{false};
    ScriptedRelay relay(Registrar([&](Conn& conn, const Key& client) {
      if (c.challenge) {
        auto secret = NewChallenge();
        // The challenge payload is ServerPub followed directly by Nonce, 64 bytes in all.
        Bytes p(secret->challenge.ServerPub.begin(), secret->challenge.ServerPub.end());
        p.insert(p.end(), secret->challenge.Nonce.begin(), secret->challenge.Nonce.end());
        ASSERT_FALSE(EncodeFrame(conn, REGISTER_CHALLENGE, p));
        auto proof = DecodeFrame(conn);
        ASSERT_TRUE(proof && proof->type == REGISTER_PROOF && proof->payload.size() == 32);
        Key tag;
        std::copy_n(proof->payload.begin(), 32, tag.begin());
        proof_ok = VerifyPoP(*secret, client, tag);
      }
      // The ack goes out even if the proof was wrong, so a bad proof shows up only through
      // proof_ok. Sending it after proof_ok is stored means the flag is settled by the time Dial
      // succeeds.
      ASSERT_FALSE(EncodeFrame(conn, REGISTER_ACK, Text(c.reported)));
    }));
    auto cl = Dial(relay.Addr(), c.expected, k);
    if (c.err.empty()) {
      ASSERT_TRUE(cl) << cl.error().Message();
      EXPECT_TRUE((*cl)->Connected());
      // Without a challenge no proof is read and the flag stays false, so one comparison serves
      // both kinds of case.
      EXPECT_EQ(proof_ok.load(), c.challenge);
      (*cl)->Close();
      continue;
    }
    ASSERT_FALSE(cl);
    std::string want = c.err;
    // 6 is the length of "{addr}". Every failing case must contain the placeholder, because
    // replace throws if find returns npos.
    want.replace(want.find("{addr}"), 6, relay.Addr());
    EXPECT_EQ(cl.error().Message(), want);
    EXPECT_TRUE(cl.error().Is(ErrRegionMismatch));
  }
}

TEST(Register, HandshakeFailures) {
  struct Case {
    const char* name;
    std::function<void(Conn&)> reply;
    std::string err_prefix;
  };
  // Builds a challenge of n equal bytes. 63 bytes fail the length check; 64 zero bytes pass it but
  // hold an all-zero relay key, which fails later, while the proof is being computed.
  auto challenge_of = [](std::size_t n, std::uint8_t fill) {
    return [n, fill](Conn& c) { (void)EncodeFrame(c, REGISTER_CHALLENGE, Bytes(n, fill)); };
  };
  auto valid_challenge = [](Conn& c) {
    auto s = NewChallenge();
    Bytes p(s->challenge.ServerPub.begin(), s->challenge.ServerPub.end());
    p.insert(p.end(), s->challenge.Nonce.begin(), s->challenge.Nonce.end());
    (void)EncodeFrame(c, REGISTER_CHALLENGE, p);
  };
  const std::vector<Case> cases = {
      {"short challenge", challenge_of(63, 9), "derp challenge: derp: challenge payload len 63, want 64"},
      {"second challenge",
       [&](Conn& c) {
         // The client's proof is read between the two challenges, so the second one arrives when
         // only an ack is acceptable.
         valid_challenge(c);
         (void)DecodeFrame(c);
         valid_challenge(c);
       },
       "derp: expected REGISTER_ACK, got type 8"},
      {"unexpected frame", [](Conn& c) { (void)EncodeFrame(c, RECV, Bytes(40)); }, "derp: expected REGISTER_ACK, got type 4"},
      {"low-order relay key", challenge_of(64, 0), "derp pop sign: derp: pop x25519: "},
      {"closed before ack", [](Conn& c) { c.Close(); }, "derp ack: EOF"},
      {"closed after proof",
       [&](Conn& c) {
         // Reading the proof before closing places the EOF in the wait after the proof, which has
         // its own error prefix. Closing at once, as in the case above, gives plain "derp ack".
         valid_challenge(c);
         (void)DecodeFrame(c);
         c.Close();
       },
       "derp ack after proof: EOF"},
      {"silent relay", [](Conn&) {}, "derp ack: read tcp "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Keys k;
    ScriptedRelay relay(Registrar([&](Conn& conn, const Key&) { c.reply(conn); }));
    // Only the silent relay uses up the 300 ms; the other cases end as soon as the reply or the
    // close arrives.
    auto cl = Dial(relay.Addr(), "", k, std::chrono::milliseconds(300));
    ASSERT_FALSE(cl);
    // Only the start is compared, since some messages go on with details that the table leaves
    // open.
    EXPECT_EQ(cl.error().Message().rfind(c.err_prefix, 0), 0u) << cl.error().Message();
  }
}

TEST(Register, SilentRelayTimesOutWithTheTokenDeadline) {
  Keys k;
  ScriptedRelay relay(Registrar([](Conn&, const Key&) {}));
  auto cl = Dial(relay.Addr(), "", k, std::chrono::milliseconds(200));
  ASSERT_FALSE(cl);
  // The silent case above fixes the wording; this one fixes the sentinel that callers can test
  // for.
  EXPECT_TRUE(cl.error().Is(ErrIOTimeout)) << cl.error().Message();
}

TEST(Register, DialFailure) {
  Keys k;
  std::string addr;
  {
    // The relay really listens, so the port is a valid one. Leaving the block closes the listener,
    // and the later connect is refused.
    ScriptedRelay gone([](Conn&, int) {});
    addr = gone.Addr();
  }
  auto cl = Dial(addr, "", k);
  ASSERT_FALSE(cl);
  EXPECT_EQ(cl.error().Message(), "derp dial: dial tcp " + addr + ": connect: connection refused");  // Go's wording
}

TEST(Register, TlsDefaults) {
  struct Case {
    std::string addr;
    TlsConfig cfg;
    bool has_cfg;
    std::string server_name;
    int min_version;
  };
  TlsConfig named;
  named.ServerName = "relay.example";
  named.MinVersion = TLS1_3_VERSION;
  for (const Case& c : {Case{"relay.example:443", {}, false, "relay.example", TLS1_2_VERSION},
                        Case{"[::1]:443", {}, false, "::1", TLS1_2_VERSION},
                        Case{"relay.example", {}, false, "", TLS1_2_VERSION},
                        Case{"10.0.0.1:443", named, true, "relay.example", TLS1_3_VERSION}}) {
    SCOPED_TRACE(c.addr);
    TlsConfig got = effectiveTlsConfig(c.addr, c.has_cfg ? &c.cfg : nullptr);
    EXPECT_EQ(got.ServerName, c.server_name);
    EXPECT_EQ(got.MinVersion, c.min_version);
  }
}

}  // namespace
}  // namespace velmor::derp
