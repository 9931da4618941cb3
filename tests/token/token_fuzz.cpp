// Fuzzes both verifiers with arbitrary token text: they must never crash, and the only Ed25519
// outcomes are the fixed error values.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "token/devterm.h"
#include "token/issuer.h"

using namespace velmor::token;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto issuer = Issuer::NewIssuerWithSecrets({std::string(32, 'c'), std::string(32, 'p')});
  static const auto set = NewDevtermKeySet({{"k1", Ed25519PublicKey{}}});
  std::string_view tok(reinterpret_cast<const char*>(data), size);
  (void)issuer->VerifyVelmorOpen(tok, "h1");
  (void)issuer->VerifyVelmorSession(tok, "h1");
  auto now = TimePoint(std::chrono::seconds(1'700'000'000));
  auto r = VerifyDevtermOpen(set.get(), tok, "r1", now);
  if (!r && !(r.error() == ErrDevtermInvalidTicket || r.error() == ErrDevtermUnknownSigningKey || r.error() == ErrExpired)) {
    __builtin_trap();
  }
  (void)VerifyDevtermDevice(set.get(), tok, "d1", now);
  (void)VerifyDevtermRenew(set.get(), tok, now);
  return 0;
}
