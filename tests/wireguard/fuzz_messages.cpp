// libFuzzer: parsing and consuming handshake, cookie and transport messages, and reading
// packet headers. Keys are fixed so that inputs replay deterministically.
#include <cstdint>
#include <cstring>
#include <vector>

#include "wireguard/cookie.h"
#include "wireguard/ip.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

using namespace velmor::wireguard;

namespace {

// Feeds each input to the message parsers in turn and, where one accepts it, on to the code that
// opens and consumes that message, then reads it as a bare IP packet and as a list of replay
// counters. Keys, handshakes and cookie state come from one Fixture, built on the first call and
// kept for the whole run. Both handshakes are therefore copied before they are consumed, so that
// they are unchanged for the next input.
struct Fixture {
  StaticIdentity us, them;
  Handshake with_them;  // our side of the handshake with `them`
  Handshake initiated;  // an initiation we sent to `them`, awaiting a response
  CookieChecker checker;
  CookieGenerator generator;
  Key session_key{};

  Fixture() {
    us.private_key.fill(0x11);
    us.private_key[0] &= 248;
    us.public_key = PublicFromPrivate(us.private_key);
    us.set = true;
    them.private_key.fill(0x22);
    them.private_key[0] &= 248;
    them.public_key = PublicFromPrivate(them.private_key);
    them.set = true;
    with_them.remote_static = them.public_key;
    with_them.Recompute(us);
    // Copied after Recompute, so with_them stays a handshake with no initiation sent, while this
    // one goes on to hold the pending state.
    initiated = with_them;
    Initiation msg;
    CreateInitiation(initiated, us, 1, MakeTai64n(std::chrono::system_clock::time_point()), msg);
    checker.Init(us.public_key);
    generator.Init(them.public_key);
    std::array<std::uint8_t, kInitiationSize> wire{};
    Marshal(msg, wire);
    generator.AddMacs(wire, std::chrono::steady_clock::time_point(), std::chrono::seconds(120));
    session_key.fill(0x33);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture f;
  std::span<const std::uint8_t> in(data, size);
  const auto now = std::chrono::steady_clock::time_point();

  (void)PeekType(in);
  if (auto init = ParseInitiation(in)) {
    (void)f.checker.CheckMac1(in);
    (void)f.checker.CheckMac2(in, in.first(6), now, std::chrono::seconds(120));
    if (auto partial = OpenInitiation(*init, f.us)) {
      Handshake hs = f.with_them;
      if (ConsumeInitiation(hs, *init, *partial)) {
        Response r;
        if (CreateResponse(hs, 2, r)) (void)DeriveSession(hs);
      }
    }
  }
  if (auto resp = ParseResponse(in)) {
    Handshake hs = f.initiated;
    if (ConsumeResponse(hs, f.us, *resp)) (void)DeriveSession(hs);
  }
  if (auto reply = ParseCookieReply(in)) {
    CookieGenerator g;
    g.Init(f.them.public_key);
    (void)g.ConsumeReply(*reply, now);
  }
  // The size test keeps the length subtractions below from wrapping: the minimum is a header and a
  // tag around an empty payload.
  if (size >= kMinTransportSize && PeekType(in) == MessageType::kTransport) {
    // Opening decrypts in place and the input is const, so it needs a copy.
    std::vector<std::uint8_t> buf(in.begin(), in.end());
    SessionCipher open(f.session_key, SessionCipher::Direction::kOpen);
    if (open.OpenInPlace(buf.data() + kTransportHeaderSize, buf.size() - kTransportHeaderSize, GetU64(buf.data() + 8))) {
      (void)ParsePacketAddrs(std::span(buf).subspan(kTransportHeaderSize, buf.size() - kMinTransportSize));
    }
  }
  (void)ParsePacketAddrs(in);
  // Counters taken from the input, in order, through one window.
  ReplayWindow w;
  // Bytes short of a full counter are left out: 20 bytes give two counters, at offsets 0 and 8.
  for (std::size_t i = 0; i + 8 <= size; i += 8) (void)w.Validate(GetU64(data + i), ~std::uint64_t{0} - 8192);
  return 0;
}
